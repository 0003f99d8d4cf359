// KCORE::Singleton: a reference-counted process-wide instance, created by the first AddRef.
#pragma once

#include "kcore/kassert.h"

namespace KCORE {

template <typename T>
class Singleton {
public:
    static bool Exists() { return s_pInstance != nullptr; }

    static T* GetInstance()
    {
        K_ASSERT_AT(__FILE__, __LINE__, s_pInstance, "s_pInstance", "No instance created for %s", T::ClassName());
        return s_pInstance;
    }

    // Creates the instance when there is none and adds one reference.
    static T* AddRef()
    {
        if (!s_pInstance)
            s_pInstance = new T();
        ++s_RefCount;
        return s_pInstance;
    }

    // Drops one reference; the last one destroys the instance.
    static void Release()
    {
        if (s_RefCount > 0 && --s_RefCount == 0) {
            delete s_pInstance;
            s_pInstance = nullptr;
        }
    }

protected:
    Singleton() = default;
    ~Singleton() = default;

    static inline T* s_pInstance = nullptr;
    static inline int s_RefCount = 0;
};

} // namespace KCORE
