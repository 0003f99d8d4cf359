/*
 * Switches script evaluation off: the visitor is never called, and the value readers defined here
 * return false, zero or an empty text.
 */
#include "ktoolcore/customdata.h"
namespace KTC {
void EvaluateCustomData(const char*, size_t, CustomDataVisitor&) {}
}
namespace KTC {
bool CustomDataValue::IsBoolean() const { return false; }
bool CustomDataValue::GetBool() const { return false; }
bool CustomDataValue::IsText() const { return false; }
const char* CustomDataValue::GetText() const { return ""; }
bool CustomDataValue::IsNumber() const { return false; }
float CustomDataValue::GetNumber() const { return 0; }
}
