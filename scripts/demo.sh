#!/usr/bin/env bash
# Builds the project and runs the wire-protocol benchmarks, printing their
# figures next to the baselines they are measured against.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
build/bench/wire_bench --benchmark_counters_tabular=true "$@"
