// KC::BodySystem: the part of the body system that soft-body links reach: waking a body and, through
// its links, the bodies linked to it.
#pragma once

#include <cstdint>
#include <vector>

#include "kcore/poolmemorymanager.h"

namespace KC {

class Body;

class BodySystem {
public:
    // One record per body, indexed by the body's mSystemIndex. Slots are 1-based; a negative slot
    // (bit 15 set) marks a stale entry, 0 none.
    struct BroadphaseRecord {
        uint16_t mFixed;       // non-zero for a body that never moves
        int16_t mSleepingSlot; // slot in the sleeping list
        int16_t mAwakeSlot;    // slot in the awake list
    };

    struct Broadphase {
        std::vector<BroadphaseRecord> mRecords;
        int32_t mAwakeCount = 0;
        std::vector<uint16_t> mSleeping; // body indices
        std::vector<uint16_t> mAwake;    // body indices; grows with mAwakeCount
    };

    // An element of the active list: a ring through the list head.
    struct ActiveElement {
        ActiveElement* mpPrev;
        ActiveElement* mpNext;
        Body* mpBody;
    };

    // The pool serves the active-list elements.
    explicit BodySystem(int32_t poolSize);
    ~BodySystem();
    BodySystem(const BodySystem&) = delete;
    BodySystem& operator=(const BodySystem&) = delete;

    // Wakes the body and, recursively, every body linked to it that is not awake yet.
    void ActivateBody(Body* pBody);

    int32_t ActiveCount() const { return mActiveCount; }
    const ActiveElement* ActiveHead() const { return &mActiveHead; }

    Broadphase mBroadphase;
    void* mpCallbackContext = nullptr; // handed to activation callbacks

private:
    ActiveElement mActiveHead;
    int32_t mActiveCount = 0;
    KCORE::PoolMemoryManager mPool;
};

} // namespace KC
