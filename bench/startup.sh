#!/usr/bin/env bash
# Start-up cost of commands that make no gateway call, measured against `curl --version` in the
# same run. Prints each command's mean time as a ratio to the reference (lower is better).
#
#   bench/startup.sh [path/to/tamrix]      (default: build/tamrix)
#
# Needs hyperfine. Times are never asserted anywhere; read the ratios.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/tamrix}
if [[ ! -x $bin ]]; then
    echo "startup.sh: no tamrix binary at $bin; build it or pass its path" >&2
    exit 2
fi
command -v hyperfine >/dev/null || { echo "startup.sh: hyperfine is not installed" >&2; exit 2; }
command -v curl >/dev/null || { echo "startup.sh: curl is not installed (the reference)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A fresh home, so no configuration file of the caller is read.
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_STATE_HOME=$work/state
mkdir -p "$HOME"

hyperfine --warmup 5 --min-runs 50 -N --export-json "$work/result.json" \
    -n 'curl --version' "curl --version" \
    -n 'tamrix --version' "$bin --version" \
    -n 'tamrix version' "$bin version" \
    -n 'tamrix --help' "$bin --help" \
    -n 'tamrix __complete adm' "$bin __complete adm" >/dev/null

python3 - "$work/result.json" <<'PY'
import json, os, sys
results = json.load(open(sys.argv[1]))["results"]
ref = results[0]["mean"]
print(f"{'command':<24} {'mean ms':>9} {'ratio to ' + results[0]['command']:>24}")
rows = os.environ.get("BENCH_ROWS")
for r in results:
    print(f"{r['command']:<24} {r['mean'] * 1000:>9.2f} {r['mean'] / ref:>24.2f}")
    if rows and r is not results[0]:
        with open(rows, "a") as f:
            f.write(f"start-up\t{r['command']}\t{r['mean'] * 1000:.2f} ms\t{results[0]['command']}\t{r['mean'] / ref:.2f}x\n")
PY
