// The conversion functions of the track records: track cameras and track data.
#include <cstdint>

#include "casts/kkcastsupport.h"
#include "kbag/kksystem.h"
#include "kschema/kkschema.h"

// The camera's kind moved from its flags into a type, and its positions into a block: a moving camera
// ("moving" flag 0x8) runs from its position to its end position, any other one stands at its position.
void kkTrackCamera4to5(const void* from, void* to)
{
    const auto* old = static_cast<const kkTrackCamera4*>(from);
    auto* camera = static_cast<kkTrackCamera5*>(to);
    const bool moving = (old->flags & 0x8u) != 0;
    if (moving)
        camera->type = 2;  // "moving"
    else if (old->flags & 0x1u)
        camera->type = 1;  // "fixed"
    camera->flags = old->flags & 0x6u;  // "start camera" and "sector activation" remain
    camera->rotation = old->fixedRotation;
    kkBlockSetCount(&camera->position, moving ? 2 : 1);
    if (kkVector3Box* start = kkBlockElement<kkVector3Box>(&camera->position, 0))
        start->value = old->position;
    if (moving)
        if (kkVector3Box* end = kkBlockElement<kkVector3Box>(&camera->position, 1))
            end->value = old->endPosition;
}

// Each position gets its rotation; the last of several positions takes the end rotation.
// A stored camera without positions has nothing to carry: the new block keeps its one default entry.
void kkTrackCamera5to6(const void* from, void* to)
{
    auto* old = const_cast<kkTrackCamera5*>(static_cast<const kkTrackCamera5*>(from));
    auto* camera = static_cast<kkTrackCamera6*>(to);
    const int32_t n = old->position.count;
    if (n < 1)
        return;
    kkBlockSetCount(&camera->posAndRot, n);
    for (int32_t i = 0; i < n; ++i) {
        const kkVector3Box* position = kkBlockElement<kkVector3Box>(&old->position, i);
        kkTrackCameraPosRotEntry* entry = kkBlockElement<kkTrackCameraPosRotEntry>(&camera->posAndRot, i);
        if (!position || !entry)
            continue;
        entry->position = position->value;
        entry->rotation = i == n - 1 && i > 0 ? old->endRotation : old->rotation;
    }
}

// The entries gain a field of view, a screen position and smoothing, which start at their defaults.
void kkTrackCamera6to7(const void* from, void* to)
{
    auto* old = const_cast<kkTrackCamera6*>(static_cast<const kkTrackCamera6*>(from));
    auto* camera = static_cast<kkTrackCamera7*>(to);
    const int32_t n = old->posAndRot.count;
    if (n < 1)
        return;
    kkBlockSetCount(&camera->dataEntry, n);
    for (int32_t i = 0; i < n; ++i) {
        const kkTrackCameraPosRotEntry* was = kkBlockElement<kkTrackCameraPosRotEntry>(&old->posAndRot, i);
        kkTrackCameraEntry* entry = kkBlockElement<kkTrackCameraEntry>(&camera->dataEntry, i);
        if (!was || !entry)
            continue;
        entry->position = was->position;
        entry->rotation = was->rotation;
    }
}

void kkTrackCamera10to11(const void* from, void* to)
{
    const auto* old = static_cast<const kkTrackCamera10*>(from);
    static_cast<kkTrackCamera*>(to)->moveBetweenSectors = old->activeBetweenSectors;
}

// Only the first camera set is kept.
void kkTrackData1to2(const void* from, void* to)
{
    const auto* old = static_cast<const kkTrackData1*>(from);
    if (const kkTrackCameraList* first = kkCastOldElement<kkTrackCameraList>(old->cameraSets, 0))
        kkBlockCopy(&static_cast<kkTrackData2*>(to)->cameras, &first->cameras);
}

// The minimap centre's second component was its z.
void kkTrackData3to4(const void* from, void* to)
{
    const auto* old = static_cast<const kkTrackData3*>(from);
    auto* data = static_cast<kkTrackData4*>(to);
    data->minimapWorldCenterX = old->minimapWorldCenter.x;
    data->minimapWorldCenterZ = old->minimapWorldCenter.y;
}

void kkTrackData14to15(const void* from, void* to)
{
    const auto* old = static_cast<const kkTrackData14*>(from);
    auto* data = static_cast<kkTrackData15*>(to);
    data->freeCamMaxDistanceX = old->freeCamMaxDistance;
    data->freeCamMaxDistanceZ = old->freeCamMaxDistance;
}
