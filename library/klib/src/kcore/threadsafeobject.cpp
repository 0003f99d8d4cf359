#include "kcore/threadsafeobject.h"

#include "kcore/kassert.h"

namespace KCORE {

static const char* const kSource = "library/klib/src/kcore/threadsafeobject";

ThreadSafeObject::ThreadSafeObject() : mLockCount(0) {}

ThreadSafeObject::~ThreadSafeObject() { K_ASSERT_AT(kSource, 27, mLockCount == 0, "mLockCount==0"); }

void ThreadSafeObject::Lock()
{
    mMutex.lock();
    ++mLockCount;
}

void ThreadSafeObject::Unlock()
{
    bool held = mLockCount > 0;
    K_ASSERT_AT(kSource, 30, mLockCount > 0, "mLockCount>0");
    --mLockCount;
    // An unbalanced unlock must not release a mutex this thread does not hold.
    if (held)
        mMutex.unlock();
}

} // namespace KCORE
