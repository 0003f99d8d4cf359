# The occlusion pass lives in the tool's library. Embree 3 (Debian: libembree-dev) is only a yardstick:
# when it is installed the benchmark also traces the same rays through it; the normal build never needs
# it, and the set-up does not install it.
target_link_libraries(${stem} PRIVATE ktoolcore)
find_package(embree 3 QUIET)
if(embree_FOUND)
  target_compile_definitions(${stem} PRIVATE TESSMILL_HAVE_EMBREE=1)
  target_link_libraries(${stem} PRIVATE embree)
  message(STATUS "bench_ao: comparing against Embree ${embree_VERSION}")
endif()
