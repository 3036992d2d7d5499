#!/usr/bin/env bash
# scripts/install-packages.sh against a fake system: dpkg-query, id, apt-get
# and sudo are stand-ins on a PATH that holds nothing else, so each case
# chooses which packages are missing, whether the user is root, whether sudo
# exists and whether apt-get succeeds, and sees exactly what would have run.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
script="$here/../../scripts/install-packages.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL [$case_name]: $*" >&2
  failures=$((failures + 1))
}

# make_fakes DIR WITH_SUDO: the stand-ins. Their choices come from FAKE_*.
make_fakes() {
  local bin="$1"
  mkdir -p "$bin"
  cat >"$bin/dpkg-query" <<EOF
#!$BASH
# dpkg-query -W -f=FORMAT PACKAGE: installed unless named in FAKE_MISSING
# (never known) or FAKE_REMOVED (removed, configuration files left).
package="\${!#}"
case " \$FAKE_MISSING " in *" \$package "*) echo "dpkg-query: no packages found matching \$package" >&2; exit 1 ;; esac
case " \$FAKE_REMOVED " in *" \$package "*) printf 'rc '; exit 0 ;; esac
printf 'ii '
EOF
  cat >"$bin/id" <<EOF
#!$BASH
echo "\$FAKE_UID"
EOF
  cat >"$bin/apt-get" <<EOF
#!$BASH
echo "apt-get DEBIAN_FRONTEND=\${DEBIAN_FRONTEND:-} \$*" >>"\$FAKE_LOG"
[ "\${FAKE_APT_FAILS:-}" = "\$1" ] && { echo "E: fake failure of \$1" >&2; exit 100; }
exit 0
EOF
  if [ "$2" = yes ]; then
    cat >"$bin/sudo" <<EOF
#!$BASH
echo "sudo \$*" >>"\$FAKE_LOG"
[ -n "\${FAKE_SUDO_REFUSES:-}" ] && { echo "sudo: a password is required" >&2; exit 1; }
export "\$1"; shift
exec "\$@"
EOF
  fi
  chmod +x "$bin"/*
}

# run_case NAME UID SUDO(yes|no) GROUPS...: runs the script; leaves its status,
# output and the log of what the stand-ins ran in status, out, err, log.
run_case() {
  case_name="$1"
  local dir="$work/$1" fake_uid="$2"
  make_fakes "$dir/bin" "$3"
  : >"$dir/log"
  shift 3
  FAKE_UID="$fake_uid" FAKE_LOG="$dir/log" PATH="$dir/bin" "$BASH" "$script" "$@" >"$dir/out" 2>"$dir/err"
  status=$?
  out=$(<"$dir/out")
  err=$(<"$dir/err")
  log=$(<"$dir/log")
}

expect_status() { [ "$status" = "$1" ] || fail "status $status, expected $1 (stderr: $err)"; }
expect_in() { [[ "$2" == *"$3"* ]] || fail "$1 lacks '$3': '$2'"; }
expect_empty() { [ -z "$2" ] || fail "$1 should be empty: '$2'"; }

# Everything installed: nothing runs, nothing is said.
export FAKE_MISSING="" FAKE_REMOVED=""
run_case all-installed 1000 yes all
expect_status 0; expect_empty stdout "$out"; expect_empty log "$log"

# Root, two build packages missing (one never installed, one removed with its
# configuration kept) and one of another group: the two are named and
# installed, non-interactively, after the package lists are updated.
export FAKE_MISSING="libpcap-dev spin" FAKE_REMOVED="libpng-dev"
run_case root-installs 0 no build
expect_status 0
expect_in stdout "$out" "Installing the missing Debian packages (from scripts/packages.txt): libpcap-dev libpng-dev"
expect_in log "$log" "apt-get DEBIAN_FRONTEND=noninteractive update"
expect_in log "$log" "apt-get DEBIAN_FRONTEND=noninteractive install -y -qq --no-install-recommends libpcap-dev libpng-dev"
[[ "$log" == *spin* ]] && fail "installed spin, which the build group does not need"

# A user with sudo: the same through sudo.
run_case user-with-sudo 1000 yes build
expect_status 0
expect_in log "$log" "sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libpcap-dev libpng-dev"
expect_in log "$log" "apt-get DEBIAN_FRONTEND=noninteractive install -y -qq --no-install-recommends libpcap-dev libpng-dev"

# Every group: spin too.
run_case all-groups 0 no all
expect_status 0
expect_in log "$log" "--no-install-recommends libpcap-dev libpng-dev spin"

# A user without sudo: nothing runs; the one command to run as root.
run_case user-without-sudo 1000 no build
expect_status 1; expect_empty log "$log"
expect_in stderr "$err" "su -c 'apt-get update && apt-get install -y --no-install-recommends libpcap-dev libpng-dev'"

# sudo refuses (no password on a terminal): stop with the command.
export FAKE_SUDO_REFUSES=1
run_case sudo-refuses 1000 yes build
expect_status 1
expect_in stderr "$err" "sudo apt-get update && sudo apt-get install -y --no-install-recommends libpcap-dev libpng-dev"
unset FAKE_SUDO_REFUSES

# apt-get fails (no network, a locked database): stop with the command.
export FAKE_APT_FAILS=install
run_case apt-fails 0 no build
expect_status 1
expect_in stderr "$err" "apt-get update && apt-get install -y --no-install-recommends libpcap-dev libpng-dev"
unset FAKE_APT_FAILS

# Groups are checked: a misspelt one is refused before anything runs.
run_case unknown-group 0 no build tset
expect_status 2; expect_empty log "$log"; expect_in stderr "$err" "unknown package group 'tset'"

# The groups the scripts use hold what the issue asks for: qemu-user and the
# mingw-w64 cross compiler are in the list, and the build group has every
# library the configure step requires.
export FAKE_MISSING="qemu-user g++-mingw-w64-i686 libgtest-dev libgmock-dev libbenchmark-dev libpcap-dev libpng-dev" FAKE_REMOVED=""
run_case list-contents 0 no all
expect_in log "$log" "qemu-user"
expect_in log "$log" "g++-mingw-w64-i686"
run_case build-group 0 no build
expect_in log "$log" "--no-install-recommends libgtest-dev libgmock-dev libbenchmark-dev libpcap-dev libpng-dev"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install-packages.sh: every case as expected"
