#!/usr/bin/env bash
# Installs what building and running brenk need, builds the brenk binary alone (no tests) and
# runs it on a real input: the CA certificate bundle of this machine (or the arguments given,
# e.g. `scripts/run.sh check -f json cert.pem`). BRENK_BUILD_JOBS sets the build's parallelism.
# The set-up and the build write to standard error, so standard output is brenk's alone.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2
jobs=${BRENK_BUILD_JOBS:-$(nproc)}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRENK_TESTS=OFF >&2
cmake --build build/release -j "$jobs" --target brenk >&2

if [ "$#" -gt 0 ]; then
  exec build/release/brenk "$@"
fi
exec build/release/brenk check /etc/ssl/certs/ca-certificates.crt
