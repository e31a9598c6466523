#!/usr/bin/env bash
# Builds every fuzz target with clang and libFuzzer and runs them one after the
# other, sharing the given number of seconds equally (at least 5 each; default
# 60, which CI uses; longer runs on demand). Adding a target therefore leaves
# CI's time as it is. Corpora are kept in build-fuzz/corpus/<target> between
# runs; seeds come from tests/fuzz/corpus/<target> and, where the build
# generates them, build-fuzz/seeds/<target>.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
TOTAL_SECONDS="${1:-60}"
source scripts/phases.sh
# The fuzz build compiles the fuzzed sources once, apart from their modules'
# libraries, whose other objects it links: those must stay one object per
# source (no unity units), or a unit would bring a second copy of a fuzzed
# source's functions.
build_fuzzers() {
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_FUZZ=ON -DKESTRO_TESTS=OFF -DKESTRO_UNITY=OFF >/dev/null
  cmake --build build-fuzz -j "${KESTRO_JOBS:-$(nproc)}" --target kestro_fuzzers
}
phase "fuzz build" build_fuzzers
shopt -s nullglob
targets=()
for target in build-fuzz/fuzz/*; do
  [ -x "$target" ] && targets+=("$target")
done
[ "${#targets[@]}" -gt 0 ] || exit 0
SECONDS_EACH=$(( TOTAL_SECONDS / ${#targets[@]} ))
[ "$SECONDS_EACH" -ge 5 ] || SECONDS_EACH=5
status=0
run_fuzzers() {
  local target name corpus args seeds
  for target in "${targets[@]}"; do
    name="$(basename "$target")"
    corpus="build-fuzz/corpus/$name"; mkdir -p "$corpus"
    echo "[fuzz] $name for ${SECONDS_EACH}s"
    args=("$corpus")
    for seeds in "tests/fuzz/corpus/$name" "build-fuzz/seeds/$name"; do [ -d "$seeds" ] && args+=("$seeds"); done
    if ! "$target" -max_total_time="$SECONDS_EACH" -print_final_stats=1 "${args[@]}" >"build-fuzz/$name.log" 2>&1; then
      tail -40 "build-fuzz/$name.log"; status=1
    else
      grep -E "stat::number_of_executed_units" "build-fuzz/$name.log" || true
    fi
  done
}
phase "fuzz run" run_fuzzers
exit $status
