# Runs the built tool on scenes it writes with the source scene and settings writers, the sample car
# among them.
target_sources(${stem} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fixtures/kgowriter.cpp ${CMAKE_SOURCE_DIR}/tests/fixtures/samplescenes.cpp
               ${CMAKE_SOURCE_DIR}/tests/fixtures/scenegen.cpp ${CMAKE_SOURCE_DIR}/tests/fixtures/settingswriter.cpp)
target_include_directories(${stem} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(${stem} PRIVATE kschema kbag)
target_compile_definitions(${stem} PRIVATE TESSMILL_EXE="$<TARGET_FILE:tessmill>")
add_dependencies(${stem} tessmill)
