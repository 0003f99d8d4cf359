// KC::kpShape: the common part of the collision shapes (bounding box in the frame in which the shape
// is placed, and the type), and the sphere shape.
//
// Only what the soft-body builder needs is here: construction, bounds and destruction. Shapes are
// deleted through the virtual destructor by their owner (a compound owns its children; a body does
// not own its shape).
#pragma once

#include <cstdint>

#include "kcore/vector3.h"

namespace KC {

enum kpShapeType : int32_t {
    KP_SHAPE_SPHERE = 0,
    KP_SHAPE_BOX = 1,
    KP_SHAPE_CYLINDER = 2,
    KP_SHAPE_COMPOUND = 3,
    KP_SHAPE_TRIANGLEMESH = 4,
};

class kpShape {
public:
    explicit kpShape(int32_t type) : mType(type) {}
    virtual ~kpShape() = default;
    kpShape(const kpShape&) = delete;
    kpShape& operator=(const kpShape&) = delete;

    float mBoundsCenter[3] = {0.f, 0.f, 0.f};
    float mBoundsHalfExtents[3] = {0.f, 0.f, 0.f};
    int32_t mType;
};

class kpShapeSphere : public kpShape {
public:
    kpShapeSphere(float radius, const KCORE::Vector3& center);

    float mCenter[3];
    float mRadius;
};

} // namespace KC
