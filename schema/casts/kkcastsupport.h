// What the conversion functions share.
#pragma once

#include <cstdint>

#include "kbag/kksystem.h"

// An element of a block of the record being converted from. That record is read as it was stored and
// is not set up, so its blocks may hold fewer elements than the schema's minimum: a missing element
// means there is nothing to carry over (null, without a report). The element-size check stays.
template <typename T>
const T* kkCastOldElement(const kkBlock& block, int32_t position)
{
    if (position < 0 || position >= block.count)
        return nullptr;
    return kkBlockElement<T>(const_cast<kkBlock*>(&block), position);
}

// Copies a block of the record being converted from into the new record's block of the same type.
// An old block left below the new one's minimum (empty) has nothing to carry over: the new block
// keeps the minimum's default elements rather than being shrunk below its minimum.
inline void kkCastCopyBlock(kkBlock* to, const kkBlock& from)
{
    if (from.count > 0)
        kkBlockCopy(to, &from);
}
