#!/usr/bin/env bash
# Builds the kestrel tool (release build, in build-release/) and runs its demo:
# the driver loaded into the emulated kernel, a synthetic GigE Vision camera
# streaming through its filter among background traffic, and an application
# that captures the stream with the client library and checks every pixel.
# Arguments go to `kestrel demo` (scripts/demo.sh --help lists them). Missing
# Debian packages of the build are installed first (scripts/install-packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh build

build_dir=build-release
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target kestrel --parallel "$(nproc)"
exec "$build_dir/tools/kestrel" demo "$@"
