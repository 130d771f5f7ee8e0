#!/usr/bin/env bash
# Reads the GoogleTest XML reports that a CTest run left in BUILD/test-results (cmake/SuiteTests.cmake).
#   scripts/test-results.sh --check BUILD      fails when the run left no report, a built test program
#                                              (BUILD/tests/*_tests) left none, a test the run ran left
#                                              none of the report its command names, a report holds a
#                                              failed case, a test run ran no case (an empty suite passes
#                                              nothing), a report holds a disabled case, or a case skipped
#                                              for a reason not in allowed_skips below; it names every
#                                              such finding
#   scripts/test-results.sh --skipped BUILD... prints every skipped case with its reason
set -euo pipefail
cd "$(dirname "$0")/.."
# The only reasons for which a case may skip: conditions of the machine the command cannot change.
# Anything else (a missing peer, a feature the kernel refuses) hides a case that checked nothing,
# whether the rest of its suite ran or not, so the check fails on it.
allowed_skips=(
  "dropping to another user needs root"
  "mounting a file system needs root"
  "a part another user owns needs root to make"
  "the build folder keeps its files in memory"
  "this file system keeps the content in memory"
  "this file system refuses a read that does not wait"
)
mode=${1:?usage: scripts/test-results.sh --check BUILD | --skipped BUILD...}
shift

case "$mode" in
  --check)
    build=${1:?usage: scripts/test-results.sh --check BUILD}
    dir=$build/test-results
    reports=()
    [ -d "$dir" ] && mapfile -t reports < <(find "$dir" -name '*.xml')
    if [ ${#reports[@]} -eq 0 ]; then
      echo "scripts/test-results.sh: no test report in $dir: the run ran no test" >&2
      exit 1
    fi
    # Each program's tests write into a folder of its name (cmake/SuiteTests.cmake). A program whose
    # tests could not be listed, or that wrote no report, ran nothing that CTest could count.
    silent=""
    while IFS= read -r program; do
      name=$(basename "$program")
      [ -n "$(find "$dir/$name" -name '*.xml' -print -quit 2>/dev/null)" ] || silent+="$program"$'\n'
    done < <(find "$build/tests" -maxdepth 1 -type f -executable -name '*_tests' 2>/dev/null | sort)
    # Every finding below is told before the check fails.
    status=0
    if [ -n "$silent" ]; then
      echo "scripts/test-results.sh: these built test programs left no report:" >&2
      printf '%s' "$silent" >&2
      status=1
    fi
    # A program that ended with status 0 before GoogleTest wrote its report passed in CTest's eyes while
    # nothing counted its cases. CTest's log of the last run holds the command of every test it ran, and
    # so the report that test was to write.
    log=$build/Testing/Temporary/LastTest.log
    if [ ! -f "$log" ]; then
      echo "scripts/test-results.sh: no CTest log $log: cannot tell which tests ran" >&2
      status=1
    else
      unreported=$(sed -n 's/^Command: .*"--gtest_output=xml:\([^"]*\)".*/\1/p' "$log" | sort -u |
        while IFS= read -r report; do [ -f "$report" ] || echo "$report"; done)
      if [ -n "$unreported" ]; then
        echo "scripts/test-results.sh: these tests ran and left no report (the program ended before writing it):" >&2
        echo "$unreported" >&2
        status=1
      fi
    fi
    # A failed case fails the check whatever CTest made of the process that ran it.
    failed=$(awk '/<testcase / { name = $0; sub(/.* name="/, "", name); sub(/".*/, "", name)
                                 suite = $0; sub(/.* classname="/, "", suite); sub(/".*/, "", suite) }
                  /<failure/ && !seen[FILENAME SUBSEP suite SUBSEP name]++ { print FILENAME ": " suite "." name }' \
      "${reports[@]}")
    if [ -n "$failed" ]; then
      echo "scripts/test-results.sh: these cases failed:" >&2
      echo "$failed" >&2
      status=1
    fi
    # The root element counts the cases the filter chose; disabled ones never run.
    empty=$(awk '/<testsuites / {
        tests = $0; sub(/.*<testsuites [^>]*tests="/, "", tests); sub(/".*/, "", tests)
        disabled = 0
        if ($0 ~ / disabled="/) { disabled = $0; sub(/.* disabled="/, "", disabled); sub(/".*/, "", disabled) }
        if (tests - disabled <= 0) print FILENAME
      }' "${reports[@]}")
    if [ -n "$empty" ]; then
      echo "scripts/test-results.sh: these test runs ran no case:" >&2
      echo "$empty" >&2
      status=1
    fi
    # A disabled case never runs, and GoogleTest passes its suite all the same.
    disabled=$(awk '/<testcase / && / status="notrun"/ {
        name = $0; sub(/.* name="/, "", name); sub(/".*/, "", name)
        suite = $0; sub(/.* classname="/, "", suite); sub(/".*/, "", suite)
        print FILENAME ": " suite "." name
      }' "${reports[@]}")
    if [ -n "$disabled" ]; then
      echo "scripts/test-results.sh: these cases are disabled and checked nothing:" >&2
      echo "$disabled" >&2
      status=1
    fi
    # The root element of GoogleTest 1.12 counts no skips, so the cases are read one by one. A report
    # fails when one of its cases skipped for a reason (the skip message after its "file:line" line)
    # that is not allowed, whether its other cases ran or not.
    allowed=$(printf '%s\n' "${allowed_skips[@]}")
    refused_skips=$(ALLOWED="$allowed" awk '
      function attr(line, name,   v) {
        v = line
        if (v !~ (" " name "=\"")) return ""
        sub(".* " name "=\"", "", v); sub(/".*/, "", v); return v
      }
      # A skip inside SCOPED_TRACE carries the trace after its reason: where it skipped, not why.
      function without_trace(why,   at) {
        at = index(why, "&#x0A;Google Test trace:")
        return at > 0 ? substr(why, 1, at - 1) : why
      }
      function verdict() {
        if (file != "" && refused != "") print file ":" refused
      }
      BEGIN { n = split(ENVIRON["ALLOWED"], list, "\n"); for (i = 1; i <= n; i++) if (list[i] != "") ok[list[i]] = 1 }
      FNR == 1 { verdict(); file = FILENAME; refused = "" }
      /<testcase / { name = attr($0, "classname") "." attr($0, "name") }
      /<skipped/ {
        why = attr($0, "message")
        if (index(why, "&#x0A;") > 0) why = substr(why, index(why, "&#x0A;") + 6)
        why = without_trace(why)
        gsub(/&#x0A;/, " ", why); gsub(/&quot;/, "\"", why); gsub(/&apos;/, "\047", why)
        gsub(/&lt;/, "<", why); gsub(/&gt;/, ">", why); gsub(/&amp;/, "\\&", why)
        if (!(why in ok)) refused = refused " " name ": \"" why "\""
      }
      END { verdict() }' "${reports[@]}")
    if [ -n "$refused_skips" ]; then
      echo "scripts/test-results.sh: these cases skipped, for a reason not allowed:" >&2
      echo "$refused_skips" >&2
      status=1
    fi
    exit "$status"
    ;;
  --skipped)
    total=0
    for build in "$@"; do
      dir=$build/test-results
      [ -d "$dir" ] || continue
      found=$(find "$dir" -name '*.xml' -print0 | xargs -0 -r awk -v build="$build" '
        function attr(line, name,   v) {
          v = line
          if (v !~ (" " name "=\"")) return ""
          sub(".* " name "=\"", "", v); sub(/".*/, "", v); return v
        }
        /<testcase / { skipped = ($0 ~ / result="skipped"/); name = attr($0, "classname") "." attr($0, "name"); next }
        skipped && /<skipped/ {
          why = attr($0, "message")
          # The trace of a skip inside SCOPED_TRACE says where, not why.
          at = index(why, "&#x0A;Google Test trace:")
          if (at > 0) why = substr(why, 1, at - 1)
          gsub(/&#x0A;/, " ", why); gsub(/&quot;/, "\"", why); gsub(/&apos;/, "\047", why)
          gsub(/&lt;/, "<", why); gsub(/&gt;/, ">", why); gsub(/&amp;/, "\\&", why)
          print "skipped (" build "): " name ": " why
          skipped = 0
        }' | sort)
      if [ -n "$found" ]; then
        echo "$found"
        total=$((total + $(printf '%s\n' "$found" | wc -l)))
      fi
    done
    echo "$total cases skipped"
    ;;
  *) echo "usage: scripts/test-results.sh --check BUILD | --skipped BUILD..." >&2; exit 2 ;;
esac
