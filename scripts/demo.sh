#!/usr/bin/env bash
# Sets everything up, builds, writes a small demo library (songs made by the song studio) into
# the data folder's "Songs" when it has none yet, and starts the backend on that data folder.
#   QUENFOLD_DEMO_DIR  data folder (default: ./demo-data)
#   PORT               port of the backend (default: 8765)
#   QUENFOLD_SEPARATION how imports separate stems (default here: "local", offline)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
data="${QUENFOLD_DEMO_DIR:-$PWD/demo-data}"
port="${PORT:-8765}"
songs="$data/Songs"
mkdir -p "$songs"
if [ -z "$(ls -A "$songs" 2>/dev/null)" ]; then
  echo "[demo] writing the demo songs into $songs"
  build/tools/quenfold-studio demo "$songs"
fi
echo "[demo] data folder: $data"
echo "[demo] open the page: http://127.0.0.1:$port/"
echo "[demo] try:  curl http://127.0.0.1:$port/songs"
# The demo imports songs on this machine, offline; QUENFOLD_SEPARATION=cloud uses the service.
export QUENFOLD_SEPARATION="${QUENFOLD_SEPARATION:-local}"
exec build/server/quenfold-backend --port "$port" --data-dir "$data"
