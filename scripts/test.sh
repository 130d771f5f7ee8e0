#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the release build, the
# sanitizer build and a bounded run of each fuzz target.
# Usage: scripts/test.sh [release|sanitize|fuzz|all] (default all)
#
# `all` builds the next stage beside each test run, at the lowest priority: the tests spend much of
# their time waiting on child processes, browsers, servers and real clocks, and the build takes only
# the CPU they leave idle. A build's output is shown once it has ended. Lines starting with "== " mark
# the stages (scripts/measure-ci.sh times them).
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:-all}
bash scripts/setup.sh
# Includes point down the layers of README.md; a fraction of a second.
bash scripts/check-layers.sh
jobs=${MIRVAK_JOBS:-$(nproc)}
# No coroutine takes an unexplained reference parameter (CONTRIBUTING.md): two to four minutes on two cores
# (clang-tidy parses every library once), a stage of its own.
case "$which" in
  release | all) echo "== coroutine parameter check"; MIRVAK_JOBS=$jobs bash scripts/check-coroutine-params.sh ;;
esac
# A warning fails the build here (scripts/build.sh).
export MIRVAK_WERROR=${MIRVAK_WERROR:-1}
# `all` compiles each library and test program as one unity unit: a cold build takes a fifth to a
# quarter less CPU than in units of 32, and a file-scope name defined in two sources of one target fails
# the build itself, which scripts/check-unity.sh checks for the smaller units.
[ "$which" = all ] && export MIRVAK_UNITY_BATCH=${MIRVAK_UNITY_BATCH:-0}
unity_check() { [ "${MIRVAK_UNITY_BATCH:-32}" = 0 ] || bash scripts/check-unity.sh "$1"; }

stage() { echo "== $*"; }
# A run fails when it finds no test, or when a test program ran no case; every case that skipped is
# listed at the end of the command (scripts/test-results.sh).
tests() {
  rm -rf "$1/test-results"
  ctest --test-dir "$1" --no-tests=error --output-on-failure -j "$jobs" --timeout 600
  bash scripts/test-results.sh --check "$1"
}
skipped() { stage "skipped cases"; bash scripts/test-results.sh --skipped "$@"; }
# No test may depend on the caller's terminal or locale: the REPL's unit suites run again under what
# an editor's shell or a CI runner may set: about half a minute on two cores (the end-to-end REPL cases
# would take minutes more).
caller_settings() {
  local setting
  for setting in "TERM=dumb" "-u TERM" "NO_COLOR=1" "LC_ALL=C.UTF-8"; do
    echo "frontends suites with env $setting"
    # shellcheck disable=SC2086 # the setting is env's own arguments
    env $setting ctest --test-dir "$1" --no-tests=error --output-on-failure -R '^frontends:' -j "$jobs" \
      --timeout 600 >"$1/caller-settings.log" 2>&1 || { cat "$1/caller-settings.log"; return 1; }
  done
}

# One build at a time runs beside the tests, in a process group of its own (job control is on while it
# starts) so that a failing test run can stop it. It stays in this session: a session of its own would
# be a scheduling group of its own on Linux, which shares the CPU with the tests as an equal whatever
# its nice value (a build beside the release tests made them three times slower that way).
beside_pid="" beside_log="" beside_name=""
stop_beside() { [ -z "$beside_pid" ] || kill -- "-$beside_pid" 2>/dev/null || true; }
trap stop_beside EXIT
start_beside() {
  beside_name=$1 beside_log=$2
  shift 2
  set -m
  nice -n 19 "$@" >"$beside_log" 2>&1 &
  beside_pid=$!
  set +m
}
finish_beside() {
  local status=0
  wait "$beside_pid" || status=$?
  beside_pid=""
  cat "$beside_log"
  if [ "$status" -ne 0 ]; then
    echo "scripts/test.sh: the $beside_name failed (exit status $status)" >&2
    exit "$status"
  fi
}

case "$which" in
  release)  bash scripts/build.sh release; unity_check build; tests build; caller_settings build; skipped build ;;
  sanitize) bash scripts/build.sh sanitize; tests build-sanitize; skipped build-sanitize ;;
  fuzz)     bash scripts/fuzz.sh ;;
  all)
    mkdir -p build
    stage "release build"
    bash scripts/build.sh release
    stage "release tests, sanitizer build beside them"
    sanitizer_build="bash scripts/build.sh sanitize"
    [ "$MIRVAK_UNITY_BATCH" = 0 ] || sanitizer_build="bash scripts/check-unity.sh build && $sanitizer_build"
    start_beside "sanitizer build" build/sanitizer-build.log bash -c "$sanitizer_build"
    tests build
    caller_settings build
    stage "sanitizer build, rest"
    finish_beside
    stage "sanitizer tests, fuzz build beside them"
    start_beside "fuzz build" build/fuzz-build.log bash scripts/fuzz.sh --build-only
    tests build-sanitize
    stage "fuzz build, rest"
    finish_beside
    stage "fuzz runs"
    bash scripts/fuzz.sh
    skipped build build-sanitize
    stage "end"
    ;;
  *) echo "usage: scripts/test.sh [release|sanitize|fuzz|all]" >&2; exit 2 ;;
esac
