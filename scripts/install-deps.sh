#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Usage: scripts/install-deps.sh [extra package ...]
set -euo pipefail

packages=(cmake make g++ pkg-config python3 python3-venv python3-setuptools libgtest-dev
  libgmock-dev libbenchmark-dev libstb-dev clang-format valgrind scdoc dpkg-dev libgphoto2-dev
  libexiv2-dev libudev-dev exiv2 systemd libboost-dev libssl-dev openssl nlohmann-json3-dev libturbojpeg0-dev
  libmosquitto-dev mosquitto mosquitto-clients iproute2 vde-switch vde-wirefilter
  "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
