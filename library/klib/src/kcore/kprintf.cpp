// The library's own printf engine. It parses each conversion itself and lays out the field (blanks,
// sign, zeros, truncation to the buffer) itself; only the digits of a number come from the C library,
// produced bounded into a stack buffer. Nothing here allocates, except the assertion path.
#include "kcore/kprintf.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kbag/kkstr.h"
#include "kcore/kassert.h"
#include "kcore/utf8cut.h"

namespace KCORE {

namespace {

const char* const kSource = "library/klib/src/kcore/kprintf";

// The number text of one conversion must be shorter than this.
constexpr int MAX_NUMBER_CHARLEN = 1079;
constexpr uint32_t kMaxPrecision = 999999;
// Digit runs saturate here so that an absurd width or precision cannot wrap round to a small one.
constexpr uint32_t kDigitLimit = 0x7FFFFFFFu;
constexpr uint32_t kWidthFromArgs = 0xFFFFFFFFu;

enum : uint32_t {
    FLAG_LEFT = 1,
    FLAG_PLUS = 2,
    FLAG_ZERO = 4,
    FLAG_SPACE = 8,
    FLAG_ALT = 16
};
enum : uint32_t {
    SIZE_NONE = 0,
    SIZE_32 = 1,
    SIZE_64 = 2,
    SIZE_SHORT = 4,
    SIZE_WIDE = 8
};
enum Type : int {
    TYPE_NONE = 0,
    TYPE_CHAR = 1,
    TYPE_WCHAR = 2,
    TYPE_STRING = 3,
    TYPE_WSTRING = 4,
    TYPE_FLOAT = 5,
    TYPE_SIGNED = 6,
    TYPE_UNSIGNED = 7,
    TYPE_OCTAL = 8,
    TYPE_HEX_UPPER = 9,
    TYPE_HEX_LOWER = 10,
    TYPE_POINTER = 11,
};

struct Spec {
    uint32_t flags = 0;
    uint32_t width = 0;
    uint32_t precision = 0; // 0: none given
    uint32_t size = SIZE_NONE;
    Type type = TYPE_NONE;
};

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint32_t AddDigit(uint32_t value, char c)
{
    uint32_t digit = uint32_t(c - '0');
    return value > (kDigitLimit - digit) / 10 ? kDigitLimit : value * 10 + digit;
}

// Reads the conversion behind a '%'. Returns the position behind it; for an unknown conversion
// character that is the character itself, which is then printed as an ordinary byte.
const char* ParseSpec(const char* p, Spec* res)
{
    for (;; ++p) {
        if (*p == '-')
            res->flags |= FLAG_LEFT;
        else if (*p == '+')
            res->flags |= FLAG_PLUS;
        else if (*p == '0')
            res->flags |= FLAG_ZERO;
        else if (*p == ' ')
            res->flags |= FLAG_SPACE;
        else if (*p == '#')
            res->flags |= FLAG_ALT;
        else
            break;
    }
    while (IsDigit(*p))
        res->width = AddDigit(res->width, *p++);
    if (*p == '*') {
        res->width = kWidthFromArgs;
        ++p;
    }
    if (*p == '.') {
        ++p;
        while (IsDigit(*p))
            res->precision = AddDigit(res->precision, *p++);
        K_ASSERT_AT(kSource, 279, kMaxPrecision > res->precision, "999999>res->precision", "Precision is invalid: (%i)",
                    res->precision);
        if (res->precision > kMaxPrecision)
            res->precision = kMaxPrecision;
    }

    if (*p == 'I') {
        if (p[1] == '6' && p[2] == '4') {
            res->size = SIZE_64;
            p += 3;
        } else if (p[1] == '3' && p[2] == '2') {
            res->size = SIZE_32;
            p += 3;
        } else {
            K_ASSERT_AT(kSource, 321, false, "FALSE", "Invalid Size prefix: %%I");
        }
    } else if (*p == 'h') {
        res->size = SIZE_SHORT;
        ++p;
    } else if (*p == 'l') {
        if (p[1] == 'l') {
            res->size = SIZE_64;
            p += 2;
        } else {
            res->size = SIZE_32;
            ++p;
        }
    } else if (*p == 'w') {
        res->size = SIZE_WIDE;
        ++p;
    }

    const uint32_t size = res->size;
    switch (*p) {
    case 'c': res->type = size == SIZE_32 ? TYPE_WCHAR : TYPE_CHAR; break;
    case 'C': res->type = size == SIZE_SHORT ? TYPE_CHAR : TYPE_WCHAR; break;
    case 's': res->type = (size == SIZE_32 || size == SIZE_WIDE) ? TYPE_WSTRING : TYPE_STRING; break;
    case 'S': res->type = (size == SIZE_SHORT || size == SIZE_WIDE) ? TYPE_STRING : TYPE_WSTRING; break;
    case 'e':
    case 'f':
    case 'g': res->type = TYPE_FLOAT; break;
    case 'd':
    case 'i': res->type = TYPE_SIGNED; break;
    case 'u': res->type = TYPE_UNSIGNED; break;
    case 'o': res->type = TYPE_OCTAL; break;
    case 'X': res->type = TYPE_HEX_UPPER; break;
    case 'x': res->type = TYPE_HEX_LOWER; break;
    case 'p':
        res->type = TYPE_POINTER;
        res->size = SIZE_64;
        break;
    default:
        K_ASSERT_AT(kSource, 448, false, "FALSE", "Unknown string modifier: %%%c", *p);
        res->type = TYPE_NONE;
        return p;
    }
    return p + 1;
}

// Where the written bytes go; room counts the bytes still free, the terminator's included. Once a text
// has been cut short of the room (at a whole character), nothing more is written after it.
struct Output {
    char* out;
    size_t room;
    bool cut = false;

    bool Open() const { return room > 1 && !cut; }

    void Fill(char c, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            out[i] = c;
        out += n;
        room -= n;
    }
    void Write(const char* src, size_t n)
    {
        // memmove: after the same-buffer assertion the format and the output overlap.
        if (n)
            std::memmove(out, src, n);
        out += n;
        room -= n;
    }
    void WriteLowBytes(const char16_t* src, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            out[i] = char(src[i] & 0xFF);
        out += n;
        room -= n;
    }
};

// A negative result (never expected) counts as empty; an over-long one has been reported by the
// caller and is cut to what the buffer holds.
size_t CutNumber(int len)
{
    if (len < 0)
        return 0;
    return len >= MAX_NUMBER_CHARLEN ? size_t(MAX_NUMBER_CHARLEN - 1) : size_t(len);
}

size_t BoundedLength(const char* s, size_t limit) { return strnlen(s, limit); }

size_t BoundedLength(const char16_t* s, size_t limit)
{
    size_t n = 0;
    while (n < limit && s[n])
        ++n;
    return n;
}

// One conversion's argument: every argument is one 64-bit slot.
struct Value {
    uint64_t bits = 0;
    double real = 0.0;
    const void* address = nullptr;
};

Value FetchValue(const Spec& spec, va_list* args)
{
    Value v;
    switch (spec.type) {
    case TYPE_NONE: K_ASSERT_AT(kSource, 744, false, "FALSE", "Unknown string type %i", int(spec.type)); break;
    case TYPE_STRING:
    case TYPE_WSTRING: v.address = va_arg(*args, const void*); break;
    case TYPE_FLOAT: v.real = va_arg(*args, double); break;
    default:
        v.bits = va_arg(*args, uint64_t);
        if (spec.size != SIZE_64)
            v.bits = uint32_t(v.bits);
        break;
    }
    return v;
}

// The digits of a number must fit their stack buffer. A macro, so that every conversion keeps an
// assertion site of its own (line, expression text and note, and its own "ignore" state).
#define K_NUMBER_FITS(line, len, exprText, note, ...)                                                                  \
    K_ASSERT_AT(kSource, line, MAX_NUMBER_CHARLEN > (len), exprText,                                                   \
                "Stack corrupted, the formatted number exceed the reserved size (%i>%i)! " note, (len),                \
                MAX_NUMBER_CHARLEN __VA_OPT__(, ) __VA_ARGS__)

// What one conversion prints, before the field's layout: the text (or wide text), the part of it
// that stays in front of the zeros (sign or "0x"), and whether it is a number, which takes zeros.
struct Content {
    const char* text = "";
    const char16_t* wide = nullptr;
    size_t len = 0;
    size_t lead = 0;
    bool isNumber = false;
    bool cut = false; // a text cut by the room left, at a whole character
};

// number holds MAX_NUMBER_CHARLEN + 2 bytes: two in front of the digits for the "0x" prefix of '#'.
Content FormatValue(const Spec& spec, const Value& v, char* number, size_t maxlen)
{
    char* const digits = number + 2;
    Content c;
    int n = 0;
    // The digits just produced are the content.
    auto takeDigits = [&] {
        c.isNumber = true;
        c.text = digits;
        c.len = CutNumber(n);
    };
    // '#': "0x" or "0X" in front of the digits, kept ahead of the zeros.
    auto prefixDigits = [&](char x) {
        number[0] = '0';
        number[1] = x;
        c.text = number;
        c.len += 2;
        c.lead = 2;
    };

    switch (spec.type) {
    case TYPE_NONE: break;
    case TYPE_CHAR:
    case TYPE_WCHAR:
        digits[0] = char(v.bits & 0xFF);
        c.text = digits;
        c.len = 1;
        break;
    case TYPE_STRING:
    case TYPE_WSTRING: {
        const size_t limit = spec.precision && spec.precision < maxlen ? spec.precision : maxlen;
        if (!v.address) {
            c.text = "(null)";
            c.len = BoundedLength(c.text, limit);
        } else if (spec.type == TYPE_STRING) {
            c.text = static_cast<const char*>(v.address);
            c.len = BoundedLength(c.text, limit);
            // A precision reads no further than itself; without one the text ends in its terminator.
            const bool byPrecision = spec.precision && spec.precision <= maxlen;
            if (c.len == limit && (byPrecision || c.text[c.len] != '\0')) {
                c.len = WholeCharacterLength(c.text, c.len);
                c.cut = !byPrecision;
            }
        } else {
            c.wide = static_cast<const char16_t*>(v.address);
            c.len = BoundedLength(c.wide, limit);
        }
        break;
    }
    case TYPE_SIGNED:
        if (spec.size == SIZE_64) {
            n = std::snprintf(digits, MAX_NUMBER_CHARLEN, "%lld", (long long)(int64_t)v.bits);
            K_NUMBER_FITS(520, n, "MAX_NUMBER_CHARLEN>len", "(Printing 64bit int)");
        } else {
            n = std::snprintf(digits, MAX_NUMBER_CHARLEN, "%d", (int)(int32_t)(uint32_t)v.bits);
            K_NUMBER_FITS(525, n, "MAX_NUMBER_CHARLEN>len", "(Printing: %d)", (int)(uint32_t)v.bits);
        }
        takeDigits();
        c.lead = c.len && digits[0] == '-' ? 1 : 0;
        break;
    case TYPE_UNSIGNED:
        if (spec.size == SIZE_64) {
            n = std::snprintf(digits, MAX_NUMBER_CHARLEN, "%llu", (unsigned long long)v.bits);
            K_NUMBER_FITS(541, n, "MAX_NUMBER_CHARLEN>len", "(Printing 64bit uint)");
        } else {
            n = std::snprintf(digits, MAX_NUMBER_CHARLEN, "%u", (unsigned)v.bits);
            K_NUMBER_FITS(546, n, "MAX_NUMBER_CHARLEN>len", "(Printing: %u)", (unsigned)v.bits);
        }
        takeDigits();
        break;
    case TYPE_FLOAT: {
        // 'e' and 'g' print in fixed notation too; the sign flags only apply here.
        const char* fmt = (spec.flags & FLAG_PLUS) ? "%+.*f" : (spec.flags & FLAG_SPACE) ? "% .*f" : "%.*f";
        if (spec.precision) {
            n = std::snprintf(digits, MAX_NUMBER_CHARLEN, fmt, int(spec.precision), v.real);
            K_NUMBER_FITS(562, n, "MAX_NUMBER_CHARLEN>len", "(Printing: %f)", v.real);
        } else {
            n = std::snprintf(digits, MAX_NUMBER_CHARLEN, fmt, 6, v.real);
            K_NUMBER_FITS(572, n, "MAX_NUMBER_CHARLEN>len", "(Printing: %f)", v.real);
        }
        takeDigits();
        c.lead = c.len && (digits[0] == '-' || digits[0] == '+' || digits[0] == ' ') ? 1 : 0;
        break;
    }
    case TYPE_HEX_LOWER:
    case TYPE_HEX_UPPER:
    case TYPE_OCTAL: {
        const bool wide = spec.size == SIZE_64;
        if (spec.type == TYPE_HEX_LOWER) {
            n = wide ? std::snprintf(digits, MAX_NUMBER_CHARLEN, "%llx", (unsigned long long)v.bits)
                     : std::snprintf(digits, MAX_NUMBER_CHARLEN, "%x", (unsigned)v.bits);
            K_NUMBER_FITS(585, n, "MAX_NUMBER_CHARLEN>len", "(Printing %x)", (unsigned)v.bits);
        } else if (spec.type == TYPE_HEX_UPPER) {
            n = wide ? std::snprintf(digits, MAX_NUMBER_CHARLEN, "%llX", (unsigned long long)v.bits)
                     : std::snprintf(digits, MAX_NUMBER_CHARLEN, "%X", (unsigned)v.bits);
            K_NUMBER_FITS(595, n, "MAX_NUMBER_CHARLEN>len", "(Printing: %X)", (unsigned)v.bits);
        } else {
            n = wide ? std::snprintf(digits, MAX_NUMBER_CHARLEN, "%llo", (unsigned long long)v.bits)
                     : std::snprintf(digits, MAX_NUMBER_CHARLEN, "%o", (unsigned)v.bits);
            K_NUMBER_FITS(610, n, "MAX_NUMBER_CHARLEN>len", "(Printing: %o)", (unsigned)v.bits);
        }
        takeDigits();
        if (spec.type != TYPE_OCTAL && (spec.flags & FLAG_ALT))
            prefixDigits(spec.type == TYPE_HEX_LOWER ? 'x' : 'X');
        break;
    }
    case TYPE_POINTER:
        n = std::snprintf(digits, MAX_NUMBER_CHARLEN, "%016llX", (unsigned long long)v.bits);
        K_NUMBER_FITS(605, n, "MAX_NUMBER_CHARLEN > len", "(Printing: %X)", v.bits);
        takeDigits();
        if (spec.flags & FLAG_ALT)
            prefixDigits('x');
        break;
    }
    return c;
}

// Blanks, the sign or prefix, zeros, the rest; every part fits because field and width are cut to
// the room left.
void WriteField(Output& o, const Spec& spec, Content c, size_t maxlen)
{
    const size_t width = spec.width;
    size_t field = 0; // the field's precision: content plus zeros
    if (c.isNumber) {
        field = spec.precision;
        if ((spec.flags & FLAG_ZERO) && width > field)
            field = width;
        if (field < c.len)
            field = c.len;
        if (c.len > maxlen)
            c.len = maxlen;
    } else if (spec.type == TYPE_NONE) {
        field = spec.precision;
    } else {
        field = c.len; // characters and strings never get zeros
    }
    if (field > maxlen)
        field = maxlen;
    if (c.lead > c.len)
        c.lead = c.len;

    if (!(spec.flags & FLAG_LEFT) && field < width)
        o.Fill(' ', width - field);
    if (c.wide) {
        o.WriteLowBytes(c.wide, c.len);
    } else {
        o.Write(c.text, c.lead);
        if (c.len < field)
            o.Fill('0', field - c.len);
        o.Write(c.text + c.lead, c.len - c.lead);
    }
    if ((spec.flags & FLAG_LEFT) && field < width)
        o.Fill(' ', width - field);
}

} // namespace

int VSNPrintf(char* buffer, size_t size, const char* format, va_list argsIn)
{
    K_ASSERT_AT(kSource, 672, (void*)buffer != (void*)format, "((void*)buffer!=(void*)spec)",
                "K_SPRINTF: destination buffer is the same as formatting specifier! (format gets overwritten)");

    // A buffer of size 0 has no room even for the terminator.
    if (size == 0)
        return 0;
    if (*format == '\0') {
        buffer[0] = '\0';
        return size == 1 ? int(size) : 0;
    }

    va_list args;
    va_copy(args, argsIn);

    char number[MAX_NUMBER_CHARLEN + 2];

    Output o{buffer, size};
    const char* p = format;
    while (*p && o.Open()) {
        if (*p != '%') {
            // A run of ordinary bytes, cut to the room left at a whole character.
            size_t run = size_t(strchrnul(p, '%') - p);
            if (run > o.room - 1) {
                run = WholeCharacterLength(p, o.room - 1);
                o.cut = true;
            }
            o.Write(p, run);
            p += run;
            continue;
        }
        if (p[1] == '%') {
            o.Fill('%', 1);
            p += 2;
            continue;
        }

        Spec spec;
        p = ParseSpec(p + 1, &spec);

        if (spec.width == kWidthFromArgs)
            spec.width = uint32_t(va_arg(args, int));
        const Value value = FetchValue(spec, &args);

        const size_t maxlen = o.room - 1;
        if (spec.flags & FLAG_LEFT)
            spec.flags &= ~FLAG_ZERO;
        if (spec.width > maxlen)
            spec.width = uint32_t(maxlen);
        const Content content = FormatValue(spec, value, number, maxlen);
        if (content.cut) {
            spec.width = 0; // no blanks around a text cut short
            o.cut = true;
        }
        WriteField(o, spec, content, maxlen);

        // An unknown conversion character is printed as an ordinary byte.
        if (spec.type == TYPE_NONE && *p && o.Open())
            o.Fill(*p++, 1);
    }
    va_end(args);

    *o.out = '\0';
    return o.Open() ? int(o.out - buffer) : int(size);
}

int SNPrintf(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = VSNPrintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int VSPrintf(char* buffer, const char* format, va_list args) { return VSNPrintf(buffer, 1024, format, args); }

int SPrintf(char* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = VSNPrintf(buffer, 1024, format, args);
    va_end(args);
    return n;
}

int Printf(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = VSNPrintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // The report names paths and objects, whose control bytes a terminal would obey.
    std::fputs(kkStrControlsEscaped(buffer).c_str(), stdout);
    return n;
}

String FormatString(const char* format, ...)
{
    char buffer[2048];
    va_list args;
    va_start(args, format);
    VSNPrintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return String(buffer);
}

} // namespace KCORE
