# The pair contact tests. Optional peers, compiled in only when installed: ODE's box-box routine
# (libode-dev) and libccd's MPR penetration query (libccd-dev); both are double-precision builds.
target_link_libraries(${stem} PRIVATE kcollide)
# The box shape's bounds record comes from the collision tests' helpers.
target_include_directories(${stem} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(BENCH_ODE QUIET IMPORTED_TARGET ode)
  if(BENCH_ODE_FOUND)
    target_link_libraries(${stem} PRIVATE PkgConfig::BENCH_ODE)
    target_compile_definitions(${stem} PRIVATE TESSMILL_HAVE_ODE=1)
  endif()
  pkg_check_modules(BENCH_CCD QUIET IMPORTED_TARGET ccd)
  if(BENCH_CCD_FOUND)
    target_link_libraries(${stem} PRIVATE PkgConfig::BENCH_CCD)
    target_compile_definitions(${stem} PRIVATE TESSMILL_HAVE_CCD=1)
  endif()
endif()
