#!/usr/bin/env bash
# Compiles the client library's Windows side with the mingw-w64 i686 cross
# compiler (it cannot run here): the shared records and the Win32 device
# handle must build warning-free for 32-bit Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for src in client/kestrel_client.cpp client/win32_device.cpp; do
  i686-w64-mingw32-g++ -std=c++20 -O2 -Wall -Wextra -Werror -I. -Iinclude -c "$src" -o "$out/$(basename "$src").o"
done
echo "win32 client: $(ls "$out" | wc -l) objects built for i686-w64-mingw32"
