#!/usr/bin/env bash
# The live demo: builds, starts the stub application on a temporary socket,
# runs velmora-bridge against it the way a browser would (through
# velmora-fake-browser), sends a hello, a ping, a config.get, a grab.offer and
# a small grab.batch, prints what comes back, and stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the programs the demo runs: the test tools come with scripts/test.sh.
echo "== building the programs (the first run installs their packages)"
scripts/setup.sh --programs build velmora-stub-app velmora-bridge velmora-fake-browser >/dev/null

run_dir=$(mktemp -d /tmp/velmora-demo-XXXXXX)
socket="$run_dir/vm.sock"
stub_pid=""
cleanup() {
  if [[ -n "$stub_pid" ]]; then
    kill -TERM "$stub_pid" 2>/dev/null || true
    wait "$stub_pid" 2>/dev/null || true
  fi
  rm -rf "$run_dir"
}
trap cleanup EXIT

build/tools/velmora-stub-app/velmora-stub-app --socket "$socket" 2>"$run_dir/stub.log" &
stub_pid=$!
for _ in $(seq 100); do [[ -S "$socket" ]] && break; sleep 0.05; done
[[ -S "$socket" ]] || { echo "the stub application did not start" >&2; exit 1; }

echo "== What the extension receives through velmora-bridge:"
VELMORA_SOCKET_PATH="$socket" build/tools/velmora-fake-browser/velmora-fake-browser --quiet-ms 300 2>"$run_dir/bridge.log" \
  '{"v":1,"id":"ext-1","kind":"session.hello","body":{"ext":"demo"}}' \
  '{"v":1,"id":"ext-2","kind":"session.ping","body":{}}' \
  '{"v":1,"id":"ext-3","kind":"config.get","body":{}}' \
  '{"v":1,"id":"ext-4","kind":"grab.offer","body":{"url":"https://example.com/file.zip","size":4194304}}' \
  '{"v":1,"id":"ext-5","kind":"grab.batch","body":{"batchId":"B-1","items":[{"url":"https://example.com/a.mp4"},{"url":"https://example.com/b.mp4"}]}}'

echo
echo "== velmora-bridge's log (and how it ended):"
cat "$run_dir/bridge.log"
echo
echo "== velmora-stub-app's log:"
kill -TERM "$stub_pid" && wait "$stub_pid" || true
stub_pid=""
cat "$run_dir/stub.log"
