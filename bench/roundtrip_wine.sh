#!/usr/bin/env bash
# The round trip of PingCamera and SetZoomPosition, natively and under Wine
# (the 64-bit Windows build), each against its own OculatraSim, in one run.
# Needs what scripts/test-windows.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
calls=${1:-2000}
cmake -S . -B build -DOCULATRA_BUILD_BENCH=ON >/dev/null
cmake --build build --target roundtrip_bench OculatraSim >/dev/null
cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOCULATRA_BUILD_BENCH=ON >/dev/null
cmake --build build-win64 --target roundtrip_bench OculatraSim >/dev/null
session=$(mktemp -d /tmp/oculatra-bench-wine-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  WINEPREFIX=$session/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$session"
}
trap cleanup EXIT
start() {  # ready file, command...
  local ready=$1
  shift
  "$@" >"$ready" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 600); do grep -q ready "$ready" 2>/dev/null && return; sleep 0.1; done
  echo "host did not start: $*" >&2
  exit 1
}

echo "== Linux"
export XDG_RUNTIME_DIR=$session
start "$session/native.ready" build/host/OculatraSim --output-dir "$session"
build/bench/roundtrip_bench "$calls"

echo "== Wine (64-bit)"
exec 9>"$session/display"
Xvfb -displayfd 9 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$session/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$session/display") WINEPREFIX=$session/prefix WINEARCH=win64
scripts/wine-run win64 wineboot -i >/dev/null 2>&1
start "$session/wine.ready" scripts/wine-run win64 build-win64/bin/OculatraSim.exe --output-dir 'C:\'
scripts/wine-run win64 build-win64/bin/roundtrip_bench.exe "$calls"
