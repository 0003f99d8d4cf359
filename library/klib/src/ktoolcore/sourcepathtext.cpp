#include "ktoolcore/sourcepathtext.h"

#include "kbag/kkpath.h"
#include "kcore/kassert.h"

namespace KTC {

namespace {

const char* const kSource = "library/klib/src/ktoolcore/sourcepathtext";

} // namespace

bool CheckPathText(const char* kind, const char* owner, const char* what, const char* path)
{
    const char* bad = kkPathInvalidByte(path);
    if (!bad)
        return true;
    // The owner's name often holds the same bytes (a part or prefab name is the path's text): it is
    // escaped the same way, so that the report stays readable text.
    K_FATAL_AT(kSource, __LINE__,
               "%s \"%s\": its %s \"%s\" is not UTF-8 text from its first escaped byte on; write the path in "
               "UTF-8",
               kind, kkPathEscaped(owner).c_str(), what, kkPathEscaped(path).c_str());
    return false;
}

} // namespace KTC
