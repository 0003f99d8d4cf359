// The conversion functions of the build tool's own records.
#include "kbag/kksystem.h"
#include "kschema/kkschema.h"

// Version 5 surfaces collide with tyres by default: the flag joins whatever the old record held.
void kkSurface4to5(const void* from, void* to) {
    (void)from;
    static_cast<kkSurface5*>(to)->flags |= 0x8;  // "tire collision" of kkSurfaceFlags
}

// Version 2 moved the visual-part lists into its single "vparts" element.
void kkVehicleMeta1to2(const void* from, void* to) {
    const auto* old = static_cast<const kkVehicleMeta1*>(from);
    auto* meta = static_cast<kkVehicleMeta*>(to);
    kkVehicleVpartMeta* vparts = kkBlockElement<kkVehicleVpartMeta>(&meta->vparts, 0);
    if (!vparts)
        return;
    kkBlockCopy(&vparts->visualParts, &old->visualParts);
    kkBlockCopy(&vparts->visualPartVariants, &old->visualPartVariants);
}
