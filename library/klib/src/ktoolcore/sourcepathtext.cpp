#include "ktoolcore/sourcepathtext.h"

#include <string>

#include "kbag/kkpath.h"
#include "kbag/kkstr.h"
#include "kcore/kassert.h"

namespace KTC {

namespace {

const char* const kSource = "library/klib/src/ktoolcore/sourcepathtext";

// The path as the report shows it: every byte that cannot start a character where one must start is
// spelled "\xNN", so that the report is readable text and the author sees which character to replace.
std::string Escaped(const char* path)
{
    std::string text;
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(path); *s;) {
        const int length = kkStrCharLength(*s);
        if (length == 0) {
            static const char kHex[] = "0123456789ABCDEF";
            text += "\\x";
            text += kHex[*s >> 4];
            text += kHex[*s & 15];
            ++s;
            continue;
        }
        for (int i = 0; i < length && *s; ++i)
            text += char(*s++);
    }
    return text;
}

} // namespace

bool CheckPathText(const char* kind, const char* owner, const char* what, const char* path)
{
    if (!kkPathInvalidByte(path))
        return true;
    K_FATAL_AT(kSource, __LINE__,
               "%s \"%s\": its %s \"%s\" is not UTF-8 text (an escaped byte cannot start a character); write the "
               "path in UTF-8",
               kind, owner, what, Escaped(path).c_str());
    return false;
}

} // namespace KTC
