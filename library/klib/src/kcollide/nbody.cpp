/*
 * Wakes bodies and keeps the awake ones in a ring of pool-allocated elements. Waking a body
 * updates its state flags, then its broadphase slots, then the ring, and then runs its callback
 * before the wake spreads through its links. The flags change first because the recursion relies
 * on them to stop.
 */
#include "kcollide/nbody.h"

#include "kcollide/body.h"
#include "kcore/kassert.h"

namespace KC {

namespace {
const char* const kSource = "library/klib/src/kcollide/nbody";
}

BodySystem::BodySystem(int32_t poolSize) : mPool(poolSize, false)
{
    // An empty ring is the head pointing at itself, so insertion and traversal need no null
    // checks.
    mActiveHead.mpPrev = &mActiveHead;
    mActiveHead.mpNext = &mActiveHead;
    mActiveHead.mpBody = nullptr;
}

BodySystem::~BodySystem()
{
    // The elements go with the pool; the bodies may already be gone.
    ActiveElement* e = mActiveHead.mpNext;
    while (e != &mActiveHead) {
        // The successor is read before Free, since the element's memory belongs to the pool
        // afterwards.
        ActiveElement* next = e->mpNext;
        mPool.Free(e);
        e = next;
    }
}

void BodySystem::ActivateBody(Body* pBody)
{
    K_ASSERT_AT(kSource, __LINE__, pBody->IsInSystem(), "pBody->IsInSystem()");
    // Goes on only for a body that is in the system and not yet active, so waking an awake body
    // changes nothing.
    if ((pBody->mStateFlags & (BODYSTATE_INSYSTEM | BODYSTATE_ACTIVE)) != BODYSTATE_INSYSTEM)
        return;

    pBody->mStateFlags = (pBody->mStateFlags & ~0x3u) | BODYSTATE_ACTIVE;
    pBody->mCounters[1] = 0;
    pBody->mCounters[2] = 0;

    const int32_t index = pBody->mSystemIndex;
    if (index >= 0 && size_t(index) < mBroadphase.mRecords.size()) {
        BroadphaseRecord& r = mBroadphase.mRecords[size_t(index)];
        if (r.mFixed == 0) {
            int32_t s = r.mAwakeSlot;
            if (s == 0) {
                s = mBroadphase.mAwakeCount + 1;
                mBroadphase.mAwakeCount = s;
            } else if (s < 0) {
                // Masking off bit 15 recovers the slot held before it went stale, so the body
                // reuses it: 0x8003 gives slot 3, index 2 in mAwake.
                s &= 0x7fff;
            }
            if (s >= 1) {
                if (mBroadphase.mAwake.size() < size_t(s))
                    mBroadphase.mAwake.resize(size_t(s), 0);
                mBroadphase.mAwake[size_t(s - 1)] = static_cast<uint16_t>(index);
            }
            r.mAwakeSlot = static_cast<int16_t>(s);
        }
        const int32_t t = r.mSleepingSlot;
        if (t > 0) {
            // The sleeping entry is marked stale in place, not erased, so the slots held by other
            // records stay valid. Slot 5 becomes 0x8005 in the record.
            if (size_t(t) <= mBroadphase.mSleeping.size())
                mBroadphase.mSleeping[size_t(t - 1)] |= 0x8000u;
            r.mSleepingSlot = static_cast<int16_t>(static_cast<uint16_t>(t) | 0x8000u);
        }
    }

    K_ASSERT_AT(kSource, __LINE__, pBody->mpActiveIterator == nullptr, "pBody->mpActiveIterator == NULL");
    void* pPtr = mPool.Allocate(sizeof(ActiveElement), kSource, __LINE__);
    K_ASSERT_AT(kSource, __LINE__, pPtr, "pPtr", "OUT OF MEMORY");
    if (pPtr) {
        ActiveElement* e = static_cast<ActiveElement*>(pPtr);
        // Links the element in before the head, which is the tail of the ring, so bodies stay in
        // the order they woke.
        e->mpPrev = mActiveHead.mpPrev;
        e->mpNext = &mActiveHead;
        e->mpBody = pBody;
        mActiveHead.mpPrev->mpNext = e;
        mActiveHead.mpPrev = e;
        ++mActiveCount;
        pBody->mpActiveIterator = e;
    }

    pBody->mActivationFactors[0] = pBody->mActivationFactors[1];
    pBody->mActivationFactors[2] = pBody->mActivationFactors[1];

    if (pBody->mpActivateCallback)
        pBody->mpActivateCallback(mpCallbackContext, pBody->mpUserData);

    for (BodyLinkList::Element* e = pBody->mLinks.Head(); e; e = e->mpNext) {
        Body* other = e->mpLink ? e->mpLink->mpOther : nullptr;
        // This body is already flagged active, so two bodies linked to each other do not recurse
        // forever.
        if (other && !(other->mStateFlags & BODYSTATE_ACTIVE))
            ActivateBody(other);
    }
}

} // namespace KC
