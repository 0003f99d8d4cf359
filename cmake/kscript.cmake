# The script host over the single-precision Lua engine (cmake/lua.cmake).
tessmill_subsystem(kscript DIRS kscript LIBS kcore lua51)
