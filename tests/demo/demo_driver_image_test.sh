#!/usr/bin/env bash
# The 32-bit kestrel tool run as a program: the demo with the driver loaded
# from kestrel.sys against the demo with the driver linked in, the loader's
# refusals of image files, and the commands this build leaves out.
#
#   demo_driver_image_test.sh CASE RUNNER TOOL IMAGE [UNKNOWN_IMPORT_IMAGE HAS_PNG]
#     CASE    same-summary | refused-images | left-out
#     RUNNER  the emulator that runs 32-bit programs here, or "" to run them natively
set -uo pipefail
# The linked driver's run must be the linked driver's, whatever the caller exported.
unset KESTREL_DRIVER_IMAGE

case_name=$1
runner=$2
tool=$3
image=$4
unknown_import_image=${5:-}
has_png=${6:-0}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs the tool with the arguments given; sets status, and out/err (the files
# of its standard output and error).
kestrel() {
  out=$scratch/out
  err=$scratch/err
  if [ -n "$runner" ]; then
    timeout 300 "$runner" "$tool" "$@" >"$out" 2>"$err" </dev/null
  else
    timeout 300 "$tool" "$@" >"$out" 2>"$err" </dev/null
  fi
  status=$?
}

show() {
  echo "--- stdout" >&2
  cat "$out" >&2
  echo "--- stderr" >&2
  cat "$err" >&2
}

# The lines of a run that the same arguments make the same with either driver:
# the setup but its first line (it names the driver), the driver's version and
# the images, packets and verdict. The background's count and the rates follow
# the time the run took, the wait answers the scheduling: those are left out.
deterministic() {
  sed -n '2,/^$/p' "$1" | grep '^  '
  sed -n '/^Summary (driver/,$p' "$1" | grep -v '^  \(throughput\|waits\|background\) '
}

# One run with each driver, and their summaries compared.
compare_runs() {
  local label=$1
  shift
  kestrel "$@"
  [ "$status" -eq 0 ] || { fail "$label: the linked driver's run exited $status"; show; }
  cp "$out" "$scratch/linked"
  kestrel "$@" --driver-image "$image"
  [ "$status" -eq 0 ] || { fail "$label: the image's run exited $status"; show; }
  [ -s "$err" ] && { fail "$label: the image's run wrote to standard error"; show; }
  cp "$out" "$scratch/image"

  head -n 1 "$scratch/image" | grep -qF "KESTREL demo: the driver's image $image loaded into the emulated kernel" ||
    fail "$label: the image's setup does not name the image: $(head -n 1 "$scratch/image")"
  head -n 1 "$scratch/linked" | grep -qF "KESTREL demo: the driver loaded into the emulated kernel" ||
    fail "$label: the linked driver's setup line changed: $(head -n 1 "$scratch/linked")"
  for run in linked image; do
    grep -q '^  verdict      PASS: ' "$scratch/$run" || { fail "$label: the $run run did not pass"; cat "$scratch/$run" >&2; }
    grep -q '^  images       12 sent: 12 complete, 0 incomplete, 0 lost entirely; ' "$scratch/$run" ||
      { fail "$label: the $run run did not check 12 whole images"; cat "$scratch/$run" >&2; }
    grep -q '^  background   \([0-9,]*\) frames sent: \1 passed up unchanged, 0 withheld$' "$scratch/$run" ||
      { fail "$label: the $run run did not pass up every background frame"; cat "$scratch/$run" >&2; }
  done
  deterministic "$scratch/linked" >"$scratch/linked.lines"
  deterministic "$scratch/image" >"$scratch/image.lines"
  [ "$(wc -l <"$scratch/linked.lines")" -ge 8 ] || { fail "$label: too few lines compared"; cat "$scratch/linked.lines" >&2; }
  if ! diff -u "$scratch/linked.lines" "$scratch/image.lines" >&2; then
    fail "$label: the image's summary differs from the linked driver's"
  fi
}

same_summary() {
  # Small images, the camera in lockstep with the application: every run of
  # these arguments sends, stores and checks the same.
  local common=(demo --images 12 --fps 0 --lockstep --slots 256 --background 200)
  compare_runs unicast "${common[@]}" --size 64x48
  # A multicast stream is stored and also passed up; 16-bit pixels, jumbo frames.
  compare_runs multicast "${common[@]}" --size 160x120 --multicast --pixel-format mono12 --packet-size 9000
}

refused_images() {
  head -c 1000 "$image" >"$scratch/truncated.sys"
  echo "not a driver" >"$scratch/text.sys"
  # One bit of kestrel.sys flipped, well past its headers: it parses and
  # maps, and its checksum refuses it.
  cp "$image" "$scratch/damaged.sys"
  local byte
  byte=$(od -An -tu1 -j 3000 -N1 "$image" | tr -d ' ')
  printf "\\$(printf %03o $((byte ^ 16)))" | dd of="$scratch/damaged.sys" bs=1 seek=3000 conv=notrunc status=none
  cmp -s "$image" "$scratch/damaged.sys" && fail "the damaged copy is the image"
  : >"$scratch/empty.sys"
  mkdir "$scratch/a-directory.sys"
  local cases=("$scratch/missing.sys" "$scratch/a-directory.sys" "$scratch/empty.sys" "$scratch/truncated.sys"
               "$scratch/text.sys" "$scratch/damaged.sys" "$unknown_import_image")
  local reasons=("cannot be opened" "cannot be read: " "truncated" "section " "no MZ header" "checksum 0x"
                 "imports ntoskrnl.exe!KeBugCheckEx, which the emulated kernel does not provide")
  for i in "${!cases[@]}"; do
    local file=${cases[$i]}
    kestrel demo --images 2 --driver-image "$file"
    [ "$status" -eq 2 ] || { fail "$file: exit status $status, not 2"; show; continue; }
    [ -s "$out" ] && { fail "$file: something printed before the refusal"; show; }
    [ "$(wc -l <"$err")" -eq 1 ] || { fail "$file: not one line"; show; continue; }
    grep -qF "kestrel demo: --driver-image $file: ${reasons[$i]}" "$err" || { fail "$file: not named with the reason"; show; }
  done
}

left_out() {
  kestrel --help
  [ "$status" -eq 0 ] || fail "--help exited $status"
  grep -q '^  demo ' "$out" || { fail "the usage lacks demo"; show; }
  grep -q '^  \(replay\|live\) ' "$out" && { fail "the usage lists a command not built"; show; }
  for command in replay live; do
    kestrel "$command" x.pcap
    [ "$status" -eq 2 ] || fail "$command exited $status, not 2"
    [ "$(cat "$err")" = "kestrel $command: not in the 32-bit build: needs libpcap" ] || { fail "$command's refusal"; show; }
  done
  if [ "$has_png" = 0 ]; then
    kestrel demo --images 2 --save-image "$scratch/last.png"
    [ "$status" -eq 2 ] || fail "--save-image exited $status, not 2"
    [ -s "$out" ] && { fail "--save-image: something printed before the refusal"; show; }
    grep -qx "kestrel demo: --save-image $scratch/last.png: not in this build: needs libpng, .*" "$err" ||
      { fail "--save-image's refusal"; show; }
    kestrel demo --help
    grep -q "^  --save-image FILE .*(not in this build:$" "$out" || { fail "the help offers --save-image as if built"; show; }
  fi
}

case "$case_name" in
  same-summary) same_summary ;;
  refused-images) refused_images ;;
  left-out) left_out ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ]
