#!/usr/bin/env bash
# The Flatpak suite: builds (or reuses) the local Flatpak repository of
# scripts/flatpak-repo.sh in BUILD_DIR/flatpak-repo, then runs the tests that
# install it into Flatpak installations of their own and run the browsers
# there against the programs of BUILD_DIR. Each test starts its own session
# bus and removes what it made; this script checks nothing of theirs is left.
#
#   scripts/flatpak-test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=$(realpath "${1:-build}")
echo "== the Flatpak repository"
start=$SECONDS
repo=$(scripts/flatpak-repo.sh "$build_dir/flatpak-repo")
echo "$repo ready in $((SECONDS - start)) s"

echo "== testing the Flatpak route in $build_dir"
status=0
VELMORA_FLATPAK_REPO=$repo ctest --test-dir "$build_dir" --output-on-failure -R '^FlatpakHost' -j 8 || status=$?
# Every test marks what it starts; none may be left running.
left=$(grep -l -s -a VELMORA_E2E_FLATPAK_RUN= /proc/[0-9]*/environ 2>/dev/null | grep -v "^/proc/$$/" || true)
if [[ -n $left ]]; then
  echo "== processes left behind: $left"
  status=1
fi
exit "$status"
