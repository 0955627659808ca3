#!/usr/bin/env bash
# Builds and runs every test three times: a plain build, AddressSanitizer
# with UndefinedBehaviorSanitizer (clang, with the fuzzers and its
# thread-safety analysis), and ThreadSanitizer; makes the Debian package from
# the plain build and tests it installed on this machine; checks the C++
# files' layout; then runs every fuzzer briefly on its corpus. Every suite runs
# whatever the others did, and the run ends with each one's result. Any
# failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/build-options.sh
source scripts/build-options.sh

# The sanitizers name functions and lines with llvm-symbolizer, which they do
# not find on PATH by themselves.
symbolizer=$(command -v llvm-symbolizer || true)
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:external_symbolizer_path=$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:external_symbolizer_path=$symbolizer"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:external_symbolizer_path=$symbolizer"

# Most tests wait on other processes (deadlines, launch waits, browsers) far
# more than they compute: a suite's tests use a fraction of a core each on
# average. With 16 at a time even a 2-core machine runs a suite in about the
# time of its longest test (15 s); 4 at a time took 23 to 38 s there.
ctest_jobs=$(($(nproc) * 2))
((ctest_jobs >= 16)) || ctest_jobs=16

run_tests() {
  local dir=$1
  echo "== testing in $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$ctest_jobs"
}

run_suite() {
  local dir=$1
  shift
  echo "== building in $dir"
  scripts/setup.sh "$dir" "$@" || return 1
  run_tests "$dir"
}

results=()
failed=0
record() {
  local name=$1
  shift
  local start=$SECONDS
  if "$@"; then
    results+=("passed  $name ($((SECONDS - start)) s)")
  else
    results+=("FAILED  $name ($((SECONDS - start)) s)")
    failed=$((failed + 1))
  fi
}

# Every C++ file as .clang-format lays it out; the check changes nothing.
check_format() {
  echo "== checking the layout of the C++ files"
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
}

record "plain" run_suite build "${plain_options[@]}"
# The Debian package, made from the plain build, installed into this machine
# and purged again (root, or sudo).
record "package" scripts/package-test.sh
record "layout (clang-format)" check_format
record "address+undefined sanitizers (clang-16)" run_suite build-asan "${asan_options[@]}"
record "thread sanitizer" run_suite build-tsan "${tsan_options[@]}"
record "fuzzers (5 s each)" scripts/fuzz.sh 5

echo "== results"
printf '%s\n' "${results[@]}"
echo "suites: $((${#results[@]} - failed)) passed, $failed failed, in $((SECONDS / 60)) min $((SECONDS % 60)) s"
((failed == 0))
