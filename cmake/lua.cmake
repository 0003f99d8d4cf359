# The script engine: Lua 5.1.5 from third_party/lua-5.1.5 (fetched by scripts/setup.d/20-lua.sh),
# built as the static library lua51 with single-precision numbers and compiled as C++, so that a
# script error unwinds the host's objects instead of jumping over them.
#
# The sources are copied into the build folder: luaconf.h is included by lua.h from its own folder,
# so the copy is where our configuration (kscript/lua/luaconf_tessmill.h) is read in. Two more
# edits are applied to the copies, each checked so a different Lua source fails loudly:
#  - string.format's integer directives convert through the x86-result helper,
#  - the undumper is renamed so that kscript/lua/lundump_refuse.cpp refuses precompiled chunks.
set(LUA_SOURCE_DIR ${CMAKE_SOURCE_DIR}/third_party/lua-5.1.5/src)
set(LUA_CONFIG_DIR ${KLIB_SRC}/kscript/lua)
set(LUA_BUILD_SRC ${CMAKE_BINARY_DIR}/lua51/src)

if(NOT EXISTS ${LUA_SOURCE_DIR}/lua.h OR NOT EXISTS ${LUA_SOURCE_DIR}/luaconf.h)
  message(FATAL_ERROR "The Lua 5.1.5 source is missing (third_party/lua-5.1.5): run make setup")
endif()

# Writes content to path only when it differs, so a re-configure rebuilds nothing.
function(tessmill_lua_write path content)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${path} "${content}")
  endif()
endfunction()

# Replaces text once in content; fails the configure when the text is not there.
macro(tessmill_lua_patch var file find replace)
  string(FIND "${${var}}" "${find}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Lua source ${file}: expected text not found: ${find}")
  endif()
  string(REPLACE "${find}" "${replace}" ${var} "${${var}}")
endmacro()

file(GLOB lua_originals ${LUA_SOURCE_DIR}/*.c ${LUA_SOURCE_DIR}/*.h)
set(lua_sources)
foreach(orig ${lua_originals})
  get_filename_component(name ${orig} NAME)
  if(name MATCHES "^(lua|luac|print)\\.c$")
    continue()  # the stand-alone interpreter and compiler
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${orig})
  file(READ ${orig} text)
  if(name STREQUAL "luaconf.h")
    string(REGEX REPLACE "#endif[ \t\r\n]*$" "#include \"luaconf_tessmill.h\"\n\n#endif\n" patched "${text}")
    if(patched STREQUAL text)
      message(FATAL_ERROR "Lua source luaconf.h: its closing #endif was not found")
    endif()
    set(text "${patched}")
  elseif(name STREQUAL "lstrlib.c")
    tessmill_lua_patch(text ${name} "(int)luaL_checknumber(L, arg)"
                       "lua_number2formatint(luaL_checknumber(L, arg))")
    tessmill_lua_patch(text ${name} "(unsigned LUA_INTFRM_T)luaL_checknumber(L, arg)"
                       "lua_number2formatulong(luaL_checknumber(L, arg))")
    tessmill_lua_patch(text ${name} "(LUA_INTFRM_T)luaL_checknumber(L, arg)"
                       "lua_number2formatlong(luaL_checknumber(L, arg))")
  endif()
  tessmill_lua_write(${LUA_BUILD_SRC}/${name} "${text}")
  if(name MATCHES "\\.c$")
    list(APPEND lua_sources ${LUA_BUILD_SRC}/${name})
  endif()
endforeach()

# Compiled as C++ (Lua then raises errors as C++ exceptions); the engine's own warnings are not ours.
set_source_files_properties(${lua_sources} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-w")
set_source_files_properties(${LUA_BUILD_SRC}/lundump.c PROPERTIES COMPILE_DEFINITIONS "luaU_undump=luaU_undump_unused")

add_library(lua51 STATIC ${lua_sources} ${LUA_CONFIG_DIR}/lundump_refuse.cpp)
target_include_directories(lua51 PUBLIC ${LUA_BUILD_SRC} ${LUA_CONFIG_DIR} ${KLIB_SRC})
