#!/usr/bin/env bash
# Sets everything up, builds, and starts the backend on a demo data folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
data="${QUENFOLD_DEMO_DIR:-$PWD/demo-data}"
port="${PORT:-8765}"
mkdir -p "$data/Songs"
echo "[demo] data folder: $data"
echo "[demo] backend at http://127.0.0.1:$port/  (try: curl http://127.0.0.1:$port/songs)"
exec build/server/quenfold-backend --port "$port" --data-dir "$data"
