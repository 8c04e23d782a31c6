#!/usr/bin/env bash
# The Debian package: built, checked with lintian, installed into this machine
# with dpkg, used from outside the tree, and removed again on every path.
# Needs root; leaves an oculatra package that was installed before alone.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "test_deb: skipped, installing a package needs root"
  exit 0
fi
if dpkg-query -W -f='${Status}' oculatra 2>/dev/null | grep -q "install ok installed"; then
  echo "test_deb: skipped, an oculatra package is installed already and stays as it is"
  exit 0
fi
"$source/scripts/install-deps.sh" lintian man-db
version=$(sed -n 's/^project(Oculatra VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
deb=$("$source/scripts/package-deb.sh")
[ "$(basename "$deb")" = "oculatra_${version}_$(dpkg --print-architecture).deb" ]
# Errors fail the test; the warnings left are listed in the README.
lintian --fail-on error "$deb"

work=$(mktemp -d)
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null || true
  dpkg --purge oculatra >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
dpkg -i "$deb" >/dev/null

cd "$work"
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR" pictures
/usr/bin/OculatraSim --output-dir "$work/pictures" >sim.out 2>sim.log &
sim=$!
for _ in $(seq 100); do grep -q ready sim.out 2>/dev/null && break; sleep 0.05; done

check() {  # what, got, expected
  if [ "$2" != "$3" ]; then
    echo "test_deb: $1: got '$2', expected '$3'"
    exit 1
  fi
  echo "test_deb: $1: $2"
}
check "OculatraTest -q -n" "$(OculatraTest -q -n)" "Output directory: $work/pictures"
check "man -w OculatraTest" "$(man -w OculatraTest)" "/usr/share/man/man1/OculatraTest.1.gz"
check "man -w OculatraSim" "$(man -w OculatraSim)" "/usr/share/man/man1/OculatraSim.1.gz"
check "man -w Oculatra" "$(man -w Oculatra)" "/usr/share/man/man1/Oculatra.1.gz"
check "Oculatra --help" "$(Oculatra --help | head -n1)" "Usage: Oculatra [options]"
check "systemd user unit" "$(grep ^ExecStart /usr/lib/systemd/user/oculatra.service)" \
  "ExecStart=/usr/bin/Oculatra"
check "systemd user unit of a named camera" \
  "$(grep ^ExecStart /usr/lib/systemd/user/oculatra@.service)" \
  'ExecStart=/usr/bin/Oculatra --name %i $OCULATRA_OPTIONS'
check "man -w OculatraWeb" "$(man -w OculatraWeb)" "/usr/share/man/man1/OculatraWeb.1.gz"
check "web systemd user unit" "$(grep ^ExecStart /usr/lib/systemd/user/oculatra-web.service)" \
  "ExecStart=/usr/bin/OculatraWeb"
/usr/bin/OculatraWeb --listen 127.0.0.1:0 >web.out 2>web.log &
web=$!
for _ in $(seq 100); do grep -q serving web.out 2>/dev/null && break; sleep 0.05; done
url=$(sed -n 's/^OculatraWeb: serving \(http[^ ]*\).*/\1/p' web.out)
check "OculatraWeb status" "$(python3 -c 'import json, sys, urllib.request
print(json.load(urllib.request.urlopen(sys.argv[1] + "api/status"))["state"])' "$url")" "Ready"
kill $web
wait $web
check "the --on-saved examples" \
  "$(cd /usr/share/oculatra/examples && find on-saved-copy on-saved-print -perm -0755 | xargs)" \
  "on-saved-copy on-saved-print"
check "pkg-config --modversion OculatraLib" "$(pkg-config --modversion OculatraLib)" "$version"
check "python3: import oculatra" \
  "$(/usr/bin/python3 -c 'import oculatra; print(oculatra.Camera().ping().name)')" "OK"
check "copyright" "$(head -n1 /usr/share/doc/oculatra/copyright)" \
  "$(head -n1 "$source/cmake/copyright.in")"
check "changelog" "$(zcat /usr/share/doc/oculatra/changelog.gz | head -n1)" \
  "oculatra ($version) unstable; urgency=medium"
