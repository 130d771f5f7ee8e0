#!/usr/bin/env bash
# Times what CI runs (.ci/run) on a fresh clone of the committed HEAD, limited to two cores and
# with the compiler cache disabled, and prints the time of each stage of scripts/test.sh,
# each with the CPU time it used (on a machine shared with other work the wall
# times grow, the CPU times much less). Not run by CI: a cold run takes the better part of an hour.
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
    *) sed -n '2,14p' "$0" >&2; exit 2 ;;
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
# The CPU time (user and system, in seconds) of what the run has finished so far: .ci/run keeps
# one process id through its execs, and the children it has waited for count in its stat line.
finished_cpu() {
  local stat rest
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  read -ra rest <<<"${stat##*) }"
  echo $(( (rest[11] + rest[12] + rest[13] + rest[14]) / $(getconf CLK_TCK) ))
}
# Every line stamped with the tenths of seconds since the start, so the stages can be told apart;
# before each stage marker of scripts/test.sh ("== NAME"), a line "@cpu N".
stamp() {
  local t0=$1 pid_file=$2 line t cpu
  while IFS= read -r line; do
    t=$(( (${EPOCHREALTIME/./} - t0) / 100000 ))
    if [[ $line == "== "* ]]; then
      cpu=$(finished_cpu "$(cat "$pid_file")")
      [ -n "$cpu" ] && printf '%d.%d @cpu %s\n' $((t / 10)) $((t % 10)) "$cpu"
    fi
    printf '%d.%d %s\n' $((t / 10)) $((t % 10)) "$line"
  done
}
t0=${EPOCHREALTIME/./}
set +e
(echo "$BASHPID" >"$dir/pid"; cd "$clone" &&
  exec env -u MIRVAK_JOBS "${env_args[@]}" taskset -c "$cores" bash .ci/run </dev/null 2>&1) |
  stamp "$t0" "$dir/pid" >"$log"
status=${PIPESTATUS[0]}
set -e
# All the CPU time the run used (this shell's children: the run and the stamping).
# (`times` itself in this shell: inside a command substitution it would report a subshell's children.)
times >"$dir/times"
total_cpu=$(tail -1 "$dir/times" | sed -E 's/([0-9]+)m([0-9.]+)s/\1 \2/g' | awk '{printf "%d", $1 * 60 + $2 + $3 * 60 + $4}')
total=$(( (${EPOCHREALTIME/./} - t0) / 1000000 ))

# Each stage runs from its marker to the next one (setup: from the start to the first). The CPU time of
# a stage counts what the run waited for during it, so a build that ran beside a test run counts
# where it was waited for; the total is exact.
awk -v total="$total" -v total_cpu="$total_cpu" -v status="$status" '
  function mmss(s) { return sprintf("%d m %02d s", int(s / 60), int(s % 60)) }
  function cpu(s) { return s == "" ? "?" : sprintf("%.1f CPU-min", s < 0 ? 0 : s / 60) }
  BEGIN { n = 1; name[1] = "setup"; start[1] = 0; cpu_start[1] = 0 }
  $2 == "@cpu" { cpu_at = $3; next }
  $2 == "==" { end[n] = $1; cpu_end[n] = cpu_at
               n++; name[n] = $0; sub(/^[0-9.]+ == /, "", name[n]); start[n] = $1; cpu_start[n] = cpu_at
               next }
  / tests passed, / { sub(/^[0-9.]+ /, ""); results = results "  " $0 "\n" }
  END {
    if (name[n] == "end") n--
    else { end[n] = total; cpu_end[n] = total_cpu }
    for (i = 1; i <= n; i++)
      printf "%-48s %s (%s)\n", name[i], mmss(end[i] - start[i]), cpu(cpu_end[i] - cpu_start[i])
    printf "%s", results
    printf "%-48s %s (%s)   .ci/run exit status %d\n", "total", mmss(total), cpu(total_cpu), status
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
