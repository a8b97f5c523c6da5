# Helpers shared by every folder.

# merrowtide_test(NAME SOURCES... LIBS ...): one GoogleTest binary per folder, registered with CTest.
# Tests get MERROWTIDE_SOURCE_DIR so they can find fixtures and helper scripts, and a per-binary
# timeout so a hung peer fails the run instead of stalling CI.
function(merrowtide_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  # The test script that gtest_discover_tests writes splits every list it is handed, so an
  # ENVIRONMENT property of several variables would keep only the first: the variables are given
  # by running each test (and its discovery) through env(1) instead.
  set(env "MERROWTIDE_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "MERROWTIDE_BINARY_DIR=${PROJECT_BINARY_DIR}" ${T_ENV})
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR /usr/bin/env ${env})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
