#!/usr/bin/env bash
# Reading manifests as spreadsheets export them, side by side with Python's csv module reading the
# same file in the same run: 100,000 rows through `admin onboard --dry-run` (decoding, every
# check, the plan; nothing sent), as UTF-8 with commas and as Excel on a Croatian locale writes it
# (";", Windows-1250, people's headers); then the peak memory of the same rows as a JSON list and
# as a YAML list. Prints the ratios; never fails on a figure.
#   bench/manifest.sh [path/to/build]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/rows.sh
build=${1:-build}
tamrix=$PWD/$build/tamrix
[ -x "$tamrix" ] || { echo "manifest.sh: $tamrix not found; build it first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_STATE_HOME=$work/state
mkdir -p "$HOME"

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
canon = ("companyname,email,taxid,countrycode,jurisdiction,username,useremail,name,surname,phonenumber,"
         "address,websiteurl,documentnumber,documenttype").split(",")
human = ["Company Name", "E-mail", "Tax ID", "Country", "Jurisdiction", "User name", "User e-mail",
         "First name", "Last name", "Phone", "Address", "Website", "Document number", "Document type"]
def row(i):
    return [f"Anić {i} d.o.o.", f"office{i}@acme.example", f"{i:013d}", "BA", "BA", f"admin{i}",
            f"it{i}@acme.example", "Željko", "Šimić", "+387 33 000 000", f"Titova {i}, Sarajevo",
            f"https://acme{i}.example", f"BR-{i:06d}", "BusinessRegistration"]
rows = [row(i) for i in range(1, 100001)]
def csv(header, sep):
    q = lambda v: '"' + v + '"' if sep in v else v
    return "".join(sep.join(q(v) for v in r) + "\r\n" for r in [header] + rows)
open(f"{work}/utf8.csv", "w", encoding="utf-8", newline="").write(csv(canon, ","))
open(f"{work}/win1250.csv", "w", encoding="cp1250", newline="").write(csv(human, ";"))
with open(f"{work}/list.json", "w", encoding="utf-8") as f:
    f.write("[\n" + ",\n".join(json.dumps(dict(zip(canon, r)), ensure_ascii=False) for r in rows) + "\n]\n")
with open(f"{work}/list.yaml", "w", encoding="utf-8") as f:
    for r in rows:
        f.write("".join(("- " if k == 0 else "  ") + f"{canon[k]}: {json.dumps(v, ensure_ascii=False)}\n"
                        for k, v in enumerate(r)))
PY

now() { date +%s.%N; }
# median3 CMD...: the median of three wall-clock runs, in seconds
median3() {
  local t=()
  for _ in 1 2 3; do
    local s; s=$(now); "$@" >/dev/null 2>&1 || true; t+=("$(python3 -c "print($(now) - $s)")")
  done
  printf '%s\n' "${t[@]}" | sort -g | sed -n 2p
}
dry() { "$tamrix" --output json admin onboard "$@" --dry-run --credentials-out "$work/never.csv"; }
pycsv() { python3 -c 'import csv, sys
with open(sys.argv[1], newline="", encoding=sys.argv[2]) as f:
    for row in csv.reader(f, delimiter=sys.argv[3]): pass' "$@"; }
peak() { /usr/bin/time -f %M "$@" >/dev/null 2>"$work/rss" || true; tail -1 "$work/rss"; }

for kind in utf8 win1250; do
  if [ $kind = utf8 ]; then
    what="UTF-8, \",\""; ours=(dry "$work/utf8.csv"); ref=(pycsv "$work/utf8.csv" utf-8 ,)
  else
    what="\";\", Windows-1250, people's headers"; ours=(dry "$work/win1250.csv" --encoding windows-1250)
    ref=(pycsv "$work/win1250.csv" cp1250 ";")
  fi
  t_ours=$(median3 "${ours[@]}")
  t_ref=$(median3 "${ref[@]}")
  ratio=$(python3 -c "print(f'{$t_ours / $t_ref:.2f}x')")
  echo "  100000 rows ($what): python csv $(printf %.3f "$t_ref") s, admin onboard --dry-run $(printf %.3f "$t_ours") s, ratio $ratio"
  summary_row "manifest" "admin onboard --dry-run, 100000 rows ($what)" "$(printf %.3f "$t_ours") s" \
    "python3 csv.reader ($(printf %.3f "$t_ref") s)" "$ratio"
done

for f in list.json list.yaml; do
  kib=$(peak "$tamrix" --output json admin onboard "$work/$f" --dry-run --credentials-out "$work/never.csv")
  echo "  100000 rows as $f: peak memory of the dry run $kib KiB"
  summary_row "memory" "admin onboard --dry-run, 100000-row $f: peak RSS" "$kib KiB" "64 MiB (65536 KiB)" \
    "$(awk -v a="$kib" 'BEGIN { printf "%.2fx", a / 65536 }')"
done
