# pixtrand_test_cases(<target> [LABELS <label>...] [TIMEOUT <seconds>] [COST <n>])
#
# Registers each test of the GoogleTest binary <target> as a CTest entry of
# its own, named "<target>.<Suite>.<Test>", so that CTest runs the cases of
# a long end-to-end binary side by side instead of one after another. The
# list is read from the binary when CTest starts (tests added to the file
# appear without a CMake run). For binaries whose cases are independent:
# each entry is a process of its own, so a suite-wide fixture is set up once
# per case. COST (default 0) orders the entries of a first run, which has no
# timings of an earlier one: higher first.
include(GoogleTest)
function(pixtrand_test_cases target)
  cmake_parse_arguments(arg "" "TIMEOUT;COST" "LABELS" ${ARGN})
  set(properties LABELS "${arg_LABELS}")
  if(arg_TIMEOUT)
    list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_COST)
    list(APPEND properties COST ${arg_COST})
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${target}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
    PROPERTIES ${properties})
endfunction()
