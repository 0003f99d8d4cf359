// Stand-ins until the box and cylinder pair tests land; deleted by that change.
#include "kcollide/kpintersect.h"

namespace KC {

// Each test here returns 0, the count of contacts written, so box and cylinder pairs count as not
// touching and the caller's contact array keeps its old contents.
int kpIntersectBoxBox(const float*, const float*, const KCORE::Matrix4&, const float*, const float*,
                      const KCORE::Matrix4&, kpContact*, int)
{
    return 0;
}

int kpClipQuadToRect(const float*, const float*, float*) { return 0; }

// Returns no count, so a caller can't tell that outIndices was left unwritten.
void kpBoxBoxReduceContacts(int, const float*, int, int, int*) {}

int kpIntersectCylinderBox(float, float, const KCORE::Matrix4&, const kpShape&, const KCORE::Matrix4&, kpContact*, int)
{
    return 0;
}

int kpIntersectCylinderTriangles(float, float, const KCORE::Matrix4&, const kpTriangle*, int, kpContact*, int)
{
    return 0;
}

int kpIntersectCylinderCylinder(float, float, const KCORE::Matrix4&, float, float, const KCORE::Matrix4&, kpContact*,
                                int)
{
    return 0;
}

// The same default-constructed vector for every direction, not offset by the centre.
KCORE::Vector3 kpCylinderSupportPoint(float, float, const KCORE::Quaternion&, const KCORE::Vector3&,
                                      const KCORE::Vector3&)
{
    return KCORE::Vector3();
}

} // namespace KC
