#!/usr/bin/env bash
# Installs what is needed, builds brenk twice (release, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite on both builds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRENK_WERROR=$werror
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRENK_WERROR=$werror -DBRENK_SANITIZE=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

# Every fuzz target over its seed corpus once, so a fixed crash stays fixed.
BRENK_BUILD_JOBS="$jobs" BRENK_WERROR=$werror bash scripts/fuzz.sh --replay
