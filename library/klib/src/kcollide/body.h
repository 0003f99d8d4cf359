// KC::Body: the rigid body of the collision library: a motion state, a collision shape it does not
// own, flags, and what a body system needs to wake it and the bodies linked to it.
#pragma once

#include <cstdint>

#include "kcollide/kpmotion.h"
#include "kcore/array.h"

namespace KC {

class kpShape;
class SoftBody;
class Body;

enum : uint32_t {
    BODYFLAG_KINEMATIC = 0x2000, // soft-body links treat the body as kinematic
};

enum : uint32_t {
    BODYSTATE_ACTIVE = 0x04,
    BODYSTATE_INSYSTEM = 0x20,
};

// A link between two bodies as a body system keeps it; seen from one body, the second field is the
// other one.
struct BodyConnection {
    void* mpSystemData;
    Body* mpOther;
};

// The body's links: a doubly linked list with an element count, elements on the core allocator.
class BodyLinkList {
public:
    struct Element {
        Element* mpPrev;
        Element* mpNext;
        BodyConnection* mpLink;
    };

    BodyLinkList() = default;
    ~BodyLinkList() { Clear(); }
    BodyLinkList(const BodyLinkList&) = delete;
    BodyLinkList& operator=(const BodyLinkList&) = delete;

    Element* Head() const { return mpHead; }
    int32_t Count() const { return mCount; }
    void PushBack(BodyConnection* link);
    void Clear(); // frees every element

private:
    Element* mpHead = nullptr;
    Element* mpTail = nullptr;
    int32_t mCount = 0;
};

using BodyActivateCallback = void (*)(void* callbackContext, void* userData);

class alignas(16) Body {
public:
    // Reads the solver iteration count from the default solver-info tuple, so
    // KC::RegisterCollideDefaults must have run.
    Body();
    // The body must have left its body system. The collision shape is not touched.
    ~Body();
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    uint32_t GetStateFlags() const { return mStateFlags; }
    bool IsInSystem() const { return (mStateFlags & BODYSTATE_INSYSTEM) != 0; }

    void* mReserved = nullptr; // not used by this library
    int32_t mSystemIndex = -1; // index in the body system; -1 in none
    kpShape* mpCollisionShape = nullptr;
    kpMotion mMotion;
    void* mSystemData0[2] = {}; // the fields named mSystem* belong to the body system
    uint32_t mFlags = 1;
    uint32_t mStateFlags = 0x101; // bit 0x100: the creator has placed the body
    uint32_t mSystemWord = 0;
    void* mSystemData1 = nullptr;
    uint32_t mCounters[3] = {}; // activation resets the second and the third
    float mSystemFactors0[2] = {0.3f, 0.7f};
    float mSystemFactor1 = 0.f;
    float mActivationFactors[3] = {1.25f, 1.25f, 1.25f}; // activation copies [1] into [0] and [2]
    float mSystemFactor2 = 1.f;
    void* mSystemData2 = nullptr;
    BodyLinkList mLinks;
    KCORE::Array<SoftBody*> mSoftBodies; // soft bodies linked two-way to this body
    void* mSystemData3 = nullptr;
    void* mpUserData = nullptr; // handed to the activation callback
    void* mSystemData4 = nullptr;
    void* mSystemData5[5] = {};
    BodyActivateCallback mpActivateCallback = nullptr;
    void* mSystemData6[5] = {};
    void* mpActiveIterator = nullptr; // the body's element of the active list while on it
    float mSystemFactors3[2] = {1.25f, 1.25f};
    uint8_t mSystemByte = 0;
    uint8_t mSolverIterations = 0;
};

} // namespace KC
