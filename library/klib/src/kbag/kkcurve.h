// Curves: evaluation, derived values, default knots and shape checks of kkCurve records.
#pragma once

#include "kbag/kktypes.h"

float kkCurveEvaluate(const kkCurve* curve, float x);
void kkCurveUpdate(kkCurve* curve);
void kkCurveBlockUpdate(kkBlock* curveBlock);
void kkCurveBlockSetup(kkBlock* curveBlock, const kkConstraintCurve* constraint);
void kkCurveCheck(const kkBlock* curveBlock);
