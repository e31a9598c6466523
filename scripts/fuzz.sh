#!/usr/bin/env bash
# Builds every fuzz target with clang and libFuzzer and runs each for the given
# number of seconds (default 20; CI uses the default, longer runs on demand).
# Corpora are kept in build-fuzz/corpus/<target> between runs.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
SECONDS_EACH="${1:-20}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_FUZZ=ON -DKESTRO_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "${KESTRO_JOBS:-$(nproc)}" --target kestro_fuzzers
shopt -s nullglob
status=0
for target in build-fuzz/fuzz/*; do
  [ -x "$target" ] || continue
  name="$(basename "$target")"
  corpus="build-fuzz/corpus/$name"; mkdir -p "$corpus"
  seeds="tests/fuzz/corpus/$name"
  echo "[fuzz] $name for ${SECONDS_EACH}s"
  args=("$corpus"); [ -d "$seeds" ] && args+=("$seeds")
  if ! "$target" -max_total_time="$SECONDS_EACH" -print_final_stats=1 "${args[@]}" >"build-fuzz/$name.log" 2>&1; then
    tail -40 "build-fuzz/$name.log"; status=1
  else
    grep -E "stat::number_of_executed_units" "build-fuzz/$name.log" || true
  fi
done
exit $status
