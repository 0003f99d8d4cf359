# The pair tests' bodies read the default collide tuples. Optional comparison with ODE's sphere,
# cylinder, box and triangle-mesh colliders; compiled in only when the library is installed, so the
# build never requires it.
target_link_libraries(${stem} PRIVATE kcollide kschema kbag)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(TESSMILL_ODE QUIET IMPORTED_TARGET ode)
  if(TESSMILL_ODE_FOUND)
    target_link_libraries(${stem} PRIVATE PkgConfig::TESSMILL_ODE)
    target_compile_definitions(${stem} PRIVATE TESSMILL_HAVE_ODE=1)
  endif()
endif()
