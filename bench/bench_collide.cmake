target_link_libraries(${stem} PRIVATE kcollide)
