// One render batch: welded vertices, triangles in vertex-cache order, positions quantised around a
// bias, tangent frames, texture coordinates, skin weights and occlusion packed into kkVertex records.
#include <algorithm>
#include <cmath>
#include <vector>

#include "kbag/kksystem.h"
#include "kcore/floattoint.h"
#include "kcore/kassert.h"
#include "kcore/meshoptimizer.h"
#include "kcore/vertexpack.h"
#include "kcore/vertexwelder.h"
#include "kschema/kkschema.h"
#include "ktoolcore/ao.h"
#include "ktoolcore/buildpaths.h"
#include "ktoolcore/kgoobject.h"
#include "ktoolcore/meshbuild.h"
#include "ktoolcore/modelassembly.h"

namespace KTC {

namespace {

// Error-log records name "kgo2scne" as their source, the file this code was split from; the

// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/ktoolcore/kgo2scne";

// Welding: hash cell edge and the tolerances of positions and frames, and of texture coordinates.
const float kWeldCellSize = 0.1f;
const float kWeldTolerance = 0.0001220703125f;      // 2^-13
const float kTextureTolerance = 0.000030517578125f; // 2^-15
// Texture coordinates are stored in steps of 1/2048.
const float kTextureScale = 2048.f;

// The packed value, which the layout of the batch keeps within 16 bits; anything else is refused
// rather than wrapped.
int16_t ToShort(float rounded, const KgoMesh& mesh, const char* what)
{
    if (!(rounded >= -32768.f && rounded <= 32767.f)) {
        K_FATAL_AT(kSource, __LINE__, "Mesh \"%s\": %s %f does not fit 16 bits", mesh.mName.c_str(), what,
                   double(rounded));
        return 0;
    }
    return int16_t(rounded);
}

uint32_t PackBytes(const int32_t* b)
{
    return uint32_t(b[0]) << 24 | (uint32_t(b[1]) & 0xFF) << 16 | (uint32_t(b[2]) & 0xFF) << 8 |
           (uint32_t(b[3]) & 0xFF);
}

KCORE::Vector3 VectorAt(const BuildVertex& v, int word)
{
    return KCORE::Vector3(v.Word(word), v.Word(word + 1), v.Word(word + 2));
}

bool Within(const BuildVertex& a, const BuildVertex& b, int first, int count, float tolerance)
{
    for (int w = first; w < first + count; ++w)
        if (!(std::fabs(a.Word(w) - b.Word(w)) <= tolerance))
            return false;
    return true;
}

} // namespace

const float* BuildVertexPosition(void* vertices, int32_t index)
{
    return static_cast<const BuildVertex*>(vertices)[index].f; // words 1 to 3
}

int32_t VerticesEqual(void* vertices, int32_t i, int32_t j)
{
    const BuildVertex& a = static_cast<const BuildVertex*>(vertices)[i];
    const BuildVertex& b = static_cast<const BuildVertex*>(vertices)[j];
    // A batch has one material, so word 0 is not compared.
    const bool equal = Within(a, b, kWordX, 3, kWeldTolerance) && Within(a, b, kWordU0, 2, kTextureTolerance) &&
                       Within(a, b, kWordU1, 2, kTextureTolerance) && Within(a, b, kWordNormal0, 9, kWeldTolerance) &&
                       Within(a, b, kWordNormal1, 9, kWeldTolerance) && std::equal(a.bones, a.bones + 4, b.bones) &&
                       std::equal(a.weights, a.weights + 4, b.weights);
    return equal ? 1 : 0;
}

bool PackSkinWeights(BuildVertex& vertex, const KgoSkinVertex& sv)
{
    K_ASSERT_AT(kSource, __LINE__, sv.numBones <= uint32_t(SKIN_BONE_MAX_COUNT), "sv->numBones <= SKIN_BONE_MAX_COUNT");
    const uint32_t influences = std::min(sv.numBones, uint32_t(SKIN_BONE_MAX_COUNT));

    // The four strongest influences; among equal weights the earlier one stays.
    float w[4] = {0.f, 0.f, 0.f, 0.f};
    for (uint32_t i = 0; i < influences; ++i) {
        int weakest = 0;
        for (int s = 1; s < 4; ++s)
            if (w[s] < w[weakest])
                weakest = s;
        if (sv.weights[i] > w[weakest]) {
            w[weakest] = sv.weights[i];
            vertex.bones[weakest] = int32_t(sv.bones[i]);
        }
    }
    // Weights so large that their sum or a product by 255 would overflow are brought down by a power of
    // two, which keeps their ratios exact; weights below that bound take the usual path bit for bit.
    const float kOverflowGuard = 0x1p100f;
    if (std::max(std::max(w[0], w[1]), std::max(w[2], w[3])) > kOverflowGuard)
        for (float& weight : w)
            weight *= 0x1p-100f;
    const float sum = ((w[1] + w[0]) + w[2]) + w[3];
    const float scale = 1.f / sum;
    for (int s = 0; s < 4; ++s) {
        const int32_t byte = KCORE::TruncToInt32(KCORE::RoundHalfAway(w[s] * 255.f * scale));
        vertex.weights[s] = byte < 0 ? 0 : (byte > 255 ? 255 : byte);
    }
    return sum > 0.001f;
}

void BuildBatch(kkBlock* batches, float step, int32_t triangleCount, BuildVertex* vertices, const KgoMesh& mesh,
                KgoMaterial* material, AoQueries* ao)
{
    const int32_t T = triangleCount;
    const int32_t cornerCount = 3 * T;

    // Weld: each corner finds the first earlier corner it may merge into.
    std::vector<BuildVertex> copy(vertices, vertices + cornerCount);
    std::vector<int32_t> remap(static_cast<size_t>(cornerCount));
    int32_t numUnique = 0;
    {
        KCORE::VertexWelder welder;
        welder.Reserve(cornerCount, kWeldCellSize);
        welder.SetAcceptCallback(VerticesEqual, copy.data());
        numUnique = welder.Weld(BuildVertexPosition, copy.data(), kWeldTolerance, cornerCount, remap.data());
    }

    // Compact: the unique vertices in order of first use, corners renumbered.
    std::vector<int32_t> number(static_cast<size_t>(cornerCount), -1);
    std::vector<uint32_t> indices(static_cast<size_t>(cornerCount));
    int32_t cur_index = 0;
    for (int32_t c = 0; c < cornerCount; ++c) {
        const int32_t rep = remap[size_t(c)];
        if (number[size_t(rep)] < 0) {
            number[size_t(rep)] = cur_index;
            vertices[cur_index++] = copy[size_t(rep)];
        }
        indices[size_t(c)] = uint32_t(number[size_t(rep)]);
    }
    K_ASSERT_AT(kSource, __LINE__, cur_index == numUnique, "cur_index == numUnique");
    const int32_t U = cur_index;

    // The new batch; elements of the block move when it grows, so it is reached by position.
    const int32_t batchIndex = kkBlockSize(batches);
    kkBlockSetCount(batches, batchIndex + 1);
    kkBatch* batch = kkBlockElement<kkBatch>(batches, batchIndex);
    if (!batch)
        return;
    kkBlockSetCount(&batch->material, 1);
    kkBlockSetCount(&batch->vertices, U);
    kkBlockSetCount(&batch->triangles, T);
    if (gMaterialCallback)
        if (kkMaterial* m = kkBlockElement<kkMaterial>(&batch->material, 0))
            gMaterialCallback(m, material);

    // Triangle order for the vertex cache and against overdraw; vertices numbered by first use.
    std::vector<float> positions(static_cast<size_t>(U) * 3);
    for (int32_t v = 0; v < U; ++v)
        for (int i = 0; i < 3; ++i)
            positions[size_t(3 * v + i)] = vertices[v].Word(kWordX + i);
    std::vector<uint32_t> order(static_cast<size_t>(cornerCount));
    std::vector<int32_t> outNumber(static_cast<size_t>(U));
    {
        KCORE::MeshOptimizer optimizer;
        optimizer.Optimize(indices.data(), order.data(), uint32_t(T), positions.data(), uint32_t(U), 3);
        KCORE::MeshOptimizer::RemapVertices(order.data(), cornerCount, U, outNumber.data());
    }

    // Bounds, and the bias: the box centre on a 1/16 grid.
    KCORE::Vector3 mn(INFINITY, INFINITY, INFINITY), mx(-INFINITY, -INFINITY, -INFINITY);
    for (int32_t v = 0; v < U; ++v) {
        for (int i = 0; i < 3; ++i) {
            mn[i] = std::min(mn[i], vertices[v].Word(kWordX + i));
            mx[i] = std::max(mx[i], vertices[v].Word(kWordX + i));
        }
    }
    float bias[3];
    for (int i = 0; i < 3; ++i)
        bias[i] = KCORE::RoundHalfAway((mn[i] + mx[i]) * 8.f) * 0.0625f;
    batch->bias = kkVector4{bias[0], bias[1], bias[2], step};
    batch->boundingBoxMin = kkVector3{mn.x, mn.y, mn.z};
    batch->boundingBoxMax = kkVector3{mx.x, mx.y, mx.z};

    const float invStep = 1.f / step;
    const bool bakeOcclusion = (mesh.mFlags & bakeVertexAO) != 0 && ao && ao->context;
    // Occlusion rays go to every core once the mesh's batches are built; here each vertex is queued.
    for (int32_t j = 0; j < U; ++j) {
        const BuildVertex& v = vertices[j];
        K_ASSERT(outNumber[size_t(j)] >= 0, "vertex %d of %d is used by no triangle", j, U);
        kkVertex* out = kkBlockElement<kkVertex>(&batch->vertices, outNumber[size_t(j)]);
        if (!out)
            continue;
        out->position.x = ToShort(KCORE::RoundHalfAway((v.Word(kWordX) - bias[0]) * invStep), mesh, "position");
        out->position.y = ToShort(KCORE::RoundHalfAway((v.Word(kWordY) - bias[1]) * invStep), mesh, "position");
        out->position.z = ToShort(KCORE::RoundHalfAway((v.Word(kWordZ) - bias[2]) * invStep), mesh, "position");
        out->normal = int32_t(
            KCORE::PackTangentFrame(VectorAt(v, kWordNormal0), VectorAt(v, kWordThird0), VectorAt(v, kWordSecond0)));
        out->uv0.x = ToShort(KCORE::RoundHalfAway(v.Word(kWordU0) * kTextureScale), mesh, "texture coordinate");
        out->uv0.y = ToShort(KCORE::RoundHalfAway(v.Word(kWordV0) * kTextureScale), mesh, "texture coordinate");
        out->normal1 = int32_t(
            KCORE::PackTangentFrame(VectorAt(v, kWordNormal1), VectorAt(v, kWordThird1), VectorAt(v, kWordSecond1)));
        out->uv1.x = ToShort(KCORE::RoundHalfAway(v.Word(kWordU1) * kTextureScale), mesh, "texture coordinate");
        out->uv1.y = ToShort(KCORE::RoundHalfAway(v.Word(kWordV1) * kTextureScale), mesh, "texture coordinate");
        out->boneIndex = int32_t(PackBytes(v.bones));
        out->boneWeight = int32_t(PackBytes(v.weights));
        out->position.w = 255;
        if (bakeOcclusion) {
            ao->batch.push_back(batchIndex);
            ao->record.push_back(outNumber[size_t(j)]);
            ao->position.push_back(VectorAt(v, kWordX));
            ao->normal.push_back(VectorAt(v, kWordNormal0));
        }
    }

    // Triangles in the new order; an index keeps the low 16 bits of its vertex number.
    for (int32_t t = 0; t < T; ++t) {
        kkTriangle* tri = kkBlockElement<kkTriangle>(&batch->triangles, t);
        if (!tri)
            continue;
        tri->a = int16_t(uint16_t(outNumber[order[size_t(3 * t)]]));
        tri->b = int16_t(uint16_t(outNumber[order[size_t(3 * t + 1)]]));
        tri->c = int16_t(uint16_t(outNumber[order[size_t(3 * t + 2)]]));
    }
}

void AoQueries::Resolve(kkBlock* batches)
{
    std::vector<float> open(position.size());
    AoContext::ComputeOcclusions(context, int(open.size()), position.data(), normal.data(), open.data());
    for (size_t i = 0; i < open.size(); ++i) {
        kkBatch* b = kkBlockElement<kkBatch>(batches, batch[i]);
        if (kkVertex* out = b ? kkBlockElement<kkVertex>(&b->vertices, record[i]) : nullptr)
            out->position.w = int16_t(KCORE::TruncToInt32(double(open[i]) * 255.0));
    }
}

} // namespace KTC
