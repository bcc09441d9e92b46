#!/usr/bin/env bash
# Configures and builds the system into build/ (or $BUILD_DIR), warnings on. With target names as arguments only
# those targets (and what they depend on) are built; without, everything is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for target in "$@"; do
    targets+=(--target "$target")
done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
