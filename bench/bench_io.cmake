# The stream benchmarks save and load a record of the tests' hand-written catalogue.
target_sources(${stem} PRIVATE ${CMAKE_SOURCE_DIR}/tests/kbag/testcatalogue.cpp)
target_include_directories(${stem} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(${stem} PRIVATE kbag)
