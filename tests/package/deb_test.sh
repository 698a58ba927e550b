#!/usr/bin/env bash
# The Debian package of this build: CPack makes it in a scratch directory; then its control
# fields (every shared library the binaries need, and libcurl and libsecret, which they load at
# run time, belong to a declared dependency), its file list (owners, modes, nothing outside
# /usr), the programs run from a throwaway root it was unpacked into and their hardening, and
# lintian (no error).
#   deb_test.sh CPACK BUILD_DIR VERSION VERSION_TEXT
set -euo pipefail

cpack=$1 build=$2 version=$3 version_text=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in dpkg-deb dpkg-shlibdeps lintian readelf; do
  command -v "$tool" >/dev/null || { echo "$tool is missing; run scripts/install-deps" >&2; exit 1; }
done

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$work/out/tamrix_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
  echo "FAIL: no $(basename "$deb"); cpack made: $(cd "$work/out" && ls ./*.deb 2>/dev/null)" >&2
  exit 1
fi
echo "built $(basename "$deb")"

# --- control fields
field() { dpkg-deb -f "$deb" "$1"; }
for pair in "Package=tamrix" "Version=$version" "Architecture=$arch" "Section=utils" "Priority=optional"; do
  name=${pair%%=*} want=${pair#*=}
  got=$(field "$name")
  [ "$got" = "$want" ] || fail "control field $name is '$got', not '$want'"
done
for name in Maintainer Description Installed-Size; do
  [ -n "$(field "$name")" ] || fail "control field $name is empty"
done
# The long description: paragraphs of prose, each line starting with a letter (or "." for a
# blank line), that mention both programs.
description=$(field Description)
if grep -vq '^ *[A-Za-z.]' <<<"$(tail -n +2 <<<"$description")"; then
  fail "the long description has a line that is not prose: $(tail -n +2 <<<"$description" | grep -v '^ *[A-Za-z.]' | head -n1)"
fi
for word in tamrix tamrix-gateway-sim; do
  grep -qw -- "$word" <<<"$(tail -n +2 <<<"$description")" || fail "the long description does not mention $word"
done
# The package names of the dependencies, without versions or alternatives.
depends=$(field Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/^ *//; s/ *$//; /^$/d' | sort -u)
echo "Depends: $(field Depends)"
needs_package() {
  grep -qx "$1" <<<"$depends" || fail "Depends lacks $1 ($2)"
}
needs_package libcurl4 "tamrix loads libcurl.so.4 at run time"
needs_package libsecret-1-0 "tamrix loads libsecret-1.so.0 at run time"

# --- file list
listing=$(dpkg-deb -c "$deb")
paths=$(awk '{print $6}' <<<"$listing")
for path in \
  ./usr/bin/tamrix ./usr/bin/tamrix-gateway-sim \
  ./usr/share/man/man1/tamrix.1.gz ./usr/share/man/man1/tamrix-admin-auth-login.1.gz \
  ./usr/share/man/man1/tamrix-partner-verify-email.1.gz ./usr/share/man/man1/tamrix-gateway-sim.1.gz \
  ./usr/share/bash-completion/completions/tamrix ./usr/share/zsh/vendor-completions/_tamrix \
  ./usr/share/fish/vendor_completions.d/tamrix.fish \
  ./usr/share/doc/tamrix/copyright ./usr/share/doc/tamrix/changelog.gz; do
  grep -qx -- "$path" <<<"$paths" || fail "the package lacks $path"
done
while read -r perms owner _ _ _ path _; do
  case $path in ./ | ./usr/ | ./usr/*) ;; *) fail "$path lies outside /usr" ;; esac
  [ "$owner" = root/root ] || fail "$path belongs to $owner"
  case $perms in
    d*) want=drwxr-xr-x ;;
    -*) if [[ $path == ./usr/bin/* ]]; then want=-rwxr-xr-x; else want=-rw-r--r--; fi ;;
    *) fail "$path is neither a file nor a directory ($perms)"; continue ;;
  esac
  [ "$perms" = "$want" ] || fail "$path has mode $perms, not $want"
done <<<"$listing"
if grep -q '__' <<<"$paths"; then fail "a hidden command has a page: $(grep '__' <<<"$paths")"; fi

# --- the programs, unpacked into a throwaway root
root=$work/root
dpkg-deb -x "$deb" "$root"
# Every shared library they link is owned by a package the control file depends on.
for bin in "$root/usr/bin/tamrix" "$root/usr/bin/tamrix-gateway-sim"; do
  for soname in $(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    owner=$({ dpkg -S "*/$soname" 2>/dev/null || true; } | grep -v -e '/lib32/' -e '/libx32/' -e '/debug/' |
      head -n1 | cut -d: -f1 | cut -d, -f1 || true)
    if [ -z "$owner" ]; then
      fail "no installed package owns $soname, which $(basename "$bin") links"
    else
      needs_package "$owner" "$(basename "$bin") links $soname"
    fi
  done
done
# Built hardened, as Debian builds its packages (the same checks as on the build's programs).
"$(dirname "$0")/hardening_test.sh" "$root/usr/bin/tamrix" "$root/usr/bin/tamrix-gateway-sim" ||
  fail "the packaged programs are not built hardened"
run() { env -i HOME="$work/home" PATH=/usr/bin:/bin "$@" </dev/null; }
mkdir -p "$work/home"
got=$(run "$root/usr/bin/tamrix" --version) || fail "tamrix --version failed"
[ "$got" = "tamrix $version_text" ] || fail "tamrix --version says '$got', not 'tamrix $version_text'"
run "$root/usr/bin/tamrix" completion bash >"$work/completion.bash" || fail "tamrix completion bash failed"
cmp -s "$work/completion.bash" "$root/usr/share/bash-completion/completions/tamrix" ||
  fail "the packaged bash completion differs from what the packaged tamrix writes"
bash -n "$work/completion.bash" || fail "tamrix completion bash is not valid bash"
run "$root/usr/bin/tamrix-gateway-sim" --help >/dev/null || fail "tamrix-gateway-sim --help failed"

# --- lintian: errors fail, warnings are shown
lintian_status=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
if grep -q '^E: ' "$work/lintian.log" || [ "$lintian_status" -ne 0 ]; then
  fail "lintian reports errors (exit $lintian_status)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
