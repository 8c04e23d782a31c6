#!/usr/bin/env bash
# OculatraWeb under load, beside nginx (Debian's nginx-light) serving the same
# 5 MB JPEG from the same directory, and beside an earlier build of
# OculatraWeb when one is given, all in one run against one OculatraSim:
# - time and peak memory of two forged thumbnails (progressive JPEGs of a few
#   KB whose headers claim 14000 x 14000 and 10000 x 19000 pixels, both
#   under 200 MP), asked for twice, while 100 normal thumbnails are asked
#   for beside them;
# - the owner's success rate while another local user (nobody) makes
#   connections that are refused and left open, in a loop;
# - requests per second and p99 latency of GET /api/status and of the
#   picture with 1, 8 and 64 clients;
# - the status while 300 connections trickle a request head a byte a second;
# - time and peak memory of a thumbnail whose header claims 30000 x 30000;
# - GET /api/pictures with 10 pictures in the directory, with 60,000, and
#   with the 60,000 in 100 folders;
# - the page's size on first load, and the memory after 1,000 thumbnails.
# Every port is the kernel's choice; a server that does not start ends the
# run with a message.
# Usage: bench/web_bench.sh [--old BUILD_DIR] [seconds per run] [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
old_build=
if [[ ${1:-} == --old ]]; then
  old_build=$(realpath "$2")
  shift 2
fi
seconds=${1:-5}
build=$(realpath "${2:-build}")
scripts/install-deps.sh nginx-light libjpeg-turbo-progs curl >&2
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
# Bombs: the picture made progressive, its frame header then claiming more
# pixels than it has.
forge() { # NAME WIDTH HEIGHT
  jpegtran -progressive "$work/pictures/IMG_0001.jpg" >"$work/pictures/$1"
  python3 - "$work/pictures/$1" "$2" "$3" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
at = 2
while data[at + 1] not in (0xC0, 0xC1, 0xC2):
    at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
data[at + 5:at + 9] = struct.pack(">HH", int(sys.argv[3]), int(sys.argv[2]))
open(sys.argv[1], "wb").write(data)
PY
}
forge BOMB_0001.jpg 30000 30000
forge FORGED_0001.jpg 14000 14000
forge FORGED_0002.jpg 10000 19000
for i in $(seq 1 100); do cp "$work/pictures/IMG_0001.jpg" "$work/pictures/NORMAL_$i.jpg"; done

# name, then its URL's port, for every server under test
names=()
ports=()
web_pids=()
start_web() { # NAME BUILD
  "$2/web/OculatraWeb" --listen 127.0.0.1:0 >"$work/$1.out" 2>"$work/$1.err" &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 100); do
    grep -q serving "$work/$1.out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q serving "$work/$1.out"; then
    echo "web_bench: $1 ($2/web/OculatraWeb) did not start: $(cat "$work/$1.err")" >&2
    exit 1
  fi
  names+=("$1")
  ports+=("$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/$1.out")")
  web_pids+=($pid)
}
start_web "OculatraWeb" "$build"
[[ -n $old_build ]] && start_web "earlier" "$old_build"

# nginx's workers run as nobody: the directory is opened to them for the run.
chmod a+rx "$work" "$work/pictures"
chmod a+r "$picture"
# A port the kernel has just given out, for nginx, which cannot say which
# one it got when asked for any.
nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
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
nginx -c "$work/nginx/nginx.conf" -g "daemon off;" 2>"$work/nginx/start.err" &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/pictures/BIG_0001.jpg" && break
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.05
done
if ! curl -s -o /dev/null "http://127.0.0.1:$nginx_port/pictures/BIG_0001.jpg"; then
  echo "web_bench: nginx did not start on port $nginx_port: $(cat "$work/nginx/start.err" "$work/nginx/error.log" 2>/dev/null)" >&2
  exit 1
fi

load() { "$build/bench/web_load" 127.0.0.1 "$@"; }
kb() { awk "/$1/ {print \$2}" "/proc/$2/status"; }

echo "== two forged thumbnails (progressive, claiming 14000 x 14000 and 10000 x 19000) twice, beside 100 normal ones"
for i in "${!names[@]}"; do
  before=$(kb VmHWM "${web_pids[i]}")
  base="http://127.0.0.1:${ports[i]}/thumbs"
  for round in 1 2; do
    for f in FORGED_0001 FORGED_0002; do
      curl -s -o /dev/null -m 120 -w "%{time_total} %{http_code}\n" "$base/$f.jpg" >"$work/forged.$f.$round" &
    done
    sleep 0.1  # the forged ones first, as an attacker would send them
    for n in $(seq 1 100); do echo "url = \"$base/NORMAL_$n.jpg\""; echo "output = /dev/null"; done >"$work/normal.urls"
    normal_started=$(date +%s.%N)
    curl -s --no-progress-meter --parallel --parallel-max 8 -K "$work/normal.urls" -w "%{http_code}\n" >"$work/normal.codes"
    normal_took=$(awk "BEGIN { print $(date +%s.%N) - $normal_started }")
    while [[ $(cat "$work"/forged.*."$round" 2>/dev/null | wc -l) -lt 2 ]]; do sleep 0.05; done
    printf "  %-12s round %d: forged %s s (%s), %s s (%s); 100 normal in %.2f s (%d answered 200)\n" \
      "${names[i]}" "$round" $(cat "$work/forged.FORGED_0001.$round") $(cat "$work/forged.FORGED_0002.$round") \
      "$normal_took" "$(grep -c '^200$' "$work/normal.codes")"
  done
  printf "  %-12s peak memory +%d MB over the two rounds\n" "${names[i]}" \
    $((($(kb VmHWM "${web_pids[i]}") - before) / 1024))
  rm -f "$work"/forged.*
done

echo "== the owner's 100 requests while another user (nobody) is refused in a loop"
for i in "${!names[@]}"; do
  setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 \
    -c "$(cat tests/web/refuse_in_a_loop.py)" "${ports[i]}" 10 >"$work/refused.count" &
  attacker=$!
  sleep 2
  for n in $(seq 1 100); do echo "url = \"http://127.0.0.1:${ports[i]}/api/status\""; echo "output = /dev/null"; done >"$work/owner.urls"
  # A new connection each time, as a browser opening the page would make it.
  curl -s -m 5 -H "Connection: close" -K "$work/owner.urls" -w "%{http_code}\n" >"$work/owner.codes" || true
  wait "$attacker"
  printf "  %-12s %3d of 100 answered (the attacker made %s connections)\n" "${names[i]}" \
    "$(grep -c '^200$' "$work/owner.codes")" "$(cat "$work/refused.count")"
  sleep 3  # the refused connections linger out
done

echo "== the worst thumbnail: a progressive JPEG claiming 30000 x 30000 pixels"
for i in "${!names[@]}"; do
  before=$(kb VmRSS "${web_pids[i]}")
  took=$(curl -s -o /dev/null -m 120 -w '%{time_total}' \
    "http://127.0.0.1:${ports[i]}/thumbs/BOMB_0001.jpg" || echo "gave up after 120")
  printf "  %-12s %7.2f s   peak memory +%d MB\n" "${names[i]}" "$took" \
    $((($(kb VmHWM "${web_pids[i]}") - before) / 1024))
done

echo "== GET /api/status"
for n in 1 8 64; do
  for i in "${!names[@]}"; do
    printf "%3d clients  %-12s %s\n" "$n" "${names[i]}" "$(load "${ports[i]}" /api/status "$n" "$seconds")"
  done
done
echo "== GET a 5 MB JPEG: /pictures/BIG_0001.jpg, and nginx"
for n in 1 8 64; do
  for i in "${!names[@]}"; do
    printf "%3d clients  %-12s %s\n" "$n" "${names[i]}" \
      "$(load "${ports[i]}" /pictures/BIG_0001.jpg "$n" "$seconds")"
  done
  printf "%3d clients  %-12s %s\n" "$n" nginx "$(load "$nginx_port" /pictures/BIG_0001.jpg "$n" "$seconds")"
done

echo "== GET /api/pictures, 1 client: 10 pictures, then 60,000"
find "$work/pictures" -name '*.jpg' ! -name 'IMG_0001.jpg' ! -name 'BIG_0001.jpg' -delete
for i in $(seq 2 9); do cp "$work/pictures/IMG_0001.jpg" "$work/pictures/IMG_000$i.jpg"; done
for i in "${!names[@]}"; do
  printf "     10  %-12s %s\n" "${names[i]}" "$(load "${ports[i]}" /api/pictures 1 "$seconds")"
done
python3 - "$work/pictures" <<'PY'
import os, sys
for i in range(60000 - 10):
    os.link(os.path.join(sys.argv[1], "IMG_0001.jpg"), os.path.join(sys.argv[1], "T%05d.jpg" % i))
PY
for i in "${!names[@]}"; do
  printf " 60,000  %-12s %s\n" "${names[i]}" "$(load "${ports[i]}" /api/pictures 1 "$seconds")"
done
# The same in 100 folders, as a host naming pictures by day would leave them
# (a build before folders were listed shows only the 10 at the top).
python3 - "$work/pictures" <<'PY'
import os, sys
for i in range(60000 - 10):
    folder = os.path.join(sys.argv[1], "day%03d" % (i % 100))
    os.makedirs(folder, exist_ok=True)
    os.rename(os.path.join(sys.argv[1], "T%05d.jpg" % i), os.path.join(folder, "T%05d.jpg" % i))
PY
for i in "${!names[@]}"; do
  printf " 60,000 in 100 folders  %-12s %s\n" "${names[i]}" \
    "$(load "${ports[i]}" /api/pictures 1 "$seconds")"
done
find "$work/pictures" -name 'T*.jpg' -delete

echo "== the page on first load"
total=0
for path in / /app.js /style.css /favicon.svg; do
  size=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:${ports[0]}$path")
  total=$((total + size))
  printf "  %-14s %6d bytes\n" "$path" "$size"
done
echo "  all            $total bytes"

echo "== OculatraWeb's memory after 1,000 thumbnails"
printf "  before: %s kB\n" "$(kb VmRSS "${web_pids[0]}")"
for i in $(seq 1000 1999); do cp "$work/pictures/IMG_0001.jpg" "$work/pictures/IMG_$i.jpg"; done
for i in $(seq 1000 1999); do echo "url = \"http://127.0.0.1:${ports[0]}/thumbs/IMG_$i.jpg\""; echo "output = /dev/null"; done >"$work/urls"
curl -s --no-progress-meter --parallel --parallel-max 8 -K "$work/urls"
printf "  after:  %s kB\n" "$(kb VmRSS "${web_pids[0]}")"

# Last: an earlier build may not answer again once the trickle starts.
echo "== GET /api/status, 1 client, while 300 connections trickle a byte a second"
for i in "${!names[@]}"; do
  printf "  %-12s %s\n" "${names[i]}" "$(load "${ports[i]}" /api/status 1 "$seconds" 300)"
done
