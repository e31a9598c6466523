#!/usr/bin/env bash
# On demand (not part of CI): builds the cipher add-on's cores plain and
# optimised, as the module ships them, and runs the constant-time harness
# under valgrind's memcheck. Any branch or memory address that depends on an
# AES key or an X25519 scalar is reported, and fails the run.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD="$ROOT/build-addon"

cmake -S addon -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target nomvex_ct_harness
valgrind --tool=memcheck --error-exitcode=1 --track-origins=yes --quiet \
  "$BUILD/nomvex_ct_harness"
echo "valgrind: no secret-dependent branch or address"
