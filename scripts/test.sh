#!/usr/bin/env bash
# Builds KESTREL and runs its whole test suite.
#   scripts/test.sh                                  default build in build/
#   scripts/test.sh --sanitize address,undefined     in build-address-undefined/
#   scripts/test.sh --sanitize thread --compiler clang
#   scripts/test.sh --m32                            32-bit x86 build in build-m32/
# Missing Debian packages that the build and its tests need are installed first
# (scripts/install-packages.sh; the groups are described in scripts/packages.txt).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
compiler=""
build_dir=""
m32=OFF
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --compiler) compiler="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --m32) m32=ON; shift ;;
    *) echo "usage: $0 [--sanitize LIST] [--compiler gcc|clang] [--build-dir DIR] [--m32]" >&2; exit 2 ;;
  esac
done

if [ -z "$build_dir" ]; then
  build_dir=build
  [ -n "$sanitize" ] && build_dir="$build_dir-${sanitize//,/-}"
  [ -n "$compiler" ] && build_dir="$build_dir-$compiler"
  [ "$m32" = ON ] && build_dir="$build_dir-m32"
fi

groups=(build live)
[ "$m32" = ON ] && groups+=(m32)
[ "$compiler" = clang ] && groups+=(clang)
scripts/install-packages.sh "${groups[@]}"

cmake_args=(-S . -B "$build_dir" -G Ninja "-DKESTREL_SANITIZER=$sanitize" "-DKESTREL_M32=$m32")
case "$compiler" in
  "" | gcc) cmake_args+=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++) ;;
  clang) cmake_args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown compiler: $compiler" >&2; exit 2 ;;
esac

cmake "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
