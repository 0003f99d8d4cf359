// What the shape and contact tests share: placed transforms, triangle records, contact checks and a
// visitor that records its calls.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kcollide/kpcontact.h"
#include "kcollide/kpshape.h"
#include "kcore/matrix4.h"

namespace shapetest {

// Writes only the translation and relies on a default Matrix4 being the identity.
inline KCORE::Matrix4 At(float x, float y, float z)
{
    KCORE::Matrix4 m;
    m.SetTranslation(KCORE::Vector3(x, y, z));
    return m;
}

// Sets just the upper 2x2 block, with the angle in radians. The z axis and the translation keep
// the default matrix's values, so a caller that also wants an offset calls SetTranslation
// afterwards.
inline KCORE::Matrix4 RotationZ(float angle)
{
    KCORE::Matrix4 m;
    const float c = std::cos(angle), s = std::sin(angle);
    m.m[0] = c;
    m.m[1] = s;
    m.m[4] = -s;
    m.m[5] = c;
    return m;
}

// Keeps the corners in the order given, which sets the winding. The id lets a test recognise the
// triangle in a contact's mTriangleId.
inline KC::kpTriangle Triangle(const KCORE::Vector3& a, const KCORE::Vector3& b, const KCORE::Vector3& c, uint32_t id)
{
    KC::kpTriangle t{};
    t.mId = id;
    t.mV[0] = KCORE::Vector4(a, 1.f);
    t.mV[1] = KCORE::Vector4(b, 1.f);
    t.mV[2] = KCORE::Vector4(c, 1.f);
    return t;
}

inline KCORE::Vector3 Normal(const KC::kpContact& c) { return KCORE::Vector3(c.mNormal[0], c.mNormal[1], c.mNormal[2]); }
inline KCORE::Vector3 Position(const KC::kpContact& c)
{
    return KCORE::Vector3(c.mPosition[0], c.mPosition[1], c.mPosition[2]);
}

inline void ExpectUnit(const float* n)
{
    EXPECT_NEAR(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1.f, 1e-5f);
}

// The tolerance holds for each component separately. The default is tight for larger coordinates:
// between 8 and 16 neighbouring floats lie about 9.5e-7 apart, so an expected 10 admits an error
// of one step.
inline void ExpectContact(const KC::kpContact& c, const KCORE::Vector3& position, const KCORE::Vector3& normal,
                          float depth, float tolerance = 1e-6f)
{
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(c.mPosition[k], position[k], tolerance) << "position " << k;
        EXPECT_NEAR(c.mNormal[k], normal[k], tolerance) << "normal " << k;
    }
    EXPECT_NEAR(c.mDepth, depth, tolerance);
    // Uses its own fixed tolerance, so a loose one above cannot let through a normal of the wrong
    // length.
    ExpectUnit(c.mNormal);
}

// Records each call as a line of text, with the last frame and colour.
struct RecordingVisitor : KC::kpShapeVisitor {
    // Lines, triangles and capsules add to calls alone, so an index into calls matches frames and
    // colours only while none of those came before it.
    std::vector<std::string> calls;
    std::vector<KCORE::Matrix4> frames;
    std::vector<uint32_t> colours;
    // Borrowed, not copied: readable only while the array passed to VisitBox still exists. A later
    // box replaces it.
    const float* box = nullptr;
    void* context = nullptr;

    void Note(const std::string& what, const KCORE::Matrix4& frame, const uint32_t* colour)
    {
        calls.push_back(what);
        frames.push_back(frame);
        // Reads through the pointer, so visits that go through Note need a colour that is not
        // null.
        colours.push_back(*colour);
    }
    void VisitLine(const KCORE::Vector3&, const KCORE::Vector3&, const uint32_t*) override { calls.push_back("line"); }
    void VisitTriangle(const KCORE::Vector3&, const KCORE::Vector3&, const KCORE::Vector3&, const uint32_t*) override
    {
        calls.push_back("triangle");
    }
    void VisitSphere(float radius, const KCORE::Matrix4& frame, const uint32_t* colour) override
    {
        // std::to_string prints six decimals, so a radius of 0.5 is recorded as "sphere 0.500000".
        Note("sphere " + std::to_string(radius), frame, colour);
    }
    void VisitBox(const float* centerAndHalfExtents, const KCORE::Matrix4& frame, const uint32_t* colour) override
    {
        box = centerAndHalfExtents;
        Note("box", frame, colour);
    }
    void VisitCapsule(float, float, const KCORE::Matrix4&, const uint32_t*) override { calls.push_back("capsule"); }
    void VisitCylinder(float radius, float height, const KCORE::Matrix4& frame, const uint32_t* colour) override
    {
        Note("cylinder " + std::to_string(radius) + " " + std::to_string(height), frame, colour);
    }
    void VisitSphereTranslucent(void* ctx, float radius, const KCORE::Matrix4& frame, const uint32_t* colour) override
    {
        context = ctx;
        Note("translucent " + std::to_string(radius), frame, colour);
    }
};

} // namespace shapetest
