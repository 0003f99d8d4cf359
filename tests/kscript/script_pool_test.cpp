// Script states live on the shared 1 MiB pool: each returns everything it took, and running out
// of pool is the engine's memory error, never a crash or a heap allocation.
#include "kcore/poolmemorymanager.h"
#include "kscript/scripterror.h"
#include "scripttestsupport.h"

namespace {

using scripttest::ScriptTest;

class ScriptPool : public ScriptTest {};

const char* const kCustomData =
    "Heading = 'forward'\n"
    "Flags = { solid = true, shadow = false, lod = 2 }\n"
    "local name = 'part' .. 7\n"
    "CollisionYOffset = 0.25 * 2\n"
    "Names = {}\n"
    "for i = 1, 10 do Names[i] = name .. i end\n";

TEST_F(ScriptPool, CreateRunDestroyCyclesLeaveThePoolEmpty)
{
    KCORE::PoolMemoryManager& pool = KS::gScriptMemoryPool;
    EXPECT_EQ(pool.RegionSize(), 0x100000);
    const uint32_t emptyTop = pool.TopChunkSize();
    for (int i = 0; i < 100000; ++i) {
        KS::Script script("unnamed", true);
        ASSERT_EQ(script.DoString(kCustomData), 0);
    }
    EXPECT_EQ(pool.TopChunkSize(), emptyTop);
    EXPECT_TRUE(pool.CheckConsistency());
}

TEST_F(ScriptPool, ExhaustionIsTheEnginesMemoryError)
{
    KCORE::PoolMemoryManager& pool = KS::gScriptMemoryPool;
    const uint32_t emptyTop = pool.TopChunkSize();
    static int reports = 0;
    static std::string message;
    reports = 0;
    KS::ScriptErrorDialogHook old = KS::SetScriptErrorDialogHook([](const KS::ScriptErrorDialog& d) {
        ++reports;
        message = std::string(d.title) + ": (" + d.fileName + "): " + d.message;
        return 0;
    });
    {
        KS::Script script("unnamed", true);
        lua_State* L = script.GetState();
        // Inside the script: pcall catches it, and the state stays usable.
        EXPECT_EQ(scripttest::Eval(script, "local ok, e = pcall(string.rep, 'x', 2000000) return e"), "not enough memory");
        EXPECT_EQ(scripttest::Eval(script, "return 1 + 1"), "2");
        // At the host's protected call it is reported like a run-time error.
        ASSERT_EQ(luaL_loadstring(L, "big = {} for i = 1, 1e7 do big[i] = {i} end"), 0);
        EXPECT_EQ(KS::ScriptProtectedCall(L, 0, 0, 0), LUA_ERRMEM);
        lua_pop(L, 1);
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(message, "Runtime error: (unknown file): not enough memory");
    }
    KS::SetScriptErrorDialogHook(old);
    EXPECT_EQ(pool.TopChunkSize(), emptyTop);
    EXPECT_TRUE(pool.CheckConsistency());
}

} // namespace
