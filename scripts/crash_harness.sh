#!/usr/bin/env bash
# Builds the release program and the crash-recovery harness, then kills a scripted session (a run,
# then a REPL resuming it) at every change it makes to a file and opens it again through the REPL after
# each kill. Usage: scripts/crash_harness.sh [--max-kills N] [--keep FOLDER] [--verbose]
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DMIRVAK_SANITIZE=OFF >/dev/null
cmake --build build -j "${MIRVAK_JOBS:-$(nproc)}" --target mirvak-crash-harness
exec build/tests/mirvak-crash-harness "$@"
