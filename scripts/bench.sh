#!/usr/bin/env bash
# Builds the benchmarks optimised and runs the one named (or lists them).
# Usage: scripts/bench.sh [NAME [ARGS...]]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_BENCH=ON -DKESTRO_TESTS=OFF >/dev/null
cmake --build build-bench -j "${KESTRO_JOBS:-$(nproc)}" --target kestro_benches
if [ $# -eq 0 ]; then
  ls build-bench/bin | grep -i bench || true
  exit 0
fi
name="$1"; shift
exec "build-bench/bin/$name" "$@"
