#!/usr/bin/env bash
# Fails on a coroutine of src/ that takes a reference parameter without a NOLINT saying why the referent
# outlives it (CONTRIBUTING.md, "References in coroutines"), and on a handle such as a string_view left
# dangling by a temporary. An Asio awaitable starts only when it is awaited and a reference parameter is
# read again after each suspension: a temporary passed to it is gone before its first line runs.
# Every library is parsed once as one unit, with clang-19's own flags from a private configuration
# (build-tidy/; nothing is compiled): about a minute and a half on two cores.
# Usage: scripts/check-coroutine-params.sh [BUILD_DIR] (default build-tidy)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-tidy}
jobs=${MIRVAK_JOBS:-$(nproc)}
command -v clang-tidy-19 >/dev/null || { echo "check-coroutine-params: clang-tidy-19 is missing (scripts/setup.sh)" >&2; exit 1; }

cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DMIRVAK_UNITY_BATCH=0 \
  -DMIRVAK_TESTS=OFF -DMIRVAK_BENCH=OFF -DMIRVAK_SANITIZE=OFF -DMIRVAK_WERROR=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
# The units the configuration lists: one per library, and the sources that keep a unit of their own.
python3 -c 'import json, sys; [print(e["file"]) for e in json.load(open(sys.argv[1]))]' \
  "$dir/compile_commands.json" >"$dir/coroutine-params-units.txt"

checks="-*,cppcoreguidelines-avoid-reference-coroutine-parameters,bugprone-dangling-handle"
status=0
# The sources a unit includes count as headers here: the filter keeps what lies under src/.
xargs -P "$jobs" -n 1 clang-tidy-19 -p "$dir" --quiet --checks="$checks" --warnings-as-errors="$checks" \
  --header-filter="^$PWD/src/" <"$dir/coroutine-params-units.txt" >"$dir/coroutine-params.log" 2>&1 || status=1
if [ "$status" -ne 0 ]; then
  grep -E 'error:|warning:' "$dir/coroutine-params.log" | sort -u >&2 || cat "$dir/coroutine-params.log" >&2
  echo "check-coroutine-params: take the parameter by value (or as the owning pointer), or say in a NOLINT why its referent outlives every await" >&2
  exit 1
fi
echo "check-coroutine-params: no coroutine of src/ takes an unexplained reference parameter"
