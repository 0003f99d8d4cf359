// The text forms of values (print, parse) and their clamping to the attribute's constraint.
#include "kbag/kkdomain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kbag/kkbuffer.h"
#include "kbag/kkdomainops.h"
#include "kbag/kksystem.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"

namespace {
// Error-log records name "kkdomain" as their source, the file this code was split from; the
// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/kbag/kkdomain";
} // namespace

// Yields null for an attribute without info, which is why each loop over the entries tests the
// pointer before looking for the end value.
static const kkEnumEntry* EnumEntries(const kkAttribute* a)
{
    const kkEnumInfo* info = static_cast<const kkEnumInfo*>(a->info);
    return info ? static_cast<const kkEnumEntry*>(info->entries) : nullptr;
}

// Reads the same kkEnumInfo as EnumEntries but takes its list as flag entries. Nothing here checks
// which kind the list holds, so the caller must know that the attribute is a flags one.
static const kkFlagEntry* FlagEntries(const kkAttribute* a)
{
    const kkEnumInfo* info = static_cast<const kkEnumInfo*>(a->info);
    return info ? static_cast<const kkFlagEntry*>(info->entries) : nullptr;
}

// ORs the masks of all entries, so masks 1, 2 and 8 give 11. Without an entry list the result is
// 0, and then ParseFlags of a number and ClampFlags both leave no bit set.
static uint32_t FlagsUnion(const kkAttribute* a)
{
    uint32_t all = 0;
    for (const kkFlagEntry* e = FlagEntries(a); e && e->mask != KK_FLAG_END_MASK; ++e)
        all |= e->mask;
    return all;
}

// The search stops at the entry whose value is KK_ENUM_END_VALUE, so that value itself is never
// reported as present.
static bool EnumHasValue(const kkAttribute* a, int32_t v)
{
    for (const kkEnumEntry* e = EnumEntries(a); e && e->value != KK_ENUM_END_VALUE; ++e)
        if (e->value == v)
            return true;
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Text forms.

template <typename T>
int32_t PrintSigned(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    T v;
    // memcpy reads the value at any alignment; widening it afterwards lets one format string serve
    // each width of T.
    std::memcpy(&v, value, sizeof v);
    return K_SPRINTF(buffer, size, "%lli", static_cast<long long>(v));
}

template <typename T>
int32_t PrintUnsigned(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    T v;
    std::memcpy(&v, value, sizeof v);
    return K_SPRINTF(buffer, size, "%llu", static_cast<unsigned long long>(v));
}

// With a multiplier the stored number is the shown one times mul, so printing divides and
// ParseFloat and ParseDouble multiply. With mul 0.5 a stored 2 prints as 4, and parsing 4 stores 2
// again. The two directions must change together.
static double ShownFloat(double v, const kkAttribute* a)
{
    return IsKind(a, kkConstraint::TYPE_FLOAT_MULTIPLIER) ? v / a->constraint.floatMul.mul : v;
}

int32_t PrintFloat(const void* value, const kkAttribute* a, char* buffer, int32_t size)
{
    return K_SPRINTF(buffer, size, "%f", ShownFloat(*static_cast<const float*>(value), a));
}

int32_t PrintDouble(const void* value, const kkAttribute* a, char* buffer, int32_t size)
{
    return K_SPRINTF(buffer, size, "%f", ShownFloat(*static_cast<const double*>(value), a));
}

// Writes the first pattern that ParseColor tries, alpha in front, so a printed colour parses back
// to the same four bytes.
int32_t PrintColor(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const kkColor* c = static_cast<const kkColor*>(value);
    return K_SPRINTF(buffer, size, "argb(%u, %u, %u, %u)", unsigned(c->a), unsigned(c->r), unsigned(c->g),
                     unsigned(c->b));
}

// The x/y spelling is the first pattern ParseVectorFloat tries for each size. %f keeps six
// decimals, so a component of 0.0000001 prints as 0.000000 and does not survive a round trip.
int32_t PrintVector2(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const float* f = static_cast<const float*>(value);
    return K_SPRINTF(buffer, size, "x%f y%f", double(f[0]), double(f[1]));
}
int32_t PrintVector3(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const float* f = static_cast<const float*>(value);
    return K_SPRINTF(buffer, size, "x%f y%f z%f", double(f[0]), double(f[1]), double(f[2]));
}
int32_t PrintVector4(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const float* f = static_cast<const float*>(value);
    return K_SPRINTF(buffer, size, "x%f y%f z%f w%f", double(f[0]), double(f[1]), double(f[2]), double(f[3]));
}

// Components narrower than int are widened for %i. The text matches the first pattern of
// ParseVectorInt, so it can be read back.
template <typename T>
int32_t PrintInt2(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const T* v = static_cast<const T*>(value);
    return K_SPRINTF(buffer, size, "x%i y%i", int(v[0]), int(v[1]));
}
template <typename T>
int32_t PrintInt4(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const T* v = static_cast<const T*>(value);
    return K_SPRINTF(buffer, size, "x%i y%i z%i w%i", int(v[0]), int(v[1]), int(v[2]), int(v[3]));
}

int32_t PrintFloat6(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const float* f = static_cast<const float*>(value);
    return K_SPRINTF(buffer, size, "C[ x%f y%f z%f ]\nE[ x%f y%f z%f ]", double(f[0]), double(f[1]), double(f[2]),
                     double(f[3]), double(f[4]), double(f[5]));
}

int32_t PrintMatrix4(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const float* f = static_cast<const float*>(value);
    double d[16];
    for (int i = 0; i < 16; ++i)
        d[i] = f[i];
    return K_SPRINTF(buffer, size,
                     "0[ x%f y%f z%f w%f ]\n1[ x%f y%f z%f w%f ]\n2[ x%f y%f z%f w%f ]\n3[ x%f y%f z%f w%f ]", d[0],
                     d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

// Falls back to the plain number when no entry has the value. ParseEnum accepts a number only if
// an entry lists it, so text from this fallback is normally refused on the way back.
int32_t PrintEnum(const void* value, const kkAttribute* a, char* buffer, int32_t size)
{
    const int32_t v = *static_cast<const int32_t*>(value);
    for (const kkEnumEntry* e = EnumEntries(a); e && e->value != KK_ENUM_END_VALUE; ++e)
        if (e->value == v)
            return K_SPRINTF(buffer, size, "%s", e->label);
    return K_SPRINTF(buffer, size, "%i", v);
}

int32_t PrintFlags(const void* value, const kkAttribute* a, char* buffer, int32_t buffer_size)
{
    KASSERT(buffer && buffer_size > 0);
    if (!buffer || buffer_size <= 0)
        return -1;
    // Terminated before anything is appended, so a value that matches no entry prints as an empty
    // string. ParseFlags reads that as 0.
    buffer[0] = '\0';
    kkBuffer out = {0, 0, buffer_size, buffer};
    const uint32_t v = *static_cast<const uint32_t*>(value);
    bool first = true;
    for (const kkFlagEntry* e = FlagEntries(a); e && e->mask != KK_FLAG_END_MASK; ++e) {
        // One shared bit is enough: with entries 1, 2 and 3, a value of 1 prints the labels of
        // both 1 and 3. Bits that no entry covers leave no trace in the text.
        if (!(e->mask & v))
            continue;
        kkBufferPrintf(&out, first ? "%s" : " | %s", e->label);
        // Cleared only after a label was printed, so the separator goes between labels and not in
        // front of the first, even when earlier entries were skipped.
        first = false;
    }
    return out.end;
}

int32_t PrintString(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const kkString* s = static_cast<const kkString*>(value);
    return K_SPRINTF(buffer, size, "%s", s->data ? s->data : "");
}

int32_t PrintBlob(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    return K_SPRINTF(buffer, size, "%i bytes", static_cast<const kkBlob*>(value)->size);
}

int32_t PrintBlock(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const int32_t count = static_cast<const kkBlock*>(value)->count;
    return count == 0 ? K_SPRINTF(buffer, size, "empty") : K_SPRINTF(buffer, size, "%i items", count);
}

// The count comes from the attribute's heading, not from the value, because an array's size is
// fixed by its type; PrintBlock reads its count from the value instead. A missing heading prints
// as "empty" too.
int32_t PrintArray(const void*, const kkAttribute* a, char* buffer, int32_t size)
{
    const kkArrayHeading* h = ArrayHeadingOf(a);
    const int32_t count = h ? h->size : 0;
    return count == 0 ? K_SPRINTF(buffer, size, "empty") : K_SPRINTF(buffer, size, "%i items", count);
}

int32_t PrintReference(const void* value, const kkAttribute*, char* buffer, int32_t size)
{
    const char* name = kkReferenceName(static_cast<const kkReference*>(value));
    return K_SPRINTF(buffer, size, "%s", name ? name : "");
}

// Shows the attribute's description and ignores the value, so the text is the same for every
// record of the type.
int32_t PrintPadding(const void*, const kkAttribute* a, char* buffer, int32_t size)
{
    return K_SPRINTF(buffer, size, "%s", a->description ? a->description : "");
}

// Parse.

template <typename T>
bool ParseSigned(void* value, const kkAttribute*, const char* text)
{
    // Null or text without digits gives 0, and anything after the digits is ignored, so "12abc" is
    // 12. The function has no failure result: callers cannot tell a bad text from a real 0.
    long long v = std::strtoll(text ? text : "", nullptr, 10);
    // strtoll already stops at the limits of long long; these two tests narrow that to T. For
    // int8_t "300" becomes 127 and "-300" becomes -128, where a bare cast would wrap.
    if (v > std::numeric_limits<T>::max())
        v = std::numeric_limits<T>::max();
    if (v < std::numeric_limits<T>::min())
        v = std::numeric_limits<T>::min();
    const T t = static_cast<T>(v);
    std::memcpy(value, &t, sizeof t);
    return true;
}

template <typename T>
bool ParseUnsigned(void* value, const kkAttribute*, const char* text)
{
    // strtoull accepts a minus sign and wraps the number, so "-1" arrives here as the largest
    // unsigned long long and ends as the maximum of T, 255 for uint8_t.
    unsigned long long v = std::strtoull(text ? text : "", nullptr, 10);
    if (v > std::numeric_limits<T>::max())
        v = std::numeric_limits<T>::max();
    const T t = static_cast<T>(v);
    std::memcpy(value, &t, sizeof t);
    return true;
}

bool ParseFloat(void* value, const kkAttribute* a, const char* text)
{
    double v = std::strtod(text ? text : "", nullptr);
    if (IsKind(a, kkConstraint::TYPE_FLOAT_MULTIPLIER))
        v *= a->constraint.floatMul.mul;
    *static_cast<float*>(value) = static_cast<float>(v);
    return true;
}

bool ParseDouble(void* value, const kkAttribute* a, const char* text)
{
    double v = std::strtod(text ? text : "", nullptr);
    // With a multiplier the product is rounded to float precision before it is stored in the
    // double; without one the full precision of strtod is kept.
    if (IsKind(a, kkConstraint::TYPE_FLOAT_MULTIPLIER))
        v = static_cast<float>(v * a->constraint.floatMul.mul);
    *static_cast<double*>(value) = v;
    return true;
}

bool ParseColor(void* value, const kkAttribute*, const char* text)
{
    if (!text)
        return false;
    kkColor* c = static_cast<kkColor*>(value);
    unsigned n[4];
    // Each pattern names alpha, red, green, blue in that order, and one counts only when all four
    // numbers convert. "10,20,30,40" fails the first at its literal text, stops the second after
    // 10, and matches the third.
    static const char* const patterns[] = {"argb(%u, %u, %u, %u)", "%u %u %u %u", "%u,%u,%u,%u"};
    for (const char* pattern : patterns) {
        if (std::sscanf(text, pattern, &n[0], &n[1], &n[2], &n[3]) == 4) {
            // Numbers above 255 saturate before the narrowing casts, so 300 becomes 255 and not
            // 44.
            for (unsigned& x : n)
                x = x > 255 ? 255 : x;
            c->a = uint8_t(n[0]);
            c->r = uint8_t(n[1]);
            c->g = uint8_t(n[2]);
            c->b = uint8_t(n[3]);
            return true;
        }
    }
    const size_t length = std::strlen(text);
    unsigned word = 0;
    // Six hex digits, or seven characters with a leading #, carry no alpha, and c->a keeps the
    // value it had. "#FF8000" sets red 255, green 128 and blue 0.
    if (length == 6 || length == 7) {
        if (std::sscanf(text, length == 6 ? "%x" : "#%x", &word) != 1)
            return false;
        c->r = uint8_t(word >> 16);
        c->g = uint8_t(word >> 8);
        c->b = uint8_t(word);
        return true;
    }
    // Eight digits put alpha in the top byte, so "80FF8000" is alpha 128 followed by the same
    // colour as "FF8000".
    if (length == 8 || length == 9) {
        if (std::sscanf(text, length == 8 ? "%x" : "#%x", &word) != 1)
            return false;
        c->a = uint8_t(word >> 24);
        c->r = uint8_t(word >> 16);
        c->g = uint8_t(word >> 8);
        c->b = uint8_t(word);
        return true;
    }
    return false;
}

template <int N>
bool ParseVectorFloat(void* value, const kkAttribute*, const char* text)
{
    if (!text)
        return false;
    // Indexed by N - 2, so N must be 2, 3 or 4. Each row needs exactly N conversions per pattern,
    // because the match test compares the count with N.
    static const char* const patterns[3][3] = {
        {"x%f y%f", "%f %f", "%f,%f"},
        {"x%f y%f z%f ", "%f %f %f", "%f,%f,%f"},
        {"x%f y%f z%f w%f", "%f %f %f %f", "%f,%f,%f,%f"},
    };
    float f[4] = {0, 0, 0, 0};
    for (const char* pattern : patterns[N - 2]) {
        // All four pointers are passed whatever N is; sscanf ignores those its pattern has no
        // conversion for. Reading into f first means a failed or partial match leaves the caller's
        // value untouched.
        if (std::sscanf(text, pattern, &f[0], &f[1], &f[2], &f[3]) == N) {
            std::memcpy(value, f, N * sizeof(float));
            return true;
        }
    }
    return false;
}

template <typename T, int N>
bool ParseVectorInt(void* value, const kkAttribute*, const char* text)
{
    if (!text)
        return false;
    static const char* const patterns[2][3] = {
        {"x%lli y%lli", "%lli %lli", "%lli,%lli"},
        {"x%lli y%lli z%lli w%lli", "%lli %lli %lli %lli", "%lli,%lli,%lli,%lli"},
    };
    long long v[4] = {0, 0, 0, 0};
    // Any N other than 2 picks the row with four components, so the template fits only N of 2 and
    // 4.
    for (const char* pattern : patterns[N == 2 ? 0 : 1]) {
        if (std::sscanf(text, pattern, &v[0], &v[1], &v[2], &v[3]) != N)
            continue;
        T* out = static_cast<T*>(value);
        for (int i = 0; i < N; ++i) {
            // The two sizes treat excess differently: "x40000 y-40000" becomes 32767 and -32768 as
            // shorts, while an int component keeps its low 32 bits, so 4294967295 is stored as -1.
            if (sizeof(T) == 2) { // SHORT components saturate
                const long long s = v[i] > 32767 ? 32767 : (v[i] < -32768 ? -32768 : v[i]);
                out[i] = static_cast<T>(s);
            } else { // INT components keep the 32 bits read
                out[i] = static_cast<T>(static_cast<uint32_t>(static_cast<unsigned long long>(v[i])));
            }
        }
        return true;
    }
    return false;
}

bool ParseEnum(void* value, const kkAttribute* a, const char* text)
{
    if (!text)
        return false;
    // Labels are compared exactly, including case, and before any number is tried, so a label made
    // of digits wins over the value those digits spell.
    for (const kkEnumEntry* e = EnumEntries(a); e && e->value != KK_ENUM_END_VALUE; ++e) {
        if (e->label && std::strcmp(e->label, text) == 0) {
            *static_cast<int32_t*>(value) = e->value;
            return true;
        }
    }
    int v = 0;
    // %i also reads hexadecimal and octal, so "0x10" is 16 and "010" is 8. A number that no entry
    // lists is refused and the old value stays.
    if (std::sscanf(text, "%i", &v) != 1 || !EnumHasValue(a, v))
        return false;
    *static_cast<int32_t*>(value) = v;
    return true;
}

bool ParseFlags(void* value, const kkAttribute* a, const char* text)
{
    uint32_t* out = static_cast<uint32_t*>(value);
    // Empty text means no flags and is a success, which matches what PrintFlags writes for 0.
    if (!text || !text[0]) {
        *out = 0;
        return true;
    }
    // Text of digits alone is taken as a number and replaces the value, keeping only bits that
    // some entry has: with masks 1, 2 and 4, "9" stores 1. A label made only of digits can
    // therefore not be read by name.
    if (std::strspn(text, "0123456789") == std::strlen(text)) {
        unsigned v = 0;
        if (std::sscanf(text, "%u", &v) != 1)
            return false;
        *out = v & FlagsUnion(a);
        return true;
    }
    const char* p = text;
    // Each round skips at most one tab, one newline and one bar, in that order, then takes the
    // text up to the next of them. "A | B" gives "A " and " B", which are trimmed to "A" and "B".
    for (;;) {
        if (*p == '\t')
            ++p;
        if (*p == '\n')
            ++p;
        if (*p == '|')
            ++p;
        char token[1024];
        size_t n = 0;
        // The length limit leaves one byte of token for the terminator.
        while (p[n] && p[n] != '\t' && p[n] != '\n' && p[n] != '|' && n < sizeof token - 1)
            ++n;
        std::memcpy(token, p, n);
        token[n] = '\0';
        p += n;
        while (n > 0 && token[n - 1] == ' ')
            token[--n] = '\0';
        const char* t = token;
        while (*t == ' ')
            ++t;
        // A blank token ends the parse with success, whether it comes from the end of the text or
        // from two separators with only spaces between them.
        if (!*t)
            return true;
        bool found = false;
        for (const kkFlagEntry* e = FlagEntries(a); e && e->mask != KK_FLAG_END_MASK; ++e) {
            // A label adds its bits to those already in the value, unlike the empty and numeric
            // forms, which replace them.
            if (e->label && std::strcmp(e->label, t) == 0) {
                *out |= e->mask;
                found = true;
                break;
            }
        }
        // An unknown label is logged and skipped; the remaining labels still count and the result
        // is still true.
        if (!found)
            KCORE::DebugPrint("Cant convert '%s' to flag", t);
    }
}

bool ParseString(void* value, const kkAttribute* attribute, const char* buffer)
{
    // The limit leaves room for a terminator: with max_length 8, seven characters pass and eight
    // assert. A max_length of 0 or less means no limit. The check does not shorten the text, which
    // is handed on whole.
    if (IsKind(attribute, kkConstraint::TYPE_STRING) && attribute->constraint.strings.max_length > 0 && buffer &&
        static_cast<int64_t>(std::strlen(buffer)) >= attribute->constraint.strings.max_length)
        KASSERT((int)strlen(buffer) < attribute->constraint.strings.max_length);
    kkStringSet(static_cast<kkString*>(value), buffer);
    return true;
}

bool ParseReference(void* value, const kkAttribute*, const char* text)
{
    kkReferenceSet(static_cast<kkReference*>(value), text);
    return true;
}

// Clamp.

template <typename T>
void ClampSigned(void* value, const kkAttribute* a)
{
    // Without an integer constraint the value stays as it is. The float and vector clamps follow
    // the same rule for their own kinds.
    if (!IsKind(a, kkConstraint::TYPE_INT))
        return;
    T t;
    std::memcpy(&t, value, sizeof t);
    int64_t v = t;
    if (v > a->constraint.ints.max)
        v = a->constraint.ints.max;
    else if (v < a->constraint.ints.min)
        v = a->constraint.ints.min;
    t = static_cast<T>(static_cast<uint64_t>(v));
    std::memcpy(value, &t, sizeof t);
}

template <typename T>
void ClampUnsigned(void* value, const kkAttribute* a)
{
    if (!IsKind(a, kkConstraint::TYPE_UINT))
        return;
    T t;
    std::memcpy(&t, value, sizeof t);
    uint64_t v = t;
    if (v > a->constraint.uints.max)
        v = a->constraint.uints.max;
    else if (v < a->constraint.uints.min)
        v = a->constraint.uints.min;
    t = static_cast<T>(v);
    std::memcpy(value, &t, sizeof t);
}

template <typename T>
void ClampReal(void* value, const kkAttribute* a)
{
    double lo, hi;
    if (IsKind(a, kkConstraint::TYPE_FLOAT)) {
        lo = a->constraint.floats.min;
        hi = a->constraint.floats.max;
    } else if (IsKind(a, kkConstraint::TYPE_FLOAT_MULTIPLIER)) {
        // The limits of a multiplier constraint are in shown units, so they are scaled to stored
        // units first: a maximum of 10 with mul 0.5 caps the stored value at 5.
        lo = a->constraint.floatMul.min * a->constraint.floatMul.mul;
        hi = a->constraint.floatMul.max * a->constraint.floatMul.mul;
        // A float value is compared with limits rounded to float as well. Otherwise a value stored
        // at the limit could lie a rounding step beyond the double product and count as outside.
        if (sizeof(T) == sizeof(float)) {
            lo = static_cast<float>(lo);
            hi = static_cast<float>(hi);
        }
    } else {
        return;
    }
    T* v = static_cast<T*>(value);
    // A NaN fails both comparisons below and is left in place.
    const double d = *v;
    if (d > hi)
        *v = static_cast<T>(hi);
    else if (d < lo)
        *v = static_cast<T>(lo);
}

template <int N>
void ClampVectorFloat(void* value, const kkAttribute* a)
{
    if (!IsKind(a, kkConstraint::TYPE_VECTOR_FLOAT))
        return;
    const kkConstraintVectorFloats& c = a->constraint.vectorFloats;
    const float lo[4] = {c.x_min, c.y_min, c.z_min, c.w_min};
    const float hi[4] = {c.x_max, c.y_max, c.z_max, c.w_max};
    float* f = static_cast<float*>(value);
    // Only the first N limits are used; the arrays hold four so that one body serves each size.
    for (int i = 0; i < N; ++i) {
        if (f[i] > hi[i])
            f[i] = hi[i];
        else if (f[i] < lo[i])
            f[i] = lo[i];
    }
}

// A listed value stays. Otherwise the constraint's default is used, without checking that it is
// listed, or else the first entry. With neither a constraint nor entries the value is unchanged.
void ClampEnum(void* value, const kkAttribute* a)
{
    int32_t* v = static_cast<int32_t*>(value);
    if (EnumHasValue(a, *v))
        return;
    if (IsKind(a, kkConstraint::TYPE_ENUM)) {
        *v = a->constraint.enums.def;
    } else {
        const kkEnumEntry* first = EnumEntries(a);
        if (first && first->value != KK_ENUM_END_VALUE)
            *v = first->value;
    }
}

void ClampFlags(void* value, const kkAttribute* a) { *static_cast<uint32_t*>(value) &= FlagsUnion(a); }

// Clamps each element in place through its own attribute, stepping by elementSize, so the
// element's constraint decides what happens. An array without a heading or element attribute is
// left alone.
void ClampArray(void* value, const kkAttribute* attribute)
{
    const kkArrayHeading* h = ArrayHeadingOf(attribute);
    if (!h || !h->elementAttrib)
        return;
    for (int32_t i = 0; i < h->size; ++i)
        kkiAttributeClamp(static_cast<char*>(value) + i * h->elementSize, h->elementAttrib);
}

// The instances the domain table names.
template int32_t PrintSigned<int8_t>(const void* value, const kkAttribute*, char* buffer, int32_t size);
// The template bodies are visible only in this source file, so a type or size used elsewhere needs
// its line in this list; without it the program fails to link.
template int32_t PrintSigned<int16_t>(const void* value, const kkAttribute*, char* buffer, int32_t size);
template int32_t PrintSigned<int32_t>(const void* value, const kkAttribute*, char* buffer, int32_t size);
template int32_t PrintUnsigned<uint8_t>(const void* value, const kkAttribute*, char* buffer, int32_t size);
template int32_t PrintUnsigned<uint16_t>(const void* value, const kkAttribute*, char* buffer, int32_t size);
template int32_t PrintUnsigned<uint32_t>(const void* value, const kkAttribute*, char* buffer, int32_t size);
template int32_t PrintUnsigned<uint64_t>(const void* value, const kkAttribute*, char* buffer, int32_t size);
template int32_t PrintInt2<int16_t>(const void* value, const kkAttribute*, char* buffer, int32_t size);
template int32_t PrintInt2<int32_t>(const void* value, const kkAttribute*, char* buffer, int32_t size);
template int32_t PrintInt4<int16_t>(const void* value, const kkAttribute*, char* buffer, int32_t size);
template int32_t PrintInt4<int32_t>(const void* value, const kkAttribute*, char* buffer, int32_t size);
template bool ParseSigned<int8_t>(void* value, const kkAttribute*, const char* text);
template bool ParseSigned<int16_t>(void* value, const kkAttribute*, const char* text);
template bool ParseSigned<int32_t>(void* value, const kkAttribute*, const char* text);
template bool ParseUnsigned<uint8_t>(void* value, const kkAttribute*, const char* text);
template bool ParseUnsigned<uint16_t>(void* value, const kkAttribute*, const char* text);
template bool ParseUnsigned<uint32_t>(void* value, const kkAttribute*, const char* text);
template bool ParseUnsigned<uint64_t>(void* value, const kkAttribute*, const char* text);
template bool ParseVectorFloat<2>(void* value, const kkAttribute*, const char* text);
template bool ParseVectorFloat<3>(void* value, const kkAttribute*, const char* text);
template bool ParseVectorFloat<4>(void* value, const kkAttribute*, const char* text);
template bool ParseVectorInt<int16_t, 2>(void* value, const kkAttribute*, const char* text);
template bool ParseVectorInt<int16_t, 4>(void* value, const kkAttribute*, const char* text);
template bool ParseVectorInt<int32_t, 2>(void* value, const kkAttribute*, const char* text);
template bool ParseVectorInt<int32_t, 4>(void* value, const kkAttribute*, const char* text);
template void ClampSigned<int8_t>(void* value, const kkAttribute* a);
template void ClampSigned<int16_t>(void* value, const kkAttribute* a);
template void ClampSigned<int32_t>(void* value, const kkAttribute* a);
template void ClampUnsigned<uint8_t>(void* value, const kkAttribute* a);
template void ClampUnsigned<uint16_t>(void* value, const kkAttribute* a);
template void ClampUnsigned<uint32_t>(void* value, const kkAttribute* a);
template void ClampUnsigned<uint64_t>(void* value, const kkAttribute* a);
template void ClampReal<float>(void* value, const kkAttribute* a);
template void ClampReal<double>(void* value, const kkAttribute* a);
template void ClampVectorFloat<2>(void* value, const kkAttribute* a);
template void ClampVectorFloat<3>(void* value, const kkAttribute* a);
template void ClampVectorFloat<4>(void* value, const kkAttribute* a);
