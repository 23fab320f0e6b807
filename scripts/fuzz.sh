#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*_fuzz.cpp) with clang in its own build
# folder and runs each for a short, bounded time from an empty corpus.
# Fails when a target crashes, trips a sanitizer, leaks, or hangs on an input.
#   FUZZ_SECONDS     time per target (default 25)
#   FUZZ_BUILD_DIR   build folder (default build-fuzz); crashing inputs are kept
#                    under its artifacts/<target>/
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_EACH="${FUZZ_SECONDS:-25}"

targets=()
for src in "$ROOT"/fuzz/*_fuzz.cpp; do
  [[ -e $src ]] && targets+=("$(basename "$src" .cpp)")
done
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets"
  exit 0
fi

bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DKOLBREX_FUZZ=ON -DKOLBREX_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target "${targets[@]}" -j"$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
for target in "${targets[@]}"; do
  artifacts="$BUILD_DIR/artifacts/$target"
  mkdir -p "$work/$target" "$artifacts"
  echo "fuzz: $target for ${SECONDS_EACH} s"
  # -timeout stops on a single input that runs away; the outer timeout is the
  # last resort should the fuzzer itself not end.
  if timeout -k 10 $((SECONDS_EACH + 120)) "$BUILD_DIR/fuzz/$target" "$work/$target" \
      -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" >"$work/$target.log" 2>&1; then
    runs="$(grep -o 'number_of_executed_units: *[0-9]*' "$work/$target.log" | grep -o '[0-9]*$' || true)"
    echo "fuzz: $target ok, ${runs:-?} inputs"
    passed=$((passed + 1))
  else
    echo "fuzz: $target FAILED (inputs kept in $artifacts)"
    tail -n 60 "$work/$target.log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
