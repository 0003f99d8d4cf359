// Shared by the script host suites: a scratch working folder with a captured debug channel, and a
// small helper to run Lua text in a script object.
#pragma once

#include <string>

#include "fixtures/testsupport.h"
#include "kscript/script.h"
#include "lauxlib.h"

namespace scripttest {

// Each test works in a fresh folder (its Error.log and files stay apart from parallel tests).
class ScriptTest : public testsupport::ScratchDirTest {
protected:
    testsupport::DebugCapture mDebug;
};

// Runs code in a protected call and gives the text of its first result (tostring), or "error: "
// and the message when it fails. The stack is left as it was.
inline std::string Eval(KS::Script& script, const std::string& code)
{
    lua_State* L = script.GetState();
    const int top = lua_gettop(L);
    std::string out;
    if (luaL_loadbuffer(L, code.data(), code.size(), "test") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
        const char* msg = lua_tostring(L, -1);
        out = std::string("error: ") + (msg ? msg : "?");
    } else {
        lua_getglobal(L, "tostring");
        lua_insert(L, -2);
        lua_call(L, 1, 1);
        size_t len = 0;
        const char* text = lua_tolstring(L, -1, &len);
        out.assign(text, len);
    }
    lua_settop(L, top);
    return out;
}

} // namespace scripttest
