#!/usr/bin/env bash
# Builds and runs the benchmarks, each printing its figures next to the
# baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build >/dev/null
build/bench/wire_bench "$@"
