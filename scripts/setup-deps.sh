#!/bin/bash
# Installs the Debian 12 packages KelmTool needs to build, run and test.
# Idempotent and quiet when everything is already there. Run as root.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  qtbase5-dev libqt5webkit5-dev libqt5websockets5-dev libssl-dev libsimdjson-dev
  xvfb xauth blackbox trayer x11-utils x11vnc vncsnapshot ca-certificates
  mosquitto mosquitto-clients python3 python3-cryptography openssl
  libbenchmark-dev clang libclang-rt-14-dev ccache
  libx11-dev
  binutils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
