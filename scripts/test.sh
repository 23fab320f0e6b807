#!/usr/bin/env bash
# Sets up, builds and runs every test: a short bounded fuzzing pass over the
# parsers of outside input, then the whole CTest suite.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/build.sh"
FUZZ_SECONDS="${FUZZ_SECONDS:-20}" bash "$ROOT/scripts/fuzz.sh"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)"
