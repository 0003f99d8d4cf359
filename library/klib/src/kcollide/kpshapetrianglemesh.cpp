/*
 * Ties the lifetime of a collision kd-tree to its shape: destroying the shape deletes the tree,
 * whose destructor gives the data buffer back to the core allocator. The collision queries all
 * report zero contacts and leave the caller's contact buffer unwritten, and visiting calls nothing
 * on the visitor.
 */
#include "kcollide/kpshapetrianglemesh.h"

#include "kcollide/lkdtree.h"
#include "kcore/memoryalloc.h"

namespace KC {

namespace {
const char* const kSource = "library/klib/src/kcollide/kpshapetrianglemesh";
}

LKdTree::~LKdTree()
{
    if (mpData)
        KCORE::MemFree(mpData, kSource, __LINE__);
}

// A shape built without a tree passes null here, which delete ignores.
void kpReleaseKdTree(LKdTree* tree) { delete tree; }

kpShapeTriangleMesh::kpShapeTriangleMesh(LKdTree* kdTree) : kpShape(KP_SHAPE_TRIANGLEMESH), mpKdTree(kdTree) {}

kpShapeTriangleMesh::~kpShapeTriangleMesh()
{
    kpReleaseKdTree(mpKdTree);
    mpKdTree = nullptr;
}

int kpShapeTriangleMesh::CollideTriangles(const Body&, const kpTriangle*, int, kpContact*, int) const { return 0; }

int kpShapeTriangleMesh::CollideCompound(kpContact*, const KCORE::Matrix4&, const KCORE::Matrix4&,
                                         const kpShapeCompound&, uint8_t) const
{
    return 0;
}

int kpShapeTriangleMesh::CollideCylinder(kpContact*, const KCORE::Matrix4&, const KCORE::Matrix4&,
                                         const kpShapeCylinder&, uint8_t) const
{
    return 0;
}

int kpShapeTriangleMesh::CollideBox(kpContact*, const KCORE::Matrix4&, const KCORE::Matrix4&, const kpShapeBox&,
                                    uint8_t) const
{
    return 0;
}

int kpShapeTriangleMesh::CollideSphere(kpContact*, const KCORE::Matrix4&, const KCORE::Matrix4&, const kpShapeSphere&,
                                       uint8_t) const
{
    return 0;
}

int kpShapeTriangleMesh::Collide(kpContact*, const KCORE::Matrix4&, const KCORE::Matrix4&, const kpShape&,
                                 uint8_t) const
{
    return 0;
}

void kpShapeTriangleMesh::Visit(void*, const KCORE::Matrix4&, const uint32_t*, kpShapeVisitor&) const {}

// When CopyBase succeeds the assertion fires, and mpKdTree keeps its old value either way. Taking
// over the source's pointer would make both destructors delete the same tree.
void kpShapeTriangleMesh::Copy(const kpShape& source)
{
    if (!CopyBase(source))
        return;
    K_ASSERT_AT(kSource, __LINE__, false, "false", "kpShapeTriangleMesh Cloning not yet supported");
}

} // namespace KC
