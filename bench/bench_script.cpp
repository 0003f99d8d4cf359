// What a build pays per custom-data text: a script object made, one typical text run in an empty
// environment with the error handler pushed, its keys read back, and the object destroyed.
#include <benchmark/benchmark.h>

#include <cstring>

#include "kscript/script.h"
#include "kscript/scripterror.h"
#include "kscript/scriptvalue.h"

namespace {

const char kCustomData[] =
    "Heading = \"forward\"\n"
    "CastShadow = true\n"
    "NoCollision = false\n"
    "LodDistance = 120.5\n"
    "Surface = \"asphalt\"\n"
    "TriggerGroup = 3\n";

int EvaluateCustomData(const char* text, size_t length)
{
    KS::Script script("unnamed", true);
    lua_State* L = script.GetState();
    lua_pushcfunction(L, KS::ScriptErrorHandler);
    const int handler = lua_gettop(L);
    if (script.DoBuffer(text, length, "customdata") != 0)
        return -1;
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfenv(L, -3);
    const int env = lua_gettop(L);
    lua_insert(L, -2);
    KS::ScriptProtectedCall(L, 0, 0, handler);
    int count = 0;
    lua_pushnil(L);
    while (lua_next(L, env)) {
        count += KS::ScriptValue(L, -1).GetInt();
        lua_pop(L, 1);
    }
    return count;
}

void BM_ScriptCreateRunDestroy(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(EvaluateCustomData(kCustomData, sizeof kCustomData - 1));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScriptCreateRunDestroy);

// The fixed part alone: a state with its libraries and host functions, closed at once.
void BM_ScriptCreateDestroy(benchmark::State& state)
{
    for (auto _ : state) {
        KS::Script script("unnamed", true);
        benchmark::DoNotOptimize(script.GetState());
    }
}
BENCHMARK(BM_ScriptCreateDestroy);

} // namespace
