#!/usr/bin/env bash
# Whole commands against the local simulator over plain HTTP on loopback, side by side with curl
# doing the same request in the same run (hyperfine). Prints mean times and ratios; for the 100 MB
# upload also the peak memory of each side. Never fails on a figure.
#   bench/request.sh [path/to/build]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/rows.sh
. bench/local_sim.sh
build=${1:-build}
bench_programs request.sh "$build"
command -v hyperfine >/dev/null || { echo "request.sh: hyperfine is not installed" >&2; exit 2; }

local_sim request.sh
api=$base/api/v1/identity
export TAMRIX_BASE_URL=$base TAMRIX_PASSWORD=$pw

# table FILE: hyperfine's results, the first one the reference; also the summary rows.
table() {
  python3 - "$1" <<'PY'
import json, os, sys
r = json.load(open(sys.argv[1]))["results"]
ref = r[0]["mean"]
rows = os.environ.get("BENCH_ROWS")
for x in r:
    print(f"  {x['command']:<44} {x['mean'] * 1000:>9.2f} ms  {x['mean'] / ref:>6.2f}x")
    if rows and x is not r[0]:
        with open(rows, "a") as f:
            f.write(f"whole command\t{x['command']}\t{x['mean'] * 1000:.2f} ms\t{r[0]['command']}\t{x['mean'] / ref:.2f}x\n")
PY
}

echo "verify-email (one PATCH; the token is unknown, so both sides get the same 400 answer)"
hyperfine -N -i --warmup 3 --min-runs 30 --export-json "$work/v.json" \
  -n "curl -X PATCH" "curl -s -o /dev/null -X PATCH -H 'Content-Length: 0' $api/open/auth/partner/verify-email?token=T" \
  -n "tamrix partner verify-email" "$tamrix --insecure --output json partner verify-email --token T" >/dev/null 2>&1
table "$work/v.json"

# The same call over HTTPS, as against a real gateway: a second simulator with a certificate
# authority of its own, which both sides are told to trust.
"$sim" --https --ca-out "$work/ca.pem" --port-file "$work/tls-port" --control-port-file "$work/tls-cport" \
  >/dev/null 2>"$work/tls-sim.err" &
tls_pid=$!
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; kill "$tls_pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/tls-port" ] && [ -s "$work/ca.pem" ] && break; sleep 0.1; done
[ -s "$work/tls-port" ] || { echo "request.sh: the HTTPS simulator did not start: $(cat "$work/tls-sim.err")" >&2; exit 1; }
tls=https://127.0.0.1:$(cat "$work/tls-port")
echo "verify-email over HTTPS (the same PATCH and answer; TLS handshake with the simulator's authority)"
SSL_CERT_FILE=$work/ca.pem TAMRIX_BASE_URL=$tls hyperfine -N -i --warmup 3 --min-runs 30 --export-json "$work/vt.json" \
  -n "curl --cacert -X PATCH" "curl -s -o /dev/null --cacert $work/ca.pem -X PATCH -H 'Content-Length: 0' $tls/api/v1/identity/open/auth/partner/verify-email?token=T" \
  -n "tamrix partner verify-email (HTTPS)" "$tamrix --output json partner verify-email --token T" >/dev/null 2>&1
table "$work/vt.json"
python3 - "$work/vt.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(f"  difference of the medians: {(r[1]['median'] - r[0]['median']) * 1000:+.2f} ms")
PY

echo "login (one POST; tamrix also writes its token file)"
hyperfine -N --warmup 3 --min-runs 30 --export-json "$work/l.json" \
  -n "curl -X POST" "curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{\"Username\":\"bench\",\"Password\":\"$pw\"}' $api/open/auth/token/login" \
  -n "tamrix admin auth login" "$tamrix --insecure --output json admin auth login --username bench" >/dev/null 2>&1
table "$work/l.json"

echo "documents create with a 100 MB file (repeats answer 409 after the full upload, on both sides)"
head -c 100000000 /dev/urandom >"$work/big.bin"
# Past the default attachment limit of 50 MiB: raise it for this row, or tamrix refuses the file at
# once and the row times a refusal.
"$tamrix" config set environments.dev.documents.maxFileSize 200MiB >/dev/null 2>&1
token=$(curl -s -X POST -H 'Content-Type: application/json' -d "{\"Username\":\"bench\",\"Password\":\"$pw\"}" \
  "$api/open/auth/token/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["accessToken"])')
hyperfine -N -i --warmup 1 --runs 5 --export-json "$work/d.json" \
  -n "curl -F" "curl -s -o /dev/null -H 'Authorization: Bearer $token' -F DocumentNumber=BIG-1 -F TaxId=1 -F DocumentType=IdCard -F File=@$work/big.bin $api/protected/verification-documents" \
  -n "tamrix admin documents create --file" "$tamrix --insecure --output json admin documents create --username bench --document-number BIG-1 --tax-id 1 --document-type IdCard --file $work/big.bin" >/dev/null 2>&1
table "$work/d.json"
rss() { /usr/bin/time -f %M "$@" >/dev/null 2>"$work/rss" || true; tail -1 "$work/rss"; }
curl_rss=$(rss curl -s -o /dev/null -H "Authorization: Bearer $token" -F DocumentNumber=BIG-2 -F TaxId=1 -F DocumentType=IdCard -F "File=@$work/big.bin" "$api/protected/verification-documents")
ours_rss=$(rss "$tamrix" --insecure --output json admin documents create --username bench --document-number BIG-3 --tax-id 1 --document-type IdCard --file "$work/big.bin")
echo "  peak memory: curl $curl_rss KiB, tamrix $ours_rss KiB (file: 97656 KiB)"
summary_row "memory" "documents create --file, 100 MB: peak RSS" "$ours_rss KiB" "the file (97656 KiB)" \
  "$(awk -v a="$ours_rss" 'BEGIN { printf "%.2fx", a / 97656 }')"
