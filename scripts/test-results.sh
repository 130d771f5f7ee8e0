#!/usr/bin/env bash
# Reads the GoogleTest XML reports that a CTest run left in BUILD/test-results (cmake/SuiteTests.cmake).
#   scripts/test-results.sh --check BUILD      fails when the run left no report, or a test program ran
#                                              no case (an empty suite passes nothing)
#   scripts/test-results.sh --skipped BUILD... prints every skipped case with its reason
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:?usage: scripts/test-results.sh --check BUILD | --skipped BUILD...}
shift

case "$mode" in
  --check)
    dir=${1:?usage: scripts/test-results.sh --check BUILD}/test-results
    reports=()
    [ -d "$dir" ] && mapfile -t reports < <(find "$dir" -name '*.xml')
    if [ ${#reports[@]} -eq 0 ]; then
      echo "scripts/test-results.sh: no test report in $dir: the run ran no test" >&2
      exit 1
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
      exit 1
    fi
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
