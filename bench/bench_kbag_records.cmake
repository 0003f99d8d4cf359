# The record benchmarks run on the tests' hand-written catalogue.
target_sources(${stem} PRIVATE ${CMAKE_SOURCE_DIR}/tests/kbag/testcatalogue.cpp)
target_include_directories(${stem} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(${stem} PRIVATE kbag)
