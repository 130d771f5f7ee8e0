#!/usr/bin/env bash
# The test command's own checks against programs that misbehave (fixture/): a program whose listing
# fails at CTest's start, a case that skips and then fails, a failing case that shows the skip marker, a
# case whose program ends with status 0 before it writes its report; skips inside a trace, whose reason
# is read without the trace; a disabled case, run a case per process or a suite per process; a suite
# run with one case skipped for a reason the check refuses beside cases that passed.
# Each must fail the CTest run or scripts/test-results.sh --check, naming what failed.
# Usage: test_command_test.sh SOURCE_DIR WORK_DIR CXX_COMPILER [COMPILER_LAUNCHER]
set -uo pipefail
source_dir=$1 work=$2 cxx=$3 launcher=${4:-}
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
expect_in() {  # FILE TEXT WHAT
  grep -qF -- "$2" "$1" || { fail "$3: no \"$2\" in $1:"; cat "$1" >&2; }
}
expect_not_in() {
  ! grep -qF -- "$2" "$1" || { fail "$3: \"$2\" in $1:"; cat "$1" >&2; }
}

rm -rf "$work"
mkdir -p "$work"
cmake -S "$source_dir/tests/test_command/fixture" -B "$work/build" -G Ninja -DMIRVAK_SOURCE_DIR="$source_dir" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j 2 >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
build=$work/build

# The first run: the listings fail once, at CTest's start.
touch "$build/list-fails-listed_late_tests" "$build/list-fails-listed_late_cases_tests"
if ctest --test-dir "$build" --output-on-failure --timeout 120 >"$work/first.log" 2>&1; then
  fail "the first CTest run passed"
  cat "$work/first.log" >&2
fi
failed=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Failed)$/\1/p' "$work/first.log" | LC_ALL=C sort | tr '\n' ' ')
[ "$failed" = "Disabled.DISABLED_NeverRuns Fails.ShowingTheSkipMarker Skips.ThenFailsAtExit listed_late:listing listed_late_cases_tests:listing " ] ||
  { fail "the first run failed \"$failed\""; cat "$work/first.log" >&2; }
for program in listed_late_tests listed_late_cases_tests; do
  expect_in "$work/first.log" "$build/tests/$program could not list its tests: 1" "the listing's failure"
done
expect_not_in "$work/first.log" "Passes.Plainly (Failed)" "the passing case"
expect_in "$work/first.log" "Disabled.DISABLED_NeverRuns is disabled: it checks nothing" "the disabled case"
if bash "$source_dir/scripts/test-results.sh" --check "$build" >"$work/check1.log" 2>&1; then
  fail "the check passed a program that left no report"
fi
expect_in "$work/check1.log" "these built test programs left no report:" "the first check"
expect_in "$work/check1.log" "$build/tests/listed_late_tests" "the first check"
expect_in "$work/check1.log" "$build/tests/listed_late_cases_tests" "the first check"
expect_not_in "$work/check1.log" "$build/tests/cases_tests" "the first check"

# The second run lists every program; the check still finds the failed case in its report, whatever
# CTest made of it.
rm -rf "$build/test-results"
ctest --test-dir "$build" --timeout 120 >"$work/second.log" 2>&1
if bash "$source_dir/scripts/test-results.sh" --check "$build" >"$work/check2.log" 2>&1; then
  fail "the check passed a report with a failed case"
fi
expect_in "$work/check2.log" "these cases failed:" "the second check"
expect_in "$work/check2.log" "Fails.ShowingTheSkipMarker" "the second check"
# CTest counts the case that ended before its report passed; the check names the report it never wrote.
expect_not_in "$work/second.log" "Exits.BeforeItsReport (Failed)" "the second run"
expect_in "$work/check2.log" "these tests ran and left no report (the program ended before writing it):" \
  "the second check"
expect_in "$work/check2.log" "$build/test-results/cases_tests/Exits.BeforeItsReport.xml" "the second check"
expect_not_in "$work/check2.log" "Passes.Plainly.xml" "the second check"
expect_not_in "$work/check2.log" "Skips.ThenFailsAtExit" "the second check"
expect_not_in "$work/check2.log" "Passes.Plainly" "the second check"
# A skip inside a trace is judged by its reason alone: the allowed one passes, the other is named as it was
# given.
expect_in "$work/check2.log" \
  "cases_tests/Skips.InsideATraceForAReasonNotAllowed.xml: Skips.InsideATraceForAReasonNotAllowed: \"no reason the check allows\"" \
  "the second check"
expect_not_in "$work/check2.log" "Skips.InsideATrace.xml" "the second check"
expect_not_in "$work/check2.log" "Google Test trace" "the second check"
# A suite that passed in CTest's eyes: the case skipped for a refused reason and the disabled one are
# named, beside cases that ran.
expect_not_in "$work/second.log" "suites:Mixed (Failed)" "the second run"
expect_in "$work/check2.log" "these cases skipped, for a reason not allowed:" "the second check"
expect_in "$work/check2.log" "suites_tests/Mixed.xml: Mixed.SkipsForAReasonNotAllowed: \"no peer to talk to here\"" \
  "the second check"
expect_not_in "$work/check2.log" "Mixed.SkipsForAnAllowedReason" "the second check"
expect_in "$work/check2.log" "these cases are disabled and checked nothing:" "the second check"
expect_in "$work/check2.log" "suites_tests/Mixed.xml: Mixed.DISABLED_NeverRuns" "the second check"
bash "$source_dir/scripts/test-results.sh" --skipped "$build" >"$work/skipped.log" 2>&1 ||
  fail "the list of skipped cases failed"
grep -q "^skipped ($build): Skips.InsideATrace: .*cases_test.cpp:[0-9]* dropping to another user needs root\$" \
  "$work/skipped.log" || { fail "the list of skipped cases: Skips.InsideATrace not named with its reason alone"; cat "$work/skipped.log" >&2; }
expect_not_in "$work/skipped.log" "Google Test trace" "the list of skipped cases"
expect_not_in "$work/skipped.log" "the nobody half" "the list of skipped cases"

[ "$failures" -eq 0 ] || exit 1
echo "the test command's checks caught every misbehaving program"
