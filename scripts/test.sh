#!/usr/bin/env bash
# Builds and runs every test three times: a plain build, AddressSanitizer
# with UndefinedBehaviorSanitizer, and ThreadSanitizer; then runs every
# fuzzer briefly on its corpus. Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_suite() {
  local name=$1 dir=$2
  shift 2
  echo "== $name: building in $dir"
  scripts/setup.sh "$dir" "$@"
  echo "== $name: testing"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
}

run_suite "plain" build
run_suite "address+undefined sanitizers" build-asan -DVELMORA_SANITIZE=address -DVELMORA_BENCHMARKS=OFF
run_suite "thread sanitizer" build-tsan -DVELMORA_SANITIZE=thread -DVELMORA_BENCHMARKS=OFF
echo "== fuzzers (clang-16, address+undefined sanitizers)"
scripts/fuzz.sh 15
echo "== all test suites passed"
