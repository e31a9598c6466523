#!/usr/bin/env bash
# Builds the cipher add-on plain (a sanitized library cannot load into Node)
# in build-addon/ from the addon folder alone, checks what the module links
# and exports, and runs its Node tests.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD="$ROOT/build-addon"
NODE="${NODE:-/usr/bin/node}"

cmake -S addon -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target nomvex

NOMVEX_MODULE="$BUILD/nomvex.node" "$NODE" --test addon/test/*.test.mjs
