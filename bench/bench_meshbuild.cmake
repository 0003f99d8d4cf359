# The render mesh build writes batches into a scene record of the generated catalogue.
target_link_libraries(${stem} PRIVATE ktoolcore kschema kbag)
