#!/usr/bin/env bash
# Peak memory of `tamrix admin auth login` when the gateway's answer never ends (the simulator's
# "endless" fault: a chunked JSON body streamed for ever), as a ratio to the peak of the same login
# answered normally, both measured in this run against one simulator. The faulted run is fenced in
# by a 1 GiB address-space limit (prlimit) and a kill after 20 s, so a client that keeps the whole
# body still ends; its figure is reported however it ended. Never fails on a figure.
#   bench/endless.sh [path/to/build]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/rows.sh
. bench/local_sim.sh
build=${1:-build}
bench_programs endless.sh "$build"
for t in prlimit timeout /usr/bin/time curl; do
  command -v "$t" >/dev/null || { echo "endless.sh: $t is not installed" >&2; exit 2; }
done

limit_bytes=1073741824
kill_after=20

local_sim endless.sh
export TAMRIX_BASE_URL=$base TAMRIX_PASSWORD=$pw
control=http://127.0.0.1:$(cat "$work/cport")

# measure NAME COMMAND...: runs the login under GNU time; leaves "peak KiB", "seconds" and the exit
# status in $work/NAME.{rss,secs,rc} and its error output in $work/NAME.err.
measure() {
  local name=$1 rc=0
  shift
  /usr/bin/time -f '%M %e' -o "$work/$name.time" "$@" >/dev/null 2>"$work/$name.err" || rc=$?
  tail -1 "$work/$name.time" | awk '{ print $1 }' >"$work/$name.rss"
  tail -1 "$work/$name.time" | awk '{ print $2 }' >"$work/$name.secs"
  echo "$rc" >"$work/$name.rc"
}
login=("$tamrix" --insecure --output json admin auth login --username bench)

# The reference: the median of three normal logins.
for i in 1 2 3; do
  measure "ref$i" "${login[@]}"
  [ "$(cat "$work/ref$i.rc")" = 0 ] || echo "endless.sh: the normal login failed: $(head -3 "$work/ref$i.err")" >&2
done
ref=$(sort -n "$work"/ref[123].rss | sed -n 2p)

# The faulted login: every login call streams for ever until the run ends.
curl -sf -X POST "$control/_sim/faults" -d '{"endpoint":"login","mode":"endless","count":-1}' >/dev/null
# --foreground: timeout then kills only tamrix and reaps it, so GNU time sees its peak; without
# it timeout kills its whole process group, itself included, and the figure would be its own.
measure endless timeout --foreground -s KILL "$kill_after" prlimit --as="$limit_bytes" -- "${login[@]}"
curl -sf -X DELETE "$control/_sim/faults" >/dev/null
peak=$(cat "$work/endless.rss")
secs=$(cat "$work/endless.secs")
rc=$(cat "$work/endless.rc")
case $rc in
  0) ended="exit 0: took the endless body as an answer" ;;
  124 | 137) ended="killed after ${kill_after} s" ;;
  *)
    # The error line, not the warnings before it.
    why=$(grep -m1 '^error:' "$work/endless.err" || grep -v '^$' "$work/endless.err" | tail -1 || true)
    ended="exit $rc: ${why:0:100}"
    ;;
esac

ratio=$(awk -v a="$peak" -v b="$ref" 'BEGIN { printf "%.2fx", a / b }')
echo "admin auth login, peak RSS (the faulted run under a $((limit_bytes >> 20)) MiB address-space limit and a ${kill_after} s kill)"
printf '  %-40s %9s KiB\n' "normal answer (median of 3)" "$ref"
printf '  %-40s %9s KiB  %s  after %s s, %s\n' "endless answer" "$peak" "$ratio" "$secs" "$ended"
summary_row "memory" "admin auth login, endless answer: peak RSS" "$peak KiB ($ended)" \
  "the same login answered normally ($ref KiB)" "$ratio"
