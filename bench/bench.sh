#!/usr/bin/env bash
# Times whole brenk processes against openssl on the same inputs, in one run, and prints
# the ratios. Usage: bench/bench.sh [path/to/brenk]
set -euo pipefail
cd "$(dirname "$0")/.."

brenk=${1:-build/release/brenk}
if [ ! -x "$brenk" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release
fi
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/install-deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The floor: a C program that only loads OpenSSL, parses one certificate and prints it.
cc -O2 -o "$work/floor" bench/floor.c -lssl -lcrypto

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 3650 -subj "/CN=bench.example.com" \
  -addext "subjectAltName=DNS:bench.example.com,DNS:www.bench.example.com" 2>/dev/null
bundle=/etc/ssl/certs/ca-certificates.crt

export NO_COLOR=1
hyperfine -N -i --warmup 5 --runs 60 --export-json "$work/one.json" \
  -n brenk "$brenk check $work/cert.pem" \
  -n brenk-no-diagnose "$brenk check --no-diagnose $work/cert.pem" \
  -n floor "$work/floor $work/cert.pem" \
  -n openssl "openssl x509 -noout -text -in $work/cert.pem" >/dev/null 2>&1 || true
hyperfine -N -i --warmup 3 --runs 30 --export-json "$work/bundle.json" \
  -n brenk "$brenk check $bundle" \
  -n openssl "openssl storeutl -noout -text -certs $bundle" >/dev/null 2>&1 || true
hyperfine -N -i --warmup 5 --runs 60 --export-json "$work/diag.json" \
  -n diagnose "$brenk check $work/cert.pem" \
  -n no-diagnose "$brenk check --no-diagnose $work/cert.pem" \
  -n explain "$brenk kb explain 403" >/dev/null 2>&1 || true

python3 - "$work/one.json" "$work/bundle.json" "$(grep -c 'BEGIN CERTIFICATE' "$bundle")" "$work/diag.json" <<'PY'
import json, sys
def load(p):
    return {r["command"]: r["mean"] * 1000 for r in json.load(open(p))["results"]}
one, bundle, n = load(sys.argv[1]), load(sys.argv[2]), sys.argv[3]
diag = load(sys.argv[4])
dg, nd = diag.get("diagnose"), diag.get("no-diagnose")
if dg is None or nd is None:
    print("diagnostics pass: a command failed; run hyperfine by hand to see why")
else:
    print(f"diagnostics pass: check {dg:.2f} ms, --no-diagnose {nd:.2f} ms, overhead {100 * (dg / nd - 1):+.1f} % (goal <= +10 %)")
    if diag.get("explain") is not None:
        print(f"kb explain 403: {diag['explain']:.2f} ms (goal <= check {dg:.2f} ms)")
def ratio(title, d, mine, theirs, goal):
    b, o = d.get(mine), d.get(theirs)
    if b is None or o is None:
        print(f"{title}: a command failed; run hyperfine by hand to see why")
        return
    print(f"{title}: {mine} {b:.2f} ms, {theirs} {o:.2f} ms, ratio {b / o:.3f} (goal <= {goal})")
ratio("one certificate", one, "brenk-no-diagnose", "floor", 1.10)
ratio("one certificate", one, "brenk", "openssl", 0.5)
ratio(f"bundle of {n} certificates", bundle, "brenk", "openssl", 0.5)
PY

# Instructions per process (valgrind), which a busy machine does not disturb. A command that
# fails is reported as failed, never counted as a fast one; `ok` lists the statuses that are
# results (the bundle holds expired roots: status 4).
if command -v valgrind >/dev/null; then
  ok=0
  count() {
    local out status=0
    out=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null) || status=$?
    if [[ " $ok " != *" $status "* ]]; then
      echo "instructions: failed with status $status: $*" >&2
      return 1
    fi
    sed -n 's/.*Collected : //p' <<<"$out"
  }
  if b=$(count "$brenk" check --no-diagnose "$work/cert.pem") && f=$(count "$work/floor" "$work/cert.pem"); then
    echo "instructions, one certificate: brenk-no-diagnose $b, floor $f, ratio $(python3 -c "print(round($b/$f, 3))") (goal <= 1.10)"
  fi
  if d=$(count "$brenk" check "$work/cert.pem") && e=$(count "$brenk" kb explain 403) && [ -n "${b:-}" ]; then
    echo "instructions, diagnostics pass: check $d, --no-diagnose $b, overhead $(python3 -c "print(f'{100 * ($d / $b - 1):+.1f}')") %"
    echo "instructions, kb explain 403: $e, ratio to check $(python3 -c "print(round($e/$d, 3))") (goal <= 1.0)"
  fi
  if b=$(ok="0 1 4" count "$brenk" check "$bundle") && o=$(count openssl storeutl -noout -text -certs "$bundle"); then
    echo "instructions, bundle: brenk $b, openssl $o, ratio $(python3 -c "print(round($b/$o, 3))")"
  fi
fi
