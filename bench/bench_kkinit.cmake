# Start-up runs on the whole generated catalogue.
target_link_libraries(${stem} PRIVATE kschema kbag)
