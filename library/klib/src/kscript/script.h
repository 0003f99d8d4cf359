// KS::Script: one Lua state for one evaluation. The build makes a script object on the stack, runs
// one text in it and destroys it; every state draws its memory from the shared 1 MiB script pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lua.h"

namespace KCORE {
class PoolMemoryManager;
}

namespace KS {

// The pool of every script state of the process (1 MiB, no locking: scripts run on one thread).
extern KCORE::PoolMemoryManager gScriptMemoryPool;

// A script that runs this many engine instructions in one state is stopped with a run-time error:
// a text that never ends must not hang the build.
constexpr int kScriptInstructionLimit = 50000000;

class Script {
public:
    // Status codes of the run operations besides the engine's own (LUA_ERRSYNTAX, LUA_ERRMEM, ...).
    enum Status : int32_t {
        kOk = 0,
        kLoadErrorIgnored = 1, // DoFile: the user chose to ignore a load error
        kFileNotOpen = 6,      // DoFile: the file could not be opened; a nil is pushed
    };

    // Creates the state; with openLibraries the libraries and host functions are installed.
    Script(const char* name, bool openLibraries);
    // A view of a state that a host function was called with; never closes it.
    explicit Script(lua_State* state);
    ~Script();
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    // Loads the text as the chunk "(string)" and runs it; run-time errors are discarded and the
    // stack is left as it was found.
    int32_t DoString(const char* text);
    // Loads a buffer as a chunk and leaves it on the stack top without running it.
    int32_t DoBuffer(const char* data, size_t length, const char* chunkName);
    // Loads a file as the chunk "@<fileName>" and leaves it on the stack top without running it.
    int32_t DoFile(const char* fileName, int modeFlags);
    // Pushes a text formatted by the engine (lua_pushfstring's conversions).
    void PushFormatted(const char* format, ...);

    // Reports the load error whose message is on the stack top; true when the load is to be retried
    // (the message is then popped).
    static bool OnLoadError(lua_State* state, const char* chunkName);

    lua_State* GetState() const { return mpState; }
    const char* GetName() const { return mName; }

private:
    const char* mName;
    lua_State* mpState;
    int32_t mOwnsState;
};

// Keeps the stack top of a state and sets it back when the scope ends.
class ScriptStackScope {
public:
    explicit ScriptStackScope(lua_State* state) : mpState(state), mTop(lua_gettop(state)) {}
    ~ScriptStackScope() { lua_settop(mpState, mTop); }
    ScriptStackScope(const ScriptStackScope&) = delete;
    ScriptStackScope& operator=(const ScriptStackScope&) = delete;

private:
    lua_State* mpState;
    int mTop;
};

// The engine's allocation function over gScriptMemoryPool; userData is the address of the script's
// state member. Returns null when the pool is exhausted: the engine then raises its memory error.
void* ScriptAlloc(void* userData, void* block, size_t oldSize, size_t newSize);

// The opener of the host's math table (pushes it, like the engine's library openers).
int OpenScriptMath(lua_State* state);
// Registers the host functions as globals.
void RegisterHostFunctions(lua_State* state);

} // namespace KS
