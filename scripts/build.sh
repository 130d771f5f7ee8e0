#!/usr/bin/env bash
# Configures and builds mirvak. Usage: scripts/build.sh [release|sanitize] [TARGET...]
# (default release; without a target everything is built, tests included; `release mirvak` builds
# only the program and the libraries it links)
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
[ $# -gt 0 ] && shift
targets=()
for target in "$@"; do targets+=(--target "$target"); done
case "$kind" in
  release)  dir=build;          flags=(-DMIRVAK_SANITIZE=OFF) ;;
  sanitize) dir=build-sanitize; flags=(-DMIRVAK_SANITIZE=ON -DMIRVAK_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: scripts/build.sh [release|sanitize] [TARGET...]" >&2; exit 2 ;;
esac
# clang-19 compiles the sanitizer build in about half the CPU time g++ takes; g++ where it is missing.
if [ "$kind" = sanitize ] && command -v clang++-19 >/dev/null; then
  flags+=(-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19)
fi
# MIRVAK_WERROR=1 (the test command sets it) makes every compiler warning an error.
flags+=(-DMIRVAK_WERROR="$([ "${MIRVAK_WERROR:-0}" = 1 ] && echo ON || echo OFF)")
# Sources per unity unit (cmake/Component.cmake); 0 puts each library and test program in one unit, the
# cheapest cold build (the test command's), while units of 32 keep an edit's rebuild small. Passed every
# time, so a build after the test command is back to units of 32.
batch=${MIRVAK_UNITY_BATCH:-32}
flags+=(-DMIRVAK_UNITY_BATCH="$batch")
jobs=${MIRVAK_JOBS:-$(nproc)}
# Let ccache hit across clones of the repository in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# Each compiler process can take well over a gigabyte on the heavier files, and up to about seven on a
# whole test program in one unit.
mem_gb=$(awk '/MemAvailable/ {print int($2/1048576)}' /proc/meminfo)
per_job=$([ "$batch" = 0 ] && echo 7 || echo 2)
[ "$jobs" -gt $(( mem_gb / per_job > 0 ? mem_gb / per_job : 1 )) ] && jobs=$(( mem_gb / per_job > 0 ? mem_gb / per_job : 1 ))
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "${targets[@]}"
