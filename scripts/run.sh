#!/usr/bin/env bash
# Installs what is missing, builds the program (optimised) and starts it.
# Arguments are passed to kestro_desktop (for example: serve, or invoke CMD '{}').
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_TESTS=OFF >/dev/null
cmake --build build -j "${KESTRO_JOBS:-$(nproc)}" --target kestro_desktop
exec build/bin/kestro_desktop "$@"
