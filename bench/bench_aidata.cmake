# The AI sector construction lives in the tool's library.
target_link_libraries(${stem} PRIVATE ktoolcore kschema)
