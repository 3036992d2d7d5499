#!/usr/bin/env bash
# Checks the cancel-routine protocol model exhaustively with spin: the
# protocol the driver implements must satisfy every assertion, and the
# unmended protocol (entry taken off the queue before the cancel-routine
# exchange, no SessionLock in the cancel routine) must be caught touching a
# completed request, which shows the model can see the fault it guards.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {  # name, spin flags; prints the verifier's summary, returns pan's error count
  local dir="$work/$1"
  mkdir -p "$dir"
  cp wait_request.pml "$dir/"
  (cd "$dir" && spin -a $2 wait_request.pml >/dev/null && gcc -O2 -DSAFETY -o pan pan.c && ./pan -m1000000 >pan.out) || true
  local errors states
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$dir/pan.out")
  states=$(sed -n 's/^ *\([0-9]*\) states, stored.*/\1/p' "$dir/pan.out")
  echo "$1: $states states, $errors errors"
  [ -n "$errors" ] || { cat "$dir/pan.out"; return 99; }
  return "$errors"
}

status=0
check wait-request "-DMENDED" || { echo "the driver's cancel protocol violates an assertion" >&2; status=1; }
if check wait-request-unmended ""; then
  echo "the unmended protocol was expected to fail" >&2
  status=1
fi
exit $status
