#!/usr/bin/env bash
# Installs what is needed, builds, starts the simulated host, takes a picture,
# runs a short webcam sequence, and stops the host again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh OculatraSim OculatraTest

demo=$PWD/demo-run
rm -rf "$demo"
mkdir -p "$demo/pictures"
bin=$PWD/build

"$bin/host/OculatraSim" --output-dir "$demo/pictures" >"$demo/sim.out" 2>"$demo/sim.log" &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q "ready" "$demo/sim.out" 2>/dev/null && break
  kill -0 "$sim" 2>/dev/null || { cat "$demo/sim.log"; exit 1; }
  sleep 0.05
done
cat "$demo/sim.out"

echo "== OculatraTest -c 'demo picture' -z 2 (one picture)"
(cd "$demo" && "$bin/tool/OculatraTest" -c "demo picture" -z 2)
echo "== OculatraTest -w 3 -i 2 (webcam)"
(cd "$demo" && "$bin/tool/OculatraTest" -w 3 -i 2)
echo "== The newest picture: $demo/webcam.jpg"
ls -l "$demo/webcam.jpg"
