# mirvak_suite_tests(TARGET PREFIX TIMEOUT): one CTest test per GoogleTest suite of TARGET.
#
# GoogleTest suites whose names end in "Browser" drive a real browser and carry the CTest label
# "browser". They hold the CTest resource "browser", so no two of them run at once (each starts
# chromium and a page server, and their time limits assume a browser of their own), and a browser
# suite of a unit program has MIRVAK_BROWSER_SUITE_TIMEOUT for its cases' own bounds added up.
set(MIRVAK_BROWSER_SUITE_TIMEOUT 1200)
#
# A test process costs more to start than most unit tests take to run (the sanitizer runtime maps its
# shadow memory and the static initialisers run for every process), so the unit programs run a whole
# suite per process. The suites are listed from the built program when CTest starts, as GoogleTest's
# own discovery does; a program that cannot list its tests in time, or lists none, becomes one failing
# test that names it.
#
# Every test writes GoogleTest's XML report to MIRVAK_TEST_RESULTS_DIR/PROGRAM, where
# scripts/test-results.sh reads the cases that failed or skipped, the runs that ran no case and the
# programs that left no report.
set(MIRVAK_TEST_RESULTS_DIR "${CMAKE_BINARY_DIR}/test-results")

# MIRVAK_TEST_ENVIRONMENT_MODIFICATION, when the caller sets it, is every test's ENVIRONMENT_MODIFICATION
# (tests/CMakeLists.txt, the sanitizer build). This gives the line of a generated file that sets it for
# the test named by \${name} there.
function(mirvak_test_environment_line out)
  set(line "")
  if(MIRVAK_TEST_ENVIRONMENT_MODIFICATION)
    set(line "set_tests_properties(\"\${name}\" PROPERTIES ENVIRONMENT_MODIFICATION \"${MIRVAK_TEST_ENVIRONMENT_MODIFICATION}\")")
  endif()
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

function(mirvak_suite_tests target prefix timeout)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  mirvak_test_environment_line(environment)
  file(GENERATE OUTPUT "${include_file}" CONTENT "
set(program \"$<TARGET_FILE:${target}>\")
execute_process(COMMAND \"\${program}\" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 60)
if(NOT listed EQUAL 0)
  add_test(\"${prefix}:listing\" sh -c \"echo \\\"\$0 could not list its tests: \$1\\\"; exit 1\"
           \"\${program}\" \"\${listed}\")
  return()
endif()
string(REGEX MATCHALL \"(^|\\n)[^ \\n][^\\n]*\" suite_lines \"\${listing}\")
set(suites 0)
foreach(line IN LISTS suite_lines)
  string(STRIP \"\${line}\" line)
  if(line MATCHES \"^([^ .#]+)\\\\.\")
    set(suite \"\${CMAKE_MATCH_1}\")
    math(EXPR suites \"\${suites} + 1\")
    set(name \"${prefix}:\${suite}\")
    add_test(\"\${name}\" \"\${program}\" \"--gtest_filter=\${suite}.*\"
             \"--gtest_output=xml:${MIRVAK_TEST_RESULTS_DIR}/${target}/\${suite}.xml\")
    set_tests_properties(\"\${name}\" PROPERTIES TIMEOUT ${timeout})
    ${environment}
    # Suites that drive a real browser carry the label \"browser\", so a run can pick or leave them.
    if(suite MATCHES \"Browser$\")
      set_tests_properties(\"${prefix}:\${suite}\" PROPERTIES LABELS browser RESOURCE_LOCK browser
                           TIMEOUT ${MIRVAK_BROWSER_SUITE_TIMEOUT})
    endif()
  endif()
endforeach()
if(suites EQUAL 0)
  add_test(\"${prefix}:no-tests\" sh -c \"echo \\\"\$0 lists no tests\\\"; exit 1\" \"\${program}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# mirvak_case_tests(TARGET TIMEOUT): one CTest test per GoogleTest case of TARGET, for programs whose
# cases each take seconds, listed when CTest starts as the suites above are; a program that cannot
# list its cases in time, or lists none, becomes one failing test that names it. The cases of a
# "Browser" suite carry the label and hold the resource as above, and the cases named in
# MIRVAK_RUN_ALONE_CASES (SUITE.CASE) run with no other test beside them. GoogleTest's own discovery
# is not used: it counts a case whose output shows "[  SKIPPED ]" as skipped whatever its exit status,
# so a case that skipped and then failed (a crash or a sanitizer report at its exit) would pass.
# Skipped cases are listed from the reports (scripts/test-results.sh).
function(mirvak_case_tests target timeout)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake")
  mirvak_test_environment_line(environment)
  file(GENERATE OUTPUT "${include_file}" CONTENT "
set(program \"$<TARGET_FILE:${target}>\")
execute_process(COMMAND \"\${program}\" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 60)
if(NOT listed EQUAL 0)
  add_test(\"${target}:listing\" sh -c \"echo \\\"\$0 could not list its tests: \$1\\\"; exit 1\"
           \"\${program}\" \"\${listed}\")
  return()
endif()
# The parameters GoogleTest shows after a case are not part of its name.
string(REGEX REPLACE \" +#[^\n]*\" \"\" listing \"\${listing}\")
string(REPLACE \"\n\" \";\" listing_lines \"\${listing}\")
set(run_alone \"${MIRVAK_RUN_ALONE_CASES}\")
set(suite \"\")
set(cases 0)
foreach(line IN LISTS listing_lines)
  if(line MATCHES \"^([^ ]+)\\\\.$\")
    set(suite \"\${CMAKE_MATCH_1}\")
  elseif(line MATCHES \"^  ([^ ]+)$\" AND NOT suite STREQUAL \"\")
    set(name \"\${suite}.\${CMAKE_MATCH_1}\")
    math(EXPR cases \"\${cases} + 1\")
    # A disabled case checks nothing while the run stays green: it fails, named, until it is enabled
    # or removed.
    if(name MATCHES \"(^|[./])DISABLED_\")
      add_test(\"\${name}\" sh -c \"echo \\\"\$0 is disabled: it checks nothing\\\"; exit 1\" \"\${name}\")
      continue()
    endif()
    add_test(\"\${name}\" \"\${program}\" \"--gtest_filter=\${name}\"
             \"--gtest_output=xml:${MIRVAK_TEST_RESULTS_DIR}/${target}/\${name}.xml\")
    set_tests_properties(\"\${name}\" PROPERTIES TIMEOUT ${timeout})
    ${environment}
    if(suite MATCHES \"Browser$\")
      set_tests_properties(\"\${name}\" PROPERTIES LABELS browser RESOURCE_LOCK browser)
    endif()
    list(FIND run_alone \"\${name}\" alone)
    if(NOT alone EQUAL -1)
      set_tests_properties(\"\${name}\" PROPERTIES RUN_SERIAL ON)
    endif()
  endif()
endforeach()
if(cases EQUAL 0)
  add_test(\"${target}:no-tests\" sh -c \"echo \\\"\$0 lists no tests\\\"; exit 1\" \"\${program}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
