#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the native suite, the
# Debian package, the same suite under the sanitizers and the fuzzers, then the
# Windows builds under Wine with the Windows kit.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
# The real host against libgphoto2's virtual camera (built once into a cache).
python3 tests/e2e/run_real_host_cases.py --host build/host/Oculatra --tool build/tool/OculatraTest \
  --sim build/host/OculatraSim --vcamera "$(scripts/build-vcamera.sh)"
tests/package/test_deb.sh
scripts/test-sanitizers.sh
scripts/test-windows.sh
