#!/usr/bin/env bash
# A webcam run of N shots (default 100) with interval 0 against OculatraSim,
# sampling the tool's resident size and descriptor count as it goes.
# Usage: bench/webcam_soak.sh [shots] [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
shots=${1:-100}
build=${2:-build}
cmake --build "$build" --target OculatraTest OculatraSim >/dev/null

runtime=$(mktemp -d)
export XDG_RUNTIME_DIR=$runtime
mkdir "$runtime/pictures" "$runtime/work"
"$build/host/OculatraSim" --save-delay 0 --output-dir "$runtime/pictures" \
  >"$runtime/ready" 2>/dev/null &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null; rm -rf "$runtime"' EXIT
until grep -q ready "$runtime/ready"; do sleep 0.05; done

bin=$(realpath "$build/tool/OculatraTest")
(cd "$runtime/work" && exec "$bin" -w "$shots" -i 0 >"$runtime/out") &
tool=$!
echo "sample  shots_done  rss_kB  fds"
sample=0
while kill -0 "$tool" 2>/dev/null; do
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$tool/status" 2>/dev/null || echo -)
  fds=$(ls "/proc/$tool/fd" 2>/dev/null | wc -l)
  done_shots=$(grep -c "Taking shot" "$runtime/out" 2>/dev/null || true)
  [ "$rss" != "-" ] && [ -n "$rss" ] && printf "%6d  %10s  %6s  %3s\n" "$sample" "$done_shots" "$rss" "$fds"
  sample=$((sample + 1))
  sleep 5
done
wait "$tool" || true
echo "shots taken: $(grep -c 'Taking shot' "$runtime/out"), renamed: $(grep -c "renamed" "$runtime/out")"
