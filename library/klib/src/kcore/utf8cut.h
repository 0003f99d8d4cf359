// Where a text may be cut to fit a buffer: never inside a character, so that what is shown, logged or
// sent of a cut UTF-8 text stays UTF-8.
#pragma once

#include <cstddef>

namespace KCORE {

// The length of text's first `length` bytes without the character that a cut there would split (a lead
// byte followed by fewer continuation bytes than it announces). Reads no byte at or past `length`; bytes
// that are not UTF-8 anyway are kept, for the caller's escaping to show.
size_t WholeCharacterLength(const char* text, size_t length);

} // namespace KCORE
