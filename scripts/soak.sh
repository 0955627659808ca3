#!/usr/bin/env bash
# A long run of velmora-bridge against velmora-stub-app (a million small
# envelopes, then two thousand of about 900 KB), sampling each process's
# memory, threads and descriptors; says whether they stayed flat. Not part of
# the test command: it takes minutes.
#
#   scripts/soak.sh [SMALL_COUNT [LARGE_COUNT]]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build >/dev/null
exec build/bench/soak "$@"
