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

# One process of the benchmark: its log is appended to the build's run.log,
# its medians written to FIGURES.
run_process() {
  local dir="$1" figures="$2" process_filter="$3"
  local args=(--benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true
              --benchmark_min_time="$min_time" --figures="$figures")
  [ -n "$process_filter" ] && args+=(--benchmark_filter="$process_filter")
  "$dir/bench/kestrel_bench" "${args[@]}" >>"$dir/run.log" 2>&1 || { cat "$dir/run.log" >&2; exit 1; }
}

# The end-to-end runs get a process of their own: the capture-path benchmarks
# leave a gigabyte of ring memory mapped, and this machine's memory monitor
# (kdamond, reclaiming cold pages) then takes a processor for up to 30 ms at a
# time, which puts the paced sender behind its schedule. A --filter given on
# the command line runs in one process.
run() {
  local dir="$1" rest_filter="$2" end_to_end_filter="$3"
  : >"$dir/run.log"
  if [ -n "$filter" ]; then
    run_process "$dir" "$dir/figures.tsv" "$filter"
    return
  fi
  run_process "$dir" "$dir/figures-rest.tsv" "$rest_filter"
  run_process "$dir" "$dir/figures-end-to-end.tsv" "$end_to_end_filter"
  cat "$dir/figures-rest.tsv" "$dir/figures-end-to-end.tsv" >"$dir/figures.tsv"
}

echo "building (release, KESTREL_VERIFIER=OFF and ON)..." >&2
build build-bench-free OFF
build build-bench-verifier ON

load_before=$(uptime)
echo "running the free build ($repetitions repetitions)..." >&2
run build-bench-free "-endtoend/" "^endtoend/"
echo "running the verifier build (the peers do not involve the driver, the replay runs the tool, the headroom series is the free build's: skipped)..." >&2
run build-bench-verifier "-peer/|replay/|endtoend/" "^endtoend/.*/(full-speed|line-rate)"
load_after=$(uptime)

echo "Command: scripts/bench.sh --repetitions $repetitions --min-time $min_time${filter:+ --filter $filter}"
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r)"
echo "Load before: ${load_before#*load average: }; after: ${load_after#*load average: } (1, 5, 15 minutes)"
echo
build-bench-free/bench/kestrel_bench --table build-bench-free/figures.tsv build-bench-verifier/figures.tsv
