// References between tuples: loading, unloading and pointing a reference at a path.
#pragma once

#include <cstdint>

#include "kbag/kktypes.h"

struct kkState;

void kkReferenceLoad(kkState** held, kkReference* reference, int32_t loadFlags);
void kkReferenceUnload(kkState** held, kkReference* reference);
void kkReferenceAssign(kkState** held, kkReference* reference, const char* path, bool loadNow);
