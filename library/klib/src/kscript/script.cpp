#include "kscript/script.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kcore/file.h"
#include "kcore/initorder.h"
#include "kcore/kassert.h"
#include "kcore/poolmemorymanager.h"
#include "kscript/scripterror.h"
#include "lauxlib.h"
#include "lualib.h"

namespace KS {

KCORE::PoolMemoryManager gScriptMemoryPool K_INIT_PRIORITY(KINIT_SCRIPT_POOL)(0x100000, false);

namespace {

// Stops a script that has run too long. Once it fires, every further instruction of the thread
// fails too, so a script cannot catch the error with pcall and carry on.
void InstructionLimitHook(lua_State* state, lua_Debug*)
{
    lua_sethook(state, InstructionLimitHook, LUA_MASKCOUNT, 1);
    char text[64];
    std::snprintf(text, sizeof text, "script stopped after %d instructions", kScriptInstructionLimit);
    luaL_where(state, 0);
    lua_pushstring(state, text);
    lua_concat(state, 2);
    lua_error(state);
}

// Reader state of DoFile: the open file and a buffer of one piece.
struct ScriptFileReader {
    KCORE::File* file;
    char buffer[512];
};

const char* ReadScriptFile(lua_State*, void* data, size_t* size)
{
    ScriptFileReader* lf = static_cast<ScriptFileReader*>(data);
    K_ASSERT(lf->file);
    *size = size_t(lf->file->Read(lf->buffer, sizeof lf->buffer));
    return *size > 0 ? lf->buffer : nullptr;
}

} // namespace

void* ScriptAlloc(void*, void* block, size_t, size_t newSize)
{
    if (newSize == 0) {
        if (block)
            gScriptMemoryPool.Free(block);
        return nullptr;
    }
    // A null answer lets the engine raise its memory error where it can do so safely (also for
    // sizes no pool can hold); the old block stays valid on a failed resize.
    if (!block)
        return gScriptMemoryPool.Malloc(newSize);
    return gScriptMemoryPool.Realloc(block, newSize);
}

Script::Script(const char* name, bool openLibraries) : mName(name), mpState(nullptr), mOwnsState(0)
{
    mpState = lua_newstate(ScriptAlloc, &mpState);
    K_ASSERT(mpState);
    lua_atpanic(mpState, ScriptPanic);
    lua_gc(mpState, LUA_GCSETPAUSE, 120);
    lua_gc(mpState, LUA_GCSETSTEPMUL, 300);
    lua_gc(mpState, LUA_GCRESTART, 0);
    lua_sethook(mpState, InstructionLimitHook, LUA_MASKCOUNT, kScriptInstructionLimit);

    if (openLibraries) {
        // The openers leave their library tables on the stack.
        luaopen_base(mpState);
        lua_pushnil(mpState);
        lua_setglobal(mpState, "print");
        luaopen_table(mpState);
        luaopen_string(mpState);
        OpenScriptMath(mpState);
        luaopen_debug(mpState);
        RegisterHostFunctions(mpState);
    }
    mOwnsState = 1;

    lua_newtable(mpState);
    lua_setglobal(mpState, "__loaded_scripts");
    lua_pushboolean(mpState, 1);
    lua_setglobal(mpState, "PC");
    lua_pushboolean(mpState, 1);
    lua_setglobal(mpState, "PLATFORM_PC");
}

Script::Script(lua_State* state) : mName("unnamed"), mpState(state), mOwnsState(0) {}

Script::~Script()
{
    if (mOwnsState && mpState)
        lua_close(mpState);
}

int32_t Script::DoString(const char* text)
{
    const int top = lua_gettop(mpState);
    int32_t result;
    for (;;) {
        int status = luaL_loadbuffer(mpState, text, std::strlen(text), "(string)");
        if (status == 0) {
            lua_pcall(mpState, 0, LUA_MULTRET, 0);
            result = 0;
        } else if (status == LUA_ERRSYNTAX) {
            if (OnLoadError(mpState, "(string)"))
                continue;
            result = status;
        } else if (status == LUA_ERRMEM) {
            K_ASSERT(0, "memory allocation error");
            result = status;
        } else {
            result = status;
        }
        break;
    }
    lua_settop(mpState, top);
    return result;
}

int32_t Script::DoBuffer(const char* data, size_t length, const char* chunkName)
{
    for (;;) {
        int status = luaL_loadbuffer(mpState, data, length, chunkName);
        if (status == LUA_ERRSYNTAX) {
            if (OnLoadError(mpState, chunkName))
                continue;
        } else if (status == LUA_ERRMEM) {
            K_ASSERT(0, "memory allocation error");
        }
        return status;
    }
}

int32_t Script::DoFile(const char* fileName, int modeFlags)
{
    K_ASSERT(fileName);
    lua_pushfstring(mpState, "@%s", fileName);
    // Kept on the stack under the chunk while loading, so the engine cannot collect it.
    const char* chunkName = lua_tostring(mpState, -1);
    const int nameSlot = lua_gettop(mpState);
    int32_t result;
    for (;;) {
        KCORE::File file;
        file.Open(fileName, modeFlags | 0x49);
        if (!file.IsOpen()) {
            lua_remove(mpState, nameSlot);
            lua_pushnil(mpState);
            return kFileNotOpen;
        }
        ScriptFileReader reader;
        reader.file = &file;
        int status = lua_load(mpState, ReadScriptFile, &reader, chunkName);
        file.Close();
        if (status == 0) {
            result = kOk;
        } else if (status == LUA_ERRSYNTAX) {
            if (OnLoadError(mpState, fileName))
                continue;
            result = kLoadErrorIgnored;
        } else if (status == LUA_ERRMEM) {
            K_ASSERT(false, "memory allocation error");
            result = status;
        } else {
            result = status;
        }
        break;
    }
    lua_remove(mpState, nameSlot);
    return result;
}

void Script::PushFormatted(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    lua_pushvfstring(mpState, format, args);
    va_end(args);
}

} // namespace KS
