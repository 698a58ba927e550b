#!/usr/bin/env bash
# The programs of this build carry Debian's hardening: the dynamic section asks for immediate
# binding (BIND_NOW) behind a read-only relocation segment (GNU_RELRO), the stack protector's
# failure handler and fortified C library calls are linked, and hardening-check (devscripts)
# finds nothing missing.
#   hardening_test.sh PROGRAM...
set -euo pipefail

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for tool in readelf nm objdump hardening-check; do
  command -v "$tool" >/dev/null || { echo "$tool is missing; run scripts/install-deps" >&2; exit 1; }
done

for bin in "$@"; do
  name=$(basename "$bin")
  [ -x "$bin" ] || { fail "$bin is not there"; continue; }
  dynamic=$(readelf -d "$bin")
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$name: no BIND_NOW in its dynamic section"
  segments=$(readelf -lW "$bin")
  grep -q GNU_RELRO <<<"$segments" || fail "$name: no GNU_RELRO segment"
  symbols=$(nm -D "$bin")
  grep -qw __stack_chk_fail <<<"$symbols" || fail "$name: no __stack_chk_fail (no stack protector)"
  grep -Eq ' __[a-z_]+_chk(@|$)' <<<"$symbols" || fail "$name: no fortified function (__*_chk)"
  # -fcf-protection puts an endbr64 at every indirect branch target. The program cannot carry the
  # IBT/SHSTK property that hardening-check looks for: Debian 12's C start files (Scrt1.o, crti.o,
  # crtn.o) lack it, and the linker marks a program only when every object it links has it.
  code=$(objdump -d --no-show-raw-insn "$bin" 2>/dev/null || true)
  grep -q endbr64 <<<"$code" ||
    fail "$name: no endbr64 instruction (not built with -fcf-protection)"
  if ! report=$(hardening-check --nocfprotection "$bin" 2>&1); then
    fail "hardening-check of $name:"$'\n'"$report"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "hardening checks passed"
