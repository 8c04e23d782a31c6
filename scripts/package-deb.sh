#!/usr/bin/env bash
# Builds the Debian package oculatra_<version>_<arch>.deb into build-deb/, from
# a build configured for /usr (no rpath; the Python package where Debian's
# python3 finds it). Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DOCULATRA_PYTHON_DIR=lib/python3/dist-packages \
  -DOCULATRA_WITH_GPHOTO2=ON -DOCULATRA_WITH_WEB=ON -DOCULATRA_WITH_RIG=ON -DOCULATRA_BUILD_TESTS=OFF -DOCULATRA_BUILD_BENCH=OFF >&2
cmake --build build-deb -j "$(nproc)" >&2
(cd build-deb && cpack -G DEB >&2)
ls "$PWD"/build-deb/oculatra_*.deb
