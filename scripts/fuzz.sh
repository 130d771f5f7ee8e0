#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang-14, address and undefined-behaviour sanitizers) and runs
# each, every fuzz/targets/TARGET_fuzzer.cpp, from its checked-in seed corpus (fuzz/corpus/TARGET) where
# it has one. A target that does not run, or runs no input, fails the command.
#   scripts/fuzz.sh [TARGET...]                 bounded run, MIRVAK_FUZZ_SECONDS each (default 8)
#   scripts/fuzz.sh --long SECONDS [TARGET...]  longer run of each, with executions per second
#   scripts/fuzz.sh --build-only                builds the targets and runs none
# Up to MIRVAK_JOBS targets (default: the number of cores) run at once, each on one core for its
# whole time. One closing line per target, in the order of the targets; new inputs go to
# build-fuzz/corpus (the checked-in seeds stay as they are) and findings to build-fuzz/findings.
# Exits 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${MIRVAK_FUZZ_SECONDS:-8}
jobs=${MIRVAK_JOBS:-$(nproc)}
build_only=0
if [ "${1:-}" = "--long" ]; then
  seconds=${2:?usage: scripts/fuzz.sh --long SECONDS [TARGET...]}
  shift 2
elif [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
CXX=clang++-14 cmake -S fuzz -B build-fuzz -G Ninja >/dev/null
cmake --build build-fuzz -j "$jobs"
[ "$build_only" -eq 0 ] || exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/targets/*_fuzzer.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzzer}")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "scripts/fuzz.sh: no fuzz target found under fuzz/targets" >&2
  exit 1
fi
# Runs one target and leaves its closing line, and the reasons when it failed, in build-fuzz/NAME.result.
fuzz_one() {
  local name=$1 work=build-fuzz/corpus/$1 findings=build-fuzz/findings/$1 log=build-fuzz/$1.log
  local result=build-fuzz/$1.result status=0 runs rate found seeds=()
  rm -rf "$findings"
  mkdir -p "$work" "$findings"
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  build-fuzz/${name}_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "${seeds[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  found=$(find "$findings" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ] || [ "${runs:-0}" -eq 0 ]; then
    { echo "fuzz $name: FAILED after ${runs:-?} runs (${rate:-?} exec/s), $found findings in $findings; see $log"
      grep -m 20 -E "ERROR|SUMMARY|fuzz property broken" "$log" || true; } >"$result"
  else
    echo "fuzz $name: ${runs} runs in ${seconds} s (${rate} exec/s), no findings" >"$result"
  fi
}

for name in "${targets[@]}"; do
  rm -f "build-fuzz/$name.result"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$name" &
done
wait
failed=0
for name in "${targets[@]}"; do
  if [ -f "build-fuzz/$name.result" ]; then
    cat "build-fuzz/$name.result"
    ! grep -q "^fuzz $name: FAILED" "build-fuzz/$name.result" || failed=1
  else
    echo "fuzz $name: FAILED, the run left no result"
    failed=1
  fi
done
exit "$failed"
