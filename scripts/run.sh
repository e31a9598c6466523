#!/usr/bin/env bash
# Installs what is missing, builds the program (optimised) with everything it
# ships beside itself (the backend package, the demo documents, the companion
# programs and libraries) and starts it.
# CMAKE_BUILD_TYPE chooses the build type (RelWithDebInfo unless set).
# Arguments are passed to kestro_desktop (for example: serve, or invoke CMD '{}').
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" -DKESTRO_TESTS=OFF >/dev/null
# The default target: the program and every file beside it that it reads at run time.
cmake --build build -j "${KESTRO_JOBS:-$(nproc)}"
exec build/bin/kestro_desktop "$@"
