/*
 * Composes a world matrix from separate parts, bakes it into mesh vertices, and frees a material's
 * textures.
 */
#include "ktoolcore/kgoobject.h"

namespace KTC {

KgoMaterial::~KgoMaterial()
{
    for (KgoTexture* t : mTextures)
        delete t;
}

KCORE::Matrix4 ComposeLegacyMatrix(const KCORE::Matrix4& rotation, const KCORE::Vector3& position,
                                   const KCORE::Vector3& pivot, const KCORE::Vector3& scale)
{
    KCORE::Matrix4 m = rotation;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col)
            m.m[4 * row + col] *= scale[row];
    // Uses the already scaled rows, so the pivot lands on position: unrotated, scale 2, pivot 1,
    // position 5 gives 3.
    for (int col = 0; col < 3; ++col)
        m.m[12 + col] = position[col] - (pivot.x * m.m[col] + pivot.y * m.m[4 + col] + pivot.z * m.m[8 + col]);
    return m;
}

void KgoMesh::BakeTransform()
{
    // Adding the pivot cancels the one ComposeLegacyMatrix subtracted.
    for (KCORE::Vector3& p : mVertices)
        p = mWorldMatrix.TransformPoint(p + mPivot);
    // Must follow the vertex loop, which still needs the scaled axes.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            mWorldMatrix.m[4 * row + col] = mRotation.m[4 * row + col];
}

} // namespace KTC
