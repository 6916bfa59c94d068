#!/usr/bin/env bash
# Installs what building and running brenk need, builds the brenk binary alone (no tests) and
# runs it on a real input: the CA certificate bundle of this machine (or the arguments given,
# e.g. `scripts/run.sh check -f json cert.pem`). BRENK_BUILD_JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=${BRENK_BUILD_JOBS:-$(nproc)}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRENK_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs" --target brenk

if [ "$#" -gt 0 ]; then
  exec build/release/brenk "$@"
fi
exec build/release/brenk check /etc/ssl/certs/ca-certificates.crt
