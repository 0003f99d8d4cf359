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
const int kCustomDataKeys = 6;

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
    // The environment goes below the chunk, so it stays on the stack once the call has taken the chunk.
    lua_insert(L, -2);
    const int env = lua_gettop(L) - 1;
    KS::ScriptProtectedCall(L, 0, 0, handler);
    int keys = 0;
    int32_t sum = 0;
    lua_pushnil(L);
    while (lua_next(L, env)) {
        sum += KS::ScriptValue(L, -1).GetInt();
        ++keys;
        lua_pop(L, 1);
    }
    benchmark::DoNotOptimize(sum);
    return keys;
}

void BM_ScriptCreateRunDestroy(benchmark::State& state)
{
    for (auto _ : state) {
        // Every key of the text read back, or the loop measured something else.
        if (EvaluateCustomData(kCustomData, sizeof kCustomData - 1) != kCustomDataKeys) {
            state.SkipWithError("the custom data did not read back as written");
            break;
        }
    }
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
