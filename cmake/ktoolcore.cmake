# The build tool's conversion code; it stands on every other subsystem that exists.
set(_ktoolcore_libs kcore)
foreach(dep kbag kschema kscript kcollide)
  if(TARGET ${dep})
    list(APPEND _ktoolcore_libs ${dep})
  endif()
endforeach()
tessmill_subsystem(ktoolcore DIRS ktoolcore LIBS ${_ktoolcore_libs})
