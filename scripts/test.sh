#!/usr/bin/env bash
# Builds and runs every test three times: a plain build, AddressSanitizer
# with UndefinedBehaviorSanitizer (clang, with the fuzzers and its
# thread-safety analysis), and ThreadSanitizer; makes the Debian package from
# the plain build and tests it installed on this machine; runs real browsers
# as Flatpak apps against the plain build; checks the C++
# files' layout and the direction of includes between rooms; then runs every fuzzer briefly on its corpus. Every suite runs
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

# The sanitizer builds go on in the background, one after the other, from
# the end of the plain build: each is done while the suites before its own
# run their tests, which mostly wait. They run at the lowest priority, so the
# tests beside them keep the CPU they ask for. A build's output is kept in a
# file and printed when its suite's turn comes, so the log still reads one
# suite after another.
builds=$(mktemp -d)
builder=
stop_builder() {
  # Only when the run ends early.
  if [[ -n $builder ]] && kill -0 "$builder" 2>/dev/null; then kill -TERM -- "-$builder" 2>/dev/null || true; fi
  rm -rf "$builds"
}
trap stop_builder EXIT

build_beside() {
  local dir=$1 status=0
  shift
  date +%s >"$builds/$dir.start"
  nice -n 19 scripts/setup.sh "$dir" "$@" >"$builds/$dir.log" 2>&1 || status=$?
  echo "$status" >"$builds/$dir.status"
}
start_sanitizer_builds() {
  # In a process group of its own (job control on for this one job), so that
  # stop_builder ends it with everything it started; with no terminal input,
  # which a background group would be stopped for reading.
  set -m
  (
    build_beside build-asan "${asan_options[@]}"
    build_beside build-tsan "${tsan_options[@]}"
  ) </dev/null &
  builder=$!
  set +m
}

# Seconds since the build for `dir` began (0 before it has).
since_build_began() {
  local began
  began=$(cat "$builds/$1.start" 2>/dev/null) || began=$(date +%s)
  echo $(($(date +%s) - began))
}

# A suite whose build went on beside the suites before it: that build's
# output once it is done, then the tests.
run_built_suite() {
  local dir=$1 status
  echo "== building in $dir (began beside the suites before)"
  while [[ ! -e $builds/$dir.status ]] && kill -0 "$builder" 2>/dev/null; do sleep 0.2; done
  cat "$builds/$dir.log" 2>/dev/null || true
  status=$(cat "$builds/$dir.status" 2>/dev/null) || status="no status: the build did not end"
  [[ $status == 0 ]] || { echo "== the build in $dir failed ($status)"; return 1; }
  run_tests "$dir"
}

plain_suite() {
  local status=0
  echo "== building in build"
  scripts/setup.sh build "${plain_options[@]}" || status=$?
  start_sanitizer_builds
  ((status == 0)) || return 1
  run_tests build
}

results=()
failed=0
# record NAME COMMAND...: runs the suite and notes its result and time.
# With took_from set, the time counts from the point that prints (the start
# of a build that went on beside the suites before).
record() {
  local name=$1
  shift
  local start=$SECONDS took
  if "$@"; then
    results+=("passed  $name")
  else
    results+=("FAILED  $name")
    failed=$((failed + 1))
  fi
  took=$((SECONDS - start))
  [[ -z ${took_from:-} ]] || took=$($took_from)
  results[-1]+=" ($took s)"
}

# Every C++ file as .clang-format lays it out, and every room including only
# itself and the rooms below it; the checks change nothing.
check_format() {
  echo "== checking the layout of the C++ files"
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror && scripts/check-includes.sh
}

record "plain" plain_suite
# The Debian package, made from the plain build, installed into this machine
# and purged again (root, or sudo).
record "package" scripts/package-test.sh
# Real browsers run as Flatpak apps, from a repository made of this machine's
# Debian packages, beside the sanitizer builds.
record "flatpak" scripts/flatpak-test.sh build
record "layout (clang-format, includes)" check_format
took_from="since_build_began build-asan" record "address+undefined sanitizers (clang-16)" run_built_suite build-asan
took_from="since_build_began build-tsan" record "thread sanitizer" run_built_suite build-tsan
record "fuzzers (5 s each)" scripts/fuzz.sh 5

echo "== results"
printf '%s\n' "${results[@]}"
echo "suites: $((${#results[@]} - failed)) passed, $failed failed, in $((SECONDS / 60)) min $((SECONDS % 60)) s"
((failed == 0))
