#!/usr/bin/env bash
# Installs the Debian packages of scripts/packages.txt that the given groups
# need and that are missing, with apt-get as root or through sudo, and says
# which. When it cannot install them, it stops with the one command to run.
#   scripts/install-packages.sh build live      what scripts/test.sh needs
#   scripts/install-packages.sh all             everything (.ci/run)
# Exit status: 0 when everything is installed, 1 when something could not be,
# 2 for a wrong argument.
# Uses only shell builtins besides dpkg-query, id, apt-get, sudo and su.
set -euo pipefail

here=${BASH_SOURCE[0]%/*}
[ "$here" = "${BASH_SOURCE[0]}" ] && here=.
list="$here/packages.txt"

if [ $# -eq 0 ]; then
  echo "usage: $0 GROUP... | all   (groups: see $list)" >&2
  exit 2
fi

# The packages of the requested groups, in the list's order, and every group
# the list knows (to refuse a misspelt one).
wanted=()
known=" all "
while read -r package groups; do
  case "$package" in "" | "#"*) continue ;; esac
  known+="$groups "
  for group in $groups; do
    for requested in "$@"; do
      if [ "$requested" = all ] || [ "$requested" = "$group" ]; then
        wanted+=("$package")
        continue 3
      fi
    done
  done
done <"$list"
for requested in "$@"; do
  case "$known" in
    *" $requested "*) ;;
    *) echo "$0: unknown package group '$requested' (see $list)" >&2; exit 2 ;;
  esac
done

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "Not a Debian system (no dpkg-query): make sure these packages or their equivalents are installed:" >&2
  echo "  ${wanted[*]}" >&2
  exit 0
fi

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  [ "${status:0:2}" = ii ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

install_line="apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" = 0 ]; then
  as_root=()
  command_to_run="apt-get update && $install_line"
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
  command_to_run="sudo apt-get update && sudo $install_line"
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Installing them needs root, and sudo is not installed. Run this, then run the command again:" >&2
  echo "  su -c 'apt-get update && $install_line'" >&2
  exit 1
fi

apt_get() {
  if [ ${#as_root[@]} -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get "$@"
  else
    "${as_root[@]}" DEBIAN_FRONTEND=noninteractive apt-get "$@"
  fi
}

echo "Installing the missing Debian packages (from scripts/packages.txt): ${missing[*]}"
if ! apt_get update -qq >/dev/null || ! apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
  echo "Could not install ${missing[*]}. Run this, then run the command again:" >&2
  echo "  $command_to_run" >&2
  exit 1
fi
