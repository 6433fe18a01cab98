#!/usr/bin/env bash
# The licence and the copyright summary are what they say: LICENSE is the whole text of the GNU
# LGPL 2.1 (its preamble, sections 0 to 16, the closing How-to), and COPYRIGHT is a Debian
# machine-readable copyright file (format 1.0) whose Files paragraphs cover the whole tree, each
# with Copyright and License, each licence named there given as a standalone License paragraph,
# and which names the FFmpeg libraries the plug-in links.
# Usage: LicenseFiles.sh SOURCE_DIR
set -euo pipefail
src=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

license=$src/LICENSE
[ -f "$license" ] || fail "no LICENSE"
[ "$(sed -n 1p "$license" | xargs)" = "GNU LESSER GENERAL PUBLIC LICENSE" ] || fail "LICENSE does not start with the LGPL's title"
[ "$(sed -n 2p "$license" | xargs)" = "Version 2.1, February 1999" ] || fail "LICENSE is not version 2.1"
for n in $(seq 0 16); do
  grep -qE "^ +$n\. " "$license" || fail "LICENSE lacks section $n"
done
grep -q "NO WARRANTY" "$license" || fail "LICENSE lacks NO WARRANTY"
[ "$(grep -v '^[[:space:]]*$' "$license" | tail -n1 | sed 's/^[[:space:]]*//')" = "That's all there is to it!" ] ||
  fail "LICENSE does not end as the licence does (cut short?)"

copyright=$src/COPYRIGHT
[ -f "$copyright" ] || fail "no COPYRIGHT"
[ "$(sed -n 1p "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "COPYRIGHT does not start with the format 1.0 line"
report=$(awk '
  function flush() {
    if (files != "") {
      if (!copyright) bad = bad "Files: " files " has no Copyright; "
      if (license == "") bad = bad "Files: " files " has no License; "
      else used[license] = 1
      if (files == "*") all = 1
    } else if (license != "" && nfields == 1 && text) {
      given[license] = 1
    }
    files = ""; license = ""; copyright = 0; nfields = 0; text = 0
  }
  /^[[:space:]]*$/ { flush(); next }
  /^[A-Za-z-]+:/ {
    nfields++
    field = $1; value = $0; sub(/^[^:]+:[ \t]*/, "", value)
    if (field == "Files:") files = value
    if (field == "Copyright:") copyright = 1
    if (field == "License:") license = value
    next
  }
  /^[ \t]/ { text = 1; next }
  { bad = bad "line " NR " is neither a field nor a continuation; " }
  END {
    flush()
    if (!all) bad = bad "no Files: * paragraph; "
    for (l in used) if (!(l in given)) bad = bad "licence " l " has no standalone License paragraph; "
    print bad
  }' "$copyright")
[ -z "$report" ] || fail "COPYRIGHT: $report"
for lib in libavformat libavcodec libavutil; do
  grep -q "$lib" "$copyright" || fail "COPYRIGHT does not name $lib, which the plug-in links"
done
grep -q "LGPL-2.1-or-later\|LGPL-2.1+" "$copyright" || fail "COPYRIGHT does not state LGPL-2.1-or-later"
grep -q "^## 1.0.0" "$src/CHANGELOG.md" || fail "CHANGELOG.md has no 1.0.0 section"
echo "licence: LICENSE is the whole LGPL 2.1; COPYRIGHT is a format 1.0 copyright file; CHANGELOG.md has 1.0.0"
