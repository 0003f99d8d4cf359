/*
 * Geometry helpers that keep no state between calls: results go back through return values,
 * reference arguments or buffers the caller owns. The polygon path works in a frame with the
 * cylinder's axis along z and the cap centre at the origin: the side normals and the radius become
 * eight half spaces, and the prism clip runs the polygon through the cap plane and then those
 * eight. The projection, feature and nearest-point functions instead take the cylinder as centre,
 * axis, radius and height, and rely on that axis having unit length.
 */
#include "kcollide/kpcylindercontact.h"

#include <cfloat>
#include <cmath>

#include "kcore/kassert.h"

namespace KC {

using KCORE::Vector3;

int kpClipSegmentToPlane(Vector3& p, Vector3& q, const Vector3& normal, float offset)
{
    const float dP = normal.Dot(p) + offset;
    const float dQ = normal.Dot(q) + offset;
    if (dP < 0.f && dQ < 0.f)
        return 0;
    // Strictly opposite signs keep the divisor away from zero. With dP = 3 and dQ = -1 the
    // fraction is 3/4, so q moves to three quarters of the way from p.
    if (dP > 0.f && dQ < 0.f)
        q = p - (p - q) * (dP / (dP - dQ));
    else if (dP < 0.f && dQ > 0.f)
        p = p - (p - q) * (dP / (dP - dQ));
    return 1;
}

void kpClipPolygonToPlane(const Vector3* points, int count, Vector3* out, int& outCount, const Vector3& normal,
                          float offset, int capacity)
{
    outCount = 0;
    if (count <= 0)
        return;
    auto emit = [&](const Vector3& v) {
        if (outCount < capacity)
            out[outCount] = v;
        ++outCount;
    };
    // Starting from the last corner handles the closing edge first, so the output begins with that
    // corner when it is kept.
    const Vector3* prev = &points[count - 1];
    float dPrev = normal.Dot(*prev) + offset;
    for (int i = 0; i < count; ++i) {
        const Vector3& cur = points[i];
        const float dCur = normal.Dot(cur) + offset;
        if (dPrev >= 0.f)
            emit(*prev);
        // The strict tests leave a corner lying on the plane to the check above, which emits it
        // once; a crossing here would duplicate it.
        if ((dPrev > 0.f && dCur < 0.f) || (dPrev < 0.f && dCur > 0.f))
            emit(*prev - (*prev - cur) * (dPrev / (dPrev - dCur)));
        prev = &cur;
        dPrev = dCur;
    }
}

void kpCylinderSidePlanes(Vector3 normals[8])
{
    const double pi = 3.14159265358979323846;
    // The normals point inwards, so with the radius as offset the planes touch the circle and the
    // octagon encloses it, its corners reaching about 1.08 radii.
    for (int k = 0; k < 8; ++k) {
        const float t = static_cast<float>((2 * k + 1) * pi / 8.0);
        normals[k] = Vector3(-std::cos(t), -std::sin(t), 0.f);
    }
}

float kpCylinderProjectionRadius(const Vector3& n, const Vector3& axis, float radius, float height)
{
    const float f = n.Dot(axis);
    const float cos2 = f * f;
    if (cos2 <= 0.984375f) // 1 - 1/64
        return std::sqrt(1.f - cos2) * radius + std::fabs(height * 0.5f * f);
    // Within about 7 degrees of the axis 1 - f^2 cancels: f's rounding alone (f = 0.99999994 for an
    // axis along itself) would widen the side by 3.45e-4 r, and axes a few parts in 10^7 longer than
    // unit give |f| > 1 for a cylinder leaning by 3e-4, whose side would be dropped. The cross
    // product's length keeps the sine (at most about 1/8 here) to the rounding of n and the axis.
    return n.Cross(axis).Length() * radius + std::fabs(height * 0.5f * f);
}

bool kpCapEdgeAxis(const Vector3& capCenter, const Vector3& axis, const Vector3& e0, const Vector3& e1, Vector3& out)
{
    Vector3 t = e1 - e0;
    const float len = t.Length();
    if (!(len > 0.f))
        return false; // a zero-length edge has no direction
    t = t * (1.f / len);
    const float ta = t.Dot(axis);
    if (std::fabs(ta) < 1e-5f)
        return false;
    // s is not limited to the edge, so q may lie on its line beyond either end.
    const float s = (capCenter - e0).Dot(axis) / ta;
    const Vector3 q = e0 + t * s;
    // The first product is the rim's tangent direction, the second a vector square to both it and
    // the edge. It is not normalised, and is zero when the line passes through the cap centre.
    out = (capCenter - q).Cross(axis).Cross(t);
    return true;
}

Vector3 kpCylinderFeaturePoint(const Vector3& center, const Vector3& axis, float radius, float height, const Vector3& n)
{
    const float an = axis.Dot(n);
    Vector3 point = center;
    if (std::fabs(an) >= 1e-5f)
        point += axis * (an > 0.f ? height * 0.5f : -height * 0.5f);
    const Vector3 radial = n - axis * an;
    const float len = radial.Length();
    if (len >= 1e-5f)
        point += radial * (radius / len);
    return point;
}

Vector3 kpCylinderNearestPoint(const Vector3& center, const Vector3& axis, float radius, float height, const Vector3& x)
{
    const Vector3 d = x - center;
    const float along = d.Dot(axis);
    Vector3 radial = d - axis * along;
    const float half = std::fabs(height * 0.5f);
    const float clamped = along > half ? half : (along < -half ? -half : along);
    const float len = radial.Length();
    // For a radius of zero or more, len is above zero here, so the division is defined.
    if (len > radius)
        radial = radial * (radius / len);
    return center + axis * clamped + radial;
}

int kpClipToCylinderPrism(const Vector3* polygon, int count, float capSign, float radius, const Vector3 sideNormals[8],
                          Vector3* buffer1, Vector3* buffer2, int capacity, const char* text1, const char* text2,
                          const Vector3** result)
{
    int iTmpCounter1 = 0, iTmpCounter2 = 0;
    kpClipPolygonToPlane(polygon, count, buffer1, iTmpCounter1, Vector3(0.f, 0.f, capSign), 0.f, capacity);
    Vector3* from = buffer1;
    Vector3* to = buffer2;
    int* fromCount = &iTmpCounter1;
    int* toCount = &iTmpCounter2;
    for (int k = 0; k < 8; ++k) {
        // The clip counts points beyond the capacity without storing them, so the count is cut
        // back before the buffer is read.
        const int n = *fromCount < capacity ? *fromCount : capacity;
        kpClipPolygonToPlane(from, n, to, *toCount, sideNormals[k], radius, capacity);
        K_ASSERT_AT(__FILE__, __LINE__, iTmpCounter1 >= 0 && iTmpCounter1 <= capacity, text1);
        K_ASSERT_AT(__FILE__, __LINE__, iTmpCounter2 >= 0 && iTmpCounter2 <= capacity, text2);
        Vector3* b = from;
        from = to;
        to = b;
        int* c = fromCount;
        fromCount = toCount;
        toCount = c;
    }
    *result = from;
    return *fromCount < capacity ? *fromCount : capacity;
}

bool kpCylinderUnitLongAxis(const Vector3& axis, Vector3& n)
{
    // A component of 1e30 would square to 1e60, beyond float range; scaled it is about 0.79. An
    // infinite or NaN axis fails the length test below.
    const Vector3 scaled = axis * 0x1p-100f;
    const float len = scaled.Length();
    if (!(len > 0.f && len <= FLT_MAX))
        return false;
    n = scaled * (1.f / len);
    return true;
}

kpContact* kpCylinderContactArray::At(int index) const
{
    if (index < 0 || index >= limit) {
        K_ASSERT(false, "too many cylinder-box contacts");
        return nullptr;
    }
    return &contacts[index];
}

} // namespace KC
