#include "kcore/utf8cut.h"

namespace KCORE {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The bytes a well-formed character of this lead byte takes; 0 for a byte that leads none.
size_t CharacterBytes(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

} // namespace

size_t WholeCharacterLength(const char* text, size_t length)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    // The last character begins at most three continuation bytes before the cut.
    size_t start = length;
    for (int back = 0; back < 3 && start > 0 && IsContinuation(s[start - 1]); ++back)
        --start;
    if (start == 0)
        return length;
    const size_t lead = start - 1;
    return length - lead < CharacterBytes(s[lead]) ? lead : length;
}

} // namespace KCORE
