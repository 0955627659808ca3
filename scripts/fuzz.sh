#!/usr/bin/env bash
# Builds the fuzzers (clang-16, ASan + UBSan) and runs each one for SECONDS
# (120 by default) on a copy of its checked-in corpus and its seed folders,
# then prints what each did: executions, coverage (libFuzzer's cov: edges
# and ft: features) and the corpus it ended with. A crash, leak, sanitizer
# report or broken invariant stops the run with libFuzzer's report; the
# input that caused it is kept in build-asan/fuzz-work/TARGET/ as crash-*,
# leak-*, timeout-* or oom-*. The fuzzers are built in the test command's
# ASan build, with the objects its suite tested.
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/build-options.sh
source scripts/build-options.sh

seconds=${1:-120}
build_dir=build-asan
work_dir=$build_dir/fuzz-work

echo "== fuzzers: building in $build_dir"
VELMORA_BUILD_TARGET=fuzzers scripts/setup.sh "$build_dir" "${asan_options[@]}"

symbolizer=$(command -v llvm-symbolizer || true)
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:external_symbolizer_path=$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:external_symbolizer_path=$symbolizer"

# Runs one target on a copy of its corpus; its log is $work_dir/TARGET/log.
fuzz_one() {
  local target=$1 seeds
  mapfile -t seeds <"$build_dir/fuzz/$target.seeds"
  # The first folder is the target's checked-in corpus: the run grows a copy,
  # so the repository never changes. The others are only read.
  local work=$work_dir/$target
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp -R "${seeds[0]}/." "$work/corpus/"
  # The readers that take a path get a scratch folder here, not in /tmp.
  TMPDIR="$work" "$build_dir/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "${seeds[@]:1}" >"$work/log" 2>&1
}

# The last status line: "#RUNS DONE cov: N ft: N corp: N/SIZE ..."
summary() {
  awk -v target="$1" '/cov: / { runs = $1; for (i = 1; i < NF; i++) { if ($i == "cov:") cov = $(i + 1); if ($i == "ft:") ft = $(i + 1); if ($i == "corp:") corp = $(i + 1) } }
    END { sub("#", "", runs); printf "%-24s %12s runs  cov %6s  ft %7s  corpus %s\n", target, runs, cov, ft, corp }' "$work_dir/$1/log"
}

# One target a core at a time: each still gets SECONDS of a whole core.
targets=()
for seeds_file in "$build_dir"/fuzz/*.seeds; do targets+=("$(basename "$seeds_file" .seeds)"); done
declare -A pids
failed=()
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
  echo "== fuzzing $target for ${seconds}s"
  fuzz_one "$target" &
  pids[$target]=$!
done
for target in "${targets[@]}"; do
  wait "${pids[$target]}" || failed+=("$target")
done

for target in "${failed[@]}"; do
  tail -n 80 "$work_dir/$target/log"
  echo "== $target failed: the input is in $work_dir/$target/, the whole log in $work_dir/$target/log"
done
((${#failed[@]} == 0)) || exit 1

echo "== fuzzers: all ran clean for ${seconds}s each"
for target in "${targets[@]}"; do summary "$target"; done
