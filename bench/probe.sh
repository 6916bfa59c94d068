#!/usr/bin/env bash
# Times whole network probes on loopback, in one run: `brenk check https://...` as users run it
# (trust check and diagnostics on) and with --no-diagnose, against curl on the same openssl
# s_server, and a STARTTLS probe against `openssl s_client -starttls smtp` on the same SMTP
# server; prints the ratios in wall time and in instructions (valgrind).
# Usage: bench/probe.sh [path/to/brenk]
set -euo pipefail
cd "$(dirname "$0")/.."

brenk=${1:-build/release/brenk}
if [ ! -x "$brenk" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release
fi
for p in hyperfine curl openssl; do
  command -v "$p" >/dev/null || { echo "$p is needed (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/CN=Bench Root" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr \
  -subj "/CN=bench.test" 2>/dev/null
printf 'subjectAltName=DNS:bench.test\n' > leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile leaf.ext \
  -out leaf.pem 2>/dev/null
cd - >/dev/null

https_port=$(free_port)
openssl s_server -accept "127.0.0.1:$https_port" -cert "$work/leaf.pem" -key "$work/leaf.key" -www -quiet \
  >/dev/null 2>&1 &
pids+=($!)
smtp_port=$(free_port)
/usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:$smtp_port" --tlscert "$work/leaf.pem" --tlskey "$work/leaf.key" \
  --no-requiretls >/dev/null 2>&1 &
pids+=($!)
wait_port "$https_port"
wait_port "$smtp_port"

export NO_COLOR=1
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy SSL_CERT_FILE SSL_CERT_DIR
url="https://bench.test:$https_port/"
resolve="bench.test:$https_port:127.0.0.1"
brenk_https=("$brenk" check "$url" --resolve "$resolve" --ca-cert "$work/ca.pem")
curl_https=(curl -s -o /dev/null "$url" --resolve "$resolve" --cacert "$work/ca.pem")
hyperfine -N -i --warmup 5 --runs 60 --export-json "$work/https.json" \
  -n brenk "${brenk_https[*]}" \
  -n brenk-no-diagnose "${brenk_https[*]} --no-diagnose" \
  -n curl "${curl_https[*]}" >/dev/null 2>&1 || true
hyperfine -N -i --warmup 5 --runs 60 --export-json "$work/smtp.json" \
  -n brenk "$brenk check --starttls smtp 127.0.0.1:$smtp_port --sni bench.test --no-trust-check --ca-cert $work/ca.pem" \
  -n openssl "openssl s_client -starttls smtp -connect 127.0.0.1:$smtp_port -servername bench.test -CAfile $work/ca.pem -verify_return_error" \
  >/dev/null 2>&1 || true

python3 - "$work/https.json" "$work/smtp.json" <<'PY'
import json, sys
def load(p):
    return {r["command"]: r["mean"] * 1000 for r in json.load(open(p))["results"]}
https, smtp = load(sys.argv[1]), load(sys.argv[2])
def ratio(title, d, mine, theirs, goal=None):
    b, o = d.get(mine), d.get(theirs)
    if b is None or o is None:
        print(f"{title}: a command failed; run hyperfine by hand to see why")
        return
    g = f" (goal <= {goal})" if goal else ""
    print(f"{title}: {mine} {b:.2f} ms, {theirs} {o:.2f} ms, ratio {b / o:.3f}{g}")
ratio("HTTPS probe", https, "brenk", "curl", 1.0)
ratio("HTTPS probe", https, "brenk-no-diagnose", "curl")
dg, nd = https.get("brenk"), https.get("brenk-no-diagnose")
if dg is not None and nd is not None:
    print(f"HTTPS diagnostics pass: overhead {100 * (dg / nd - 1):+.1f} % over --no-diagnose (goal <= +10 %)")
ratio("STARTTLS smtp probe", smtp, "brenk", "openssl")
PY

# Instructions per process (valgrind), which a busy machine does not disturb. A command that
# fails is reported as failed, never counted as a fast one.
if command -v valgrind >/dev/null; then
  count() {
    local out
    if ! out=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null); then
      echo "instructions: failed: $*" >&2
      return 1
    fi
    sed -n 's/.*Collected : //p' <<<"$out"
  }
  if b=$(count "${brenk_https[@]}") && n=$(count "${brenk_https[@]}" --no-diagnose) && c=$(count "${curl_https[@]}")
  then
    echo "instructions, HTTPS probe: brenk $b, brenk-no-diagnose $n, curl $c"
    python3 -c "b, n, c = $b, $n, $c
print(f'instructions, HTTPS probe: brenk / curl {b / c:.3f} (goal <= 1.0), brenk-no-diagnose / curl {n / c:.3f}, '
      f'diagnostics pass {100 * (b / n - 1):+.1f} % (goal <= +10 %)')"
  fi
fi
