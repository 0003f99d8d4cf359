/*
 * Fills a render batch's material record from its source material and the surface settings found
 * by name. FillSceneMaterial does the shared work: it sets the scalar fields, then chooses how to
 * build the maps from the shader and the presence of an opacity texture, and finally adds clutter.
 * FillVehicleMaterial runs it and then swaps some bitmaps. Image paths are first made
 * project-relative and then turned from ".tga" into ".bmap"; suffix edits come between the two,
 * because they search for ".tga" endings.
 */
#include "ktoolcore/material.h"

#include <string>

#include "kbag/kkpath.h"
#include "kbag/kksystem.h"
#include "kcore/kassert.h"
#include "kschema/kkschema.h"
#include "ktoolcore/asciicase.h"
#include "ktoolcore/buildpaths.h"
#include "ktoolcore/kgoobject.h"
#include "ktoolcore/shadernames.h"
#include "ktoolcore/sourcepathtext.h"
#include "ktoolcore/surfacephysics.h"

namespace KTC {

const char kDefaultTextureBitmap[] = "data/art/debug/texture/default_c.bmap";
const char kEmptyVehicleBitmap[] = "data/vehicle/shared/art/empty.bmap";

namespace {

// The image form of kDefaultTextureBitmap, for results that still pass through CheckTexturePath,
// which turns it into that bitmap path. It ends in "_c.tga", so NormalSpecularPath accepts it too.
const char kDefaultTextureImage[] = "data/art/debug/texture/default_c.tga";

// kkTextureType values the rules below name.
constexpr int32_t kDiffuseColor = 1;
constexpr int32_t kOpacity = 6;
constexpr int32_t kFilterColor = 7;
// Valid types run from 0 to 11.
constexpr int32_t kTextureTypeCount = 12;

// The U and V tiling are the first two diagonal elements of the transform; its other elements are
// not considered.
float UScale(const KgoTexture& t) { return t.mUvTransform.m[0]; }
float VScale(const KgoTexture& t) { return t.mUvTransform.m[5]; }

// Reaches a vector component by number, 0 for x up to 3 for w. The index is not checked, so
// callers must stay in that range.
float& Lane(kkVector4& v, int i)
{
    float* lanes[4] = {&v.x, &v.y, &v.z, &v.w};
    return *lanes[i];
}

// The first source texture of a type, or null.
const KgoTexture* FirstOfType(const KgoMaterial& source, int32_t type)
{
    for (const KgoTexture* t : source.mTextures)
        if (t->mType == type)
            return t;
    return nullptr;
}

// One more map; null when the block is full (the data library has reported it).
kkTexture* AppendTexture(kkMaterial* material, int32_t type, const KCORE::String& bitmap)
{
    // Growing a block can move its elements, so the returned pointer is good only until the next
    // append to the same block.
    kkTexture* texture = kkBlockAppend<kkTexture>(&material->textures, 1);
    if (texture) {
        kkReferenceSet(&texture->bitmap, bitmap.c_str());
        texture->type = type;
    }
    return texture;
}

// The text up to the first occurrence of suffix, followed by replacement.
KCORE::String ReplaceSuffix(const KCORE::String& path, const char* suffix, const char* replacement)
{
    // Whatever follows the suffix is dropped. If the suffix is absent the whole path is kept and
    // the replacement appended, so callers check for it first. "a_c.tga" with "_c.tga" and
    // "_ns.tga" gives "a_ns.tga".
    return path.substr(0, path.find(suffix)) + replacement;
}

// A layer's blend parameters: whether its first integer field marks it (0 then, else 1) and its
// tiling.
void SetLayerParameters(kkMaterial* material, int lane, const KgoTexture& layer)
{
    // One lane across the three parameters belongs to one layer: a layer in lane 1 tiled 4 by 2
    // sets miscParam1.y to 4 and miscParam2.y to 2.
    Lane(material->miscParam0, lane) = layer.mValues[0] == 1 ? 0.0f : 1.0f;
    Lane(material->miscParam1, lane) = UScale(layer);
    Lane(material->miscParam2, lane) = VScale(layer);
}

// Appends one clutter record per settings entry, in the same order, and stops at the first element
// that cannot be had.
void FillClutters(kkMaterial* material, kkSurfaceSettings* settings)
{
    const int32_t count = kkBlockSize(&settings->clutter);
    for (int32_t i = 0; i < count; ++i) {
        const kkSurfaceClutterSettings* from = kkBlockElement<kkSurfaceClutterSettings>(&settings->clutter, i);
        kkClutter* to = kkBlockAppend<kkClutter>(&material->clutters, 1);
        if (!from || !to)
            return;
        to->density = from->densityPC;
        to->blendingDistanceMin = from->blendDistanceMin;
        to->blendingDistanceMax = from->blendDistanceMax;
        to->sizeBase = from->sizeBase;
        to->sizeRange = from->sizeRange;
        to->orientation = from->orientation;
        to->channelIndex = from->channelIndex;
        to->colorMapTint = from->colorMapTint;
        // Without a named scene file the new record keeps the scene it was created with.
        if (const char* scene = kkReferenceName(&from->sceneFile))
            kkReferenceSet(&to->scene, scene);
        kkStringCopy(&to->objectName, &from->objectName);
    }
}

} // namespace

KCORE::String ProjectTexturePath(const KgoMaterial& owner, const KCORE::String& imagePath)
{
    if (!CheckPathText("Material", owner.mName.c_str(), "texture path", imagePath.c_str()))
        return kDefaultTextureImage;
    const KCORE::String relative = get_relative_path(imagePath.c_str());
    // Tested on the relative form, since that is the path that would be stored. The fallback below
    // applies even when execution continues after the assertion.
    const bool leaves = kkPathLeavesProject(relative.c_str());
    K_ASSERT(!leaves, "texture '%s' lies outside the project ('%s')", imagePath.c_str(), relative.c_str());
    return leaves ? KCORE::String(kDefaultTextureImage) : relative;
}

KCORE::String CheckTexturePath(const KCORE::String& imagePath)
{
    K_ASSERT(imagePath.length() > 4, "image name length is too short '%s'", imagePath.c_str());
    // Four characters or fewer leave no room for a name before ".tga". The test also protects the
    // length arithmetic below.
    if (imagePath.length() <= 4)
        return kDefaultTextureBitmap;
    // The suffix may be in any case. Another suffix is only asserted on; if execution continues,
    // its last three characters are still replaced, so "x.png" gives "x.bmap".
    K_ASSERT(EqualsIgnoringCase(imagePath.c_str() + imagePath.length() - 4, ".tga"),
             "image ('%s') has invalid suffix, it should be '.tga'", imagePath.c_str());
    // Keeps the dot: "wall_c.tga" has 10 characters, the first 7 are "wall_c." and the result is
    // "wall_c.bmap".
    return imagePath.substr(0, imagePath.length() - 3) + "bmap";
}

KCORE::String NormalSpecularPath(const KCORE::String& imagePath)
{
    const size_t typePos = imagePath.find("_c.tga");
    K_ASSERT(typePos != std::string::npos);
    // A path without "_c.tga", matched with case, comes back unchanged after the assertion.
    if (typePos == std::string::npos)
        return imagePath;
    return imagePath.substr(0, typePos) + "_ns.tga";
}

// A valid type is returned as it is; another asserts and falls back to 0. FillSceneMaterial
// refuses bad types before calling, so it does not depend on the fallback.
int32_t TextureTypeFromSource(int32_t sourceType)
{
    if (sourceType >= 0 && sourceType < kTextureTypeCount)
        return sourceType;
    K_ASSERT(0);
    return 0;
}

// Adds to the maps FillSceneMaterial has already appended, so it must run after them. If one of
// the five required textures is missing, those maps stay and no layer parameters are set.
void SetLayeredTerrainMaterial(kkMaterial* material, KgoMaterial* source)
{
    const KgoTexture* c0 = FirstOfType(*source, 0);
    const KgoTexture* c1 = FirstOfType(*source, 2);
    const KgoTexture* c2 = FirstOfType(*source, 4);
    const KgoTexture* c3 = FirstOfType(*source, 5);
    const KgoTexture* m = FirstOfType(*source, 7);
    K_ASSERT(c0);
    K_ASSERT(c1);
    K_ASSERT(c2);
    K_ASSERT(c3);
    K_ASSERT(m);
    if (!c0 || !c1 || !c2 || !c3 || !m)
        return;

    const KgoTexture* colourLayers[3] = {c0, c1, c2};
    // The name of the type 5 texture alone decides whether normal-specular maps are added; the
    // layer parameters below are set either way.
    if (c3->mPath.find("_c.tga") != KCORE::String::npos) {
        // Each map goes to the type after its colour layer, so 0, 2 and 4 give 1, 3 and 5. A type
        // 2 layer "rock_c.tga" adds "rock_ns.bmap" with type 3.
        for (const KgoTexture* layer : colourLayers) {
            const KCORE::String bitmap =
                CheckTexturePath(NormalSpecularPath(ProjectTexturePath(*source, layer->mPath)));
            if (!AppendTexture(material, layer->mType + 1, bitmap))
                break;
        }
    }
    const KgoTexture* layers[4] = {c0, c1, c2, m};
    for (int i = 0; i < 4; ++i)
        SetLayerParameters(material, i, *layers[i]);
}

// Checks all textures and names before writing, so an unsuitable source leaves the map block and
// the parameters as they were.
void SetTerrainBlendMaterial(kkMaterial* material, KgoMaterial* source)
{
    const KgoTexture* blend_c = FirstOfType(*source, 0);
    const KgoTexture* albedo0 = FirstOfType(*source, 1);
    const KgoTexture* albedo1 = FirstOfType(*source, 2);
    const KgoTexture* albedo2 = FirstOfType(*source, 3);
    K_ASSERT(blend_c && albedo0 && albedo1 && albedo2, "invalid terrain blend material");
    if (!blend_c || !albedo0 || !albedo1 || !albedo2)
        return;

    const KCORE::String b = ProjectTexturePath(*source, blend_c->mPath);
    const bool blendNamed = b.find("_blend_c.tga") != KCORE::String::npos;
    K_ASSERT(blendNamed, "invalid terrain blend material");
    const KgoTexture* albedo[3] = {albedo0, albedo1, albedo2};
    KCORE::String a[3];
    bool albedoNamed = true;
    // Goes through all three albedo maps even after a bad name, so that each one is asserted on.
    for (int i = 0; i < 3; ++i) {
        a[i] = ProjectTexturePath(*source, albedo[i]->mPath);
        const bool named = a[i].find("_c.tga") != KCORE::String::npos;
        K_ASSERT(named, "invalid terrain blend material");
        albedoNamed = albedoNamed && named;
    }
    // Both name checks are needed because ReplaceSuffix would otherwise append its replacement to
    // an unmatched path.
    if (!blendNamed || !albedoNamed)
        return;

    // Element i has map type i.
    const KCORE::String images[12] = {
        a[0],
        ReplaceSuffix(a[0], "_c.tga", "_ns.tga"),
        a[1],
        ReplaceSuffix(a[1], "_c.tga", "_ns.tga"),
        a[2],
        ReplaceSuffix(a[2], "_c.tga", "_ns.tga"),
        b,
        b,
        ReplaceSuffix(b, "_blend_c.tga", "_macro_ns.tga"),
        ReplaceSuffix(b, "_blend_c.tga", "_color_c.tga"),
        ReplaceSuffix(b, "_blend_c.tga", "_clutter_color_t.tga"),
        ReplaceSuffix(b, "_blend_c.tga", "_clutter_mask_t.tga"),
    };
    // Sets the count outright instead of appending, since the position in the table is also the
    // map type. With "hill_blend_c.tga", types 6 and 7 both hold the blend map and type 8 holds
    // "hill_macro_ns.bmap".
    kkBlockSetCount(&material->textures, 12);
    for (int32_t i = 0; i < 12; ++i) {
        kkTexture* texture = kkBlockElement<kkTexture>(&material->textures, i);
        if (!texture)
            break;
        kkReferenceSet(&texture->bitmap, CheckTexturePath(images[i]).c_str());
        texture->type = i;
    }
    for (int i = 0; i < 3; ++i)
        SetLayerParameters(material, i, *albedo[i]);
    // The three albedo layers fill x, y and z; there is no fourth layer, so the w lane is cleared.
    material->miscParam0.w = 0.0f;
    material->miscParam1.w = 0.0f;
    material->miscParam2.w = 0.0f;
}

void FillSceneMaterial(kkMaterial* material, KgoMaterial* source)
{
    // May be null. Priority then keeps its default and no clutter is added, while the shader id is
    // still asked for.
    kkSurfaceSettings* settings = GetSurfaceSettings(source->mName);
    kkStringSet(&material->name, source->mName.c_str());
    const int32_t shaderId = SurfaceShaderId(settings);
    material->shaderId = shaderId;
    if (settings)
        material->priority = settings->priority;
    material->specularLevel = source->mSpecularLevel;
    material->glossiness = source->mGlossiness;
    // Stays zero unless the loop below meets a filter-colour map, whose tiling is then copied;
    // with several, the last one counts.
    material->detailMacroMapTilingU = 0.0f;
    material->detailMacroMapTilingV = 0.0f;

    // A terrain blend without an opacity map builds its full set of twelve maps itself, so the
    // general texture loop is skipped.
    if (shaderId == kShaderTerrainBlend && !FirstOfType(*source, kOpacity)) {
        SetTerrainBlendMaterial(material, source);
    } else {
        // A source without textures still gets one diffuse map, the debug bitmap.
        if (source->mTextures.IsEmpty()) {
            AppendTexture(material, kDiffuseColor, kDefaultTextureBitmap);
        } else {
            for (const KgoTexture* t : source->mTextures) {
                // Checked before the conversion, which would turn a bad type into 0 and so file
                // the texture under the wrong map.
                if (t->mType < 0 || t->mType >= kTextureTypeCount)
                    K_FATAL("Material \"%s\": its texture \"%s\" has type %i, outside the texture types 0 to %i",
                            source->mName.c_str(), t->mPath.c_str(), int(t->mType), int(kTextureTypeCount - 1));
                const KCORE::String bitmap = CheckTexturePath(ProjectTexturePath(*source, t->mPath));
                kkTexture* texture = AppendTexture(material, TextureTypeFromSource(t->mType), bitmap);
                if (!texture)
                    break;
                if (texture->type == kFilterColor) {
                    material->detailMacroMapTilingU = UScale(*t);
                    material->detailMacroMapTilingV = VScale(*t);
                }
            }
        }
        // Reached for this shader only when an opacity map exists, because the other case took the
        // branch above.
        if (shaderId == kShaderTerrainBlend)
            SetLayeredTerrainMaterial(material, source);
    }

    if (settings)
        FillClutters(material, settings);
}

// Needs the finished map list, so the scene fill comes first. The "car_body" search matches
// anywhere in the name, with case.
void FillVehicleMaterial(kkMaterial* material, KgoMaterial* source)
{
    FillSceneMaterial(material, source);
    if (source->mName.find("car_body") == KCORE::String::npos)
        return;
    const int32_t count = kkBlockSize(&material->textures);
    for (int32_t i = 0; i < count; ++i) {
        kkTexture* texture = kkBlockElement<kkTexture>(&material->textures, i);
        // Replaces every diffuse bitmap, including the debug one given to a source without
        // textures. The map and its type stay in the list.
        if (texture && texture->type == kDiffuseColor)
            kkReferenceSet(&texture->bitmap, kEmptyVehicleBitmap);
    }
}

} // namespace KTC
