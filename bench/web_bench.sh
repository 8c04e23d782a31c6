#!/usr/bin/env bash
# OculatraWeb under load, beside nginx (Debian's nginx-light) serving the same
# 5 MB JPEG from the same directory: requests per second and p99 latency of
# GET /api/status and of the picture with 1, 8 and 64 clients; the page's
# size on first load; OculatraWeb's memory after 1,000 thumbnails.
# Usage: bench/web_bench.sh [seconds per run] [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
build=$(realpath "${2:-build}")
scripts/install-deps.sh nginx-light >&2
cmake --build "$build" --target OculatraWeb OculatraSim OculatraTest web_load >/dev/null

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir "$work/pictures" "$work/nginx"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/host/OculatraSim" --output-dir "$work/pictures" --save-delay 0 >"$work/sim.out" 2>/dev/null &
pids+=($!)
until grep -q ready "$work/sim.out"; do sleep 0.05; done
(cd "$work" && "$build/tool/OculatraTest" >/dev/null)
# A 5 MB JPEG: a real picture, padded after its end marker.
picture=$work/pictures/BIG_0001.jpg
cp "$work/pictures/IMG_0001.jpg" "$picture"
head -c $((5 * 1024 * 1024 - $(stat -c %s "$picture"))) /dev/urandom >>"$picture"

"$build/web/OculatraWeb" --listen 127.0.0.1:0 >"$work/web.out" 2>/dev/null &
web=$!
pids+=($web)
until grep -q serving "$work/web.out"; do sleep 0.05; done
port=$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/web.out")

# nginx's workers run as nobody: the directory is opened to them for the run.
chmod a+rx "$work" "$work/pictures"
chmod a+r "$picture"
nginx_port=$((port + 1))
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  types { image/jpeg jpg; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g "daemon off;" &
pids+=($!)
sleep 0.5

load() { "$build/bench/web_load" 127.0.0.1 "$1" "$2" "$3" "$seconds"; }
echo "== GET /api/status (OculatraWeb)"
for n in 1 8 64; do printf "%3d clients  %s\n" "$n" "$(load "$port" /api/status "$n")"; done
echo "== GET a 5 MB JPEG: OculatraWeb /pictures/BIG_0001.jpg, then nginx"
for n in 1 8 64; do
  printf "%3d clients  OculatraWeb %s\n" "$n" "$(load "$port" /pictures/BIG_0001.jpg "$n")"
  printf "%3d clients  nginx       %s\n" "$n" "$(load "$nginx_port" /pictures/BIG_0001.jpg "$n")"
done

echo "== the page on first load"
total=0
for path in / /app.js /style.css /favicon.svg; do
  size=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port$path")
  total=$((total + size))
  printf "  %-14s %6d bytes\n" "$path" "$size"
done
echo "  all            $total bytes"

echo "== OculatraWeb's memory after 1,000 thumbnails"
printf "  before: %s kB\n" "$(awk '/VmRSS/ {print $2}' /proc/$web/status)"
for i in $(seq 1000 1999); do cp "$work/pictures/IMG_0001.jpg" "$work/pictures/IMG_$i.jpg"; done
for i in $(seq 1000 1999); do echo "url = \"http://127.0.0.1:$port/thumbs/IMG_$i.jpg\""; echo "output = /dev/null"; done >"$work/urls"
curl -s --no-progress-meter --parallel --parallel-max 8 -K "$work/urls"
printf "  after:  %s kB\n" "$(awk '/VmRSS/ {print $2}' /proc/$web/status)"
