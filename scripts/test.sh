#!/usr/bin/env bash
# Sets everything up, builds and runs the whole test suite.
# With --sanitize it builds and runs the tests under AddressSanitizer and UBSan instead; with
# --tsan it runs the tests that exercise threads under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The suites whose code runs on several threads at once: the HTTP workers, the song cache and its
# loads in flight, the score rewrite lock.
TSAN_TESTS=(server_align_test server_anchors_test server_http_test gp_unroll_test)
case "${1:-}" in
  --sanitize)
    scripts/build.sh --sanitize
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ctest --test-dir build-asan --output-on-failure -j "$(nproc)" ;;
  --tsan)
    scripts/build.sh --tsan "${TSAN_TESTS[@]}"
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    for t in "${TSAN_TESTS[@]}"; do
      echo "[tsan] $t"
      "build-tsan/tests/$t" --gtest_brief=1
    done ;;
  *)
    scripts/build.sh
    ctest --test-dir build --output-on-failure -j "$(nproc)" ;;
esac
