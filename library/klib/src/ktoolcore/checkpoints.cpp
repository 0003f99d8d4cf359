#include "ktoolcore/checkpoints.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "kbag/kksystem.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kschema/kkschema.h"
#include "ktoolcore/aiobjectsupport.h"
#include "ktoolcore/finitecheck.h"
#include "ktoolcore/kgoobject.h"
#include "ktoolcore/modelassembly.h"

namespace KTC {

namespace {

// Error-log records name "kgo2scne" as their source, the file this code was split from; the

// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/ktoolcore/kgo2scne";

// Checkpoint bytes meaning "none".
const uint8_t kNoIndex = 255;

// A decimal number at text, as "%d" reads one (leading white space, an optional sign, digits); a
// number beyond the int range saturates rather than wrapping. False when there is no digit.
bool ScanInt(const char* text, int& value)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    if (*text < '0' || *text > '9')
        return false;
    long long v = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        v = std::min(v * 10 + (*text - '0'), (long long)INT_MAX + 1);
    if (negative)
        v = -v;
    value = int(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, v)));
    return true;
}

// The number right after the marker at the marker's first place in the name.
bool ScanAfter(const char* name, const char* marker, int& value)
{
    const char* at = std::strstr(name, marker);
    return at && ScanInt(at + std::strlen(marker), value);
}

void SetVector(kkVector3& to, float x, float y, float z)
{
    to.x = x;
    to.y = y;
    to.z = z;
}

void WriteNameFlags(kkCheckPoint* checkpoint, const char* name)
{
    checkpoint->isSplitPoint = std::strstr(name, "_split") ? 1 : 0;
    if (std::strstr(name, "_loop"))
        KCORE::Printf("WARNING: Loop checkpoints not supported anymore (use an alt route instead)!");

    if (!std::strstr(name, "_alt")) {
        checkpoint->routeIndex = 0;
        checkpoint->altRouteProxyForMainRouteCheckpointIndex = int8_t(kNoIndex);
        return;
    }

    int proxy = -1;
    if (std::strstr(name, "_proxy")) {
        int scanned = proxy;
        const int val = ScanAfter(name, "_proxy", scanned) ? 1 : 0;
        K_ASSERT_AT(kSource, __LINE__, val == 1, "val == 1", "erroneous or missing main route proxy index!");
        if (val == 1)
            proxy = scanned;
    }
    checkpoint->altRouteProxyForMainRouteCheckpointIndex = int8_t(uint8_t(unsigned(proxy) & 0xFFu));

    int altRouteIndex = 0;
    if (!ScanAfter(name, "_alt", altRouteIndex)) {
        checkpoint->routeIndex = int8_t(kNoIndex);
        return;
    }
    const bool valid = altRouteIndex > 0 && altRouteIndex <= CHAR_MAX;
    K_ASSERT_AT(kSource, __LINE__, valid, "altRouteIndex > 0 && altRouteIndex <= CHAR_MAX",
                "erroneous alt route index: %d in %s! (min=1, max=%i)", altRouteIndex, name, CHAR_MAX);
    if (!valid) {
        KCORE::Printf("WARNING: Invalid _alt route index: %i (min=1, max=%i)\n", altRouteIndex, CHAR_MAX);
        checkpoint->routeIndex = int8_t(kNoIndex);
        return;
    }
    checkpoint->routeIndex = int8_t(altRouteIndex);
}

// Lexicographic by x, y, z. NaN sorts after every number so the order stays strict and weak.
bool CoordinateLess(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

bool CornerLess(const KCORE::Vector3& a, const KCORE::Vector3& b)
{
    for (int i = 0; i < 3; ++i) {
        if (CoordinateLess(a[i], b[i]))
            return true;
        if (CoordinateLess(b[i], a[i]))
            return false;
    }
    return false;
}

// Products that are not zero or positive, NaN included, call for a swap.
bool NotSameSide(float a, float b) { return !(a * b >= 0.f); }

// Sorts the gate's six corners and moves the different ones to the front; returns how many there are.
long DistinctCorners(KCORE::Vector3 v[6])
{
    std::stable_sort(v, v + 6, CornerLess);
    return std::unique(v, v + 6) - v;
}

// How many different corners the gate's faces have as the source gives them.
long DistinctSourceCorners(const KgoMesh& mesh)
{
    KCORE::Vector3 v[6];
    for (int i = 0; i < 6; ++i) {
        const float* p = mesh.Corner(i) + 1; // after the material number
        v[i] = KCORE::Vector3(p[0], p[1], p[2]);
    }
    return DistinctCorners(v);
}

} // namespace

bool GetGateQuad(const KgoMesh& mesh, std::array<KCORE::Vector3, 4>& quad)
{
    K_ASSERT_AT(kSource, __LINE__, mesh.mNumFaces == 2, "numFaces == 2");
    if (mesh.mNumFaces != 2 || !CheckVertexPositions(mesh))
        return false;
    KCORE::Vector3 v[6];
    for (int i = 0; i < 6; ++i)
        v[i] = aisupport::LocalCorner(mesh, i);
    const long distinct = DistinctCorners(v);
    // Corners that are four apart in the source but meet once placed by the object's pivot and scale
    // were lost to the size of those values, not drawn wrong: refused by name as such.
    if (distinct != 4 && DistinctSourceCorners(mesh) == 4)
        return RefuseUnderived("Checkpoint", mesh.mName.c_str(), "gate corners");
    K_ASSERT_AT(kSource, __LINE__, distinct == 4, "uend - v == 4");
    if (distinct != 4)
        return false;
    std::copy(v, v + 4, quad.begin());

    KCORE::Vector3* q = quad.data();
    const KCORE::Vector3 n = (q[1] - q[0]).Cross(q[2] - q[0]);
    for (int c = 1; c <= 3; c += 2) {
        const int p = (c + 3) % 4, x = (c + 1) % 4, o = (c + 2) % 4;
        const KCORE::Vector3 e = (q[p] - q[c]).Cross(n);
        if (NotSameSide((q[o] - q[c]).Dot(e), (q[x] - q[c]).Dot(e)))
            std::swap(q[c], q[x]);
        const KCORE::Vector3 f = (q[c] - q[x]).Cross(n);
        if (NotSameSide((q[o] - q[x]).Dot(f), (q[p] - q[x]).Dot(f)))
            std::swap(q[x], q[o]);
    }
    return true;
}

void WriteCheckpoint(kkCheckPoint* checkpoint, const KgoMesh& mesh)
{
    WriteNameFlags(checkpoint, mesh.mName.c_str());

    std::array<KCORE::Vector3, 4> quad;
    if (!GetGateQuad(mesh, quad))
        return;
    const KCORE::Matrix4 matrix = GetObjectMatrix(mesh);
    KCORE::Vector3 p[4];
    for (int k = 0; k < 4; ++k)
        p[k] = matrix.TransformPoint(quad[size_t(k)]);

    const KCORE::Vector3 centre = (p[0] + p[1] + p[2] + p[3]) * 0.25f;
    const KCORE::Vector3 n = (p[1] - p[0]).Cross(p[2] - p[0]);
    // The quad's order and facing come from these same cross products, so a gate whose coordinates
    // overflow them has no sound placement to fall back on.
    const char* const kPlacement = "position in the route and its left and right vertices";
    if (!AllFiniteFloats(centre) || !AllFiniteFloats(n)) {
        RefuseUnderived("Checkpoint", mesh.mName.c_str(), kPlacement);
        return;
    }
    // The gate runs across the track along the quad's horizontal direction, which a quad lying flat
    // (or without area) does not have.
    float nx = n.x, nz = n.z;
    float across = std::sqrt(nx * nx + nz * nz);
    if (std::isinf(across)) {
        // A wide gate's squared length overflows though its direction is sound: measure it scaled.
        const float largest = LargestComponent(nx, 0.f, nz);
        nx /= largest;
        nz /= largest;
        across = std::sqrt(nx * nx + nz * nz);
    }
    K_ASSERT_AT(kSource, __LINE__, across > 0.f, "across > 0.f",
                "checkpoint %s lies flat: its gate quad must stand upright across the route", mesh.mName.c_str());
    if (!(across > 0.f))
        return;
    const KCORE::Vector3 d = KCORE::Vector3(-nz, 0.f, nx) / across;
    float lo = 0.f, hi = 0.f;
    for (int k = 0; k < 4; ++k) {
        const float s = (p[k].x - centre.x) * d.x + (p[k].z - centre.z) * d.z;
        if (k == 0 || s < lo)
            lo = s;
        if (k == 0 || s > hi)
            hi = s;
    }
    SetVector(checkpoint->positionInAiRoute, centre.x, centre.y, centre.z);
    SetVector(checkpoint->leftVertex, centre.x + d.x * lo, centre.y, centre.z + d.z * lo);
    SetVector(checkpoint->rightVertex, centre.x + d.x * hi, centre.y, centre.z + d.z * hi);
    if (!AllFiniteFloats(checkpoint->positionInAiRoute) || !AllFiniteFloats(checkpoint->leftVertex) ||
        !AllFiniteFloats(checkpoint->rightVertex))
        RefuseUnderived("Checkpoint", mesh.mName.c_str(), kPlacement);
}

void WriteCheckpoints(kkBlock* block, const std::vector<KgoObject*>& checkpoints)
{
    const int32_t count = int32_t(checkpoints.size());
    kkBlockSetCount(block, count);
    if (kkBlockSize(block) != count)
        return; // more checkpoints than the block holds: the library has reported it
    for (int32_t i = 0; i < count; ++i)
        WriteCheckpoint(kkBlockElement<kkCheckPoint>(block, i), *static_cast<const KgoMesh*>(checkpoints[size_t(i)]));
}

} // namespace KTC
