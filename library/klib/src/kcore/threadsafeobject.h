// The lock of every shared object: a re-entrant mutex with a nesting count.
#pragma once

#include <mutex>

namespace KCORE {

class ThreadSafeObject {
public:
    ThreadSafeObject();
    virtual ~ThreadSafeObject();
    ThreadSafeObject(const ThreadSafeObject&) = delete;
    ThreadSafeObject& operator=(const ThreadSafeObject&) = delete;

    void Lock();
    void Unlock();
    int LockCount() const { return mLockCount; }

protected:
    std::recursive_mutex mMutex;
    int mLockCount;
};

class ScopedLock {
public:
    explicit ScopedLock(ThreadSafeObject* object) : mpObject(object) { mpObject->Lock(); }
    ~ScopedLock() { mpObject->Unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    ThreadSafeObject* mpObject;
};

} // namespace KCORE
