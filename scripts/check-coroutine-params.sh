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
# The sources a unit includes count as headers here: the filter keeps what lies under ROOT/src/, the
# folder's path read as text (a checkout at /tmp/a+b would otherwise match /tmp/aab only, and nothing
# would be checked).
src_filter() { printf '^%s/src/' "$(printf '%s' "$1" | sed 's/[][\\.*^$+?(){}|]/\\&/g')"; }

# The positive control: the same filter, made for a folder inside the build folder (whose path holds the
# checkout's), lets a coroutine's reference parameter in a header through to a finding.
control=$(cd "$dir" && pwd)/coroutine-params-control
mkdir -p "$control/src"
cat >"$control/src/control.hpp" <<'CONTROL'
#include <coroutine>
struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
};
inline Task control(const int& value) { co_return; }
CONTROL
echo '#include "src/control.hpp"' >"$control/control.cpp"
clang-tidy-19 --quiet --checks="$checks" --header-filter="$(src_filter "$control")" "$control/control.cpp" \
  -- -std=c++20 -I"$control" >"$control/control.log" 2>&1 || true
if ! grep -q "control.hpp:.*cppcoreguidelines-avoid-reference-coroutine-parameters" "$control/control.log"; then
  cat "$control/control.log" >&2
  echo "check-coroutine-params: clang-tidy found nothing in its control ($control/src/control.hpp), so it would check nothing here" >&2
  exit 1
fi

status=0
xargs -P "$jobs" -n 1 clang-tidy-19 -p "$dir" --checks="$checks" --warnings-as-errors="$checks" \
  --header-filter="$(src_filter "$PWD")" <"$dir/coroutine-params-units.txt" >"$dir/coroutine-params.log" 2>&1 || status=1
if [ "$status" -ne 0 ]; then
  grep -E 'error:|warning:' "$dir/coroutine-params.log" | sort -u >&2 || cat "$dir/coroutine-params.log" >&2
  echo "check-coroutine-params: take the parameter by value (or as the owning pointer), or say in a NOLINT why its referent outlives every await" >&2
  exit 1
fi
# src/ explains dozens of reference parameters in NOLINTs, and clang-tidy (not --quiet) counts each unit's
# suppressed findings: a run that suppressed none of them checked nothing of src/.
suppressed=$(awk '/^Suppressed [0-9]+ warnings/ && match($0, /[0-9]+ NOLINT\)/) { n += substr($0, RSTART, RLENGTH - 8) }
  END { print n + 0 }' "$dir/coroutine-params.log")
if [ "$suppressed" -eq 0 ]; then
  cat "$dir/coroutine-params.log" >&2
  echo "check-coroutine-params: clang-tidy suppressed no finding of a NOLINT in src/, so it checked nothing there" >&2
  exit 1
fi
echo "check-coroutine-params: no coroutine of src/ takes an unexplained reference parameter"
