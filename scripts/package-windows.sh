#!/usr/bin/env bash
# Cross-builds the 32-bit Windows kit with mingw-w64 into build-win/ and packs
# it as OculatraLib-<version>-win32.zip. Prints the zip's path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh g++-mingw-w64-i686-posix >&2
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOCULATRA_BUILD_BENCH=OFF >&2
cmake --build build-win -j "$(nproc)" --target OculatraLib OculatraTest OculatraSim \
  oculatra_msvc_import_library >&2
(cd build-win && cpack -G ZIP >&2)
ls "$PWD"/build-win/OculatraLib-*-win32.zip
