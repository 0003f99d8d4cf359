#include "kcore/threadsafeobject.h"

#include "kcore/kassert.h"

namespace KCORE {

static const char* const kSource = "library/klib/src/kcore/threadsafeobject";

ThreadSafeObject::ThreadSafeObject() : mLockCount(0) {}

ThreadSafeObject::~ThreadSafeObject()
{
    K_ASSERT_AT(kSource, 27, mLockCount == 0, "mLockCount==0");
}

void ThreadSafeObject::Lock()
{
    mMutex.lock();
    ++mLockCount;
}

void ThreadSafeObject::Unlock()
{
    K_ASSERT_AT(kSource, 30, mLockCount > 0, "mLockCount>0");
    --mLockCount;
    mMutex.unlock();
}

} // namespace KCORE
