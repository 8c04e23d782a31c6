#!/usr/bin/env bash
# The Python package: installed with pip into a fresh virtual environment,
# offline, from Debian's packages alone; imported from outside the tree; and
# its example run against a real OculatraSim.
# Usage: test_pip.sh LIBRARY OCULATRA_SIM
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
library=$1
simulator=$2
work=$(mktemp -d)
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A copy, so that the build leaves nothing in the tree; Debian's setuptools is
# the build backend (system site packages), nothing comes from an index.
cp -r "$source/python" "$work/src"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index --no-deps "$work/src"
cp "$source/python/take_picture.py" "$work/"
cd "$work"
rm -rf "$work/src"

"$work/venv/bin/python" - "$work/venv" <<'PY'
import importlib.resources, sys
import oculatra
assert oculatra.__file__.startswith(sys.argv[1]), oculatra.__file__
assert importlib.resources.files("oculatra").joinpath("py.typed").is_file(), "no py.typed"
print("test_pip: oculatra %s from %s" % (oculatra.__version__, oculatra.__file__))
PY

export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR" pictures
"$simulator" --output-dir "$work/pictures" --save-delay 0 >sim.out 2>sim.log &
sim=$!
for _ in $(seq 100); do grep -q ready sim.out 2>/dev/null && break; sleep 0.05; done
saved=$(OCULATRA_LIBRARY=$library "$work/venv/bin/python" take_picture.py "from pip")
echo "test_pip: the example saved $saved"
[ "$(dirname "$saved")" = "$work/pictures" ] && [ -s "$saved" ]
grep -q "from pip" "$saved"
