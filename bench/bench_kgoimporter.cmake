target_sources(${stem} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fixtures/kgowriter.cpp)
target_include_directories(${stem} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(${stem} PRIVATE ktoolcore)
