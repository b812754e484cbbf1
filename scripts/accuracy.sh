#!/usr/bin/env bash
# Regenerates docs/accuracy.md: builds, writes the song studio's benchmark library into a folder
# outside the repository (default /tmp/qf-library; reused when it already holds songs) and runs
# quenfold-accuracy over it.
#
#   scripts/accuracy.sh [LIBRARY]
set -euo pipefail
cd "$(dirname "$0")/.."
library="${1:-/tmp/qf-library}"
scripts/build.sh
if [ -z "$(ls -A "$library" 2>/dev/null)" ]; then
  build/tools/quenfold-studio library "$library"
fi
build/tools/quenfold-accuracy "$library" --markdown docs/accuracy.md
