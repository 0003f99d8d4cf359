#include "ktoolcore/finitecheck.h"

#include <algorithm>
#include <cmath>

#include "kcore/kassert.h"

namespace KTC {

namespace {

// Error-log records name "kgo2scne" as their source, the file this code was split from; the
// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/ktoolcore/kgo2scne";

} // namespace

bool CheckVertexPositions(const KgoMesh& mesh)
{
    // Never more corners than the mesh holds, whatever its face count says.
    const size_t stored = mesh.mCorners.size() / size_t(KgoMesh::CornerFloats(mesh.mNumChannels));
    const size_t count = std::min(stored, size_t(std::max(mesh.mNumFaces, 0)) * 3);
    for (size_t c = 0; c < count; ++c) {
        if (!AllFinite(mesh.Corner(int(c)) + 1, 3)) { // after the material number
            K_FATAL_AT(kSource, __LINE__, "Mesh \"%s\": its vertex position (face corner %i) is not a finite number",
                       mesh.mName.c_str(), int(c));
            return false;
        }
    }
    return true;
}

bool AllFinite(const float* values, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i]))
            return false;
    return true;
}

float LargestComponent(float x, float y, float z)
{
    return std::max(std::max(std::fabs(x), std::fabs(y)), std::fabs(z));
}

bool RefuseUnderived(const char* kind, const char* name, const char* what, const char* why)
{
    K_FATAL_AT(kSource, __LINE__, "%s \"%s\": its %s cannot be derived: %s", kind, name, what, why);
    return false;
}

bool CheckDerivedTransform(const KCORE::Matrix4& m, const char* kind, const char* name, const char* what)
{
    return AllFiniteFloats(m) || RefuseUnderived(kind, name, what);
}

void CentreAndHalf(const KCORE::Vector3& mn, const KCORE::Vector3& mx, KCORE::Vector3& centre, KCORE::Vector3& half)
{
    centre = (mx + mn) * 0.5f;
    half = (mx - mn) * 0.5f;
    for (int i = 0; i < 3; ++i) {
        if (std::isfinite(centre[i]) && std::isfinite(half[i]))
            continue;
        centre[i] = mx[i] * 0.5f + mn[i] * 0.5f;
        half[i] = mx[i] * 0.5f - mn[i] * 0.5f;
    }
}

} // namespace KTC
