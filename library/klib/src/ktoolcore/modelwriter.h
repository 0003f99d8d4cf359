// The models block of a scene or vehicle record: one kkModel per assembled model, with its render
// meshes, bounds, matrix, collision shape, animation, skin bones, dummies and heading; and the
// verbose model report.
#pragma once

#include <vector>

#include "kcore/matrix4.h"
#include "ktoolcore/collisionshape.h"
#include "ktoolcore/modelassembly.h"

struct kkBlock;
struct kkModel;
struct kkProgressiveMesh;
struct kkShape;

namespace KTC {

// Fills a model's one "shape" element (at its schema defaults) for a model in collision or dynamic:
// the collision shape build, unless a test passes its own.
using CollisionShapeWriter = void (*)(kkShape* shape, const ModelSource& source);

// Shader ids of the materials whose meshes turn to face the camera: their bounds become spheres.
const int32_t SHADER_BILLBOARD = 90;
const int32_t SHADER_BILLBOARD_INSTANCED = 91;
const int32_t SHADER_SPRITE = 104;

// Sets the block's count to the number of models and fills element i from model i.
void WriteModels(kkBlock* models, const std::vector<ModelSource>& sources,
                 CollisionShapeWriter writeShape = WriteCollisionShape);
void WriteModel(kkModel* model, const ModelSource& source, CollisionShapeWriter writeShape = WriteCollisionShape);
void WriteProgressiveMesh(kkProgressiveMesh* mesh, const ModelMeshSet& set);
void WriteKeyFrames(kkBlock* keyframes, const std::vector<AnimationKey>& keys);
void WriteSkinBones(kkBlock* skinBones, const std::vector<SkinBone>& bones);
// Each dummy's pose relative to the model: its model matrix times inverseModel.
void WriteModelDummies(kkBlock* dummies, const std::vector<KgoObject*>& objects, const KCORE::Matrix4& inverseModel);
bool UsesBillboardShader(kkProgressiveMesh* mesh);

// "Models:", each model with a base mesh with its material names and vertex count, and the total.
void PrintModelReport(kkBlock* models);

} // namespace KTC
