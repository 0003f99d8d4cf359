# tessmill_test(name SOURCES ... LIBS ...): a GoogleTest program run by ctest.
# Each program runs in its own scratch directory so Error.log and files it writes stay apart; the
# tests of one program share that directory, so ctest runs them one at a time.
function(tessmill_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(work ${CMAKE_BINARY_DIR}/testwork/${name})
  file(MAKE_DIRECTORY ${work})
  gtest_discover_tests(${name} WORKING_DIRECTORY ${work} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TESSMILL_SOURCE_DIR=${CMAKE_SOURCE_DIR}" RESOURCE_LOCK ${name})
endfunction()
