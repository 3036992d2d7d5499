#!/usr/bin/env bash
# Builds the benchmarks in the release configuration, twice (a free build with
# the verifier's bookkeeping compiled out, KESTREL_VERIFIER=OFF, and a build
# with it), runs both with repetitions for medians, and prints one table: ns
# per packet, Gbit/s, ratio to the copy limit and to each Linux peer.
#
#   scripts/bench.sh [--repetitions N] [--min-time SECONDS] [--filter REGEX]
#
# Release here is -O2 -DNDEBUG, as a kernel's free build is optimised (GCC 12
# stops the -O3 build of the project with false -Wrestrict/-Warray-bounds
# reports). The peers send over loopback only (127.0.0.1) and need root for
# AF_PACKET. Run it on a quiet machine: the figures share the cores with
# whatever else runs; the load is printed before and after.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=5
min_time=0.5
filter=""
while [ $# -gt 0 ]; do
  case "$1" in
    --repetitions) repetitions="$2"; shift 2 ;;
    --min-time) min_time="$2"; shift 2 ;;
    --filter) filter="$2"; shift 2 ;;
    *) echo "usage: $0 [--repetitions N] [--min-time SECONDS] [--filter REGEX]" >&2; exit 2 ;;
  esac
done

build() {
  local dir="$1" verifier="$2"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ "-DKESTREL_VERIFIER=$verifier" >/dev/null
  cmake --build "$dir" --target kestrel_bench -j2 >/dev/null
}

run() {
  local dir="$1" extra_filter="$2"
  local args=(--benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true
              --benchmark_min_time="$min_time" --figures="$dir/figures.tsv")
  if [ -n "$filter" ]; then
    args+=(--benchmark_filter="$filter")
  elif [ -n "$extra_filter" ]; then
    args+=(--benchmark_filter="$extra_filter")
  fi
  "$dir/bench/kestrel_bench" "${args[@]}" >"$dir/run.log" 2>&1 || { cat "$dir/run.log" >&2; exit 1; }
}

echo "building (release, KESTREL_VERIFIER=OFF and ON)..." >&2
build build-bench-free OFF
build build-bench-verifier ON

load_before=$(uptime)
echo "running the free build ($repetitions repetitions)..." >&2
run build-bench-free ""
echo "running the verifier build (the peers do not involve the driver, the replay runs the tool, the headroom series is the free build's: skipped)..." >&2
run build-bench-verifier "-peer/|replay/|/headroom"
load_after=$(uptime)

echo "Command: scripts/bench.sh --repetitions $repetitions --min-time $min_time${filter:+ --filter $filter}"
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r)"
echo "Load before: ${load_before#*load average: }; after: ${load_after#*load average: } (1, 5, 15 minutes)"
echo
build-bench-free/bench/kestrel_bench --table build-bench-free/figures.tsv build-bench-verifier/figures.tsv
