/*
 * Sets up the motion state of a rigid body with zero mass terms and empty force and torque
 * accumulators.
 */
#include "kcollide/kpmotion.h"

#include <cmath>

#include "kcore/kassert.h"

namespace KC {

namespace {
const char* const kSource = "library/klib/src/kcollide/kpmotion";

bool Finite(const float* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
} // namespace

kpMotion::kpMotion()
{
    // Derives the quaternion from the transform so that the two agree from the start; code that
    // later changes mTransform has to repeat this.
    KCORE::Matrix4::ToQuaternion(mOrientation, mTransform);
    // Mass, inverse mass and the inertia factors are the creator's to set.
    mMass = 0.f;
    mInvMass = 0.f;
    for (float& f : mInvInertiaFactors)
        f = 0.f;
    ClearAccumulators();
    ClearAccumulators();
}

void kpMotion::ClearAccumulators()
{
    for (int i = 0; i < 3; ++i) {
        mFAcc[i] = 0.f;
        mTAcc[i] = 0.f;
    }
    K_ASSERT_AT(kSource, __LINE__, Finite(mTAcc), "Finite(mTAcc)");
    K_ASSERT_AT(kSource, __LINE__, Finite(mFAcc), "Finite(mFAcc)");
}

} // namespace KC
