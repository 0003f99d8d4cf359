/*
 * Sets up and tears down a body and the linked list of its connections. The constructor takes the
 * solver iteration count from the default solver tuple and keeps the in-class 0 when that address
 * is null. The destructor expects a body that has already left its system, then empties the
 * soft-body array and the link list.
 */
#include "kcollide/body.h"

#include <cstddef>
#include <new>

#include "kbag/kksystem.h"
#include "kcollide/collidedefaults.h"
#include "kcore/kassert.h"
#include "kcore/memoryalloc.h"
#include "kschema/kkschema.h"

namespace KC {

namespace {
const char* const kSource = "library/klib/src/kcollide/body";
}

static_assert(offsetof(kkCollideSolverInfo, numberOfPGSIterationsForDefault) == 20,
              "the default iteration count sits at byte 20 of the solver settings");

void BodyLinkList::PushBack(BodyConnection* link)
{
    void* memory = KCORE::MemAlloc(sizeof(Element), kSource, __LINE__);
    Element* e = new (memory) Element{mpTail, nullptr, link};
    if (mpTail)
        mpTail->mpNext = e;
    else
        mpHead = e;
    mpTail = e;
    ++mCount;
}

void BodyLinkList::Clear()
{
    // The successor is read before the element is freed. Only the list elements go; the
    // connections they point at are left alone.
    Element* e = mpHead;
    while (e) {
        Element* next = e->mpNext;
        KCORE::MemFree(e, kSource, __LINE__);
        e = next;
    }
    mpHead = mpTail = nullptr;
    mCount = 0;
}

Body::Body()
{
    mMotion.ClearAccumulators();
    mMotion.ClearAccumulators();
    // The iteration count is the low byte of the 32-bit attribute; its range (0 to 100) fits.
    const auto* info =
        static_cast<const kkCollideSolverInfo*>(kkTupleAddress(gCollideSolverInfoDefault, kkTagValue("csin")));
    if (info)
        mSolverIterations = static_cast<uint8_t>(info->numberOfPGSIterationsForDefault & 0xff);
}

Body::~Body()
{
    K_ASSERT_AT(kSource, __LINE__, !(GetStateFlags() & BODYSTATE_INSYSTEM), "!(GetStateFlags() & BODYSTATE_INSYSTEM)");
    mSoftBodies.Destroy();
    mLinks.Clear();
}

} // namespace KC
