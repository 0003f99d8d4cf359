// The save's last guard: no float, double or float vector a record holds is written as NaN or an
// infinity, however it got there.
#pragma once

#include <string>

#include "kbag/kktypes.h"

// True when every float value of the record (float, double, vector, float6, matrix and quaternion
// domains, in nested blocks and arrays too) is finite; otherwise false, with *path (when given) set to
// the first such value's attribute path, e.g. "models[2].aabb.center".
bool kkTypeAllFinite(const void* record, const kkType* type, std::string* path);
