// Custom data: an object's property text, run as a script. Every reader of custom data evaluates it
// the same way and reads back the globals the text assigned.
#pragma once

#include <cstddef>

#include "ktoolcore/asciicase.h"

struct lua_State;

namespace KTC {

// One value the custom data assigned, as the script engine holds it.
class CustomDataValue {
public:
    CustomDataValue(lua_State* state, int index) : mpState(state), mIndex(index) {}

    bool IsBoolean() const;
    bool GetBool() const;
    bool IsText() const;         // a text or a number (numbers convert)
    const char* GetText() const; // only when IsText
    bool IsNumber() const;       // a number or a numeric text
    float GetNumber() const;     // only when IsNumber
    bool HoldsNumber() const;    // a number, not a numeric text
    bool IsFiniteNumber() const; // IsNumber, and within the float range (neither NaN nor an infinity)

private:
    lua_State* mpState;
    int mIndex;
};

class CustomDataVisitor {
public:
    virtual ~CustomDataVisitor() = default;
    // key: the global's name as the text spells it.
    virtual void OnEntry(const char* key, const CustomDataValue& value) = 0;
};

// Runs the text in a fresh script named "unnamed" (standard libraries and host functions, the boolean
// prelude) as the chunk "customdata" in an empty environment, then hands every global the chunk
// assigned to the visitor, in the engine's table order. Load and run-time errors go through the
// script host's error path.
void EvaluateCustomData(const char* text, size_t length, CustomDataVisitor& visitor);

} // namespace KTC
