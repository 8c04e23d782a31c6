#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds and runs two programs
# from outside the tree against it: one with find_package, one with pkg-config.
# Usage: run_consumers.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work/runtime  # no host there
mkdir -m 700 "$XDG_RUNTIME_DIR"

cmake --install "$build" --prefix "$work/prefix" >/dev/null

cmake -S "$here/cmake" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH=$work/prefix/lib "$work/cmake-build/consumer"

export PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -pedantic -Werror "$here/pkgconfig/main.c" -o "$work/pc-consumer" \
  $(pkg-config --cflags --libs OculatraLib)
LD_LIBRARY_PATH=$work/prefix/lib "$work/pc-consumer"
echo "pkg-config: OculatraLib $(pkg-config --modversion OculatraLib)"
