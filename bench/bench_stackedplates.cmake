# The deformable builder reads a render batch and its bodies read the default collide tuples; the
# closed test meshes come from the tests' fixtures.
target_link_libraries(${stem} PRIVATE kcollide kschema kbag)
target_include_directories(${stem} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
