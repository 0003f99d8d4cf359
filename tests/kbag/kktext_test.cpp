// The text forms of values and clamping by the constraints.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "fixtures/assertcapture.h"
#include "fixtures/testsupport.h"
#include "kbag/kkdomain.h"
#include "kbag/kksystem.h"
#include "testcatalogue.h"

using namespace testcat;
using testsupport::DebugCapture;

namespace {

// Builds a free-standing attribute at offset 0, so a plain local variable can serve as the field.
// Only the pointer in info is kept, so an enum table or heading passed here must outlive the
// attribute.
kkAttribute Attr(int32_t domain, kkConstraint c = kkConstraint(), const void* info = nullptr)
{
    return kkAttribute{domain, 0, "value", info, c};
}

// The value goes to the printer as an untyped address, so T must have exactly the layout of the
// attribute's domain; nothing checks this. The buffer starts zeroed, so a printer that writes
// nothing yields an empty string.
template <typename T>
std::string Print(const kkAttribute& a, T value)
{
    char text[256] = {};
    kkiAttributePrint(&value, &a, text, sizeof text);
    return text;
}

// start is what the value holds before parsing. It shows whether a failed parse leaves the value
// alone and whether a partial one, such as a colour without alpha, keeps the rest.
template <typename T>
T Parse(const kkAttribute& a, const char* text, T start = T(), bool* ok = nullptr)
{
    T value = start;
    const bool result = kkiAttributeParse(&value, &a, text);
    if (ok)
        *ok = result;
    return value;
}

// Radians per degree, cut to seven digits: 90 gives 1.5707961 and not 1.5707963. Comparisons below
// therefore use a tolerance or compute the expected value from this same constant.
const double kDegrees = 0.01745329;

} // namespace

TEST(KkText, NumbersPrintAndParseWithSaturation)
{
    EXPECT_EQ(Print(Attr(KK_DOMAIN_INT), int32_t(-5)), "-5");
    EXPECT_EQ(Print(Attr(KK_DOMAIN_UINT64), uint64_t(18446744073709551615ull)), "18446744073709551615");
    EXPECT_EQ(Print(Attr(KK_DOMAIN_CHAR), int8_t(-128)), "-128");
    EXPECT_EQ(Print(Attr(KK_DOMAIN_UINT8), uint8_t(200)), "200");
    const struct {
        int32_t domain;
        const char* text;
        int64_t expected;
    } cases[] = {
        {KK_DOMAIN_CHAR, "300", 127},     {KK_DOMAIN_CHAR, "-1000", -128},         {KK_DOMAIN_SHORT, "40000", 32767},
        {KK_DOMAIN_INT, "no digits", 0},  {KK_DOMAIN_INT, " -12abc", -12},         {KK_DOMAIN_UINT8, "-1", 255},
        {KK_DOMAIN_UINT16, "70000", 65535}, {KK_DOMAIN_UINT32, "4294967296", 4294967295},
        {KK_DOMAIN_INT, "99999999999", 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const kkAttribute a = Attr(c.domain);
        // Wider than each domain in the table and zeroed, so one variable serves them all and
        // bytes the parser does not write stay zero.
        int64_t value = 0;
        EXPECT_TRUE(kkiAttributeParse(&value, &a, c.text));
        int64_t got = 0;
        // Picks the low bytes by the domain's size and gives them their sign back, which relies on
        // little-endian storage. For "-1000" as a char the parser stores 0x80; value is then 128,
        // and int8_t(128) is -128, the expected lower limit.
        switch (kkiAttributeSize(&a)) {
        case 1: got = c.domain == KK_DOMAIN_CHAR ? int64_t(int8_t(value)) : int64_t(uint8_t(value)); break;
        case 2: got = c.domain == KK_DOMAIN_SHORT ? int64_t(int16_t(value)) : int64_t(uint16_t(value)); break;
        default: got = c.domain == KK_DOMAIN_INT ? int64_t(int32_t(value)) : int64_t(uint32_t(value)); break;
        }
        EXPECT_EQ(got, c.expected);
    }
    // Checked outside the table because the largest 64-bit unsigned number does not fit its
    // int64_t column.
    EXPECT_EQ(Parse<uint64_t>(Attr(KK_DOMAIN_UINT64), "-1"), 18446744073709551615ull);
}

TEST(KkText, FloatsUseTheMultiplier)
{
    const kkAttribute plain = Attr(KK_DOMAIN_FLOAT);
    EXPECT_EQ(Print(plain, 1.5f), "1.500000");
    EXPECT_EQ(Parse<float>(plain, "2.25"), 2.25f);
    // The stored value is in radians and the text in degrees: printing divides by the multiplier
    // and parsing multiplies by it. 3.1415926 / 0.01745329 prints as about 180.00002.
    const kkAttribute degrees = Attr(KK_DOMAIN_FLOAT, kkConstraintFloatMul{0, 0, 360, kDegrees});
    EXPECT_NEAR(std::stod(Print(degrees, 3.1415926f)), 180.0, 1e-3);
    EXPECT_NEAR(Parse<float>(degrees, "90"), 1.5708f, 1e-4f);
    const kkAttribute doubleDegrees = Attr(KK_DOMAIN_DOUBLE, kkConstraintFloatMul{0, 0, 360, kDegrees});
    EXPECT_EQ(Parse<double>(doubleDegrees, "90"), double(float(90 * kDegrees)));  // rounded to float precision
    // Without a multiplier a double keeps its full precision, so this comparison can be exact.
    EXPECT_EQ(Parse<double>(Attr(KK_DOMAIN_DOUBLE), "0.1"), 0.1);
}

TEST(KkText, ColorForms)
{
    const kkAttribute a = Attr(KK_DOMAIN_COLOR);
    // The members lie in memory as b, g, r, a, the reverse of the order in the text.
    const kkColor word = {3, 2, 1, 0x80};  // 0x80010203
    EXPECT_EQ(Print(a, word), "argb(128, 1, 2, 3)");
    for (const char* text : {"argb(128, 1, 2, 3)", "128 1 2 3", "128,1,2,3", "80010203", "#80010203"}) {
        SCOPED_TRACE(text);
        bool ok = false;
        const kkColor c = Parse<kkColor>(a, text, kkColor{}, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(std::memcmp(&c, &word, 4), 0);
    }
    bool ok = false;
    // Six hex digits set only the three colour parts; eight digits would replace alpha too.
    kkColor c = Parse<kkColor>(a, "ff0000", kkColor{0, 0, 0, 0x80}, &ok);  // alpha kept
    EXPECT_TRUE(ok);
    EXPECT_EQ(c.a, 0x80);
    EXPECT_EQ(c.r, 0xff);
    EXPECT_EQ(Parse<kkColor>(a, "999 0 0 0").a, 255);  // numbers above 255 saturate
    // Five digits match neither hex form, so the parse fails and the old colour has to stay.
    c = Parse<kkColor>(a, "12345", kkColor{9, 9, 9, 9}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(c.b, 9);
}

TEST(KkText, VectorAndCompoundForms)
{
    const kkAttribute v3 = Attr(KK_DOMAIN_VECTOR3);
    EXPECT_EQ(Print(v3, kkVector3{1, 2, 3}), "x1.000000 y2.000000 z3.000000");
    for (const char* text : {"x1 y2 z3", "1 2 3", "1,2,3"}) {
        SCOPED_TRACE(text);
        const kkVector3 v = Parse<kkVector3>(v3, text);
        EXPECT_EQ(v.x, 1.0f);
        EXPECT_EQ(v.z, 3.0f);
    }
    bool ok = true;
    // Spaces and commas separate the parts, but a semicolon does not. The failed parse must not
    // leave a half-written vector, hence the start value of 7.
    const kkVector3 kept = Parse<kkVector3>(v3, "1;2;3", kkVector3{7, 7, 7}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(kept.x, 7.0f);

    const kkAttribute s2 = Attr(KK_DOMAIN_SHORT2);
    EXPECT_EQ(Print(s2, kkShort2{-1, 2}), "x-1 y2");
    // Parts accept a hex prefix, so 0x10 is 16, and saturate like single numbers: 99999 becomes
    // 32767.
    const kkShort2 s = Parse<kkShort2>(s2, "0x10 99999");
    EXPECT_EQ(s.x, 16);
    EXPECT_EQ(s.y, 32767);
    // A leading zero means octal here, so 010 is read as 8.
    EXPECT_EQ(Parse<kkInt4>(Attr(KK_DOMAIN_INT4), "1,2,3,010").w, 8);
    EXPECT_EQ(Print(Attr(KK_DOMAIN_FLOAT6), kkFloat6{{1, 2, 3}, {4, 5, 6}}),
              "C[ x1.000000 y2.000000 z3.000000 ]\nE[ x4.000000 y5.000000 z6.000000 ]");
    EXPECT_FALSE(kkiAttributeParse(nullptr, &s2, nullptr));
    const kkAttribute quat = Attr(KK_DOMAIN_QUATERNION);
    kkQuaternion q = {};
    // Quaternions are refused even when four well-formed numbers are given.
    EXPECT_FALSE(kkiAttributeParse(&q, &quat, "1 2 3 4"));
}

TEST(KkText, EnumsAndFlags)
{
    testsupport::AssertCapture capture;
    DebugCapture debug;
    const kkAttribute e = Attr(KK_DOMAIN_ENUM, kkConstraint(), &exampleEnum);
    EXPECT_EQ(Print(e, int32_t(1)), "Maybe");
    // A number without an entry is printed as digits, yet parsing the same "7" below fails and
    // keeps the start value 5. Such a value does not survive a round trip through text.
    EXPECT_EQ(Print(e, int32_t(7)), "7");
    bool ok = false;
    EXPECT_EQ(Parse<int32_t>(e, "Nope", 0, &ok), 2);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Parse<int32_t>(e, "1", 0, &ok), 1);
    EXPECT_EQ(Parse<int32_t>(e, "7", 5, &ok), 5);
    EXPECT_FALSE(ok);

    const kkAttribute f = Attr(KK_DOMAIN_FLAGS, kkConstraint(), &exampleFlags);
    EXPECT_EQ(Print(f, uint32_t(5)), "Enable Exampe | My BOOL");
    EXPECT_EQ(Print(f, uint32_t(0x30)), "");
    // Names are added to the start value: 8 with "Is Active" (2) gives 10. A number replaces it
    // and is reduced to the defined bits, so 31 becomes 15. Empty text clears 7 to 0, and nothing
    // after an empty name is read, so "||" leaves only 1.
    const struct {
        const char* text;
        uint32_t start, expected;
    } cases[] = {
        {"Enable Exampe|My BOOL", 0, 5}, {"  Is Active  ", 0, 2}, {"6", 1, 6},   {"31", 0, 15},
        {"Enable Exampe||My BOOL", 0, 1}, {"Is Active", 8, 10},  {"", 7, 0},    {"Is Active\t\nMy BOOL", 0, 6},
        {"X", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Parse<uint32_t>(f, c.text, c.start, &ok), c.expected);
        // An unknown name is no failure: "X" still returns true and shows up only in the debug
        // output.
        EXPECT_TRUE(ok);
    }
    EXPECT_TRUE(debug.saw("Cant convert 'X' to flag"));
    char one[1];
    EXPECT_EQ(kkiAttributePrint(&ok, &f, nullptr, 0), -1);
    EXPECT_TRUE(capture.saw("buffer && buffer_size > 0"));
    uint32_t all = 0xf;
    EXPECT_EQ(kkiAttributePrint(&all, &f, one, sizeof one), 0);  // cut to the buffer
}

TEST(KkText, HeapValuesAndOthers)
{
    testsupport::AssertCapture capture;
    void* rec = NewRecord(&exampleType);
    const kkType* t = &exampleType;
    // Looks up the address and the attribute by the same description. Both lookups give null for
    // an unknown one, so the text must match the catalogue exactly.
    auto print = [&](const char* desc) {
        char text[256] = {};
        kkiAttributePrint(Field(t, rec, desc), Attribute(t, desc), text, sizeof text);
        return std::string(text);
    };
    EXPECT_EQ(print("Example Block"), "empty");
    kkBlockSetCount(F<kkBlock>(t, rec, "Example Block"), 3);
    EXPECT_EQ(print("Example Block"), "3 items");
    kkBlobResize(F<kkBlob>(t, rec, "blob"), 10);
    EXPECT_EQ(print("blob"), "10 bytes");
    EXPECT_EQ(print("ints"), "10 items");
    EXPECT_EQ(print("string max"), "default value");
    // Nothing has been set here, so the reference shows its group's substitute path.
    EXPECT_EQ(print("ref"), "data/substitute/empty.empt");
    EXPECT_EQ(print("padding 8 bytes"), "padding 8 bytes");
    char text[8];
    EXPECT_EQ(kkiAttributePrint(Field(t, rec, "netAddr"), Attribute(t, "netAddr"), text, sizeof text), -1);

    // Parsing a reference normalises the path to lower case and forward slashes.
    EXPECT_TRUE(kkiAttributeParse(Field(t, rec, "ref"), Attribute(t, "ref"), "Data\\Other.empt"));
    EXPECT_STREQ(F<kkReference>(t, rec, "ref")->name, "data/other.empt");
    // This must come before the overlong text, which raises an assertion on purpose. It also shows
    // that the refused net address above raised none.
    EXPECT_EQ(capture.count(), 0u);
    // A text as long as max_length raises the assertion and is stored whole.
    const std::string longText(32, 'a');
    EXPECT_TRUE(kkiAttributeParse(Field(t, rec, "string max"), Attribute(t, "string max"), longText.c_str()));
    EXPECT_TRUE(capture.saw("(int)strlen(buffer) < attribute->constraint.strings.max_length"));
    EXPECT_EQ(F<kkString>(t, rec, "string max")->length, 32);
    DeleteRecord(t, rec);
}

TEST(KkClamp, ConstraintsLimitValues)
{
    const kkAttribute i = Attr(KK_DOMAIN_INT, kkConstraintInts{0, 0, 10});
    int32_t iv = 50;
    kkiAttributeClamp(&iv, &i);
    EXPECT_EQ(iv, 10);
    iv = -3;
    kkiAttributeClamp(&iv, &i);
    EXPECT_EQ(iv, 0);
    // The order is default, minimum, maximum. A value out of range goes to the nearer limit, 15
    // for 200, and not to the default 10.
    const kkAttribute u = Attr(KK_DOMAIN_UINT8, kkConstraintUInts{10, 5, 15});
    uint8_t uv = 200;
    kkiAttributeClamp(&uv, &u);
    EXPECT_EQ(uv, 15);

    // Four triples of default, minimum and maximum, one for each possible component; a two-part
    // vector uses the first two.
    const kkAttribute v = Attr(KK_DOMAIN_VECTOR2, kkConstraintVectorFloats{0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    kkVector2 vv = {5, -5};
    kkiAttributeClamp(&vv, &v);
    EXPECT_EQ(vv.x, 1.0f);
    EXPECT_EQ(vv.y, 0.0f);
    const kkAttribute s = Attr(KK_DOMAIN_SHORT2, kkConstraintVectorInts{0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    kkShort2 sv = {100, -100};
    kkiAttributeClamp(&sv, &s);
    EXPECT_EQ(sv.x, 100);  // integer vectors are never clamped

    // The limits are in degrees while the value is in radians, so they are scaled before
    // comparing: 3.0 exceeds 90 * 0.01745329 = 1.5707961.
    const kkAttribute f = Attr(KK_DOMAIN_FLOAT, kkConstraintFloatMul{0, -90, 90, kDegrees});
    float fv = 3.0f;
    kkiAttributeClamp(&fv, &f);
    EXPECT_EQ(fv, static_cast<float>(90 * kDegrees));
    // NaN compares false with both limits and passes through unchanged.
    fv = NAN;
    kkiAttributeClamp(&fv, &f);
    EXPECT_TRUE(std::isnan(fv));

    const kkAttribute e = Attr(KK_DOMAIN_ENUM, kkConstraint(), &exampleEnum);
    // An undefined enum value is replaced by the constraint's default, or by 0 without a
    // constraint; a defined value such as 1 stays.
    const kkAttribute eDef = Attr(KK_DOMAIN_ENUM, kkConstraintEnums{2}, &exampleEnum);
    int32_t ev = 7;
    kkiAttributeClamp(&ev, &e);
    EXPECT_EQ(ev, 0);
    ev = 7;
    kkiAttributeClamp(&ev, &eDef);
    EXPECT_EQ(ev, 2);
    ev = 1;
    kkiAttributeClamp(&ev, &eDef);
    EXPECT_EQ(ev, 1);
    const kkAttribute fl = Attr(KK_DOMAIN_FLAGS, kkConstraint(), &exampleFlags);
    uint32_t flv = 0xff;
    kkiAttributeClamp(&flv, &fl);
    EXPECT_EQ(flv, 0xfu);

    int32_t ints[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 500};
    // The limits belong to the element's attribute, which the array heading points to. Clamping
    // the array applies them to its elements, so the last one drops from 500 to 100.
    const kkAttribute element = Attr(KK_DOMAIN_INT, kkConstraintInts{0, 0, 100});
    const kkAttribute array = Attr(KK_DOMAIN_ARRAY, kkArrayHeading{KK_DOMAIN_INT, 10, 4, 4, &element});
    kkiAttributeClamp(ints, &array);
    EXPECT_EQ(ints[9], 100);
}
