// References between tuples. Pointing a reference at a path is complete here; following it into the
// tuple store (loading and unloading the target) is completed by the loader.
#include "kbag/kkload.h"

#include <cstring>

#include "kbag/kkmemory.h"
#include "kbag/kkpath.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kcore/kassert.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkload";
} // namespace

#define KASSERT(cond, ...) K_ASSERT_AT(kSource, __LINE__, cond, #cond __VA_OPT__(, ) __VA_ARGS__)

void kkReferenceLoad(kkState**, kkReference* pReference, int32_t)
{
    if (pReference->partOfTuple < 1) {
        KCORE::DebugPrint("Ref load deferred to kkiTuplePrepare() ...");
        return;
    }
    if (pReference->tupleIndex > 0)
        return;
    K_FATAL_AT(kSource, __LINE__, "Reference '%s' cannot be loaded: no tuple store", pReference->name);
}

void kkReferenceUnload(kkState**, kkReference* pReference)
{
    if (pReference->tupleIndex < 1)
        return;
    K_FATAL_AT(kSource, __LINE__, "Reference '%s' cannot be unloaded: no tuple store", pReference->name);
}

void kkReferenceAssign(kkState** held, kkReference* pReference, const char* pName, bool loadNow)
{
    KASSERT(pReference);
    KASSERT(pName);
    if (!pReference || !pName)
        return;
    // A path without a suffix has tag 0, which no reference supports.
    const char* suffix = kkPathSuffix(pName);
    const int32_t tag = suffix ? kkTag(suffix) : 0;
    if (!kkReferenceHeadingIsTagSupported(pReference->heading, tag)) {
        K_FATAL_AT(kSource, __LINE__, "This reference does not support files with suffix '%c%c%c%c', filename was '%s'",
                   KK_TAG_CHARS(tag), pName);
        return;
    }
    char path[KK_PATH_MAX];
    const int length = kkPathValidate(path, pName);
    kkReferenceUnload(held, pReference);
    KASSERT(pReference->tupleIndex <= 0, "Cant change ref name if ref is loaded! This breakes depency tree!");
    kkMemFree(pReference->name);
    pReference->name = nullptr;
    pReference->groupTag = tag;
    pReference->nameLength = length;
    kkMemCopyText(&pReference->name, path, static_cast<size_t>(length));
    if (loadNow && kkGetConfig()->loadDependencies)
        kkReferenceLoad(held, pReference, 0);
}
