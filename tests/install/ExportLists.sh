#!/usr/bin/env bash
# The two export lists agree: the Mach-O exported-symbols list the build writes for macOS holds
# exactly the names of src/plugin/exports.map, in its order (each with Mach-O's leading
# underscore, a plain name as the bracket pattern that matches only itself), and the ELF
# plug-in built here exports nothing the map does not name.
# Usage: ExportLists.sh EXPORTS_MAP APPLE_LIST PLUGIN
set -euo pipefail
map=$1 apple=$2 plugin=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

# The map's global names, read here without the build's reader.
map_names=$(sed -e 's|/\*.*\*/||' -e '/\/\*/,/\*\//d' "$map" |
  awk '/global:/ { on = 1; next } /local:/ { on = 0 } on { gsub(/[ \t;]/, ""); if ($0 != "") print }')
[ -n "$map_names" ] || fail "$map names nothing"
[ -f "$apple" ] || fail "the build wrote no $apple"

# The Apple list read back: every line begins with '_'; a bracketed last character is that
# character.
apple_names=$(awk '
  !/^_/ { print "BAD:" $0; next }
  { name = substr($0, 2); if (name ~ /\[.\]$/) name = substr(name, 1, length(name) - 3) substr(name, length(name) - 1, 1); print name }
' "$apple")
if [ "$map_names" != "$apple_names" ]; then
  diff <(echo "$map_names") <(echo "$apple_names") >&2 || true
  fail "the Apple list and $map disagree (above: < map, > Apple list)"
fi
while read -r line; do
  case $line in
    *'*') ;;                                  # a wildcard stays as it is
    *'['?']') ;;                              # a plain name as its own pattern
    *) fail "Apple list line '$line' is neither a wildcard nor a bracketed plain name" ;;
  esac
done <"$apple"

# Every symbol the ELF plug-in exports is one the map names (its wildcards as shell patterns).
exported=$(nm -D --defined-only "$plugin" | awk '{ print $NF }')
[ -n "$exported" ] || fail "$plugin exports nothing"
count=0
while read -r symbol; do
  matched=0
  while read -r pattern; do
    # shellcheck disable=SC2053  # the pattern is meant as a glob
    if [[ $symbol == $pattern ]]; then matched=1; break; fi
  done <<<"$map_names"
  [ $matched -eq 1 ] || fail "$plugin exports $symbol, which $map does not name"
  count=$((count + 1))
done <<<"$exported"
echo "exports: $(echo "$map_names" | wc -l) names in the map and the Apple list alike; the plug-in exports $count symbols, all named by the map"
