// Curves: evaluation, derived values, default knots and shape checks of kkCurve records.
#pragma once

#include "kbag/kktypes.h"

float kkCurveEvaluate(const kkCurve* curve, float x);
void kkCurveUpdate(kkCurve* curve);
void kkCurveBlockUpdate(kkBlock* curveBlock);
void kkCurveBlockSetup(kkBlock* curveBlock, const kkConstraintCurve* constraint);
void kkCurveCheck(const kkBlock* curveBlock);
// The first enum field of the block's curves whose value is none of its kind's (its description, the
// value in *value), or null: a file holding one is refused when it is read, not when the curve is used.
const char* kkCurveUnknownKind(const kkBlock* curveBlock, int32_t* value);
