#!/usr/bin/env bash
# Start-up cost of OculatraTest, measured with hyperfine in one run:
#   OculatraTest -n           beside a trivial C++ program linked the same way
#   OculatraTest -q -n        against OculatraSim, beside gphoto2 --auto-detect
# Usage: bench/startup_bench.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
scripts/install-deps.sh hyperfine gphoto2
cmake --build "$build" --target OculatraTest OculatraSim trivial_main >/dev/null

runtime=$(mktemp -d)
export XDG_RUNTIME_DIR=$runtime
"$build/host/OculatraSim" --output-dir "$runtime" >"$runtime/ready" 2>/dev/null &
sim=$!
trap 'kill $sim; wait $sim 2>/dev/null; rm -rf "$runtime"' EXIT
until grep -q ready "$runtime/ready"; do sleep 0.05; done

hyperfine -N --warmup 20 --min-runs 300 \
  -n "trivial program" "$build/bench/trivial_main" \
  -n "OculatraTest -n" "$build/tool/OculatraTest -n" \
  -n "OculatraTest -q -n" "$build/tool/OculatraTest -q -n" \
  -n "gphoto2 --auto-detect" "gphoto2 --auto-detect" \
  --export-markdown "$runtime/startup.md"
cat "$runtime/startup.md"
