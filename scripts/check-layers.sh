#!/usr/bin/env bash
# Fails on an include that points up or sideways between the folders of src/: each folder may include
# its own files and those of the layers below it, as README.md's "Layers" table orders them. The
# section's exceptions name the includes that still point up, one file and header each.
# Usage: scripts/check-layers.sh
set -euo pipefail
cd "$(dirname "$0")/.."

section=$(awk '/^## Layers$/ {on=1; next} on && /^## / {exit} on' README.md)
[ -n "$section" ] || { echo "check-layers: README.md has no \"## Layers\" section" >&2; exit 1; }
# The table's rows, top first ("| name | `src/a` `src/b` |"), as "rank folder" lines, the top row
# ranked highest; the exceptions ("- `src/file` -> `header`") as "exception file header" lines.
rules=$(printf '%s\n' "$section" | awk '
  /^\| [^|]+ \| `src\// { rows[++n] = $0 }
  /^- `src\/[^`]+` -> `[^`]+`/ { split($0, p, "`"); print "exception", substr(p[2], 5), p[4] }
  END {
    if (n == 0) { print "check-layers: the Layers table has no rows" > "/dev/stderr"; exit 1 }
    for (i = 1; i <= n; i++) {
      rest = rows[i]
      while (match(rest, /`src\/[^`]+`/)) {
        print "rank", substr(rest, RSTART + 5, RLENGTH - 6), n - i + 1
        rest = substr(rest, RSTART + RLENGTH)
      }
    }
  }')

find src -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) | sort > "${TMPDIR:-/tmp}/mirvak-layers.$$"
trap 'rm -f "${TMPDIR:-/tmp}/mirvak-layers.$$"' EXIT
printf '%s\n' "$rules" | awk -v list="${TMPDIR:-/tmp}/mirvak-layers.$$" '
  # The folder of the table that holds a path: its longest listed prefix.
  function folder_of(path,   f, best) {
    best = ""
    for (f in rank) if (index(path, f "/") == 1 && length(f) > length(best)) best = f
    return best
  }
  function fail(text) { print "check-layers: " text > "/dev/stderr"; status = 1 }
  $1 == "rank" { rank[$2] = $3; next }
  $1 == "exception" { excepted[$2 " " $3] = 1; next }
  END {
    while ((getline file < list) > 0) exists[substr(file, 5)] = 1
    close(list)
    for (path in exists) {
      from = folder_of(path)
      if (from == "") { fail("src/" path " lies in no folder of the Layers table"); continue }
      while ((getline line < ("src/" path)) > 0) {
        if (line !~ /^[ \t]*#[ \t]*include[ \t]+"/) continue
        header = line
        sub(/^[^"]*"/, "", header)
        sub(/".*$/, "", header)
        if (!(header in exists)) continue
        to = folder_of(header)
        if (to == from || (to != "" && rank[to] < rank[from])) continue
        if ((path " " header) in excepted) { used[path " " header] = 1; continue }
        fail("src/" path " includes " header ": " from " may not include " (to == "" ? "a folder outside the table" : to))
      }
      close("src/" path)
    }
    # An exception whose include has gone leaves the table too.
    for (pair in excepted) if (!(pair in used)) fail("the exception \"" pair "\" no longer applies: remove it from README.md")
    if (!status) print "check-layers: every include points down"
    exit status
  }'
