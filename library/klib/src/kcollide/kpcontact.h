// The records every contact test of the collision library reads and writes: the contact a collide
// operation fills, and the world-space triangle of a triangle batch.
#pragma once

#include <cstdint>

#include "kcore/vector4.h"

namespace KC {

// One contact: 14 consecutive 32-bit values.
struct kpContact {
    float mPosition[3];      // contact point, world
    float mNormal[3];        // unit normal; its sense is fixed by the operation that wrote it
    float mPointVelocity[3]; // body velocity at the point (triangle batches only)
    float mExtra[3];         // zero
    float mDepth;            // penetration depth, positive when the shapes overlap
    uint32_t mTriangleId;    // identifier of the triangle the contact came from
};
static_assert(sizeof(kpContact) == 14 * 4, "kpContact is 14 consecutive 32-bit values");

enum : uint32_t {
    KP_TRIANGLE_EDGE_01 = 1u, // a set bit suppresses contacts whose nearest feature is that edge
    KP_TRIANGLE_EDGE_12 = 2u,
    KP_TRIANGLE_EDGE_20 = 4u,
};

// One element of a triangle batch, world space. The front face is the side towards which
// (V1 - V0) x (V2 - V0) points.
struct kpTriangle {
    uint32_t mId;              // copied into every contact made from this triangle
    uint32_t mEdgeFlags;       // KP_TRIANGLE_EDGE_*
    KCORE::Vector4 mV[3];      // corners (w not read)
    KCORE::Vector4 mVertex[3]; // one per corner; no contact test reads them
};

} // namespace KC
