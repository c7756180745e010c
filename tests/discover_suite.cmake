# Discovery of one suite's tests in a program that holds several suites
# (veltrana_test in CMakeLists.txt), in place of GoogleTestAddTests.cmake.
#
# Run by each suite's POST_BUILD step with TEST_FILTER "@<source>[:...]": the
# tests are taken from the listing the program wrote once, a few steps
# before, for all its suites (suite_main.cpp, --veltrana_listing), instead of
# from one more run of a program that loads GTK, GStreamer and a sanitizer.
# The list is read by GoogleTest's own code, so ctest's names and properties
# are those a run of the program would give. The PRE_TEST discovery mode
# keeps GoogleTest's script.
set(veltrana_script_mode "${CMAKE_SCRIPT_MODE_FILE}")
# Included in script mode, GoogleTest's script would discover at once.
unset(CMAKE_SCRIPT_MODE_FILE)
include(${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake)

if(veltrana_script_mode)
  set(program "${TEST_EXECUTABLE}")
  if(TEST_FILTER MATCHES "^@")
    set(listing "${program}.listing")
    if(NOT EXISTS "${listing}" OR "${program}" IS_NEWER_THAN "${listing}")
      message(FATAL_ERROR "${listing} is missing or older than ${program}")
    endif()
    # The suite's part of the listing, printed by a stand-in for the program
    # that GoogleTest's code runs; its path in the test commands is then
    # replaced by the program's.
    string(SUBSTRING "${TEST_FILTER}" 1 -1 sources)
    string(REPLACE ":" ";" sources "${sources}")
    set(condition)
    foreach(source ${sources})
      if(condition)
        string(APPEND condition " || ")
      endif()
      string(APPEND condition "$1 == \"${source}\"")
    endforeach()
    set(stand_in "${CTEST_FILE}.list.sh")
    file(WRITE "${stand_in}"
      "#!/bin/sh\nexec awk -F '\\t' '${condition} { print substr($0, length($1) + 2) }' '${listing}'\n")
    file(CHMOD "${stand_in}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    set(TEST_EXECUTABLE "${stand_in}")
    set(TEST_FILTER)
  endif()
  file(REMOVE "${CTEST_FILE}")
  gtest_discover_tests_impl(
    NO_PRETTY_TYPES ${NO_PRETTY_TYPES}
    NO_PRETTY_VALUES ${NO_PRETTY_VALUES}
    TEST_EXECUTABLE ${TEST_EXECUTABLE}
    TEST_EXECUTOR ${TEST_EXECUTOR}
    TEST_WORKING_DIR ${TEST_WORKING_DIR}
    TEST_PREFIX ${TEST_PREFIX}
    TEST_SUFFIX ${TEST_SUFFIX}
    TEST_FILTER ${TEST_FILTER}
    TEST_LIST ${TEST_LIST}
    CTEST_FILE ${CTEST_FILE}
    TEST_DISCOVERY_TIMEOUT ${TEST_DISCOVERY_TIMEOUT}
    TEST_XML_OUTPUT_DIR ${TEST_XML_OUTPUT_DIR}
    TEST_EXTRA_ARGS ${TEST_EXTRA_ARGS}
    TEST_PROPERTIES ${TEST_PROPERTIES}
  )
  if(NOT TEST_EXECUTABLE STREQUAL program)
    file(READ "${CTEST_FILE}" tests)
    string(REPLACE "${TEST_EXECUTABLE}" "${program}" tests "${tests}")
    file(WRITE "${CTEST_FILE}" "${tests}")
    file(REMOVE "${TEST_EXECUTABLE}")
  endif()
endif()
