#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang-14, address and undefined-behaviour sanitizers) and runs
# each from its checked-in seed corpus (fuzz/corpus/TARGET).
#   scripts/fuzz.sh [TARGET...]                 bounded run, MIRVAK_FUZZ_SECONDS each (default 8)
#   scripts/fuzz.sh --long SECONDS [TARGET...]  longer run of each, with executions per second
# One closing line per target; new inputs go to build-fuzz/corpus (the checked-in seeds stay as they
# are) and findings to build-fuzz/findings. Exits 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${MIRVAK_FUZZ_SECONDS:-8}
if [ "${1:-}" = "--long" ]; then
  seconds=${2:?usage: scripts/fuzz.sh --long SECONDS [TARGET...]}
  shift 2
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
CXX=clang++-14 cmake -S fuzz -B build-fuzz -G Ninja >/dev/null
cmake --build build-fuzz -j "${MIRVAK_JOBS:-$(nproc)}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi
failed=0
for name in "${targets[@]}"; do
  work=build-fuzz/corpus/$name findings=build-fuzz/findings/$name log=build-fuzz/$name.log
  rm -rf "$findings"
  mkdir -p "$work" "$findings"
  status=0
  build-fuzz/${name}_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  found=$(find "$findings" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    echo "fuzz $name: FAILED after ${runs:-?} runs (${rate:-?} exec/s), $found findings in $findings; see $log"
    grep -m 20 -E "ERROR|SUMMARY|fuzz property broken" "$log" || true
  else
    echo "fuzz $name: ${runs} runs in ${seconds} s (${rate} exec/s), no findings"
  fi
done
exit "$failed"
