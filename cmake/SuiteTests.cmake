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
# own discovery does; a program that cannot list its tests, or lists none, becomes one failing test.
#
# Every test writes GoogleTest's XML report to MIRVAK_TEST_RESULTS_DIR, where scripts/test.sh reads
# the cases that skipped and the runs that ran no case.
set(MIRVAK_TEST_RESULTS_DIR "${CMAKE_BINARY_DIR}/test-results")

function(mirvak_suite_tests target prefix timeout)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT "
set(program \"$<TARGET_FILE:${target}>\")
execute_process(COMMAND \"\${program}\" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 60)
if(NOT listed EQUAL 0)
  add_test(\"${prefix}:listing\" \"\${program}\" --gtest_list_tests)
  return()
endif()
string(REGEX MATCHALL \"(^|\\n)[^ \\n][^\\n]*\" suite_lines \"\${listing}\")
set(suites 0)
foreach(line IN LISTS suite_lines)
  string(STRIP \"\${line}\" line)
  if(line MATCHES \"^([^ .#]+)\\\\.\")
    set(suite \"\${CMAKE_MATCH_1}\")
    math(EXPR suites \"\${suites} + 1\")
    add_test(\"${prefix}:\${suite}\" \"\${program}\" \"--gtest_filter=\${suite}.*\"
             \"--gtest_output=xml:${MIRVAK_TEST_RESULTS_DIR}/${prefix}-\${suite}.xml\")
    set_tests_properties(\"${prefix}:\${suite}\" PROPERTIES TIMEOUT ${timeout})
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

# mirvak_case_tests(TARGET TIMEOUT): one CTest test per GoogleTest case of TARGET (GoogleTest's own
# discovery), for programs whose cases each take seconds; a program that lists no case becomes one
# failing test. The cases of a "Browser" suite carry the label and hold the resource as above, and
# the cases named in MIRVAK_RUN_ALONE_CASES (SUITE.CASE) run with no other test beside them.
function(mirvak_case_tests target timeout)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 XML_OUTPUT_DIR "${MIRVAK_TEST_RESULTS_DIR}"
                       PROPERTIES TIMEOUT ${timeout})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_any_case.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT "
execute_process(COMMAND \"$<TARGET_FILE:${target}>\" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 60)
if(listed EQUAL 0 AND NOT listing MATCHES \"\\n  [^ \\n]\")
  add_test(\"${target}:no-tests\" sh -c \"echo \\\"\$0 lists no tests\\\"; exit 1\" \"$<TARGET_FILE:${target}>\")
endif()
# Runs after GoogleTest's discovery (its include file comes first), so its tests exist here.
set(run_alone \"${MIRVAK_RUN_ALONE_CASES}\")
string(REPLACE \"\\n\" \";\" listing_lines \"\${listing}\")
set(suite \"\")
foreach(line IN LISTS listing_lines)
  if(line MATCHES \"^([^ #]+)\\\\.\")
    set(suite \"\${CMAKE_MATCH_1}\")
  elseif(line MATCHES \"^  ([^ #]+)\" AND NOT suite STREQUAL \"\")
    set(name \"\${suite}.\${CMAKE_MATCH_1}\")
    if(suite MATCHES \"Browser$\")
      set_tests_properties(\"\${name}\" PROPERTIES LABELS browser RESOURCE_LOCK browser)
    endif()
    list(FIND run_alone \"\${name}\" alone)
    if(NOT alone EQUAL -1)
      set_tests_properties(\"\${name}\" PROPERTIES RUN_SERIAL ON)
    endif()
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
