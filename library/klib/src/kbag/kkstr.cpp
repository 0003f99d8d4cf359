#include "kbag/kkstr.h"

#include <cstring>

#include "kcore/kassert.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkstr";

// Indexed by the high four bits of a character's first byte.
const unsigned char kCharLength[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
} // namespace

int kkStrCharLength(unsigned char first) { return kCharLength[first >> 4]; }

namespace {
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// A lead byte and its continuation bytes that encode a character in its shortest form, neither a
// surrogate half nor above U+10FFFF. Other sequences, copied, would reach a lenient reader as other
// text ("\xC0\xAE" as '.'), with the bytes they swallowed never normalised.
bool WellFormed(const unsigned char* s, int len)
{
    switch (len) {
    case 2: return s[0] >= 0xC2;
    case 3: return (s[0] != 0xE0 || s[1] >= 0xA0) && (s[0] != 0xED || s[1] < 0xA0);
    case 4: return s[0] <= 0xF4 && (s[0] != 0xF0 || s[1] >= 0x90) && (s[0] != 0xF4 || s[1] < 0x90);
    default: return len == 1;
    }
}
} // namespace

int kkStrWellFormedLength(const char* text)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    const int len = kkStrCharLength(*s);
    // The terminator is no continuation byte: a character it cuts off is malformed like any other
    // broken sequence, and nothing behind the terminator is read.
    int k = 1;
    while (k < len && IsContinuation(s[k]))
        ++k;
    return len == 0 || k < len || !WellFormed(s, len) ? 0 : len;
}

const char* kkStrInvalidByte(const char* text)
{
    if (!text)
        return nullptr;
    while (*text) {
        const int len = kkStrWellFormedLength(text);
        if (len == 0)
            return text;
        text += len;
    }
    return nullptr;
}

namespace {

// A control byte a terminal obeys: C0 but tab, and DEL. Line ends count only when asked.
bool IsControl(unsigned char c, bool lineEnds)
{
    if (c == '\t' || (!lineEnds && (c == '\n' || c == '\r')))
        return false;
    return c < 0x20 || c == 0x7F;
}

// Which bytes a text is shown with spelled "\xNN". Bytes that are not part of a well-formed character
// always are.
struct EscapeRule {
    bool controls;        // control bytes (IsControl)
    bool lineEnds;        // line feed and carriage return among them
    const char* wideFrom; // from here on every byte outside ASCII, or null
};

// The text under the rule, at most `most` bytes of it: it ends before a character or an escape that
// would cross that size, never inside one.
std::string Escaped(const char* text, const EscapeRule& rule, size_t most)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(std::strlen(text));
    for (const char* p = text; *p;) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const int whole = kkStrWellFormedLength(p);
        const size_t len = whole == 0 ? 1 : size_t(whole);
        const bool escape = whole == 0 || (whole == 1 && rule.controls && IsControl(c, rule.lineEnds)) ||
                            (c >= 0x80 && rule.wideFrom && p >= rule.wideFrom);
        if (out.size() + (escape ? 4 * len : len) > most)
            break;
        for (size_t k = 0; k < len; ++k, ++p) {
            const unsigned char b = static_cast<unsigned char>(*p);
            if (escape) {
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 15];
            } else {
                out += char(b);
            }
        }
    }
    return out;
}

} // namespace

std::string kkStrEscaped(const char* text)
{
    if (!text)
        return std::string();
    return Escaped(text, {true, true, kkStrInvalidByte(text)}, std::string::npos);
}

std::string kkStrControlsEscaped(const char* text)
{
    if (!text)
        return std::string();
    return Escaped(text, {true, false, nullptr}, std::string::npos);
}

std::string kkStrMalformedEscaped(const char* text, size_t most)
{
    if (!text)
        return std::string();
    return Escaped(text, {false, false, nullptr}, most);
}

bool kkStrIsWhole(const char* text)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*s) {
        const int len = kkStrCharLength(*s);
        if (len == 0)
            return false;
        for (int k = 1; k < len; ++k)
            if (!s[k])
                return false;
        s += len;
    }
    return true;
}

char* kkStrCopy(char* dest, int destSize, const char* src, int most, int* outCount)
{
    K_ASSERT_AT(kSource, __LINE__, dest, "dest");
    K_ASSERT_AT(kSource, __LINE__, destSize >= 1, "dest_size >= 1", "No space for Null Terminator");
    if (outCount)
        *outCount = 0;
    if (!dest || destSize <= 0)
        return dest;
    int limit = destSize - 1 < most ? destSize - 1 : most;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src ? src : "");
    int n = 0;
    while (s[n]) {
        int len = kkStrCharLength(s[n]);
        if (len == 0 || n + len > limit)
            break;
        // A character cut off by the terminator is left out whole; nothing behind it is read.
        int k = 1;
        while (k < len && s[n + k])
            ++k;
        if (k < len)
            break;
        n += len;
    }
    std::memmove(dest, s, size_t(n));
    dest[n] = '\0';
    if (outCount)
        *outCount = n;
    return dest;
}

char* kkStrAppend(char* dest, int destSize, const char* src)
{
    if (!dest || destSize <= 0)
        return kkStrCopy(dest, destSize, src);
    int n = int(strnlen(dest, size_t(destSize - 1)));
    if (n + 1 < destSize)
        kkStrCopy(dest + n, destSize - n, src);
    return dest;
}

int kkStrFind(const char* str, const char* pattern, int searchPos)
{
    int len = str ? int(std::strlen(str)) : 0;
    K_ASSERT_AT(kSource, __LINE__, searchPos >= 0 && searchPos < len,
                "searchPos >= 0 && searchPos < (int) strlen(str)");
    if (!str || !pattern || searchPos < 0 || searchPos >= len)
        return -1;
    const char* hit = std::strstr(str + searchPos, pattern);
    return hit ? int(hit - str) : -1;
}

bool kkStrEquals(const char* a, const char* b)
{
    if (!a || !b)
        return a == b;
    return std::strcmp(a, b) == 0;
}

void kkStrSelfTest()
{
    // Two-byte characters (o, a and a-ring with diaeresis) and a three-byte one.
    const char* const twoByte = "\xc3\xb6\xc3\xa4\xc3\xa5";
    const char* const threeByte = "\xe2\x82\xac\xe2\x82\xac";
    char buf[16];

    kkStrCopy(buf, sizeof buf, "1234", 2);
    K_ASSERT(kkStrEquals(buf, "12"));
    const char* const twoByteExpect[4] = {"", "\xc3\xb6", "\xc3\xb6", "\xc3\xb6\xc3\xa4"};
    for (int most = 1; most <= 4; ++most) {
        kkStrCopy(buf, sizeof buf, twoByte, most);
        K_ASSERT(kkStrEquals(buf, twoByteExpect[most - 1]), "limit %i", most);
    }
    for (int most = 1; most <= 4; ++most) {
        kkStrCopy(buf, sizeof buf, threeByte, most);
        K_ASSERT(kkStrEquals(buf, most < 3 ? "" : "\xe2\x82\xac"), "limit %i", most);
    }

    struct AppendCase {
        int size;
        const char* start;
        const char* src;
        const char* expect;
    };
    const AppendCase appends[] = {
        {7, "abba", "1234", "abba12"},
        {8, "abba", twoByte, "abba\xc3\xb6"},
        {9, "abba", twoByte, "abba\xc3\xb6\xc3\xa4"},
        {8, twoByte, threeByte, twoByte},
        {9, twoByte, threeByte, twoByte},
        {10, twoByte, threeByte, "\xc3\xb6\xc3\xa4\xc3\xa5\xe2\x82\xac"},
        {11, twoByte, threeByte, "\xc3\xb6\xc3\xa4\xc3\xa5\xe2\x82\xac"},
    };
    for (const AppendCase& c : appends) {
        kkStrCopy(buf, sizeof buf, c.start);
        kkStrAppend(buf, c.size, c.src);
        K_ASSERT(kkStrEquals(buf, c.expect), "append into %i bytes", c.size);
    }
}
