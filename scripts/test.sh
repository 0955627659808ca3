#!/usr/bin/env bash
# Builds and runs every test three times: a plain build, AddressSanitizer
# with UndefinedBehaviorSanitizer, and ThreadSanitizer; then runs every
# fuzzer briefly on its corpus. Every suite runs whatever the others did, and
# the run ends with each one's result. Any failure or sanitizer report fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_suite() {
  local dir=$1
  shift
  echo "== building in $dir"
  scripts/setup.sh "$dir" "$@" || return 1
  echo "== testing in $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
}

results=()
failed=0
record() {
  local name=$1
  shift
  if "$@"; then
    results+=("passed  $name")
  else
    results+=("FAILED  $name")
    failed=$((failed + 1))
  fi
}

record "plain" run_suite build
record "address+undefined sanitizers" run_suite build-asan -DVELMORA_SANITIZE=address -DVELMORA_BENCHMARKS=OFF
record "thread sanitizer" run_suite build-tsan -DVELMORA_SANITIZE=thread -DVELMORA_BENCHMARKS=OFF
record "fuzzers (clang-16, address+undefined sanitizers)" scripts/fuzz.sh 15

echo "== results"
printf '%s\n' "${results[@]}"
echo "suites: $((${#results[@]} - failed)) passed, $failed failed"
((failed == 0))
