#!/usr/bin/env bash
# Runs the backend companion's tests with Node's test runner on the runtime
# the program ships (kestro-backend beside the executables), against the
# backend.zip the build packed. Usage: scripts/test-backend.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build-test}" && pwd)"
export KESTRO_BACKEND_RUNTIME="$BUILD/bin/kestro-backend"
export KESTRO_BACKEND_ZIP="$BUILD/bin/resources/backend.zip"
for f in "$KESTRO_BACKEND_RUNTIME" "$KESTRO_BACKEND_ZIP"; do
  [ -e "$f" ] || { echo "test-backend: $f is missing (build first)" >&2; exit 1; }
done
cd "$ROOT/backend"
"$KESTRO_BACKEND_RUNTIME" --test --test-concurrency=3 test/*.test.js
