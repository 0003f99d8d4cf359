# tessmill_test(name SOURCES ... LIBS ...): a GoogleTest program run by ctest, one process a test.
# ctest starts the program in build/testwork/<name>/ and runs its tests side by side; each test (and a
# death test's child) works in a folder of its own there, testwork/<name>/<Suite.Name>/ ('/' of a
# parameterised name as '-'), made afresh as it starts (tests/fixtures/testfolder.cpp), so Error.log
# and the files it writes stay apart and are found there after a failure.
function(tessmill_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fixtures/testfolder.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(work ${CMAKE_BINARY_DIR}/testwork/${name})
  file(MAKE_DIRECTORY ${work})
  gtest_discover_tests(${name} WORKING_DIRECTORY ${work} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TESSMILL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
