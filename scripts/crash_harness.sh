#!/usr/bin/env bash
# Builds the release program and the crash-recovery harness, then kills a scripted use of the program
# (a run resumed by the REPL, a workflow request, a companion serve session, the companion's enrollment
# commands) at every change it makes to a file and starts it again on what each kill left.
# Usage: scripts/crash_harness.sh [--scenario session|workflow|companion|enrollment|all] [--max-kills N]
#                                 [--keep FOLDER] [--verbose]
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DMIRVAK_SANITIZE=OFF >/dev/null
cmake --build build -j "${MIRVAK_JOBS:-$(nproc)}" --target mirvak-crash-harness
exec build/tests/mirvak-crash-harness "$@"
