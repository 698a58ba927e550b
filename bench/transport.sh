#!/usr/bin/env bash
# Transport benchmark: CALLS sequential e-mail verifications through one tamrix client against the
# local simulator, next to curl doing the same requests in one process over a URL list, over plain
# HTTP and over HTTPS; then the time a transfer takes to end after a stop request. Prints ratios,
# never fails on a figure.
#   bench/transport.sh [CALLS]        (default 500)
#   BUILD_DIR   the build directory (default: build); needs tamrix-gateway-sim and the api library
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/rows.sh
calls=${1:-500}
build=${BUILD_DIR:-build}
sim=$build/tools/gateway-sim/tamrix-gateway-sim
bin=$build/bench/bench_transport
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

[ -x "$sim" ] || { echo "transport.sh: $sim not found; build the tamrix-gateway-sim target" >&2; exit 1; }
if [ ! -x "$bin" ]; then
  # Not wired into CMake yet: build it from the module libraries of the same build directory.
  bin=$work/bench_transport
  libs=("$build/libtamrix_api.a" "$build/libtamrix_base.a")
  for l in "${libs[@]}"; do
    [ -f "$l" ] || { echo "transport.sh: $l not found; build the tamrix_api target" >&2; exit 1; }
  done
  g++ -std=c++2b -O2 -Isrc $(pkg-config --cflags libcurl) bench/transport.cpp "${libs[@]}" \
    -lfmt -ldl -pthread -o "$bin"
fi

# Starts a simulator with the given options; sets control.
start_sim() {
  local dir=$work/$1
  shift
  mkdir -p "$dir"
  "$sim" "$@" --port-file "$dir/port" --control-port-file "$dir/cport" >"$dir/out" 2>"$dir/err" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$dir/port" ] && [ -s "$dir/cport" ] && break
    sleep 0.1
  done
  [ -s "$dir/port" ] || { echo "transport.sh: the simulator did not start: $(cat "$dir/err")" >&2; exit 1; }
  control=http://127.0.0.1:$(cat "$dir/cport")
}

now_ns() { date +%s%N; }

# curl: the same PATCH requests, one process, one transfer at a time.
curl_calls_ns() {
  local base=$1 list=$work/urls.cfg
  : >"$list"
  for i in $(seq 0 $((calls - 1))); do
    printf 'url = "%s/api/v1/identity/open/auth/partner/verify-email?token=bench-token-%d"\noutput = "/dev/null"\n' \
      "$base" "$i" >>"$list"
  done
  local t0 t1
  t0=$(now_ns)
  # An empty body with its "Content-Length: 0", as the client sends it (without one the
  # simulator waits for a body until its read timeout).
  curl -s --parallel --parallel-max 1 -X PATCH --data-binary '' -H 'Content-Type:' \
    -H 'Accept: application/json' ${ca:+--cacert "$ca"} -K "$list" 2>"$work/curl.err"
  t1=$(now_ns)
  echo $((t1 - t0))
}

printf '%-28s %14s %14s %8s\n' "sequential calls ($calls)" "tamrix ms" "curl ms" "ratio"
for scheme in http https; do
  if [ "$scheme" = https ]; then
    start_sim "$scheme" --https --ca-out "$work/$scheme.pem"
    ca=$work/$scheme.pem
  else
    start_sim "$scheme"
    ca=
  fi
  base=$scheme://127.0.0.1:$(cat "$work/$scheme/port")
  curl_ns=$(curl_calls_ns "$base")
  out=$(SSL_CERT_FILE=$ca "$bin" "$base" "$control" "$calls")
  ours_ns=$(awk '/^calls_ns/ {print $2}' <<<"$out")
  awk -v n="$scheme" -v a="$ours_ns" -v b="$curl_ns" \
    'BEGIN { printf "%-28s %14.1f %14.1f %7.2fx\n", n, a / 1e6, b / 1e6, a / b }'
  summary_row "transport" "$calls sequential verify-email calls, $scheme" \
    "$(awk -v a="$ours_ns" 'BEGIN { printf "%.1f ms", a / 1e6 }')" "curl over a URL list" \
    "$(awk -v a="$ours_ns" -v b="$curl_ns" 'BEGIN { printf "%.2fx", a / b }')"
  cancel_line=$(awk '/^cancel_ns/' <<<"$out")
  [ "$scheme" = https ] && https_curl_ns=$curl_ns
done
# The simulator's own cost of a reused connection: curl's same calls over one kept-alive HTTPS
# connection, next to a new connection (and TLS handshake) per call as above. A stall in the
# simulator's answers on a reused connection shows as a ratio above 1.
start_sim keepalive --https --keep-alive --ca-out "$work/keepalive.pem"
ca=$work/keepalive.pem
kept_ns=$(curl_calls_ns "https://127.0.0.1:$(cat "$work/keepalive/port")")
awk -v a="$kept_ns" -v b="$https_curl_ns" -v n="$calls" 'BEGIN {
  printf "curl, %d calls over https: one kept-alive connection %.1f ms, a connection each %.1f ms, %.2fx\n",
    n, a / 1e6, b / 1e6, a / b }'
summary_row "transport" "$calls curl calls on one connection to sim --keep-alive, https" \
  "$(awk -v a="$kept_ns" 'BEGIN { printf "%.1f ms", a / 1e6 }')" "a new connection per call" \
  "$(awk -v a="$kept_ns" -v b="$https_curl_ns" 'BEGIN { printf "%.2fx", a / b }')"
echo
awk '{ printf "cancel after stop request     median %.2f ms (min %.2f, max %.2f) over 5 transfers held 5 s\n", $2 / 1e6, $3 / 1e6, $4 / 1e6 }' <<<"$cancel_line"
summary_row "transport" "transfer ends after a stop request (median)" \
  "$(awk '{ printf "%.2f ms", $2 / 1e6 }' <<<"$cancel_line")" "-" "-"
