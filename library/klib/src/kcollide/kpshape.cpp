#include "kcollide/kpshape.h"

namespace KC {

kpShapeSphere::kpShapeSphere(float radius, const KCORE::Vector3& center) : kpShape(KP_SHAPE_SPHERE)
{
    const float c[3] = {center.x, center.y, center.z};
    for (int i = 0; i < 3; ++i) {
        mCenter[i] = c[i];
        const float lo = c[i] - radius;
        const float hi = c[i] + radius;
        mBoundsCenter[i] = (lo + hi) / 2.f;
        mBoundsHalfExtents[i] = (hi - lo) / 2.f;
    }
    mRadius = radius;
}

} // namespace KC
