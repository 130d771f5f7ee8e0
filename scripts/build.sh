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
jobs=${MIRVAK_JOBS:-$(nproc)}
# Let ccache hit across clones of the repository in other folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# Each compiler process can take well over a gigabyte on the heavier files.
mem_gb=$(awk '/MemAvailable/ {print int($2/1048576)}' /proc/meminfo)
[ "$jobs" -gt $(( mem_gb / 2 > 0 ? mem_gb / 2 : 1 )) ] && jobs=$(( mem_gb / 2 > 0 ? mem_gb / 2 : 1 ))
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "${targets[@]}"
