/*
** Precompiled chunks are refused: the engine trusts their contents, so a damaged or hostile one
** could crash the process. Every load path (the host's loaders and the scripts' own loadstring,
** load and loadfile) meets the same syntax error. The engine's undump is compiled under another name.
*/
#include "ldo.h"
#include "lobject.h"
#include "lundump.h"

Proto* luaU_undump(lua_State* L, ZIO*, Mbuffer*, const char* name)
{
    const char* shown = name;
    if (*name == '@' || *name == '=')
        shown = name + 1;
    else if (*name == LUA_SIGNATURE[0])
        shown = "binary string";
    luaO_pushfstring(L, "%s: precompiled chunks are not accepted", shown);
    luaD_throw(L, LUA_ERRSYNTAX);
    return nullptr;
}
