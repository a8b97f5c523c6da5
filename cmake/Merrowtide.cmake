# Helpers shared by every folder.

# merrowtide_test(NAME SOURCES... LIBS ... [ENV VAR=value...] [TIMEOUT s] [PREFIX text]): a
# GoogleTest binary registered with CTest, one CTest test per case. Tests get MERROWTIDE_SOURCE_DIR
# and MERROWTIDE_BINARY_DIR so they can find fixtures and helper programs, and a timeout for each
# case (default 600 s) so a hung peer fails the run instead of stalling CI. PREFIX goes before
# every case's name.
function(merrowtide_test name)
  cmake_parse_arguments(T "" "TIMEOUT;PREFIX" "SOURCES;LIBS;ENV" ${ARGN})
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
    TEST_PREFIX "${T_PREFIX}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# merrowtide_engine_test(NAME ENGINE_SOURCES ... [SOURCES ...] LIBS ... [ENV ...] [TIMEOUT s]):
# the cases of ENGINE_SOURCES touch a database and run on both engines: in NAME_tests on SQLite,
# together with the cases of SOURCES, and in NAME_pg_tests on PostgreSQL (named "postgresql.*";
# scripts/run-tests starts the server). The engine is chosen by MERROWTIDE_TEST_ENGINE alone,
# which each binary is run with. ENGINE_SOURCES are compiled once, as the object library
# NAME_engine_tests: give it the compile definitions and dependencies they need.
function(merrowtide_engine_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "ENGINE_SOURCES;SOURCES;LIBS;ENV" ${ARGN})
  add_library(${name}_engine_tests OBJECT ${T_ENGINE_SOURCES})
  target_link_libraries(${name}_engine_tests PUBLIC ${T_LIBS} GTest::gtest)
  set(timeout)
  if(T_TIMEOUT)
    set(timeout TIMEOUT ${T_TIMEOUT})
  endif()
  merrowtide_test(${name}_tests
    SOURCES $<TARGET_OBJECTS:${name}_engine_tests> ${T_SOURCES}
    LIBS ${T_LIBS}
    ENV "MERROWTIDE_TEST_ENGINE=sqlite" ${T_ENV}
    ${timeout})
  merrowtide_test(${name}_pg_tests
    SOURCES $<TARGET_OBJECTS:${name}_engine_tests>
    LIBS ${T_LIBS}
    ENV "MERROWTIDE_TEST_ENGINE=postgresql" ${T_ENV}
    PREFIX "postgresql."
    ${timeout})
endfunction()

# merrowtide_unoptimised_tests(DIR): test code below DIR (every target defined in a folder named
# tests) is compiled without optimisation. The tests spend their time in the programs and
# libraries they exercise, which keep their optimisation; optimising the large test sources was
# most of the build's time (on a small machine, most of CI's).
function(merrowtide_unoptimised_tests dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    merrowtide_unoptimised_tests(${sub})
  endforeach()
  if(NOT dir MATCHES "/tests(/|$)")
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE -O0)
      # GoogleTest's and the standard library's headers are most of a test source's compile
      # time: a target with several sources parses them once, into a precompiled header.
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.cpp$")
      list(LENGTH sources count)
      get_target_property(libs ${target} LINK_LIBRARIES)
      if(count GREATER_EQUAL 4 AND "${libs}" MATCHES "GTest::")
        target_precompile_headers(${target} PRIVATE
          <gtest/gtest.h> <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex>
          <string> <thread> <vector>)
      endif()
    endif()
  endforeach()
endfunction()
