#!/usr/bin/env bash
# Installs the Debian packages brenk needs.
#   bash scripts/install-deps.sh          what building and running brenk need
#   bash scripts/install-deps.sh --test   that, and what the tests, benchmarks and fuzzing need
# Safe to run again: packages already installed are skipped.
set -euo pipefail

with_tests=false
case "${1:-}" in
  "") ;;
  --test) with_tests=true ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

packages=(
  # the compiler and the build
  g++ cmake ninja-build pkg-config
  # the libraries brenk links, with their headers (libcurl: headers only; the library is
  # loaded when first used and comes with them)
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libcli11-dev libre2-dev libxlsxwriter-dev
  libyaml-dev libfmt-dev libexpected-dev
  # the default trust of live checks, and the input of scripts/run.sh
  ca-certificates
)

if $with_tests; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    # peers and tools the tests run
    openssl gnutls-bin python3 iproute2 util-linux procps tinyproxy stunnel4 jq
    python3-aiosmtpd python3-pyftpdlib python3-openssl dovecot-imapd dovecot-pop3d
    python3-jsonschema python3-yaml python3-openpyxl openjdk-17-jdk-headless
    # the Vault API double of the tests
    python3-cryptography
    # benchmarks (valgrind: instruction counts, when present)
    hyperfine valgrind curl
    # fuzzing
    clang libclang-rt-14-dev libfuzzer-14-dev
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
