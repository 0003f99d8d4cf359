// The host functions every script object registers as globals.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kbag/kkstr.h"
#include "kcore/kassert.h"
#include "kscript/script.h"
#include "kscript/scripterror.h"
#include "kscript/scriptvalue.h"
#include "lauxlib.h"

namespace KS {

namespace {

using WideText = std::vector<uint16_t>;

// The units of a wide text (16-bit little-endian units ended by a zero unit), read up to the zero
// unit and never past the string's own length.
WideText ReadWide(lua_State* state, int index)
{
    WideText units;
    size_t length = 0;
    // A number is converted to its text in place; other non-strings give null and so an empty
    // result.
    const char* bytes = lua_tolstring(state, index, &length);
    if (!bytes)
        return units;
    // A last odd byte is dropped: 5 bytes hold at most 2 units.
    for (size_t i = 0; i + 1 < length; i += 2) {
        // The casts to uint8_t keep a byte of 0x80 or more from spreading its sign into the other
        // half.
        uint16_t unit = uint16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
        if (unit == 0)
            break;
        units.push_back(unit);
    }
    return units;
}

// Pushes the units followed by the zero unit (2n + 2 bytes).
void PushWide(lua_State* state, const WideText& units)
{
    std::string bytes;
    bytes.reserve(units.size() * 2 + 2);
    for (uint16_t unit : units) {
        bytes.push_back(char(unit & 0xFF));
        bytes.push_back(char(unit >> 8));
    }
    bytes.push_back('\0');
    bytes.push_back('\0');
    // Pushed with its length, because the text is full of zero bytes: "hi" takes 6 bytes, and
    // lua_pushstring would stop after the first.
    lua_pushlstring(state, bytes.data(), bytes.size());
}

// Runs a full collection whatever arguments the script passes, and returns no value.
int CollectGarbage(lua_State* state)
{
    K_ASSERT(state);
    lua_gc(state, LUA_GCCOLLECT, 0);
    return 0;
}

int DoFileHost(lua_State* state)
{
    K_ASSERT(state);
    const char* name = lua_tostring(state, -1);
    // Drops the table, the handler and the chunk's results on return. The name lies below the kept
    // top, so its pointer stays valid throughout.
    ScriptStackScope scope(state);
    lua_getglobal(state, "__loaded_scripts");
    ScriptValue loadedTable(state, lua_gettop(state));
    K_ASSERT(loadedTable.IsTable());
    // Has to go in before DoFile, which leaves the chunk on the top where the protected call
    // expects it.
    lua_pushcfunction(state, ScriptErrorHandler);
    const int errorFunction = lua_gettop(state);
    Script view(state);
    if (view.DoFile(name, 0) == Script::kOk)
        ScriptProtectedCall(state, 0, LUA_MULTRET, errorFunction);
    // The name is recorded whether or not the file was opened, loaded and run without error.
    loadedTable.SetBoolField(name, true);
    return 0;
}

int LoadFileHost(lua_State* state)
{
    K_ASSERT(state);
    const char* name = lua_tostring(state, -1);
    Script view(state);
    // For a file that could not be opened DoFile has already pushed a nil, so the script receives
    // nil and the text.
    switch (view.DoFile(name, 0)) {
    case LUA_ERRMEM: lua_pushstring(state, "memory allocation error."); return 2;
    case Script::kFileNotOpen: lua_pushfstring(state, "error opening/reading file '%s'", name); return 2;
    default: return 1;
    }
}

int GetPlatform(lua_State* state)
{
    K_ASSERT(state);
    lua_pushstring(state, "PC");
    return 1;
}

int ConvertToWString(lua_State* state)
{
    K_ASSERT(state);
    // Numbers count as strings here; other values, and a missing argument, become the placeholder
    // text.
    const char* text = lua_isstring(state, 1) ? lua_tostring(state, 1) : "NIL STRING";
    WideText units;
    // Bytes are sign-extended, as the conversion always has: 0xE9 becomes 0xFFE9.
    for (const char* p = text; *p; ++p)
        units.push_back(uint16_t(int16_t(static_cast<signed char>(*p))));
    PushWide(state, units);
    return 1;
}

int ConvertFromWString(lua_State* state)
{
    K_ASSERT(state);
    std::string text;
    for (uint16_t unit : ReadWide(state, 1)) {
        // Only low bytes are kept, which undoes the sign extension of ConvertToWString: 0xFFE9
        // becomes 0xE9 again. A unit such as 0x0100 ends the text, since its low byte would end
        // the C string anyway.
        if ((unit & 0xFF) == 0)
            break;
        text.push_back(char(unit & 0xFF));
    }
    lua_pushstring(state, text.c_str());
    return 1;
}

int AppendWStrings(lua_State* state)
{
    K_ASSERT(state);
    WideText units = ReadWide(state, 1);
    WideText tail = ReadWide(state, 2);
    // ReadWide leaves out the zero units, so none remains at the join; PushWide adds the single
    // one at the end.
    units.insert(units.end(), tail.begin(), tail.end());
    PushWide(state, units);
    return 1;
}

int ReplaceWString(lua_State* state)
{
    K_ASSERT(state);
    const WideText s = ReadWide(state, 1);
    const WideText s2 = ReadWide(state, 2);
    const WideText replacement = ReadWide(state, 3);
    K_ASSERT_AT(__FILE__, __LINE__, s2.size() > 0, "s2.size()>0");
    WideText out;
    size_t i = 0;
    while (i < s.size()) {
        // The test for an empty search text is needed besides the assertion: an empty match would
        // advance by nothing and loop without end. The size test keeps std::equal within s.
        if (!s2.empty() && s.size() - i >= s2.size() && std::equal(s2.begin(), s2.end(), s.begin() + long(i))) {
            out.insert(out.end(), replacement.begin(), replacement.end());
            // The search goes on behind the match and does not look at inserted text: replacing
            // "aa" by "b" in "aaa" gives "ba".
            i += s2.size();
        } else {
            out.push_back(s[i++]);
        }
    }
    PushWide(state, out);
    return 1;
}

// Accepts any arguments and does nothing, so scripts that log keep running.
int DebugLog(lua_State* state)
{
    K_ASSERT(state);
    return 0;
}

int OutputDebugString(lua_State* state)
{
    K_ASSERT(state);
    // The script's text is data, never a format, and may cut a character.
    if (const char* text = lua_tostring(state, -1))
        KCORE::DebugPrint("%s", kkStrEscaped(text).c_str());
    return 0;
}

// Walked by a range loop, so unlike the math table it needs no closing null entry.
const luaL_Reg kHostFunctions[] = {
    {"collectgarbage", CollectGarbage},
    {"dofile", DoFileHost},
    {"loadfile", LoadFileHost},
    {"getplatform", GetPlatform},
    {"ConvertToWString", ConvertToWString},
    {"ConvertFromWString", ConvertFromWString},
    {"AppendWStrings", AppendWStrings},
    {"ReplaceWString", ReplaceWString},
    {"DEBUGLOG", DebugLog},
    {"OUTPUTDEBUGSTRING", OutputDebugString},
};

} // namespace

// Must run after luaopen_base, as in the Script constructor: collectgarbage, dofile and loadfile
// replace the base library's globals of the same names, and the opposite order would bring the
// engine's versions back.
void RegisterHostFunctions(lua_State* state)
{
    for (const luaL_Reg& f : kHostFunctions) {
        lua_pushcclosure(state, f.func, 0);
        lua_setfield(state, LUA_GLOBALSINDEX, f.name);
    }
}

} // namespace KS
