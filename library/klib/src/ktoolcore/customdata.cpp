#include "ktoolcore/customdata.h"

#include <cmath>

#include "kscript/script.h"
#include "kscript/scripterror.h"
#include "kscript/scriptvalue.h"
#include "lua.h"

namespace KTC {

bool CustomDataValue::IsBoolean() const { return lua_isboolean(mpState, mIndex); }

bool CustomDataValue::GetBool() const { return KS::ScriptValue(mpState, mIndex).GetBool(); }

bool CustomDataValue::IsText() const { return lua_isstring(mpState, mIndex) != 0; }

const char* CustomDataValue::GetText() const { return lua_tostring(mpState, mIndex); }

bool CustomDataValue::IsNumber() const { return lua_isnumber(mpState, mIndex) != 0; }

float CustomDataValue::GetNumber() const { return float(lua_tonumber(mpState, mIndex)); }

bool CustomDataValue::HoldsNumber() const { return lua_type(mpState, mIndex) == LUA_TNUMBER; }

bool CustomDataValue::IsFiniteNumber() const { return IsNumber() && std::isfinite(lua_tonumber(mpState, mIndex)); }

void EvaluateCustomData(const char* text, size_t length, CustomDataVisitor& visitor)
{
    static const char* const kPreludeNames[] = {"FALSE", "TRUE", "True", "False"};

    KS::Script script("unnamed", true);
    lua_State* L = script.GetState();
    lua_pushcfunction(L, KS::ScriptErrorHandler);
    const int handler = lua_gettop(L);
    script.DoString("FALSE = false; TRUE = true; True = true; False = false;");

    // The chunk's environment: an empty table that takes every global the chunk assigns. Reads that
    // miss it fall back to the prelude's four names only, which never become entries.
    lua_newtable(L);
    const int environment = lua_gettop(L);
    lua_newtable(L);
    lua_newtable(L);
    for (const char* name : kPreludeNames) {
        lua_getglobal(L, name);
        lua_setfield(L, -2, name);
    }
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, environment);

    if (script.DoBuffer(text, length, "customdata") == 0) {
        lua_pushvalue(L, environment);
        lua_setfenv(L, -2);
        // The handler has reported a run-time error; what the chunk assigned before it still counts.
        KS::ScriptProtectedCall(L, 0, 0, handler);
    }
    lua_settop(L, environment);

    lua_pushnil(L);
    while (lua_next(L, environment) != 0) {
        // Keys are the names of globals; a copy is converted so that the walk's own key stays intact.
        lua_pushvalue(L, -2);
        const char* key = lua_tostring(L, -1);
        if (key)
            visitor.OnEntry(key, CustomDataValue(L, -2));
        lua_pop(L, 2);
    }
}

} // namespace KTC
