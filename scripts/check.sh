#!/usr/bin/env bash
# Checks that need no build: includes run only downwards between and inside the layers, and
# every C++ file is as clang-format writes it.
set -euo pipefail
cd "$(dirname "$0")/.."
/usr/bin/python3 scripts/check_layers.py
mapfile -t files < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${files[@]}"
echo "clang-format: ${#files[@]} files as formatted"
