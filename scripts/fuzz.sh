#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs them. Not part of CI: the
# inputs that once crashed are replayed by tests/fuzz_replay_test.cpp in the ordinary build.
#
#   scripts/fuzz.sh                      build every target
#   scripts/fuzz.sh TARGET [SECONDS]     build and run one target (default 600 s) on its corpus
#   scripts/fuzz.sh all [SECONDS]        run every target in turn
#
# FUZZ_TIMEOUT_S (default 60) is the time one input may take before it counts as a hang; on a
# shared, loaded machine a lower value reports starved runs as hangs.
#
# Targets: zip_reader score_file score_xml unroll json_body range_header audio_reader.
# New inputs go to build-fuzz/corpus/TARGET (seeded from fuzz/corpus/TARGET); a crash is written
# to build-fuzz/crashes/TARGET/ and its minimised form should be committed to
# fuzz/regressions/TARGET/ (see docs/testing.md).
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_PACKAGES=(clang libclang-rt-14-dev)
missing=()
for p in "${FUZZ_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
scripts/setup.sh

TARGETS=(zip_reader score_file score_xml unroll json_body range_header audio_reader midi_reader
  bridge_replies)
JOBS="${FUZZ_BUILD_JOBS:-2}"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQUENFOLD_BUILD_FUZZ=ON -DQUENFOLD_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

run_one() {
  local target="$1" seconds="$2"
  cmake --build build-fuzz -j"$JOBS" --target "fuzz_${target}"
  local corpus="build-fuzz/corpus/${target}" crashes="build-fuzz/crashes/${target}"
  mkdir -p "$corpus" "$crashes"
  local seeds=()
  [ -d "fuzz/corpus/${target}" ] && seeds+=("fuzz/corpus/${target}")
  [ -d "fuzz/regressions/${target}" ] && seeds+=("fuzz/regressions/${target}")
  local dict=()
  [ -f "fuzz/${target}.dict" ] && dict=("-dict=fuzz/${target}.dict")
  "build-fuzz/fuzz/fuzz_${target}" "$corpus" "${seeds[@]}" "${dict[@]}" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=1048576 -timeout="${FUZZ_TIMEOUT_S:-60}" \
    -artifact_prefix="${crashes}/" -print_final_stats=1
}

case "${1:-}" in
  "")
    for t in "${TARGETS[@]}"; do cmake --build build-fuzz -j"$JOBS" --target "fuzz_${t}"; done ;;
  all)
    for t in "${TARGETS[@]}"; do run_one "$t" "${2:-600}"; done ;;
  *)
    run_one "$1" "${2:-600}" ;;
esac
