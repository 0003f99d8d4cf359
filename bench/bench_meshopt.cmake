# Optional comparison with meshoptimizer's vertex cache optimiser; compiled in only when the
# library is installed, so the build never requires it.
find_package(meshoptimizer CONFIG QUIET)
if(meshoptimizer_FOUND)
  target_link_libraries(${stem} PRIVATE meshoptimizer::meshoptimizer)
  target_compile_definitions(${stem} PRIVATE TESSMILL_HAVE_MESHOPTIMIZER=1)
endif()
