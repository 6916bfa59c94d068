#!/usr/bin/env bash
# Installs what is needed, builds brenk and runs it on a real input: the CA certificate
# bundle of this machine (or the arguments given, e.g. `scripts/run.sh check -f json cert.pem`).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"

if [ "$#" -gt 0 ]; then
  exec build/release/brenk "$@"
fi
exec build/release/brenk check /etc/ssl/certs/ca-certificates.crt
