#!/usr/bin/env bash
# Cross-builds the Windows binaries with mingw-w64 and runs their tests under
# Wine, in a private prefix and an Xvfb display that are removed again.
#   build-win/    the 32-bit deliverables: OculatraLib.dll, OculatraTest.exe, OculatraSim.exe
#   build-win64/  the same sources for 64-bit Windows
# Each build's tests run under the Wine of its architecture where this machine
# can execute it; a build that cannot run here is built and its tables checked.
set -euo pipefail
cd "$(dirname "$0")/.."

# wine32 is an i386 package; the install below updates the lists when it is missing.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
scripts/install-deps.sh g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix \
  wine wine64 wine32:i386 xvfb xauth

build() {  # build dir, toolchain file, [targets...]
  local dir=$1 toolchain=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOCULATRA_BUILD_BENCH=OFF >/dev/null
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
}

session=$(mktemp -d /tmp/oculatra-wine-XXXXXX)
xvfb=""
cleanup() {
  for arch in win32 win64; do
    [ -d "$session/$arch" ] && WINEPREFIX=$session/$arch /usr/lib/wine/wineserver -k 2>/dev/null || true
  done
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  rm -rf "$session"
}
trap cleanup EXIT

# Without a display Wine makes no top-level window, and nothing answers a broadcast.
exec 9>"$session/display"
Xvfb -displayfd 9 -nolisten tcp -screen 0 640x480x24 >"$session/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$session/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$session/display")
export WINEDEBUG=-all

run_under_wine() {  # arch, build dir
  local arch=$1 build=$2
  export WINEPREFIX=$session/$arch WINEARCH=$arch
  scripts/wine-run "$arch" wineboot -i >/dev/null 2>&1
  # The first programs of a fresh session wait while Wine brings up its desktop.
  scripts/wine-run "$arch" "$build/bin/OculatraTest.exe" -n
  timeout 60 scripts/wine-run "$arch" "$build/bin/OculatraSim.exe" --help >/dev/null
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
}

can_run() {  # arch: does this machine execute that Wine loader at all?
  local loader=/usr/lib/wine/wine
  [ "$1" = win64 ] && loader=/usr/lib/wine/wine64
  "$loader" --version >/dev/null 2>&1
}

if can_run win32; then
  build build-win toolchain-mingw-i686.cmake
  run_under_wine win32 build-win
else
  build build-win toolchain-mingw-i686.cmake OculatraLib OculatraTest OculatraSim \
    oculatra_msvc_import_library msvc_import_consumer
  echo "Note: this machine cannot execute 32-bit programs, so Wine's 32-bit loader does not"
  echo "start here; build-win is built, its export and import tables and its kit are checked,"
  echo "a program links against its OculatraLib.lib, and its sources are tested through the"
  echo "64-bit build under 64-bit Wine."
  ctest --test-dir build-win --output-on-failure -R 'export_and_import_tables|windows_kit'

fi
build build-win64 toolchain-mingw-x86_64.cmake
run_under_wine win64 build-win64
