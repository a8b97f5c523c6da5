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
    endif()
  endforeach()
endfunction()
