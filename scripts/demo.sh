#!/usr/bin/env bash
# Runs the main job. Until the agent exists this is the socket benchmark.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
bash "$ROOT/scripts/build.sh"
exec bash "$ROOT/bench/socket_bench.sh"
