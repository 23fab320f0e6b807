#!/usr/bin/env bash
# Builds and runs the socket benchmark: 1 GiB through SendFile -> CaptureFile
# over loopback beside a plain TCP copy of the same file.
#   bench/socket_bench.sh [size-MiB] [rounds]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target socket_bench -j"$(nproc)"
"$BUILD_DIR/bench/socket_bench" "$@"
