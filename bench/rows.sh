# Rows of the one summary table bench/run-all prints (see rows.hpp); sourced by the scripts.
# summary_row AREA WHAT OURS REFERENCE RATIO   (appends to $BENCH_ROWS when it is set)
summary_row() {
  [ -n "${BENCH_ROWS:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" >>"$BENCH_ROWS"
}
