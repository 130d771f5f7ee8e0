#!/usr/bin/env bash
# Times what CI runs (.ci/run) on a fresh clone of the committed HEAD, limited to two cores and
# with the compiler cache disabled, and prints the build and test times of the release and the
# sanitizer build. Not run by CI: a cold run takes the better part of an hour.
#
# Usage: scripts/measure-ci.sh [--warm] [--cores LIST] [--keep] [--dir DIR]
#   --warm        leave the compiler cache on (fill it first, e.g. by scripts/test.sh on the same
#                 commit in any folder) and print its hits and misses
#   --cores LIST  the CPUs the run may use (taskset -c; default 0,1)
#   --keep        keep the clone and the log
#   --dir DIR     clone into DIR (default: a new folder under /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."

warm=0 cores=0,1 keep=0 dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --warm) warm=1 ;;
    --cores) cores=$2; shift ;;
    --keep) keep=1 ;;
    --dir) dir=$2; shift ;;
    *) sed -n '2,13p' "$0" >&2; exit 2 ;;
  esac
  shift
done

rev=$(git rev-parse HEAD)
[ -z "$(git status --porcelain --untracked-files=no)" ] || echo "note: uncommitted changes are not measured" >&2
[ -n "$dir" ] || dir=$(mktemp -d /tmp/mirvak-ci-measure.XXXXXX)
mkdir -p "$dir"
clone="$dir/repo"
log="$dir/ci.log"
stats="$dir/ccache-stats.log"
rm -rf "$clone"
git clone --quiet --no-checkout "$PWD" "$clone"
git -C "$clone" checkout --quiet --detach "$rev"

env_args=(CI=true)
if [ "$warm" -eq 1 ]; then
  env_args+=(CCACHE_STATSLOG="$stats")
  rm -f "$stats"
else
  env_args+=(CCACHE_DISABLE=1)
fi

echo "measuring ${rev:0:12} in $clone on CPUs $cores ($([ "$warm" -eq 1 ] && echo "compiler cache on" || echo "compiler cache disabled"))"
# Every line stamped with the tenths of seconds since the start, so the phases can be told apart.
stamp() {
  local t0=$1 line t
  while IFS= read -r line; do
    t=$(( (${EPOCHREALTIME/./} - t0) / 100000 ))
    printf '%d.%d %s\n' $((t / 10)) $((t % 10)) "$line"
  done
}
t0=${EPOCHREALTIME/./}
set +e
(cd "$clone" && env -u MIRVAK_JOBS "${env_args[@]}" taskset -c "$cores" bash .ci/run </dev/null 2>&1) | stamp "$t0" >"$log"
status=${PIPESTATUS[0]}
set -e
total=$(( (${EPOCHREALTIME/./} - t0) / 1000000 ))

# A build runs from the end of what came before it (the first one from the start, setup included)
# to ctest's "Test project" line, its tests from there to ctest's "Total Test time" line.
awk -v total="$total" -v status="$status" '
  function mmss(s) { return sprintf("%d m %02d s", int(s / 60), int(s % 60)) }
  / Test project / { n++; dir = $NF; sub(".*/", "", dir); test_start[n] = $1
                     name[n] = dir == "build" ? "release" : dir == "build-sanitize" ? "sanitizer" : dir
                     build[n] = $1 - prev }
  / Total Test time / { tests[n] = $1 - test_start[n]; prev = $1 }
  / tests passed, / { sub(/^[0-9.]+ /, ""); result[n] = $0 }
  END {
    for (i = 1; i <= n; i++)
      printf "%-16s build %s   tests %s   %s\n", name[i], mmss(build[i]), mmss(tests[i]), result[i]
    if (n > 0 && total - prev > 1) printf "%-16s %s\n", "after the tests", mmss(total - prev)
    printf "%-16s %s   (.ci/run exit status %d)\n", "total", mmss(total), status
  }' "$log"

if [ "$warm" -eq 1 ] && [ -f "$stats" ]; then
  CCACHE_STATSLOG="$stats" ccache --show-log-stats | grep -E "Hits|Misses|Uncacheable|Errors" || true
fi
if [ "$keep" -eq 1 ] || [ "$status" -ne 0 ]; then
  echo "log: $log"
else
  rm -rf "$dir"
fi
exit "$status"
