// The host's math table. Scripts get the classic set (with "mod" and the global "__pow") and no
// later additions; the functions compute in double and round the result to the engine's float.
#include <cmath>

#include "kcore/random.h"
#include "kscript/script.h"
#include "lauxlib.h"

namespace KS {

namespace {

const double kPi = 3.14159265358979323846;
const double kRadiansPerDegree = kPi / 180.0;

// Raises a script error when argument n is missing or is not convertible to a number, so the
// functions below need no checks of their own.
double Arg(lua_State* state, int n) { return luaL_checknumber(state, n); }

int Push(lua_State* state, double value)
{
    // The one rounding step: the argument was widened from float and the calculation ran in
    // double.
    lua_pushnumber(state, lua_Number(value));
    return 1;
}

int MathAbs(lua_State* s) { return Push(s, std::fabs(Arg(s, 1))); }
int MathSin(lua_State* s) { return Push(s, std::sin(Arg(s, 1))); }
int MathCos(lua_State* s) { return Push(s, std::cos(Arg(s, 1))); }
int MathTan(lua_State* s) { return Push(s, std::tan(Arg(s, 1))); }
int MathAsin(lua_State* s) { return Push(s, std::asin(Arg(s, 1))); }
int MathAcos(lua_State* s) { return Push(s, std::acos(Arg(s, 1))); }
int MathAtan(lua_State* s) { return Push(s, std::atan(Arg(s, 1))); }
int MathAtan2(lua_State* s) { return Push(s, std::atan2(Arg(s, 1), Arg(s, 2))); }
int MathCeil(lua_State* s) { return Push(s, std::ceil(Arg(s, 1))); }
int MathFloor(lua_State* s) { return Push(s, std::floor(Arg(s, 1))); }
// The result takes the sign of the first argument, unlike the engine's % operator, which rounds
// the quotient down: mod(-5, 3) is -2, while -5 % 3 is 1.
int MathMod(lua_State* s) { return Push(s, std::fmod(Arg(s, 1), Arg(s, 2))); }
int MathSqrt(lua_State* s) { return Push(s, std::sqrt(Arg(s, 1))); }
int MathPow(lua_State* s) { return Push(s, std::pow(Arg(s, 1), Arg(s, 2))); }
int MathLog(lua_State* s) { return Push(s, std::log(Arg(s, 1))); }
int MathLog10(lua_State* s) { return Push(s, std::log10(Arg(s, 1))); }
int MathExp(lua_State* s) { return Push(s, std::exp(Arg(s, 1))); }
int MathDeg(lua_State* s) { return Push(s, Arg(s, 1) / kRadiansPerDegree); }
int MathRad(lua_State* s) { return Push(s, Arg(s, 1) * kRadiansPerDegree); }

int MathFrexp(lua_State* s)
{
    int exponent = 0;
    // Has to come before the exponent is pushed: frexp fills it in, and scripts expect the
    // fraction as the first result. For 8 they get 0.5 and 4.
    Push(s, std::frexp(Arg(s, 1), &exponent));
    lua_pushnumber(s, lua_Number(exponent));
    return 2;
}

// The inverse of frexp: ldexp(0.5, 4) gives 8.
int MathLdexp(lua_State* s) { return Push(s, std::ldexp(Arg(s, 1), luaL_checkint(s, 2))); }

int MathMin(lua_State* s)
{
    const int n = lua_gettop(s);
    // Makes at least one argument mandatory. A NaN here survives, as no comparison with it is
    // true; for the same reason a later NaN is passed over.
    lua_Number best = luaL_checknumber(s, 1);
    for (int i = 2; i <= n; ++i) {
        lua_Number v = luaL_checknumber(s, i);
        if (v < best)
            best = v;
    }
    lua_pushnumber(s, best);
    return 1;
}

int MathMax(lua_State* s)
{
    const int n = lua_gettop(s);
    // Follows the same rules as MathMin for a missing argument and for NaN.
    lua_Number best = luaL_checknumber(s, 1);
    for (int i = 2; i <= n; ++i) {
        lua_Number v = luaL_checknumber(s, i);
        if (v > best)
            best = v;
    }
    lua_pushnumber(s, best);
    return 1;
}

// Draws from the calling thread's generator, so script results follow the program's one sequence.
int MathRandom(lua_State* s)
{
    // Drawn before the arguments are looked at, so even a call that then fails its checks moves
    // the shared sequence on by one.
    float r = KCORE::Random::GetFloat();
    // The generator's largest words round up to 1.0; the interval formulas below need r < 1.
    if (r >= 1.0f)
        r = std::nextafter(1.0f, 0.0f);
    switch (lua_gettop(s)) {
    case 0: lua_pushnumber(s, r); break;
    case 1: {
        int m = luaL_checkint(s, 1);
        luaL_argcheck(s, 1 <= m, 1, "interval is empty");
        // Gives whole numbers from 1 to m: with m = 6, r = 0.5 gives floor(3.0) + 1 = 4.
        lua_pushnumber(s, std::floor(r * float(m)) + 1.0f);
        break;
    }
    case 2: {
        int m = luaL_checkint(s, 1);
        int n = luaL_checkint(s, 2);
        luaL_argcheck(s, m <= n, 2, "interval is empty");
        // Both ends can come up, hence the + 1 in the width: for 3 and 5 the width is 3, so r =
        // 0.5 gives 3 + floor(1.5) = 4 and r = 0.99 gives 3 + floor(2.97) = 5.
        lua_pushnumber(s, float(m) + std::floor(r * float(n - m + 1)));
        break;
    }
    default: return luaL_error(s, "wrong number of arguments");
    }
    return 1;
}

// Seeding is the program's business, not the scripts'.
int MathRandomSeed(lua_State*) { return 0; }

// luaL_register reads up to the null pair, so new entries belong before it. Listing randomseed
// lets scripts call it without an error, though it has no effect.
const luaL_Reg kMathFunctions[] = {
    {"abs", MathAbs},     {"sin", MathSin},     {"cos", MathCos},       {"tan", MathTan},
    {"asin", MathAsin},   {"acos", MathAcos},   {"atan", MathAtan},     {"atan2", MathAtan2},
    {"ceil", MathCeil},   {"floor", MathFloor}, {"mod", MathMod},       {"frexp", MathFrexp},
    {"ldexp", MathLdexp}, {"sqrt", MathSqrt},   {"min", MathMin},       {"max", MathMax},
    {"log", MathLog},     {"log10", MathLog10}, {"exp", MathExp},       {"deg", MathDeg},
    {"pow", MathPow},     {"rad", MathRad},     {"random", MathRandom}, {"randomseed", MathRandomSeed},
    {nullptr, nullptr},
};

} // namespace

int OpenScriptMath(lua_State* state)
{
    // Leaves the table on the stack, which the field below relies on: with the number pushed above
    // it, the table is at -2.
    luaL_register(state, "math", kMathFunctions);
    lua_pushnumber(state, lua_Number(kPi));
    lua_setfield(state, -2, "pi");
    // The same function as math.pow. Setting the global pops it again, so the table is back on top
    // as the opener's one result.
    lua_pushcfunction(state, MathPow);
    lua_setglobal(state, "__pow");
    return 1;
}

} // namespace KS
