#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and UBSan, then
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]   fuzzes each target for SECONDS (default 60), one
#                                                after the other; new inputs go to build/fuzz/corpus/,
#                                                crashes to build/fuzz/findings/
#   bash scripts/fuzz.sh --replay [TARGET...]    runs every seed of fuzz/corpus/<target>/ once (CI)
# Only the targets named (all when none is named) are built.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=fuzz
seconds=60
if [ "${1:-}" = "--replay" ]; then
  mode=replay
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
# Names are checked before anything is built: a wrong name fails at once.
build_targets=()
for t in "${targets[@]}"; do
  [[ "$t" =~ ^[a-z0-9_]+$ ]] && [ -f "fuzz/$t.cpp" ] || { echo "no fuzz target $t" >&2; exit 2; }
  seeds="fuzz/corpus/$t"
  [ -d "$seeds" ] && [ -n "$(ls -A "$seeds")" ] || { echo "fuzz target $t has no seeds in $seeds" >&2; exit 2; }
  build_targets+=("fuzz_$t")
done

build=build/fuzz
jobs=${BRENK_BUILD_JOBS:-$(nproc)}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBRENK_FUZZ=ON -DBRENK_TESTS=OFF -DBRENK_WERROR="${BRENK_WERROR:-OFF}" >/dev/null
# Only the targets named are built.
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${targets[@]}"; do
  binary="$build/fuzz/fuzz_$t"
  seeds="fuzz/corpus/$t"
  if [ "$mode" = replay ]; then
    log=$(mktemp)
    if "$binary" -close_fd_mask=3 "$seeds"/* >"$log" 2>&1; then
      echo "replayed $t: $(ls "$seeds" | wc -l) seeds"
    else
      cat "$log" >&2
      echo "FAILED: replay of $t" >&2
      status=1
    fi
    rm -f "$log"
  else
    echo "== fuzz $t for ${seconds}s"
    mkdir -p "$build/corpus/$t" "$build/findings/$t"
    "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 -close_fd_mask=3 \
      -print_final_stats=1 -artifact_prefix="$build/findings/$t/" "$build/corpus/$t" "$seeds" || status=1
  fi
done
exit $status
