# mirvak_component(NAME DIR [EXCLUDE file-or-folder/...] [PUBLIC_DEPS dep...])
# A static library of every .cpp under DIR. A component with no sources yet
# is an interface library so dependents link the same way either way.
#
# The sources are compiled thirty-two to a unit, as the test programs are: the heavy headers they
# share (Asio, nlohmann-json) are parsed once per unit instead of once per file, and the inline and
# template code they all use is generated and optimised once per unit. Two units of eight took 22-37 %
# more CPU time than the same sixteen files in one unit (g++ -O2 and clang -O0 alike), and the whole
# sanitizer build, cold on two cores, took 18 % longer with units of sixteen than of thirty-two. The
# test command (scripts/test.sh) builds each target as one unit (MIRVAK_UNITY_BATCH=0): cold on two
# cores, the release build took 20.8 CPU-minutes instead of 26.1 and the sanitizer build 16.7 instead
# of 23.5, with up to 7 GB for one compiler. Names at file scope must therefore be unique within a
# component, anonymous namespaces included, because which files share a unit moves as files are added
# (scripts/check-unity.sh fails on a pair that could clash). Precompiled headers in place of units took
# 2.7 times the CPU time for the kernel. A source with its own compile definitions stays in a unit of
# its own.
set(MIRVAK_UNITY_BATCH 32 CACHE STRING "Sources per unity unit; 0 puts each target in one unit")

function(mirvak_component name dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;PUBLIC_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    if(ex MATCHES "/$")
      list(FILTER sources EXCLUDE REGEX "/${ex}")
    else()
      list(FILTER sources EXCLUDE REGEX "/${ex}$")
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MIRVAK_UNITY_BATCH})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
endfunction()
