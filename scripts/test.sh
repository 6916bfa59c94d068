#!/usr/bin/env bash
# Installs what the tests need, then runs three stages, each whatever became of the others:
#   release     a release build and the whole test suite
#   sanitizers  a build with AddressSanitizer and UndefinedBehaviorSanitizer and the whole suite
#   fuzz        every fuzz target over its seed corpus once
# Prints each stage's result at the end and fails when any stage failed.
# BRENK_BUILD_JOBS and BRENK_TEST_JOBS set the parallelism of the builds and of ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --test

jobs=${BRENK_BUILD_JOBS:-$(nproc)}
test_jobs=${BRENK_TEST_JOBS:-$jobs}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

# A stage is one chain of commands: the first that fails ends that stage only.
release() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRENK_WERROR=$werror -DBRENK_TESTS=ON &&
    cmake --build build/release -j "$jobs" &&
    ctest --test-dir build/release --output-on-failure --no-tests=error -j "$test_jobs"
}

sanitizers() {
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRENK_WERROR=$werror -DBRENK_TESTS=ON \
    -DBRENK_SANITIZE=ON &&
    cmake --build build/asan -j "$jobs" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$test_jobs"
}

# Every fuzz target over its seed corpus once, so a fixed crash stays fixed.
fuzz() {
  BRENK_BUILD_JOBS="$jobs" BRENK_WERROR=$werror bash scripts/fuzz.sh --replay
}

results=()
failed=0
for stage in release sanitizers fuzz; do
  echo "=== stage $stage"
  start=$SECONDS
  status=0
  "$stage" || status=$?
  took=$((SECONDS - start))
  if [ "$status" -eq 0 ]; then
    results+=("$stage: passed (${took}s)")
  else
    results+=("$stage: FAILED with status $status (${took}s)")
    failed=1
  fi
  echo "=== stage $stage: ${results[-1]#*: }"
done

echo "=== results"
printf '  %s\n' "${results[@]}"
exit $failed
