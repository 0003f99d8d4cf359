#include "ktoolcore/sourcepathtext.h"

#include <string>

#include "kbag/kkpath.h"
#include "kcore/kassert.h"

namespace KTC {

namespace {

const char* const kSource = "library/klib/src/ktoolcore/sourcepathtext";

// The path as the report shows it: from the first byte the path rules cannot read on, every byte
// outside ASCII is spelled "\xNN", so that the report is readable text and the author sees which
// character to replace.
std::string Escaped(const char* path, const char* bad)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string text(path, size_t(bad - path));
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(bad); *s; ++s) {
        if (*s < 0x80) {
            text += char(*s);
            continue;
        }
        text += "\\x";
        text += kHex[*s >> 4];
        text += kHex[*s & 15];
    }
    return text;
}

} // namespace

bool CheckPathText(const char* kind, const char* owner, const char* what, const char* path)
{
    const char* bad = kkPathInvalidByte(path);
    if (!bad)
        return true;
    // The owner's name often holds the same bytes (a part or prefab name is the path's text): it is
    // escaped the same way, so that the report stays readable text.
    const char* ownerBad = kkPathInvalidByte(owner);
    K_FATAL_AT(kSource, __LINE__,
               "%s \"%s\": its %s \"%s\" is not UTF-8 text from its first escaped byte on; write the path in "
               "UTF-8",
               kind, ownerBad ? Escaped(owner, ownerBad).c_str() : owner, what, Escaped(path, bad).c_str());
    return false;
}

} // namespace KTC
