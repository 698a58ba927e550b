# Sourced by the benchmarks that run whole commands: a throw-away home (no D-Bus, so tokens go to
# the file) and one simulator over plain HTTP with the admin bench:$pw, both gone when the script
# exits. Needs $sim set (bench_programs sets it).
# bench_programs NAME BUILD: sets tamrix and sim to the programs of the build folder BUILD; a
# missing one ends the script with a message naming NAME.
bench_programs() {
  tamrix=$PWD/$2/tamrix
  sim=$PWD/$2/tools/gateway-sim/tamrix-gateway-sim
  for b in "$tamrix" "$sim"; do [ -x "$b" ] || { echo "$1: $b not found; build it first" >&2; exit 2; }; done
}
# local_sim NAME: NAME names the script in messages; sets work, pw and base (http://127.0.0.1:PORT)
# and the simulator's control port file $work/cport.
local_sim() {
  work=$(mktemp -d)
  sim_pid=""
  more_pids=()
  trap '[ -n "$sim_pid" ] && kill "$sim_pid" "${more_pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
  export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_STATE_HOME=$work/state
  unset DBUS_SESSION_BUS_ADDRESS
  export XDG_RUNTIME_DIR=$work/run
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  pw=bench-password
  "$sim" --port-file "$work/port" --control-port-file "$work/cport" --admin "bench:$pw" >/dev/null 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && [ -s "$work/cport" ] && break; sleep 0.1; done
  [ -s "$work/port" ] || { echo "$1: the simulator did not start: $(cat "$work/sim.err")" >&2; exit 1; }
  base="http://127.0.0.1:$(cat "$work/port")"
}
# more_sim NAME DIR ARGS...: one more simulator over plain HTTP with the options ARGS, its files in
# $work/DIR, gone when the script exits; sets more_base and more_control. Call after local_sim.
more_sim() {
  local dir=$work/$2 name=$1
  shift 2
  mkdir -p "$dir"
  "$sim" "$@" --port-file "$dir/port" --control-port-file "$dir/cport" >/dev/null 2>"$dir/sim.err" &
  more_pids+=($!)
  for _ in $(seq 100); do [ -s "$dir/port" ] && [ -s "$dir/cport" ] && break; sleep 0.1; done
  [ -s "$dir/port" ] || { echo "$name: the simulator did not start: $(cat "$dir/sim.err")" >&2; exit 1; }
  more_base="http://127.0.0.1:$(cat "$dir/port")"
  more_control="http://127.0.0.1:$(cat "$dir/cport")"
}
