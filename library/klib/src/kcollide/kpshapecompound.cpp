#include "kcollide/kpshapecompound.h"

#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"

namespace KC {

namespace {
const char* const kSource = "library/klib/src/kcollide/kpshapecompound";
}

kpShapeCompound::kpShapeCompound() : kpShape(KP_SHAPE_COMPOUND) {}

kpShapeCompound::~kpShapeCompound()
{
    if (mpMultiSphere) {
        KCORE::MemFree(mpMultiSphere->mSpheres, kSource, __LINE__);
        delete mpMultiSphere;
        mpMultiSphere = nullptr;
    }
    for (kpShape* child : mChilds)
        delete child;
    mChilds.Destroy();
}

void kpShapeCompound::ReserveChildren(int32_t count)
{
    if (count > 0)
        mChilds.Reserve(size_t(count));
}

void kpShapeCompound::AddChild(kpShape* child) { mChilds.PushBack(child); }

void kpShapeCompound::Finalize()
{
    bool allSpheres = true;
    for (const kpShape* child : mChilds)
        allSpheres = allSpheres && child->mType == KP_SHAPE_SPHERE;
    mCompoundType = allSpheres ? KP_COMPOUND_MULTI_SPHERE : 0;
    UpdateBounds();
}

void kpShapeCompound::UpdateBounds()
{
    K_ASSERT_AT(kSource, __LINE__, mChilds.Count(), "mChilds.Size()");
    if (mChilds.IsEmpty())
        return;
    float lo[3], hi[3];
    for (size_t c = 0; c < mChilds.Count(); ++c) {
        const kpShape* child = mChilds[c];
        for (int i = 0; i < 3; ++i) {
            const float a = child->mBoundsCenter[i] - child->mBoundsHalfExtents[i];
            const float b = child->mBoundsCenter[i] + child->mBoundsHalfExtents[i];
            lo[i] = (c == 0 || a < lo[i]) ? a : lo[i];
            hi[i] = (c == 0 || b > hi[i]) ? b : hi[i];
        }
    }
    for (int i = 0; i < 3; ++i) {
        mBoundsCenter[i] = (lo[i] + hi[i]) / 2.f;
        mBoundsHalfExtents[i] = (hi[i] - lo[i]) / 2.f;
    }
    if (mCompoundType == KP_COMPOUND_MULTI_SPHERE)
        BuildMultiSphere();
}

int kpShapeCompound::Octant(const float* center, const float* boxCenter)
{
    return (center[0] > boxCenter[0] ? 1 : 0) | (center[2] > boxCenter[2] ? 2 : 0) |
           (center[1] > boxCenter[1] ? 4 : 0);
}

void kpShapeCompound::BuildMultiSphere()
{
    K_ASSERT_AT(kSource, __LINE__, mCompoundType == KP_COMPOUND_MULTI_SPHERE,
                "mCompoundType == KP_COMPOUND_MULTI_SPHERE");
    if (mCompoundType != KP_COMPOUND_MULTI_SPHERE)
        return;
    const int32_t sphereCount = int32_t(mChilds.Count());
    if (!mpMultiSphere) {
        mpMultiSphere = new kpMultiSphere();
        mpMultiSphere->mSpheres = static_cast<KCORE::Vector4*>(
            KCORE::MemAlloc(sizeof(KCORE::Vector4) * size_t(sphereCount > 0 ? sphereCount : 1), kSource, __LINE__));
        mpMultiSphere->mSphereCount = sphereCount;
    }
    K_ASSERT_AT(kSource, __LINE__, sphereCount == mpMultiSphere->mSphereCount,
                "sphereCount == mpMultiSphere->mSphereCount");
    if (sphereCount != mpMultiSphere->mSphereCount)
        return;  // the entry array was sized for the first build's count

    int32_t counts[8] = {};
    for (const kpShape* child : mChilds)
        ++counts[Octant(static_cast<const kpShapeSphere*>(child)->mCenter, mBoundsCenter)];

    int32_t tot = 0;
    for (int k = 0; k < 8; ++k) {
        kpMultiSphereOctant& o = mpMultiSphere->mOctants[k];
        o.mStart = uint32_t(tot);
        o.mCount = uint32_t(counts[k]);
        o.mMin = KCORE::Vector4();
        o.mMax = KCORE::Vector4();
        bool first = true;
        for (const kpShape* child : mChilds) {
            const auto* s = static_cast<const kpShapeSphere*>(child);
            if (Octant(s->mCenter, mBoundsCenter) != k)
                continue;
            const KCORE::Vector4 entry(s->mCenter[0], s->mCenter[1], s->mCenter[2], s->mRadius);
            const KCORE::Vector4 r = KCORE::Vector4::Splat(s->mRadius);
            mpMultiSphere->mSpheres[tot++] = entry;
            o.mMin = first ? entry - r : KCORE::Min(o.mMin, entry - r);
            o.mMax = first ? entry + r : KCORE::Max(o.mMax, entry + r);
            first = false;
        }
    }
    K_ASSERT_AT(kSource, __LINE__, tot == sphereCount, "tot == sphereCount");
}

void kpShapeCompound::SyncChildBounds()
{
    K_ASSERT_AT(kSource, __LINE__, mCompoundType == KP_COMPOUND_MULTI_SPHERE,
                "mCompoundType == KP_COMPOUND_MULTI_SPHERE");
    K_ASSERT_AT(kSource, __LINE__, mChilds.Count(), "mChilds.Size()");
    if (mCompoundType != KP_COMPOUND_MULTI_SPHERE)
        return;
    for (kpShape* child : mChilds) {
        auto* s = static_cast<kpShapeSphere*>(child);
        for (int i = 0; i < 3; ++i)
            s->mBoundsCenter[i] = s->mCenter[i];
    }
}

} // namespace KC
