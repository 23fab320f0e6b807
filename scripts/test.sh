#!/usr/bin/env bash
# Sets up, builds and runs every test: a short bounded fuzzing pass over the
# parsers of outside input, the whole CTest suite, then the demo.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/build.sh"
FUZZ_SECONDS="${FUZZ_SECONDS:-20}" bash "$ROOT/scripts/fuzz.sh"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)"
# The README's first command must end with status 0 when the demo passed.
if ! demo="$(BUILD_DIR="$BUILD_DIR" bash "$ROOT/scripts/demo.sh" 2>&1)"; then
  echo "$demo"
  echo "test: scripts/demo.sh failed" >&2
  exit 1
fi
echo "demo: ${demo##*$'\n'}"
