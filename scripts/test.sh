#!/usr/bin/env bash
# Builds everything with the sanitizers and runs every test:
#   1. installs what is missing (scripts/setup.sh),
#   2. the sanitized test build and CTest inside a throwaway keyring session,
#   3. the cipher add-on built plain and tested in Node,
#   4. the backend companion's tests on the runtime it ships with,
#   5. the fuzz targets built with clang and run briefly (one shared time).
# At the end it prints where the time went: each phase's wall and CPU time,
# the slowest compile units and links, and the slowest tests
# (scripts/phase_times.py; the figures stay in build-test/phase-*).
# Usage: scripts/test.sh [ctest arguments...]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
JOBS="${KESTRO_JOBS:-$(nproc)}"
source scripts/phases.sh

mkdir -p build-test
export KESTRO_PHASE_LOG="$ROOT/build-test/phase-times.tsv"
: >"$KESTRO_PHASE_LOG"
rm -f build-test/phase-ctest.xml

phase "setup (packages, downloads, llama-server)" bash scripts/setup.sh

# Line tables (-g1) are all the sanitizers' reports need, at a fraction of
# the compile time of full debug information. The test build trusts the
# test key for knowledge patches, so the program's own start takes in a list
# the tests sign; no other build names that key.
phase "configure" cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-g1" \
  -DKESTRO_SANITIZE=ON -DKESTRO_TESTS=ON \
  -DKESTRO_PATCH_SIGNING_KEY="$(cat tests/data/knowledge_patches/signing_key.pub.hex)" >/dev/null
touch build-test/.ninja_log
wc -l <build-test/.ninja_log >build-test/phase-ninja-mark
phase "sanitized build (compile and link)" cmake --build build-test -j "$JOBS"

# Tests never reach the network: any request that is not to a loopback
# address goes to a closed local port and fails at once.
export http_proxy="http://127.0.0.1:9" https_proxy="http://127.0.0.1:9" HTTPS_PROXY="http://127.0.0.1:9" \
  ALL_PROXY="http://127.0.0.1:9" all_proxy="http://127.0.0.1:9" no_proxy="127.0.0.1,localhost,::1" \
  NO_PROXY="127.0.0.1,localhost,::1"
# Nor does multicast DNS speak on the machine's network: tests that need it
# name an interface of a network namespace of their own.
export KESTRO_MDNS_INTERFACES=none

# A 64 MiB quarantine (not 256) keeps each sanitized start near 230 MB: the vault
# key derivation alone frees half a million small blocks.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:quarantine_size_mb=64"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"

status=0
phase "CTest" bash scripts/with-keyring.sh ctest --test-dir build-test --output-on-failure -j "$JOBS" \
  --output-junit phase-ctest.xml "$@" || status=$?

if [ -x scripts/test-addon.sh ]; then
  phase "cipher add-on (build and Node tests)" bash scripts/test-addon.sh || status=$?
fi
if [ -x scripts/test-backend.sh ]; then
  phase "backend companion (Node tests)" bash scripts/test-backend.sh build-test || status=$?
fi
if [ -x scripts/fuzz.sh ] && [ -z "${KESTRO_SKIP_FUZZ:-}" ]; then
  bash scripts/fuzz.sh "${KESTRO_FUZZ_SECONDS:-60}" || status=$?
fi
python3 scripts/phase_times.py build-test || true
exit $status
