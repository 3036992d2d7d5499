#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, then runs each target for a
# bounded time, starting from its committed seeds, and prints how many inputs
# it ran. New inputs go to a scratch directory; the committed corpus is only
# read. A finding stops the script with the target's status and leaves the
# input that broke it in build-fuzz/artifacts/.
#   scripts/fuzz.sh                         each target for 60 s, at most 10,000,000 inputs
#   scripts/fuzz.sh --time 300 --runs 0     five minutes each, no cap on inputs (0)
#   scripts/fuzz.sh --target capture_path
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
runs=10000000
build_dir=build-fuzz
targets=(capture_path control_requests)
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --target) targets=("$2"); shift 2 ;;
    *) echo "usage: $0 [--time SECONDS] [--runs N] [--build-dir DIR] [--target capture_path|control_requests]" >&2
       exit 2 ;;
  esac
done
[ "$runs" = 0 ] && runs=-1  # libFuzzer: no cap

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKESTREL_SANITIZER=address,undefined -DKESTREL_FUZZ=ON >/dev/null
cmake --build "$build_dir" -j 2 --target "${targets[@]/#/kestrel_fuzz_}"

mkdir -p "$build_dir/artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  log="$build_dir/artifacts/$target.log"
  echo "== $target: up to $seconds s, up to $runs inputs"
  status=0
  # Leaks are checked by the targets themselves, as pool by tag; libFuzzer's
  # own leak check would scan the whole heap after almost every input, since
  # the machine keeps some history (quarantined requests and lists).
  "$build_dir/fuzz/kestrel_fuzz_$target" -max_total_time="$seconds" -runs="$runs" -max_len=8192 -detect_leaks=0 \
    -print_final_stats=1 -artifact_prefix="$build_dir/artifacts/$target-" "$scratch/$target" "fuzz/corpus/$target" >"$log" 2>&1 ||
    status=$?
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  if [ "$status" != 0 ]; then
    tail -n 60 "$log"
    echo "== $target: FAILED (status $status) after ${executed:-?} inputs; log in $log" >&2
    exit "$status"
  fi
  echo "== $target: ${executed:-?} inputs in ${elapsed:-?} s, ${coverage:-cov: ?} (log: $log)"
done
