#!/usr/bin/env bash
# The native test suite built with AddressSanitizer (leak checking on) and
# UndefinedBehaviorSanitizer; then each libFuzzer target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang-14 libclang-rt-14-dev

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOCULATRA_SANITIZE=ON \
  -DOCULATRA_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$(nproc)"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOCULATRA_SANITIZE=ON -DOCULATRA_FUZZ=ON -DOCULATRA_BUILD_BENCH=OFF \
  -DOCULATRA_FUZZ_SECONDS="${OCULATRA_FUZZ_SECONDS:-30}" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_command_line fuzz_exports fuzz_sim_commands
ctest --test-dir build-fuzz --output-on-failure -j "$(nproc)" -V -R '^fuzz_' |
  grep -E "^[0-9]+: stat::|Test +#|tests passed|tests failed|Failed"
