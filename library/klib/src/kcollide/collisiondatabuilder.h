// CollisionDataBuilder: compiles one triangle soup into the collision blob.
//
// Use: construct, ResetBounds, AddTriangle for every triangle, Build, WriteBlob, destroy. Build
// quantises every corner to 24-bit fixed point, drops degenerate triangles, welds identical vertices,
// links neighbouring triangles and marks each edge and corner at which the surface does not bend
// outward, then hands the result to CollisionTreeBuilder, which lays out the blob.
#pragma once

#include <cstdint>
#include <vector>

#include "kcollide/collisiontreebuilder.h"
#include "kcollide/halfedgemesh.h"
#include "kcore/array.h"
#include "kcore/vector3.h"

class CollisionDataBuilder {
public:
    // A corner as added: the normal is unit length, u and v are 0 without texture coordinates.
    struct Vertex {
        KCORE::Vector3 position;
        KCORE::Vector3 normal;
        float u;
        float v;
        int32_t hasUV;
    };
    // word: material in bits 0-5, surface flags in bits 6-9, has-uv in bit 10.
    struct Triangle {
        uint32_t v[3];
        uint32_t word;
    };

    explicit CollisionDataBuilder(bool verbose);
    ~CollisionDataBuilder();
    CollisionDataBuilder(const CollisionDataBuilder&) = delete;
    CollisionDataBuilder& operator=(const CollisionDataBuilder&) = delete;

    void ResetBounds();
    // uvs is read only when hasUV is non-zero; only the low 6 bits of material and the low 4 bits of
    // surfaceFlags count.
    void AddTriangle(const KCORE::Vector3 positions[3], const KCORE::Vector3 normals[3], const float uvs[3][2],
                     uint32_t material, uint32_t surfaceFlags, int hasUV);
    void Build();
    // Replaces the contents of bytes by the collision blob; only after Build.
    void WriteBlob(KCORE::Array<uint8_t>& bytes) const;

    // True when an edge is shorter than about 1e-3 or a corner lies within about 1e-3 of the line
    // through the other two (NaN counts as degenerate).
    static bool IsDegenerate(const KCORE::Vector3& K, const KCORE::Vector3& L, const KCORE::Vector3& M);

private:
    // The steps of Build. Each corner quantised (quant and dequant are filled per axis).
    std::vector<KC::QuantizedVertex> Quantise(float quant[3], float dequant[3]) const;
    // The triangles that do not collapse once quantised.
    std::vector<Triangle> KeepSurfaceTriangles(const std::vector<KC::QuantizedVertex>& quantized,
                                               const float dequant[3]) const;
    // One vertex per run of identical corners used by the kept triangles, which are renumbered.
    static std::vector<KC::QuantizedVertex> Weld(std::vector<KC::QuantizedVertex>& quantized,
                                                 std::vector<Triangle>& kept);
    // The kept triangles with their edge and corner bits and surface word.
    static std::vector<KC::CollisionTriangle> MarkEdges(const std::vector<Triangle>& kept,
                                                        const std::vector<KC::QuantizedVertex>& welded,
                                                        const float dequant[3]);

    // True when P lies on or above the plane of face F (the side its corner order faces), within 1e-5.
    static bool IsConcaveAt(const KC::HalfEdgeMesh& mesh, const KCORE::Vector3* positions, int32_t face,
                            int32_t vertex);

    KCORE::Array<Vertex> mVertices;
    KCORE::Array<Triangle> mTriangles;
    KCORE::Vector3 mMin;
    KCORE::Vector3 mMax;
    CollisionTreeBuilder* mpTree;
    bool mVerbose;
};
