#!/usr/bin/env bash
# Fails when two sources of one library or test program define the same file-scope name. Sources are
# compiled thirty-two to a unit, and which files share a unit moves as files are added, so a clash that no
# unit holds today would break the build after an unrelated change. Each target's sources are checked
# here as one unit (syntax only), which holds every pair any batching could form.
# Usage: scripts/check-unity.sh [BUILD_DIR] (default build; it must have been configured and built)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
jobs=${MIRVAK_JOBS:-$(nproc)}
# A whole library as one unit takes about 2 GB of compiler memory.
mem_gb=$(awk '/MemAvailable/ {print int($2/1048576)}' /proc/meminfo)
[ "$jobs" -gt $(( mem_gb / 3 > 0 ? mem_gb / 3 : 1 )) ] && jobs=$(( mem_gb / 3 > 0 ? mem_gb / 3 : 1 ))
work=$(mktemp -d "${TMPDIR:-/tmp}/mirvak-unity.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One command per target: its first unit's compile command, made syntax-only over all its units.
python3 - "$dir" "$work" <<'PY'
import json, re, shlex, sys, os
build, work = sys.argv[1], sys.argv[2]
# The units a target compiles are the ones compile_commands.json lists: its Unity folder can also hold
# units left from an earlier, different batching.
units_of, first = {}, {}
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    m = re.search(r"(.*/CMakeFiles/[^/]+\.dir)/Unity/unity_\d+_cxx\.cxx$", entry["file"])
    if not m:
        continue
    units_of.setdefault(m.group(1), []).append(entry["file"])
    first.setdefault(m.group(1), entry)
for folder, entry in first.items():
    target = os.path.basename(folder)[: -len(".dir")]
    whole = os.path.join(work, target + ".cxx")
    with open(whole, "w") as out:
        for unit in sorted(units_of[folder]):
            out.write(open(unit).read())
    args = shlex.split(entry["command"])
    kept, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-MF", "-MT"):
            skip = True
            continue
        if a in ("-MD", "-g") or a.startswith("-O") or a == entry["file"]:
            continue
        kept.append(a)
    with open(os.path.join(work, target + ".sh"), "w") as sh:
        sh.write("cd %s && %s -fsyntax-only %s\n" % (shlex.quote(entry["directory"]), shlex.join(kept), shlex.quote(whole)))
PY

status=0
ls "$work"/*.sh | xargs -P "$jobs" -I{} sh -c 'out=$(sh {} 2>&1) || { printf "%s\n" "$out" | grep -E "error:" ; exit 1; }' || status=1
if [ "$status" -ne 0 ]; then
  echo "check-unity: a file-scope name is defined in two sources of one target (above); move the shared helper into a header" >&2
  exit 1
fi
echo "check-unity: no file-scope name is defined twice in a target"
