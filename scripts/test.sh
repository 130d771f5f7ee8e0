#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the release build, the
# sanitizer build and a bounded run of each fuzz target.
# Usage: scripts/test.sh [release|sanitize|fuzz|all] (default all)
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
bash scripts/setup.sh
run() {
  local kind=$1 dir=$2
  bash scripts/build.sh "$kind"
  ctest --test-dir "$dir" --output-on-failure -j "${MIRVAK_JOBS:-$(nproc)}" --timeout 600
}
case "$which" in
  release)  run release build ;;
  sanitize) run sanitize build-sanitize ;;
  fuzz)     bash scripts/fuzz.sh ;;
  all)      run release build; run sanitize build-sanitize; bash scripts/fuzz.sh ;;
  *) echo "usage: scripts/test.sh [release|sanitize|fuzz|all]" >&2; exit 2 ;;
esac
