#!/usr/bin/env bash
# Checks the layouts of platform/'s records for 32-bit x86 Windows, at
# compile time:
#  - kernel records against the cross toolchain's DDK headers: ddk_probe.c,
#    compiled to assembly against ddk/wdm.h, records every size, alignment and
#    offset that kernel_records.def names; kernel_layout_check.cpp asserts the
#    project's declarations give the same;
#  - NDIS 6 records, which that toolchain lacks: ndis_layout_check.cpp asserts
#    the offsets and sizes of each structure's reference page.
# Each check is compiled by the mingw-w64 cross compiler and by the i386
# compilers of the build (g++ -m32, and clang++ -m32 where installed).
#   tests/layout/check-layouts.sh [WORK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"

mingw_cc=i686-w64-mingw32-gcc
mingw_cxx=i686-w64-mingw32-g++
for tool in "$mingw_cc" "$mingw_cxx"; do
  command -v "$tool" >/dev/null || { echo "check-layouts: $tool not found (package g++-mingw-w64-i686)" >&2; exit 1; }
done

# The DDK's constants, as a header.
"$mingw_cc" -S -o "$work/ddk_probe.s" "$here/ddk_probe.c"
sed -n 's/.*"->\(DDK_[A-Za-z0-9_]*\) \$\([0-9]*\)".*/#define \1 \2/p' "$work/ddk_probe.s" >"$work/ddk_layout.h"

records=$(grep -c '^RECORD(' "$here/kernel_records.def")
members=$(grep -c '^MEMBER(' "$here/kernel_records.def")
constants=$(wc -l <"$work/ddk_layout.h")
if [ "$constants" -ne $((2 * records + members)) ]; then
  echo "check-layouts: the DDK probe gave $constants constants for $records records and $members members" >&2
  exit 1
fi

compilers=("$mingw_cxx" "g++ -m32")
command -v clang++ >/dev/null && compilers+=("clang++ -m32")

flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Werror -ffreestanding -DKESTREL_FREESTANDING -I"$root" -I"$work")
status=0
for cxx in "${compilers[@]}"; do
  for check in kernel_layout_check.cpp ndis_layout_check.cpp; do
    # shellcheck disable=SC2086
    if ! $cxx "${flags[@]}" "$here/$check"; then
      echo "check-layouts: $check fails with $cxx" >&2
      status=1
    fi
  done
done

ndis_records=$(grep -c '^NDIS_RECORD(' "$here/ndis_layout_check.cpp")
ndis_members=$(grep -c '^NDIS_OFFSET(' "$here/ndis_layout_check.cpp")
echo "kernel records against the DDK: $records records, $members members"
echo "NDIS records against their reference pages: $ndis_records records, $ndis_members members"
echo "compilers: ${compilers[*]}"
exit $status
