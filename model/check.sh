#!/usr/bin/env bash
# Checks the cancel-routine protocol models exhaustively with spin (safety:
# assertions and invalid end states, that is deadlocks). The protocols the
# driver implements must pass; each broken variant must be caught, which shows
# that the model can see the fault it guards against.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {  # label, model, spin flags; prints the verifier's summary, returns pan's error count
  local dir="$work/$1"
  mkdir -p "$dir"
  cp "$2" "$dir/"
  (cd "$dir" && spin -a $3 "$2" >/dev/null && gcc -O2 -DSAFETY -o pan pan.c && ./pan -m1000000 >pan.out) || true
  local errors states
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$dir/pan.out")
  states=$(sed -n 's/^ *\([0-9]*\) states, stored.*/\1/p' "$dir/pan.out")
  echo "$1: $states states, $errors errors"
  [ -n "$errors" ] || { cat "$dir/pan.out"; return 99; }
  [ "$errors" = 0 ] || grep -m1 "violated\|invalid end state" "$dir/pan.out" | sed 's/^/  /'
  return "$errors"
}

expect_pass() {
  check "$@" || { echo "$1: the driver's protocol violates an assertion" >&2; status=1; }
}
expect_failure() {
  if check "$@"; then
    echo "$1: this broken variant was expected to fail" >&2
    status=1
  fi
}

status=0
# The wait request: WaitForSlots, IoCancelIrp, CancelWaitRequest, the receive
# path and cleanup. Unmended: the entry taken off WaitList before the exchange
# and no SessionLock in the cancel routine.
expect_pass wait-request wait_request.pml "-DMENDED"
expect_failure wait-request-unmended wait_request.pml ""
# The mapping request: two MapCaptureBuffer on one handle, IoCancelIrp of each,
# CancelMapRequest, a copy by the receive path and cleanup, which completes the
# mapping request unless its cancel routine already runs.
expect_pass map-request map_request.pml ""
expect_failure map-request-complete-before-reset map_request.pml "-DCOMPLETE_BEFORE_RESET"
expect_failure map-request-no-take-back map_request.pml "-DNO_TAKE_BACK"
expect_failure map-request-cleanup-leaves-it map_request.pml "-DCLEANUP_LEAVES_MAP"
exit $status
