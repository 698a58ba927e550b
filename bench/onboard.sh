#!/usr/bin/env bash
# Batch onboarding against the local simulator, side by side with what it replaces, in the same
# run: N partners through `admin onboard --parallel 8` and through a shell loop of the single
# `admin documents create` and `partner register` commands; the same batch with its journal and
# credentials file on the disk and on a memory file system (what the fsyncs cost); 100 partners
# with 16 workers against a simulator that takes 5 requests a second (the rate the run keeps,
# against that limit; no row may fail); then a 100,000-row
# manifest through
# `admin onboard --dry-run` (every check, nothing sent) and through Python's csv module reading the
# same file, with the peak memory of the dry run. Never fails on a figure.
#   bench/onboard.sh [path/to/build] [partners]      (defaults: build, 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/rows.sh
. bench/local_sim.sh
build=${1:-build}
n=${2:-1000}
bench_programs onboard.sh "$build"

local_sim onboard.sh
export TAMRIX_BASE_URL=$base TAMRIX_PASSWORD=$pw
"$tamrix" --insecure admin auth login --username bench >/dev/null 2>&1

# manifest PREFIX COUNT: a CSV manifest of COUNT partners whose numbers start with PREFIX.
manifest() {
  python3 - "$1" "$2" <<'PY'
import sys
p, n = sys.argv[1], int(sys.argv[2])
print("companyname,email,taxid,countrycode,jurisdiction,username,useremail,name,surname,phonenumber,"
      "address,websiteurl,documentnumber,documenttype")
for i in range(n):
    print(f"Acme {p}{i} d.o.o.,office{p}{i}@acme.example,{p}{i:09d},BA,BA,admin{p}{i},it{p}{i}@acme.example,"
          f"Ana,Anic,+387 33 000 000,\"Titova {i}\",https://acme{p}{i}.example,BR-{p}-{i:06d},BusinessRegistration")
PY
}

now() { date +%s.%N; }
manifest 1 "$n" >"$work/batch.csv"
manifest 2 "$n" | tail -n +2 >"$work/loop.csv"

start=$(now)
while IFS=, read -r company email taxid cc jur user uemail name surname phone address web doc type; do
  "$tamrix" --insecure --output json admin documents create --username bench --document-number "$doc" \
    --tax-id "$taxid" --document-type "$type" >/dev/null 2>&1
  "$tamrix" --insecure --output json partner register --company-name "$company" --email "$email" \
    --tax-id "$taxid" --country-code "$cc" --jurisdiction "$jur" --user-name "$user" --user-email "$uemail" \
    --name "$name" --surname "$surname" --phone-number "$phone" --address "${address//\"/}" \
    --website-url "$web" --document-number "$doc" --password "Loop-pass-1!" >/dev/null 2>&1
done <"$work/loop.csv"
loop=$(python3 -c "print($(now) - $start)")

start=$(now)
"$tamrix" --insecure --output json admin onboard "$work/batch.csv" --username bench --parallel 8 \
  --credentials-out "$work/creds.csv" >"$work/report.json" 2>"$work/batch.err" || true
batch=$(python3 -c "print($(now) - $start)")
done_rows=$(python3 -c "import json,sys; print(sum(r['outcome']=='registered' for r in json.load(open(sys.argv[1]))))" "$work/report.json")
ratio=$(python3 -c "print(f'{$batch / $loop:.3f}x')")
echo "  $n partners: shell loop of the single commands $(printf %.2f "$loop") s, admin onboard --parallel 8 $(printf %.2f "$batch") s ($done_rows registered), ratio $ratio"
summary_row "batch" "admin onboard, $n partners, --parallel 8" "$(printf %.2f "$batch") s" \
  "shell loop of the single commands ($(printf %.2f "$loop") s)" "$ratio"

# The same batch with the journal and the credentials file on the disk and in memory (/dev/shm),
# each run against its own manifest so that nothing is already done.
onboard_in() {  # DIR PREFIX: seconds for N partners with the journal and credentials in DIR
  manifest "$2" "$n" >"$1/m$2.csv"
  local t0
  t0=$(now)
  "$tamrix" --insecure --output json admin onboard "$1/m$2.csv" --username bench --parallel 8 \
    --credentials-out "$1/creds$2.csv" >/dev/null 2>&1 || true
  python3 -c "print($(now) - $t0)"
}
# Three of each, taken in turns so that other load on the machine falls on both alike; the median
# of each counts.
memdir=$(mktemp -d /dev/shm/tamrix-bench.XXXXXX)
diskdir=$(mktemp -d "$PWD/$build/bench-onboard.XXXXXX")
disks=() mems=()
for round in 1 2 3; do
  disks+=("$(onboard_in "$diskdir" "4$round")")
  mems+=("$(onboard_in "$memdir" "5$round")")
done
rm -rf "$memdir" "$diskdir"
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
ondisk=$(median "${disks[@]}")
inmem=$(median "${mems[@]}")
ratio=$(python3 -c "print(f'{$ondisk / $inmem:.2f}x')")
echo "  $n partners, --parallel 8: journal on disk $(printf %.2f "$ondisk") s, in memory $(printf %.2f "$inmem") s (medians of 3), ratio $ratio (goal: at most 1.5x)"
summary_row "batch" "admin onboard, $n partners, journal on disk" "$(printf %.2f "$ondisk") s" \
  "the same with the journal in memory ($(printf %.2f "$inmem") s)" "$ratio"

# 100 partners, 16 workers, a gateway that takes 5 requests a second and answers 429 past that.
limit=5
more_sim onboard.sh limited --admin "limited:$pw" --rate-limit "$limit"
TAMRIX_BASE_URL=$more_base "$tamrix" --insecure admin auth login --username limited >/dev/null 2>&1
manifest 6 100 >"$work/limited.csv"
start=$(now)
TAMRIX_BASE_URL=$more_base "$tamrix" --insecure --output json admin onboard "$work/limited.csv" \
  --username limited --parallel 16 --credentials-out "$work/limited-creds.csv" >"$work/limited.json" \
  2>"$work/limited.err" || true
limited=$(python3 -c "print($(now) - $start)")
curl -s "$more_control/_sim/requests" >"$work/limited-requests.json"
read -r registered failed taken refused rate ratio < <(python3 - "$work/limited.json" \
  "$work/limited-requests.json" "$limited" "$limit" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
reqs = [r for r in json.load(open(sys.argv[2])) if r.get("endpoint") != "login"]
secs, limit = float(sys.argv[3]), float(sys.argv[4])
registered = sum(r["outcome"] == "registered" for r in report)
refused = sum(r.get("fault") == "rate-limit" for r in reqs)
taken = len(reqs) - refused
rate = taken / secs
print(registered, len(report) - registered, taken, refused, f"{rate:.2f}", f"{rate / limit:.2f}x")
PY
)
echo "  100 partners, --parallel 16, gateway limit $limit requests/s: $registered registered, $failed not," \
  "$taken requests taken and $refused refused (429) in $(printf %.2f "$limited") s: $rate requests/s," \
  "ratio $ratio of the limit (goal: at least 0.80x, no row failed)"
summary_row "batch" "admin onboard, 100 partners, gateway limit $limit/s, --parallel 16 ($failed rows not registered)" \
  "$rate requests/s" "the gateway's limit ($limit requests/s)" "$ratio"

manifest 3 100000 >"$work/big.csv"
rss() { /usr/bin/time -f %M "$@" >/dev/null 2>"$work/rss" || true; tail -1 "$work/rss"; }
start=$(now)
python3 -c 'import csv, sys
n = 0
with open(sys.argv[1], newline="") as f:
    for row in csv.reader(f):
        n += 1' "$work/big.csv"
py=$(python3 -c "print($(now) - $start)")
start=$(now)
"$tamrix" --output json admin onboard "$work/big.csv" --dry-run --username bench --credentials-out "$work/never.csv" >/dev/null 2>"$work/dry.err" || true
dry=$(python3 -c "print($(now) - $start)")
peak=$(rss "$tamrix" --output json admin onboard "$work/big.csv" --dry-run --username bench --credentials-out "$work/never.csv")
ratio=$(python3 -c "print(f'{$dry / $py:.2f}x')")
echo "  100000 rows: python csv $(printf %.3f "$py") s, admin onboard --dry-run $(printf %.3f "$dry") s, ratio $ratio; peak memory $peak KiB"
summary_row "batch" "admin onboard --dry-run, 100000-row CSV" "$(printf %.3f "$dry") s" \
  "python3 csv.reader ($(printf %.3f "$py") s)" "$ratio"
summary_row "memory" "admin onboard --dry-run, 100000 rows: peak RSS" "$peak KiB" "64 MiB (65536 KiB)" \
  "$(awk -v a="$peak" 'BEGIN { printf "%.2fx", a / 65536 }')"
