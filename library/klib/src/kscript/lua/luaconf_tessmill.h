/*
** The script engine's own configuration, read at the end of the engine's luaconf.h (the build
** inserts the include there). Scripts compute in single precision and print numbers with five
** significant digits, as the data they produce is stored in 32-bit floats.
*/
#ifndef LUACONF_TESSMILL_H
#define LUACONF_TESSMILL_H

#include <stdio.h>
#include <stdlib.h>
#include <math.h>

#include "kcore/floattoint.h"

#undef LUA_NUMBER_DOUBLE
#undef LUA_NUMBER
#define LUA_NUMBER float

/* Floats are promoted to double when passed through "...". */
#undef LUAI_UACNUMBER
#define LUAI_UACNUMBER double

#undef LUA_NUMBER_SCAN
#define LUA_NUMBER_SCAN "%f"
#undef LUA_NUMBER_FMT
#define LUA_NUMBER_FMT "%.5g"
#undef lua_number2str
#define lua_number2str(s, n) sprintf((s), LUA_NUMBER_FMT, (double)(n))
#undef lua_str2number
#define lua_str2number(s, p) strtof((s), (p))

/* Modulo and power in double, rounded once to float. */
#undef luai_nummod
#define luai_nummod(a, b) ((lua_Number)((double)(a) - floor((double)((a) / (b))) * (double)(b)))
#undef luai_numpow
#define luai_numpow(a, b) ((lua_Number)pow((double)(a), (double)(b)))

/* NaN, infinities and out-of-range numbers convert to the x86 "integer indefinite" value. */
#undef lua_number2int
#define lua_number2int(i, d) ((i) = (int)KCORE::TruncToInt32((double)(d)))
#undef lua_number2integer
#define lua_number2integer(i, d) ((i) = (lua_Integer)KCORE::TruncToInt64((double)(d)))
/* The conversions of string.format's integer directives (the build routes them here). */
#define lua_number2formatint(d) ((int)KCORE::TruncToInt32((double)(d)))
#define lua_number2formatlong(d) ((LUA_INTFRM_T)KCORE::TruncToInt64((double)(d)))
#define lua_number2formatulong(d) ((unsigned LUA_INTFRM_T)KCORE::TruncToInt64((double)(d)))

/* Stack slots that one host-function call may use. */
#undef LUAI_MAXCSTACK
#define LUAI_MAXCSTACK 2048

/* Garbage collector: collect when memory grows by 20%, run three times the allocation speed. */
#undef LUAI_GCPAUSE
#define LUAI_GCPAUSE 120
#undef LUAI_GCMUL
#define LUAI_GCMUL 300

#endif
