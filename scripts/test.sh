#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the native suite, the
# Debian package, the same suite under the sanitizers and the fuzzers, then the
# Windows builds under Wine with the Windows kit.
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian's Chromium for the browser tests, and Node.js unless the machine has one.
scripts/install-deps.sh chromium
command -v npm >/dev/null || scripts/install-deps.sh nodejs npm
scripts/check-format.sh
scripts/build.sh
# The browser tests' driver, from npm into tests/web/node_modules.
(cd tests/web && npm install --no-package-lock --no-audit --no-fund --loglevel=error)
ctest --test-dir build --output-on-failure -j "$(nproc)"
# The real host against libgphoto2's virtual camera (built once into a cache).
python3 tests/e2e/run_real_host_cases.py --host build/host/Oculatra --tool build/tool/OculatraTest \
  --sim build/host/OculatraSim --web build/web/OculatraWeb --vcamera "$(scripts/build-vcamera.sh)"
tests/package/test_deb.sh
scripts/test-sanitizers.sh
scripts/test-windows.sh
