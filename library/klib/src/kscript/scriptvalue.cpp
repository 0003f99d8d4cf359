#include "kscript/scriptvalue.h"

#include "kcore/floattoint.h"

namespace KS {

bool ScriptValue::GetBool() const
{
    if (lua_isnil(mpState, mIndex))
        return false;
    if (lua_isnumber(mpState, mIndex))
        return KCORE::TruncToInt32(lua_tonumber(mpState, mIndex)) != 0;
    return lua_toboolean(mpState, mIndex) != 0;
}

int32_t ScriptValue::GetInt() const
{
    if (lua_isboolean(mpState, mIndex))
        return lua_toboolean(mpState, mIndex) ? 1 : 0;
    return KCORE::TruncToInt32(lua_tonumber(mpState, mIndex));
}

void ScriptValue::SetBoolField(const char* key, bool value) const
{
    // Two values are pushed above the table, so a slot counted from the top moves down by two.
    int32_t table = (mIndex < 0 && mIndex > LUA_REGISTRYINDEX) ? mIndex - 2 : mIndex;
    lua_pushstring(mpState, key);
    lua_pushboolean(mpState, value ? 1 : 0);
    lua_settable(mpState, table);
}

} // namespace KS
