// A render batch's material: filled from its source material (name, specular level, glossiness and
// maps) and from the surface settings its name selects (shader, priority, clutter objects).
#pragma once

#include <cstdint>

#include "kcore/stringallocator.h"

struct kkMaterial;

namespace KTC {

struct KgoMaterial;

// Fallback maps.
extern const char kDefaultTextureBitmap[]; // "data/art/debug/texture/default_c.bmap"
extern const char kEmptyVehicleBitmap[];   // "data/vehicle/shared/art/empty.bmap"

// The material callbacks: the batch's material record, freshly set to its schema defaults, and the
// batch's source material. A vehicle's "car_body" materials lose their diffuse maps.
void FillSceneMaterial(kkMaterial* material, KgoMaterial* source);
void FillVehicleMaterial(kkMaterial* material, KgoMaterial* source);

// The bitmap path of a ".tga" image path (asserts on a short path or another suffix).
KCORE::String CheckTexturePath(const KCORE::String& imagePath);
// The matching normal-specular image: "x_c.tga" gives "x_ns.tga".
KCORE::String NormalSpecularPath(const KCORE::String& imagePath);
// The map type of a source texture type (0 to 11; asserts on any other).
int32_t TextureTypeFromSource(int32_t sourceType);
// The project-relative path of a texture image of the owner material; a path that is not UTF-8 text is
// refused by the material's name, one that leaves the project by an assertion, and either stands for the
// debug texture.
KCORE::String ProjectTexturePath(const KgoMaterial& owner, const KCORE::String& imagePath);

// The two terrain-blend variants: with an opacity map (layers appended to the maps already set) and
// without one (exactly twelve maps named after the blend and albedo maps).
void SetLayeredTerrainMaterial(kkMaterial* material, KgoMaterial* source);
void SetTerrainBlendMaterial(kkMaterial* material, KgoMaterial* source);

} // namespace KTC
