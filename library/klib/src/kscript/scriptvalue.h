// KS::ScriptValue: a typed view of one stack slot of a script state; it owns nothing.
#pragma once

#include <cstdint>

#include "lua.h"

namespace KS {

class ScriptValue {
public:
    // index counts from the bottom, or from the top when negative.
    ScriptValue(lua_State* state, int32_t index) : mpState(state), mIndex(index) {}

    bool IsTable() const { return lua_istable(mpState, mIndex); }
    // Numbers (and numeric texts) count as true when their integer part is non-zero; other values
    // follow the engine's truth.
    bool GetBool() const;
    // Booleans give 0 or 1; anything else its number truncated toward zero (0 when not a number).
    int32_t GetInt() const;
    // table[key] = value for the table in this slot.
    void SetBoolField(const char* key, bool value) const;

    lua_State* GetState() const { return mpState; }
    int32_t GetIndex() const { return mIndex; }

private:
    lua_State* mpState;
    int32_t mIndex;
};

} // namespace KS
