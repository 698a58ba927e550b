#!/usr/bin/env bash
# The build date follows the source, never the day of the build: SOURCE_DATE_EPOCH when it is set
# (while building, else when configuring), else the committer time of the commit built, unless
# -DTAMRIX_BUILD_DATE names one. A scratch tree is configured from this source and only its
# version_info.cpp is made, so the test compiles nothing. Then, in the build under test, the
# binary, its manual pages and the package's changelog say the same date.
#   build_date_test.sh CMAKE SOURCE_DIR BUILD_DIR
# It configures a whole tree (a few seconds): the wiring from CMake to the binary is what is tested.
set -euo pipefail

cmake=$1 src=$2 build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

tree=$work/tree
# configure ENV... -- CMAKE-ARGS...: configures the scratch tree with exactly ENV added.
configure() {
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  env -u SOURCE_DATE_EPOCH "${envs[@]}" "$cmake" -S "$src" -B "$tree" -DTAMRIX_BUILD_TESTS=OFF "$@" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
}
# built_date ENV...: the date a build run with exactly ENV writes into version_info.cpp.
built_date() {
  env -u SOURCE_DATE_EPOCH "$@" "$cmake" --build "$tree" --target tamrix_version_info >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; exit 1; }
  sed -n 's/.*Values{"[^"]*", "[^"]*", "\([^"]*\)"}.*/\1/p' "$tree/generated/version_info.cpp"
}
expect() {  # what got want
  [ "$2" = "$3" ] || fail "$1: the build date is '$2', not '$3'"
}

commit_date=$(cd "$src" && TZ=UTC git log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD)
[ -n "$commit_date" ] || { echo "FAIL: no commit in $src" >&2; exit 1; }

configure SOURCE_DATE_EPOCH=1798761599 --
expect "SOURCE_DATE_EPOCH while building" "$(built_date SOURCE_DATE_EPOCH=1767225600)" 2026-01-01T00:00:00Z
expect "SOURCE_DATE_EPOCH when configuring" "$(built_date)" 2026-12-31T23:59:59Z
configure --
expect "no SOURCE_DATE_EPOCH" "$(built_date)" "$commit_date"
# The fixed default that earlier trees kept in their cache is no date of this commit.
configure -- -DTAMRIX_BUILD_DATE=2026-05-25T12:26:22Z
expect "the old cached default" "$(built_date)" "$commit_date"
configure -- -DTAMRIX_BUILD_DATE=2030-02-03T04:05:06Z
expect "-DTAMRIX_BUILD_DATE" "$(built_date SOURCE_DATE_EPOCH=1767225600)" 2030-02-03T04:05:06Z
configure -- -DTAMRIX_BUILD_DATE=
if SOURCE_DATE_EPOCH=yesterday "$cmake" --build "$tree" --target tamrix_version_info >"$work/build.log" 2>&1; then
  fail "a SOURCE_DATE_EPOCH that is no number was taken"
fi
grep -q 'SOURCE_DATE_EPOCH ("yesterday") must be a number' "$work/build.log" ||
  fail "a SOURCE_DATE_EPOCH that is no number was not named: $(cat "$work/build.log")"

# The build under test: one date in the binary, the manual pages and the changelog.
date=$("$build/tamrix" --output json version | sed -n 's/.*"buildDate": *"\([^"]*\)".*/\1/p')
[[ $date =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$ ]] || fail "tamrix version gives the date '$date'"
for page in tamrix tamrix-admin-documents-create tamrix-gateway-sim; do
  th=$(gzip -dc "$build/share/man/man1/$page.1.gz" | grep -m1 '^\.TH')
  [[ $th == *"\"${date:0:10}\""* ]] || fail "$page.1 says '$th', not the date ${date:0:10}"
done
changelog=$(gzip -dc "$build/share/doc/tamrix/changelog.gz")
want=$(date -u -R -d "$date")
[[ $changelog == *" -- "*"  $want"* ]] || fail "the changelog is dated otherwise than $want: $changelog"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "the build date follows SOURCE_DATE_EPOCH and the commit; binary, pages and changelog agree ($date)"
