include(GoogleTest)

# velmora_add_test(NAME SOURCES src... LIBS lib... [TEST_PROPERTIES prop value...])
# Declares one GoogleTest executable and registers its cases with CTest.
# Test code itself is built with little optimisation and line tables only:
# it is compiled far more often than it is debugged, and the code under test
# keeps the build's own flags.
# Without VELMORA_TESTS the executable is declared, so that the lines that
# set it up stay valid, but never built (GoogleTest may not be installed).
function(velmora_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;TEST_PROPERTIES" ${ARGN})
  if(NOT VELMORA_TESTS)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE -O1 -g1)
  # The time-out only catches a hang: the heaviest cases take a minute under
  # the sanitizers on a loaded 2-core machine.
  # A case that calls GTEST_SKIP shows as skipped, not passed.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${ARG_TEST_PROPERTIES})
endfunction()
