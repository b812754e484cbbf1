#!/usr/bin/env bash
# Installs every build and test dependency as Debian packages. Safe to run again: it only calls
# apt-get when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ccache clang-format pkg-config git python3 zip unzip
  libsndfile1-dev libsoxr-dev libkissfft-dev libzip-dev libpugixml-dev nlohmann-json3-dev
  libcpp-httplib-dev libcurl4-openssl-dev liblbfgsb-dev libcli11-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libfluidsynth-dev fluid-soundfont-gm
  python3-numpy python3-scipy python3-mido python3-soundfile
  chromium chromium-driver python3-selenium
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "[setup] installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
