# mirvak_suite_tests(TARGET PREFIX TIMEOUT): one CTest test per GoogleTest suite of TARGET.
#
# GoogleTest suites whose names end in "Browser" drive a real browser and carry the CTest label
# "browser".
#
# A test process costs more to start than most unit tests take to run (the sanitizer runtime maps its
# shadow memory and the static initialisers run for every process), so the unit programs run a whole
# suite per process. The suites are listed from the built program when CTest starts, as GoogleTest's
# own discovery does, and a program that cannot list its tests becomes one failing test.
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
foreach(line IN LISTS suite_lines)
  string(STRIP \"\${line}\" line)
  if(line MATCHES \"^([^ .#]+)\\\\.\")
    set(suite \"\${CMAKE_MATCH_1}\")
    add_test(\"${prefix}:\${suite}\" \"\${program}\" \"--gtest_filter=\${suite}.*\")
    set_tests_properties(\"${prefix}:\${suite}\" PROPERTIES TIMEOUT ${timeout})
    # Suites that drive a real browser carry the label \"browser\", so a run can pick or leave them.
    if(suite MATCHES \"Browser$\")
      set_tests_properties(\"${prefix}:\${suite}\" PROPERTIES LABELS browser)
    endif()
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
