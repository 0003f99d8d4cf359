/*
 * Collides a group of owned child shapes with triangles and other shapes, either by asking each
 * child in turn or by testing a flat array of spheres. Children are added first; Finalize then
 * picks the kind, merges the bounds and builds the array, whose octants are split at the bounds
 * centre. The triangle, compound, cylinder and box operations choose their route through
 * HasMultiSphere and cull with boxes before the exact tests. Contacts are appended to the caller's
 * array and the count is returned. On the sphere array routes between two shapes, flip 0 leaves
 * normals pointing from this shape towards the other, flip 1 the reverse.
 */
#include "kcollide/kpshapecompound.h"

#include <cmath>
#include <vector>

#include "kcollide/body.h"
#include "kcollide/kpintersect.h"
#include "kcollide/kpshapebox.h"
#include "kcollide/kpshapecylinder.h"
#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"

namespace KC {

namespace {
const char* const kSource = "library/klib/src/kcollide/kpshapecompound";
}

kpShapeCompound::kpShapeCompound() : kpShape(KP_SHAPE_COMPOUND) {}

kpShapeCompound::~kpShapeCompound()
{
    // The children must go before the array is destroyed, because DeleteChildren walks mChilds to
    // find them.
    FreeMultiSphere();
    DeleteChildren();
    mChilds.Destroy();
}

void kpShapeCompound::FreeMultiSphere()
{
    // The entries come from MemAlloc and the struct from new, so each is released by its own
    // counterpart, entries first while the struct still holds their pointer. Resetting the pointer
    // makes a second call do nothing and turns HasMultiSphere false.
    if (mpMultiSphere) {
        KCORE::MemFree(mpMultiSphere->mSpheres, kSource, __LINE__);
        delete mpMultiSphere;
        mpMultiSphere = nullptr;
    }
}

void kpShapeCompound::DeleteChildren()
{
    for (kpShape* child : mChilds)
        delete child;
    // The entries dangle after the deletes; clearing them keeps later loops and a second
    // DeleteChildren away from freed shapes.
    mChilds.Clear();
}

void kpShapeCompound::ReserveChildren(int32_t count)
{
    // A negative count cast to size_t would become an enormous request, so only positive counts
    // reach Reserve.
    if (count > 0)
        mChilds.Reserve(size_t(count));
}

// Neither the bounds, the kind nor the sphere array is refreshed here. Finalize has to run after
// the last child is added, or the collide operations keep working from the previous state.
void kpShapeCompound::AddChild(kpShape* child) { mChilds.PushBack(child); }

void kpShapeCompound::Finalize()
{
    // Starts true, so an empty compound is also marked multi-sphere. UpdateBounds then returns
    // before building, and without sphere data HasMultiSphere still answers false.
    bool allSpheres = true;
    for (const kpShape* child : mChilds)
        allSpheres = allSpheres && child->mType == KP_SHAPE_SPHERE;
    // The kind must be set before UpdateBounds, which reads it to decide whether to build the
    // sphere array.
    mCompoundType = allSpheres ? KP_COMPOUND_MULTI_SPHERE : 0;
    UpdateBounds();
}

void kpShapeCompound::UpdateBounds()
{
    K_ASSERT_AT(kSource, __LINE__, mChilds.Count(), "mChilds.Size()");
    // With no child, lo and hi would never be filled, so the old bounds are left untouched.
    if (mChilds.IsEmpty())
        return;
    float lo[3], hi[3];
    for (size_t c = 0; c < mChilds.Count(); ++c) {
        const kpShape* child = mChilds[c];
        for (int i = 0; i < 3; ++i) {
            const float a = child->mBoundsCenter[i] - child->mBoundsHalfExtents[i];
            const float b = child->mBoundsCenter[i] + child->mBoundsHalfExtents[i];
            // The c == 0 test makes the first child seed both limits, so the uninitialised values
            // are never compared.
            lo[i] = (c == 0 || a < lo[i]) ? a : lo[i];
            hi[i] = (c == 0 || b > hi[i]) ? b : hi[i];
        }
    }
    for (int i = 0; i < 3; ++i) {
        // Turns the limits back into centre and half size: children spanning -1 to 1 and 0 to 5 on
        // an axis give lo -1 and hi 5, hence centre 2 and half extent 3.
        mBoundsCenter[i] = (lo[i] + hi[i]) / 2.f;
        mBoundsHalfExtents[i] = (hi[i] - lo[i]) / 2.f;
    }
    // Has to follow the new mBoundsCenter, since the octants are divided at that point.
    if (mCompoundType == KP_COMPOUND_MULTI_SPHERE)
        BuildMultiSphere();
}

int kpShapeCompound::Octant(const float* center, const float* boxCenter)
{
    // For a centre at (1, 5, -2) and a box centre at the origin, x sets 1, z sets nothing and y
    // sets 4, giving octant 5. The bit order is x, z, y, not x, y, z.
    return (center[0] > boxCenter[0] ? 1 : 0) | (center[2] > boxCenter[2] ? 2 : 0) | (center[1] > boxCenter[1] ? 4 : 0);
}

void kpShapeCompound::BuildMultiSphere()
{
    K_ASSERT_AT(kSource, __LINE__, mCompoundType == KP_COMPOUND_MULTI_SPHERE,
                "mCompoundType == KP_COMPOUND_MULTI_SPHERE");
    if (mCompoundType != KP_COMPOUND_MULTI_SPHERE)
        return;
    // The loops below cast each child to kpShapeSphere without looking at its type, so all of them
    // are checked first.
    for (const kpShape* child : mChilds) {
        if (child->mType != KP_SHAPE_SPHERE) {
            // A child added after Finalize is not a sphere: the sphere array cannot stand for it, so
            // the compound goes back to asking each child.
            mCompoundType = 0;
            FreeMultiSphere();
            return;
        }
    }
    const int32_t sphereCount = int32_t(mChilds.Count());
    // The first build allocates; later builds with the same child count reuse the memory and just
    // refill it. An empty list still asks for one entry, so the request is never zero bytes.
    if (!mpMultiSphere) {
        mpMultiSphere = new kpMultiSphere();
        mpMultiSphere->mSpheres = static_cast<KCORE::Vector4*>(
            KCORE::MemAlloc(sizeof(KCORE::Vector4) * size_t(sphereCount > 0 ? sphereCount : 1), kSource, __LINE__));
        mpMultiSphere->mSphereCount = sphereCount;
    }
    K_ASSERT_AT(kSource, __LINE__, sphereCount == mpMultiSphere->mSphereCount,
                "sphereCount == mpMultiSphere->mSphereCount");
    if (sphereCount != mpMultiSphere->mSphereCount) {
        // The children changed after the first build: size the entries for the new count, so the
        // collide operations never read stale or missing spheres.
        KCORE::MemFree(mpMultiSphere->mSpheres, kSource, __LINE__);
        mpMultiSphere->mSpheres = static_cast<KCORE::Vector4*>(
            KCORE::MemAlloc(sizeof(KCORE::Vector4) * size_t(sphereCount > 0 ? sphereCount : 1), kSource, __LINE__));
        mpMultiSphere->mSphereCount = sphereCount;
    }

    // First pass: counts the spheres per octant. It must use the same Octant call and box centre
    // as the filling pass below, or mCount would disagree with the entries written.
    int32_t counts[8] = {};
    for (const kpShape* child : mChilds)
        ++counts[Octant(static_cast<const kpShapeSphere*>(child)->mCenter, mBoundsCenter)];

    // tot is the next free slot in mSpheres and runs on across octants, which keeps each octant's
    // entries contiguous. Counts of 2, 0 and 3 give starts 0, 2 and 2.
    int32_t tot = 0;
    for (int k = 0; k < 8; ++k) {
        kpMultiSphereOctant& o = mpMultiSphere->mOctants[k];
        o.mStart = uint32_t(tot);
        o.mCount = uint32_t(counts[k]);
        // An empty octant keeps this zero box, which does not mean a box at the origin; readers
        // have to check mCount first, as CollideTriangles does.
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
            // The first entry replaces the zero box instead of being merged with it, otherwise the
            // octant's box would be stretched to include the origin.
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
    // Just the child boxes move, and their half extents stay because the radius is not touched.
    // The compound's own bounds and the sphere array keep the old centres until UpdateBounds runs,
    // which reads the boxes set here.
    for (kpShape* child : mChilds) {
        auto* s = static_cast<kpShapeSphere*>(child);
        for (int i = 0; i < 3; ++i)
            s->mBoundsCenter[i] = s->mCenter[i];
    }
}

} // namespace KC

// ---- collide, visit and copy ----

namespace KC {

namespace {

using KCORE::Matrix4;
using KCORE::Vector3;
using KCORE::Vector4;

// The most triangles and contacts a multi-sphere triangle batch handles; its per-triangle boxes live
// on the stack.
constexpr int kMaxBatchTriangles = 256;
constexpr int kMaxBatchContacts = 256;
// A sphere pair batch stops after the sphere of this compound that brings the count to this.
constexpr int kMaxPairContacts = 512;

// Returns from x inverse(to): a point in from's local space is taken to the world and then into
// to's local space. Multiply takes its output as the middle argument.
Matrix4 RelativeTransform(const Matrix4& from, const Matrix4& to)
{
    Matrix4 inverse, out;
    Matrix4::InverseAffine(inverse, to);
    return Matrix4::Multiply(from, out, inverse);
}

// Bends a contact normal away from the world's vertical: y := y^5, then unit length again.
void ReshapeNormal(kpContact& c)
{
    // The odd power keeps the sign of y, and a purely vertical unit normal comes out unchanged. A
    // normal of (0.6, 0.8, 0) gets y = 0.328 and length 0.684, so it ends near (0.878, 0.479, 0).
    float* n = c.mNormal;
    const float y = n[1];
    n[1] = y * y * y * y * y;
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int i = 0; i < 3; ++i)
        n[i] = n[i] / length;
}

// Looks for a separating axis among x, y and z. The comparisons are strict, so boxes that merely
// touch count as overlapping and go on to the exact test.
bool BoxesOverlap(const Vector3& aMin, const Vector3& aMax, const Vector3& bMin, const Vector3& bMax)
{
    for (int k = 0; k < 3; ++k)
        if (aMax[k] < bMin[k] || bMax[k] < aMin[k])
            return false;
    return true;
}

// Maps a world point into m's frame by dotting the offset with the rows. This equals the inverse
// transform only while the rows are unit length and perpendicular, so m must carry no scale or
// shear.
Vector3 Local(const Matrix4& m, const Vector3& p)
{
    const Vector3 d = p - m.GetTranslation();
    return Vector3(m.GetRow(0).XYZ().Dot(d), m.GetRow(1).XYZ().Dot(d), m.GetRow(2).XYZ().Dot(d));
}

} // namespace

int kpMultiSphere::GatherSpheresInBox(Vector4* out, const Matrix4& outTransform, const Matrix4& testTransform,
                                      const float boxCenter[3], const float boxHalfExtents[3]) const
{
    int n = 0;
    for (int32_t i = 0; i < mSphereCount; ++i) {
        const Vector4& e = mSpheres[i];
        const Vector3 q = testTransform.TransformPoint(e.XYZ());
        bool inside = true;
        for (int k = 0; k < 3; ++k)
            inside = inside && std::fabs(boxCenter[k] - q[k]) <= boxHalfExtents[k] + e.w;
        if (inside)
            out[n++] = Vector4(outTransform.TransformPoint(e.XYZ()), e.w);
    }
    return n;
}

int kpShapeCompound::CollideTriangles(const Body& body, const kpTriangle* triangles, int count, kpContact* contacts,
                                      int maxContacts) const
{
    // Each child appends behind the contacts already written, so the results stay packed.
    if (!HasMultiSphere()) {
        int total = 0;
        for (const kpShape* child : mChilds)
            total += child->CollideTriangles(body, triangles, count, contacts + total, maxContacts);
        return total;
    }
    K_ASSERT_AT(kSource, __LINE__, count <= kMaxBatchTriangles, "numTri <= 256");
    if (count > kMaxBatchTriangles)
        count = kMaxBatchTriangles; // the boxes below have room for no more
    if (count < 1)
        return 0;

    const kpMotion& motion = body.mMotion;
    const Matrix4& M = motion.mTransform;
    const Vector3 t = M.GetTranslation();
    // Two sets of boxes are kept: local ones to compare with the octants, which are stored in the
    // compound's frame, and world ones to compare with each sphere after it has been moved to the
    // world.
    Vector3 localMin[kMaxBatchTriangles], localMax[kMaxBatchTriangles];
    Vector3 worldMin[kMaxBatchTriangles], worldMax[kMaxBatchTriangles];
    // Seeded from a real vertex, so the running min and max need no artificial starting values.
    Vector3 allMin = Local(M, triangles[0].mV[0].XYZ());
    Vector3 allMax = allMin;
    for (int i = 0; i < count; ++i) {
        for (int v = 0; v < 3; ++v) {
            const Vector3 w = triangles[i].mV[v].XYZ();
            const Vector3 l = Local(M, w);
            for (int k = 0; k < 3; ++k) {
                localMin[i][k] = v == 0 ? l[k] : std::fmin(localMin[i][k], l[k]);
                localMax[i][k] = v == 0 ? l[k] : std::fmax(localMax[i][k], l[k]);
                worldMin[i][k] = v == 0 ? w[k] : std::fmin(worldMin[i][k], w[k]);
                worldMax[i][k] = v == 0 ? w[k] : std::fmax(worldMax[i][k], w[k]);
            }
        }
        for (int k = 0; k < 3; ++k) {
            allMin[k] = std::fmin(allMin[k], localMin[i][k]);
            allMax[k] = std::fmax(allMax[k], localMax[i][k]);
        }
    }

    int nc = 0;
    int collected[kMaxBatchTriangles];
    for (const kpMultiSphereOctant& octant : mpMultiSphere->mOctants) {
        if (octant.mCount == 0)
            continue;
        const Vector3 oMin = octant.mMin.XYZ(), oMax = octant.mMax.XYZ();
        // Rejects the octant against the box of the whole batch first, which saves the
        // per-triangle loop when nothing is near.
        if (!BoxesOverlap(oMin, oMax, allMin, allMax))
            continue;
        int nCollected = 0;
        for (int i = 0; i < count; ++i)
            if (BoxesOverlap(oMin, oMax, localMin[i], localMax[i]))
                collected[nCollected++] = i;
        if (nCollected == 0)
            continue;
        for (uint32_t e = octant.mStart; e < octant.mStart + octant.mCount; ++e) {
            const Vector4& sphere = mpMultiSphere->mSpheres[e];
            const float r = sphere.w;
            const Vector3 s = M.TransformPoint(sphere.XYZ());
            Matrix4 frame;
            frame.SetTranslation(s); // the sphere-triangle test reads only the translation
            // Velocity of the body at the sphere's centre: linear velocity plus angular velocity
            // crossed with the offset from the body's translation.
            const Vector4 velocity(motion.mLinearVelocity.XYZ() + motion.mAngularVelocity.XYZ().Cross(s - t), 0.f);
            const Vector3 sMin = s - Vector3(r, r, r), sMax = s + Vector3(r, r, r);
            for (int c = 0; c < nCollected; ++c) {
                K_ASSERT_AT(kSource, __LINE__, nc < kMaxBatchContacts, "nc < 256");
                // Ends the whole batch, not just this sphere, and returns the contacts gathered so
                // far.
                if (nc >= kMaxBatchContacts)
                    return nc;
                const int i = collected[c];
                if (!BoxesOverlap(sMin, sMax, worldMin[i], worldMax[i]))
                    continue;
                const int n = kpIntersectSphereTriangle(r, frame, velocity, triangles[i], contacts + nc);
                // Completes just the records this test added, with the body's motion and the id of
                // the triangle that was hit.
                for (int k = nc; k < nc + n; ++k) {
                    kpSetContactMotion(motion, contacts[k]);
                    contacts[k].mTriangleId = triangles[i].mId;
                }
                nc += n;
            }
        }
    }
    return nc;
}

int kpShapeCompound::CollideCompound(kpContact* contacts, const Matrix4& transform, const Matrix4& otherTransform,
                                     const kpShapeCompound& other, uint8_t flip) const
{
    // Both sides need sphere data for the fast route. If either lacks it, each pair goes through
    // Collide, which dispatches on the second child's type.
    if (!HasMultiSphere() || !other.HasMultiSphere()) {
        int total = 0;
        for (const kpShape* mine : mChilds)
            for (const kpShape* theirs : other.mChilds)
                total += mine->Collide(contacts + total, transform, otherTransform, *theirs, flip);
        return total;
    }
    std::vector<Vector4> qa(size_t(mpMultiSphere->mSphereCount));
    std::vector<Vector4> qb(size_t(other.mpMultiSphere->mSphereCount));
    // Each side's spheres are tested in the other compound's frame against its bounds but written
    // out in world space, so the pair loop can compare qa and qb directly.
    const int na = mpMultiSphere->GatherSpheresInBox(qa.data(), transform, RelativeTransform(transform, otherTransform),
                                                     other.mBoundsCenter, other.mBoundsHalfExtents);
    const int nb = other.mpMultiSphere->GatherSpheresInBox(
        qb.data(), otherTransform, RelativeTransform(otherTransform, transform), mBoundsCenter, mBoundsHalfExtents);
    int nc = 0;
    for (int i = 0; i < na && nc < kMaxPairContacts; ++i) {
        const Vector3 q = qa[size_t(i)].XYZ();
        const float rq = qa[size_t(i)].w;
        for (int j = 0; j < nb; ++j) {
            const Vector3 p = qb[size_t(j)].XYZ();
            const float rp = qb[size_t(j)].w;
            const Vector3 d = q - p;
            const float d2 = d.Dot(d);
            const float reach = rq + rp;
            // Squared values avoid a square root for pairs that miss. Exactly touching spheres are
            // skipped, so a recorded depth comes from a real overlap, and the negated form also
            // skips a distance that is not a number.
            if (!(d2 < reach * reach))
                continue;
            const float length = std::sqrt(d2);
            // Coincident centres have no direction between them: push along the world's vertical.
            const Vector3 n = length > 0.f ? Vector3(d.x / length, d.y / length, d.z / length) : Vector3(0.f, 1.f, 0.f);
            // Midpoint between the two surface points along n. Unit spheres at x = 0 and x = 1.5
            // give n = (-1, 0, 0), surface points at 1 and 0.5, position 0.75 and depth 0.5.
            const Vector3 position = ((q - n * rq) + (p + n * rp)) * 0.5f;
            kpContact& c = contacts[nc++];
            for (int k = 0; k < 3; ++k) {
                c.mPosition[k] = position[k];
                c.mNormal[k] = n[k];
            }
            c.mDepth = reach - length;
        }
    }
    // The normals point from the other compound's spheres towards this one's.
    if (flip == 0)
        kpNegateNormals(contacts, nc);
    return nc;
}

int kpShapeCompound::CollideCylinder(kpContact* contacts, const Matrix4& transform, const Matrix4& otherTransform,
                                     const kpShapeCylinder& other, uint8_t flip) const
{
    if (!HasMultiSphere()) {
        int total = 0;
        for (const kpShape* child : mChilds)
            total += child->CollideCylinder(contacts + total, transform, otherTransform, other, flip);
        return total;
    }
    Matrix4 W;
    Matrix4::Multiply(other.mLocalTransform, W, otherTransform);
    const float center[3] = {0.f, 0.f, 0.f};
    // The cylinder's axis is its local z, so its enclosing box has the radius on x and y and half
    // the height on z, centred on the origin of W.
    const float halfExtents[3] = {other.mRadius, other.mRadius, other.mHeight * 0.5f};
    std::vector<Vector4> spheres(size_t(mpMultiSphere->mSphereCount));
    const int ns = mpMultiSphere->GatherSpheresInBox(spheres.data(), transform, RelativeTransform(transform, W), center,
                                                     halfExtents);
    int nc = 0;
    for (int i = 0; i < ns; ++i) {
        const Vector4& s = spheres[size_t(i)];
        const int n = kpIntersectCylinderSphere(other.mRadius, other.mHeight, W, s.w, s.XYZ(), contacts + nc);
        // Guarded by n because a miss leaves no new record at this index to reshape.
        if (n)
            ReshapeNormal(contacts[nc]);
        nc += n;
    }
    // The test's normals point from the spheres towards the cylinder.
    if (flip == 1)
        kpNegateNormals(contacts, nc);
    return nc;
}

int kpShapeCompound::CollideBox(kpContact* contacts, const Matrix4& transform, const Matrix4& otherTransform,
                                const kpShapeBox& other, uint8_t flip) const
{
    if (!HasMultiSphere()) {
        int total = 0;
        for (const kpShape* child : mChilds)
            total += child->CollideBox(contacts + total, transform, otherTransform, other, flip);
        return total;
    }
    const Matrix4 W = other.WorldFrame(otherTransform);
    // The exact test wants the box centre in world space, while the gathering below compares in
    // the box's frame and therefore takes mCenter unmapped.
    const Vector3 boxCenter = W.TransformPoint(Vector3(other.mCenter[0], other.mCenter[1], other.mCenter[2]));
    std::vector<Vector4> spheres(size_t(mpMultiSphere->mSphereCount));
    const int ns = mpMultiSphere->GatherSpheresInBox(spheres.data(), transform, RelativeTransform(transform, W),
                                                     other.mCenter, other.mHalfExtents);
    int nc = 0;
    for (int i = 0; i < ns; ++i) {
        const Vector4& s = spheres[size_t(i)];
        const int n = kpIntersectSphereOrientedBox(s.w, s.XYZ(), boxCenter, W, other.mHalfExtents, contacts + nc);
        if (n)
            ReshapeNormal(contacts[nc]);
        nc += n;
    }
    // The test's normals point from the spheres towards the box.
    if (flip == 1)
        kpNegateNormals(contacts, nc);
    return nc;
}

int kpShapeCompound::CollideSphere(kpContact* contacts, const Matrix4& transform, const Matrix4& otherTransform,
                                   const kpShapeSphere& other, uint8_t flip) const
{
    // Goes through the children even when sphere data exists; the flat array is not consulted
    // here.
    int total = 0;
    for (const kpShape* child : mChilds)
        total += child->CollideSphere(contacts + total, transform, otherTransform, other, flip);
    return total;
}

int kpShapeCompound::Collide(kpContact* contacts, const Matrix4& transform, const Matrix4& otherTransform,
                             const kpShape& other, uint8_t flip) const
{
    // Second step of the dispatch: other knows its own type and now learns this one is a compound.
    // Swapping the roles also swaps the transforms and toggles flip, so the normals keep the
    // direction the caller asked for. Against a cylinder, flip 0 becomes 1 here and 0 again when
    // kpShapeCylinder hands the call back to CollideCylinder.
    return other.CollideCompound(contacts, otherTransform, transform, *this, uint8_t(flip ^ 1));
}

void kpShapeCompound::Visit(void* context, const Matrix4& transform, const uint32_t* colour,
                            kpShapeVisitor& visitor) const
{
    for (const kpShape* child : mChilds)
        child->Visit(context, transform, colour, visitor);
}

void kpShapeCompound::Copy(const kpShape& source)
{
    if (!CopyBase(source))
        return;
    const auto& compound = static_cast<const kpShapeCompound&>(source);
    // Must come before DeleteChildren: copying a compound onto itself would otherwise delete the
    // children it is about to clone.
    if (&compound == this)
        return;
    DeleteChildren();
    ReserveChildren(int32_t(compound.mChilds.Count()));
    for (const kpShape* child : compound.mChilds)
        AddChild(child->Clone());
    mCompoundType = compound.mCompoundType;
    // A source without sphere data leaves none here either; otherwise the entries and octants are
    // taken as they are (sized for the source's count).
    const kpMultiSphere* from = compound.mpMultiSphere;
    if (!from) {
        FreeMultiSphere();
        return;
    }
    // An array of the right size is kept and overwritten; one of a different size is dropped so
    // that the block below allocates afresh.
    if (mpMultiSphere && mpMultiSphere->mSphereCount != from->mSphereCount)
        FreeMultiSphere();
    if (!mpMultiSphere) {
        mpMultiSphere = new kpMultiSphere();
        mpMultiSphere->mSpheres = static_cast<Vector4*>(KCORE::MemAlloc(
            sizeof(Vector4) * size_t(from->mSphereCount > 0 ? from->mSphereCount : 1), kSource, __LINE__));
        mpMultiSphere->mSphereCount = from->mSphereCount;
    }
    for (int32_t i = 0; i < from->mSphereCount; ++i)
        mpMultiSphere->mSpheres[i] = from->mSpheres[i];
    for (int k = 0; k < 8; ++k)
        mpMultiSphere->mOctants[k] = from->mOctants[k];
}

} // namespace KC
