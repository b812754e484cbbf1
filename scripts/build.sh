#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/ with --sanitize, build-tsan/ with --tsan).
# QUENFOLD_WERROR=1 in the environment turns warnings into errors in the main build (CI does);
# the sanitizer builds look for faults at run time and keep warnings as warnings.
# Further arguments name the targets to build (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
flags=()
case "${1:-}" in
  --sanitize)
    dir=build-asan
    flags=(-DQUENFOLD_SANITIZE=ON -DQUENFOLD_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
    shift ;;
  --tsan)
    dir=build-tsan
    flags=(-DQUENFOLD_TSAN=ON -DQUENFOLD_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
    shift ;;
esac
if [ "$dir" = build ] && [ "${QUENFOLD_WERROR:-0}" = "1" ]; then flags+=(-DQUENFOLD_WERROR=ON); fi
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
