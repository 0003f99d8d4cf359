// Curves: y(x) through knots, with linear or Bezier segments and four ways to continue past the ends.
#include "kbag/kkcurve.h"

#include <cmath>

#include "kbag/kksystem.h"
#include "kcore/kassert.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkcurve";
constexpr int kMaxRefolds = 8; // a folded x lands inside the range; rounding may need another fold

// The line through two points at x; a segment narrower than 1e-6 gives the second point's y.
float Line(float x0, float y0, float x1, float y1, float x)
{
    const double d = static_cast<double>(x1) - static_cast<double>(x0);
    if (d > -1e-6 && d < 1e-6)
        return y1;
    return y0 + (y1 - y0) / static_cast<float>(d) * (x - x0);
}

// The points a "Linear (Continue Curve)" end continues through; a null one is not known yet, and that end
// continues along its last segment instead (the line the point would lie on).
struct EndPoints {
    const kkVector2* afterFirst;
    const kkVector2* beforeLast;
};

float Evaluate(const kkCurve* curve, float x, int depth, const EndPoints& ends);

float Repeat(const kkCurve* curve, float x, float flat, int depth, const EndPoints& ends)
{
    const float width = curve->widthOfCurve;
    const float lo = curve->smallestXValueInKnots;
    if (!(width > 0.0f) || !std::isfinite(x))
        return flat; // no range to fold into
    float folded = x - width * std::floor((x - lo) / width);
    if (depth >= kMaxRefolds)
        folded = folded < lo ? lo : (folded > curve->largestXValueInKnots ? curve->largestXValueInKnots : folded);
    return Evaluate(curve, folded, depth + 1, ends);
}

float Evaluate(const kkCurve* curve, float x, int depth, const EndPoints& ends)
{
    const int32_t n = curve->knots.count;
    const kkCurveKnot* knots = static_cast<const kkCurveKnot*>(curve->knots.address);
    if (n < 1 || !knots)
        return 0.0f;
    if (n < 2)
        return knots[0].position.y;
    const kkVector2* prev = &knots[0].position;
    const kkVector2* cur = nullptr;
    int32_t i = 1;
    for (;; ++i) {
        cur = &knots[i].position;
        if (x <= cur->x || i == n - 1)
            break;
        prev = cur;
    }
    if (x < curve->smallestXValueInKnots) {
        switch (curve->beforeInterp) {
        case 0: return prev->y;
        case 1: return Line(prev->x, prev->y, cur->x, cur->y, x);
        case 2: return Repeat(curve, x, prev->y, depth, ends);
        case 3:
            if (!ends.afterFirst)
                return Line(prev->x, prev->y, cur->x, cur->y, x);
            return Line(knots[0].position.x, knots[0].position.y, ends.afterFirst->x, ends.afterFirst->y, x);
        default: K_FATAL_AT(kSource, __LINE__, "Unknown BA interp type: %i", curve->beforeInterp); return 0.0f;
        }
    }
    if (x > curve->largestXValueInKnots) {
        switch (curve->afterInterp) {
        case 0: return cur->y;
        case 1: return Line(prev->x, prev->y, cur->x, cur->y, x);
        case 2: return Repeat(curve, x, cur->y, depth, ends);
        case 3:
            if (!ends.beforeLast)
                return Line(prev->x, prev->y, cur->x, cur->y, x);
            return Line(ends.beforeLast->x, ends.beforeLast->y, knots[n - 1].position.x, knots[n - 1].position.y, x);
        default: K_FATAL_AT(kSource, __LINE__, "Unknown BA interp type: %i", curve->afterInterp); return 0.0f;
        }
    }
    switch (curve->type) {
    case 0: return Line(prev->x, prev->y, cur->x, cur->y, x);
    case 1: {
        const double d = static_cast<double>(cur->x) - static_cast<double>(prev->x);
        if (d > -1e-6 && d < 1e-6)
            return cur->y; // a segment without width has no parameter
        const float t = (x - prev->x) / (cur->x - prev->x);
        const float u = 1.0f - t;
        const float cpr = knots[i - 1].controlPointRight.y;
        const float cpl = knots[i].controlPointLeft.y;
        return u * u * u * prev->y + 3.0f * u * u * t * cpr + 3.0f * u * t * t * cpl + t * t * t * cur->y;
    }
    default: K_FATAL_AT(kSource, __LINE__, "Unknown kkCurve type: %i", curve->type); return 0.0f;
    }
}
} // namespace

float kkCurveEvaluate(const kkCurve* curve, float x)
{
    K_ASSERT_AT(kSource, __LINE__, curve, "curve");
    if (!curve)
        return 0.0f;
    const int32_t knotCount = curve->knots.count;
    K_ASSERT_AT(kSource, __LINE__, knotCount >= 2, "eval.knotCount >= 2",
                "Invalid Curve: Curve must have at least two knots");
    return Evaluate(curve, x, 0, {&curve->pointJustAfterFirst, &curve->pointJustBeforeLast});
}

void kkCurveUpdate(kkCurve* curve)
{
    kkBlock* knots = &curve->knots;
    if (knots->count < 2)
        return;
    const kkCurveKnot* first = kkBlockElement<kkCurveKnot>(knots, 0);
    if (!first)
        return;
    float minX = first->position.x, maxX = minX, minY = first->position.y, maxY = minY;
    for (int32_t i = 1; i < knots->count; ++i) {
        const kkVector2& p = kkBlockElement<kkCurveKnot>(knots, i)->position;
        minX = p.x < minX ? p.x : minX;
        maxX = p.x > maxX ? p.x : maxX;
        minY = p.y < minY ? p.y : minY;
        maxY = p.y > maxY ? p.y : maxY;
    }
    curve->smallestXValueInKnots = minX;
    curve->largestXValueInKnots = maxX;
    curve->smallestYValueInKnots = minY;
    curve->largestYValueInKnots = maxY;
    curve->widthOfCurve = maxX - minX;
    curve->heightOfCurve = maxY - minY;
    // The points come from the knots and each other, never from the points stored before: on a curve
    // narrower than 0.001 each lies beyond the other end, and reading the old ones there would move the
    // points at every update (a file would change each time it is loaded and saved). The point just after
    // the first knot comes first; the point just before the last is evaluated with it.
    const float afterX = minX + 0.001f;
    const kkVector2 afterFirst = {afterX, Evaluate(curve, afterX, 0, {nullptr, nullptr})};
    const float beforeX = maxX - 0.001f;
    const kkVector2 beforeLast = {beforeX, Evaluate(curve, beforeX, 0, {&afterFirst, nullptr})};
    curve->pointJustAfterFirst = afterFirst;
    curve->pointJustBeforeLast = beforeLast;
}

void kkCurveBlockUpdate(kkBlock* curveBlock)
{
    if (curveBlock->count == 0)
        kkBlockSetCount(curveBlock, 1);
    if (curveBlock->count > 0)
        kkCurveUpdate(static_cast<kkCurve*>(curveBlock->address));
}

void kkCurveBlockSetup(kkBlock* curveBlock, const kkConstraintCurve* constraint)
{
    if (curveBlock->count == 0)
        kkBlockSetCount(curveBlock, 1);
    if (curveBlock->count == 0)
        return;
    kkCurve* curve = static_cast<kkCurve*>(curveBlock->address);
    const int32_t n = curve->knots.count;
    if (n >= 2)
        return;
    kkBlockSetCount(&curve->knots, 2);
    if (curve->knots.count < 2)
        return;
    if (n == 0)
        kkBlockElement<kkCurveKnot>(&curve->knots, 0)->position = {constraint->x_min, constraint->first_def_y};
    const float x1 = constraint->x_max > constraint->x_min ? constraint->x_max : 1.0f;
    kkBlockElement<kkCurveKnot>(&curve->knots, 1)->position = {x1, constraint->last_def_y};
    kkCurveUpdate(curve);
}

void kkCurveCheck(const kkBlock* curve)
{
    K_ASSERT_AT(kSource, __LINE__, curve->count == 1, "curve->count == 1", "Curve Block must have one Curve");
    if (curve->count < 1 || !curve->address)
        return;
    const kkCurve* first = static_cast<const kkCurve*>(curve->address);
    K_ASSERT_AT(kSource, __LINE__, kkBlockSize(&first->knots) >= 2, "kkBlockSize(&curve->knots) >= 2",
                "Invalid Curve: Curve must have at least two knots");
}

const char* kkCurveUnknownKind(const kkBlock* curveBlock, int32_t* value)
{
    const kkCurve* curves = static_cast<const kkCurve*>(curveBlock->address);
    for (int32_t i = 0; curves && i < curveBlock->count; ++i) {
        const struct {
            const char* name;
            int32_t value, count;
        } kinds[] = {{"type", curves[i].type, 2},
                     {"before interp", curves[i].beforeInterp, 4},
                     {"after interp", curves[i].afterInterp, 4}};
        for (const auto& k : kinds) {
            if (k.value < 0 || k.value >= k.count) {
                *value = k.value;
                return k.name;
            }
        }
    }
    return nullptr;
}
