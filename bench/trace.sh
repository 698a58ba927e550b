#!/usr/bin/env bash
# The cost of -vvv on an error answer of many JSON members: a 4 MiB 400 body of the shape
# {"k0":0,"k1":0,…} answers `partner verify-email` (simulator, raw fault), timed with -vvv (trace
# lines in text and in JSON) against the same call without -v, in the same run (hyperfine). The
# goal is within 2x. Never fails on a figure.
#   bench/trace.sh [path/to/build]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/rows.sh
. bench/local_sim.sh
build=${1:-build}
bench_programs trace.sh "$build"
command -v hyperfine >/dev/null || { echo "trace.sh: hyperfine is not installed" >&2; exit 2; }

local_sim trace.sh
export TAMRIX_BASE_URL=$base
control=http://127.0.0.1:$(cat "$work/cport")

# Every verify-email call gets the same 4 MiB answer.
python3 - "$work/fault.json" <<'PY'
import json, sys
# As many members as fit in 4 MiB, the most the client takes.
parts, size, i = [], 2, 0
while True:
    m = f'"k{i}":0'
    if size + len(m) + (1 if parts else 0) > 4 << 20:
        break
    size += len(m) + (1 if parts else 0)
    parts.append(m)
    i += 1
body = "{" + ",".join(parts) + "}"
json.dump({"endpoint": "verify", "mode": "raw", "status": 400, "count": -1, "body": body,
           "headers": {"Content-Type": "application/json"}}, open(sys.argv[1], "w"))
print(f"  the answer: {len(body)} bytes, {len(parts)} members", file=sys.stderr)
PY
curl -sf -X POST -H "Content-Type: application/json" "$control/_sim/faults" --data-binary "@$work/fault.json" >/dev/null ||
  { echo "trace.sh: the simulator refused the fault" >&2; exit 1; }

verify="$tamrix --insecure partner verify-email --token Bench-Token-0123456789"
hyperfine -N -i --warmup 1 --runs 5 --export-json "$work/t.json" \
  -n "verify-email, 4 MiB answer, no -v" "$verify" \
  -n "verify-email, 4 MiB answer, -vvv" "$verify -vvv" \
  -n "verify-email, 4 MiB answer, -vvv --log-format json" "$verify -vvv --log-format json" >"$work/hf.out" 2>&1 || { echo "trace.sh: hyperfine failed: $(tail -3 "$work/hf.out")" >&2; exit 1; }
python3 - "$work/t.json" <<'PY'
import json, os, sys
r = json.load(open(sys.argv[1]))["results"]
ref = r[0]["mean"]
rows = os.environ.get("BENCH_ROWS")
for x in r:
    print(f"  {x['command']:<52} {x['mean'] * 1000:>9.2f} ms  {x['mean'] / ref:>6.2f}x")
    if rows and x is not r[0]:
        with open(rows, "a") as f:
            f.write(f"trace\t{x['command']}\t{x['mean'] * 1000:.2f} ms\t{r[0]['command']} "
                    f"({ref * 1000:.2f} ms)\t{x['mean'] / ref:.2f}x\n")
PY
