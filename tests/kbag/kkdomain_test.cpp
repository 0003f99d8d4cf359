// Tags, the domain table, defaults and release, and the body encoding of every domain in the plain and
// the network format, checked against hand-written bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixtures/assertcapture.h"
#include "fixtures/testsupport.h"
#include "kbag/kkdomain.h"
#include "kbag/kkexception.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "testcatalogue.h"

using namespace testcat;
using testsupport::DebugCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// Encodes a single field on its own, so a test can compare its bytes without the rest of the
// record around them. Value and attribute are both looked up by the same description, which keeps
// them matched.
Bytes WriteAttribute(const kkType* type, void* record, const char* desc, uint32_t format = KK_FILE_FORMAT_PLAIN)
{
    MemoryIo mem(format);
    kkIo* io = mem.StartWrite();
    kkiAttributeWrite(Field(type, record, desc), Attribute(type, desc), io);
    return mem.Finish();
}

// Decodes bytes into one field of a record. It releases nothing beforehand, so the callers pass
// records fresh from kkTypeAllocate; an exception from the read passes through to them.
void ReadAttribute(const kkType* type, void* record, const char* desc, const Bytes& bytes,
                   uint32_t format = KK_FILE_FORMAT_PLAIN)
{
    MemoryIo mem(format);
    kkIo* io = mem.StartRead(bytes);
    kkiAttributeRead(Field(type, record, desc), Attribute(type, desc), io);
}

// Joins parts in order, so that expected bytes can be written as header, count and elements.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A word as a data file holds it: little-endian.
Bytes Le32(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

} // namespace

TEST(KkTag, PacksFourCharactersAndPrintsThem)
{
    testsupport::AssertCapture capture;
    // The first character is the highest byte: 's' is 0x73, 'c' 0x63, 'n' 0x6e and 'e' 0x65.
    EXPECT_EQ(kkTag("scne"), 0x73636e65);
    EXPECT_EQ(kkTagValue("scne"), 0x73636e65);
    EXPECT_EQ(kkTag("abc\x80"), static_cast<int32_t>(0xffffff80));  // a high byte sets every bit above it
    char text[5];
    // Zero bytes print as spaces, while the unprintable 0x0a in the next case prints as '?'. The 5
    // bytes of text are four characters and the terminator.
    EXPECT_STREQ(kkTagToString(0x41420000, text, sizeof text), "AB  ");
    EXPECT_STREQ(kkTagToString(0x410a4243, text, sizeof text), "A?BC");
    EXPECT_EQ(capture.count(), 0u);

    // The two missing characters become zero bytes, and the wrong length is reported as well.
    EXPECT_EQ(kkTag("ab"), 0x61620000);  // never reads behind the terminator
    EXPECT_TRUE(capture.saw("strlen(str) == 4", "Invalid kkTag name \"ab\". Name length must be 4 characters"));
    capture.clear();
    // Valid indexes are 0 to 3; index 4 still gives a defined character along with the assertion.
    EXPECT_EQ(kkTagChar(0x41424344, 4), '?');
    EXPECT_TRUE(capture.saw("index >= 0 && index < 4"));

    // In a data file a tag is a little-endian word: its characters in reverse order.
    void* rec = NewRecord(&holderType);
    *F<int32_t>(&holderType, rec, "number") = kkTag("scne");
    EXPECT_EQ(WriteAttribute(&holderType, rec, "number"), (Bytes{0x65, 0x6e, 0x63, 0x73}));
    DeleteRecord(&holderType, rec);
}

TEST(KkDomain, TableMatchesTheDomainsAndPassesItsSelfTest)
{
    testsupport::AssertCapture capture;
    // The table is indexed directly by domain number, so an entry out of place would make one
    // domain run another's functions. The entry behind the last domain marks the end.
    for (int32_t d = 0; d < KK_DOMAIN_COUNT; ++d)
        EXPECT_EQ(attributeApis[d].domain, d);
    EXPECT_EQ(attributeApis[KK_DOMAIN_COUNT].domain, KK_DOMAIN_END);
    const struct {
        int32_t domain;
        int size, align, compact;
    } table[] = {{KK_DOMAIN_CHAR, 1, 1, 1},      {KK_DOMAIN_DOUBLE, 8, 8, 0},     {KK_DOMAIN_COLOR, 4, 4, 1},
                 {KK_DOMAIN_VECTOR3, 12, 4, 1},  {KK_DOMAIN_VECTOR4, 16, 16, 1},  {KK_DOMAIN_SHORT4, 8, 8, 1},
                 {KK_DOMAIN_FLOAT6, 24, 4, 1},   {KK_DOMAIN_MATRIX4, 64, 16, 1},  {KK_DOMAIN_STRING, 16, 8, 0},
                 {KK_DOMAIN_BLOB, 16, 8, 0},     {KK_DOMAIN_BLOCK, 24, 8, 0},     {KK_DOMAIN_REFERENCE, 32, 8, 0},
                 {KK_DOMAIN_COMMENT, 0, 1, 1},   {KK_DOMAIN_NET_ADDRESS, 64, 8, 1}};
    for (const auto& row : table) {
        SCOPED_TRACE(kkDomainName(row.domain));
        // The rows here are domains that give their size and alignment without an attribute, so
        // null is passed. An array or padding takes its size from the attribute, as the calls
        // below the loop show.
        EXPECT_EQ(attributeApis[row.domain].sizeOf(nullptr), row.size);
        EXPECT_EQ(attributeApis[row.domain].alignOf(nullptr), row.align);
        EXPECT_EQ(attributeApis[row.domain].compact, uint64_t(row.compact));
    }
    // Ten values of 4 bytes.
    EXPECT_EQ(kkiAttributeSize(Attribute(&exampleType, "ints")), 40);
    EXPECT_EQ(kkiAttributeSize(Attribute(&exampleType, "padding 8 bytes")), 8);
    EXPECT_FALSE(kkiDomainIsCompact(KK_DOMAIN_PADDING));
    // Compactness follows the domains: "abcd" (two UINT16) is compact, the holder (INT, padding) not.
    EXPECT_TRUE(pairType.flags & KK_TYPE_COMPACT);
    EXPECT_FALSE(holderType.flags & KK_TYPE_COMPACT);

    DebugCapture debug;
    // A failed self test shows up as an assertion, which is why the count is checked after it.
    kkDomainSelfTest();
    EXPECT_EQ(capture.count(), 0u);
}

// Fields without a default in their attribute are checked next to the "ex" ones that carry one, so
// both paths of the initialisation run.
TEST(KkDomain, DefaultsOfANewExample)
{
    testsupport::AssertCapture capture;
    void* rec = NewRecord(&exampleType);
    const kkType* t = &exampleType;
    EXPECT_EQ(*F<int32_t>(t, rec, "enum"), 0);
    EXPECT_EQ(*F<int32_t>(t, rec, "enum ex"), 2);
    EXPECT_EQ(*F<uint32_t>(t, rec, "flags ex"), 0xau);
    EXPECT_EQ(*F<int8_t>(t, rec, "char_ex"), 1);
    EXPECT_EQ(*F<float>(t, rec, "float_ex"), 1.5f);
    EXPECT_EQ(*F<double>(t, rec, "double_ex"), 0.0);  // doubles are never defaulted
    EXPECT_EQ(*F<uint64_t>(t, rec, "testUin64ex"), 10u);
    const kkString* s = F<kkString>(t, rec, "string max");
    // length counts the 13 characters of "default value" without the terminator.
    EXPECT_EQ(s->length, 13);
    EXPECT_STREQ(s->data, "default value");
    // A string without a default holds a null pointer and not an empty string, so code that uses
    // data must allow for null.
    EXPECT_EQ(F<kkString>(t, rec, "string")->data, nullptr);
    // Both are compared as raw bytes in the order b, g, r, a. A colour without a default is opaque
    // black, not four zero bytes.
    const uint8_t black[4] = {0, 0, 0, 255}, colorEx[4] = {150, 100, 50, 255};
    EXPECT_EQ(std::memcmp(F<kkColor>(t, rec, "Color"), black, 4), 0);
    EXPECT_EQ(std::memcmp(F<kkColor>(t, rec, "Color ex"), colorEx, 4), 0);
    const kkShort2* s2 = F<kkShort2>(t, rec, "short2 ex");
    EXPECT_EQ(s2->x, 10);
    EXPECT_EQ(s2->y, 10);
    EXPECT_EQ(F<kkVector4>(t, rec, "vector4 ex")->w, 0.5f);
    // The maximum is stored in the blob when it is initialised; the refusal of 124 bytes in a
    // later test shows the same limit applied on reading.
    EXPECT_EQ(F<kkBlob>(t, rec, "blob ex")->max_size, 123);
    const kkReference* r = F<kkReference>(t, rec, "ref");
    // A new reference already names a substitute, and its tag must agree with the suffix of that
    // name.
    EXPECT_STREQ(r->name, "data/substitute/empty.empt");
    EXPECT_EQ(r->groupTag, kkTag("empt"));
    EXPECT_EQ(r->tupleIndex, 0);
    // Blocks get their minimum counts; "Example Block" (0..8) stays empty.
    EXPECT_EQ(F<kkBlock>(t, rec, "Example Type")->count, 1);
    EXPECT_EQ(F<kkBlock>(t, rec, "Example Block")->count, 0);
    EXPECT_EQ(F<kkBlock>(t, rec, "trans")->count, 1);
    DeleteRecord(t, rec);
    EXPECT_EQ(capture.count(), 0u);

    // A COLOR with TYPE_COLOR a 128, r 1, g 2, b 3 is the bytes 03 02 01 80.
    kkAttribute color = {KK_DOMAIN_COLOR, 0, "c", nullptr, kkConstraintColors{128, 1, 2, 3}};
    uint8_t value[4] = {};
    kkiAttributeInit(value, &color, 0);
    EXPECT_EQ(Bytes(value, value + 4), (Bytes{3, 2, 1, 0x80}));
}

TEST(KkDomain, ReleaseLeavesZeroBytes)
{
    testsupport::AssertCapture capture;
    // The fields released below are given contents first, by default or by the calls that follow,
    // so that the release has something to clear.
    void* rec = NewRecord(&exampleType);
    kkStringSet(F<kkString>(&exampleType, rec, "string"), "text");
    kkBlobResize(F<kkBlob>(&exampleType, rec, "blob"), 10);
    kkBlockSetCount(F<kkBlock>(&exampleType, rec, "Example Block"), 2);
    for (const char* d : {"string", "blob", "Example Block", "ref"}) {
        SCOPED_TRACE(d);
        const kkAttribute* a = Attribute(&exampleType, d);
        uint8_t* v = static_cast<uint8_t*>(Field(&exampleType, rec, d));
        // Release must clear pointers and counts too. A pointer left behind would be freed again
        // by the second release below or by DeleteRecord at the end.
        kkiAttributeRelease(v, a);
        const int32_t size = kkiAttributeSize(a);
        // The value is compared over its full size, so a leftover count or maximum fails just as a
        // leftover pointer does.
        EXPECT_EQ(Bytes(v, v + size), Bytes(size, 0));
        kkiAttributeRelease(v, a);  // releasing zero bytes does nothing
    }
    DeleteRecord(&exampleType, rec);
    EXPECT_EQ(capture.count(), 0u);
}

// Each value is encoded from one record and the expected bytes are decoded into a second one.
// Writing and reading are therefore checked against the literal bytes separately, and an error
// made the same way in both cannot cancel out.
TEST(KkEncoding, FixedSizeDomainsAreTheirLittleEndianBytes)
{
    testsupport::AssertCapture capture;
    void* rec = NewRecord(&exampleType);
    const kkType* t = &exampleType;
    *F<int8_t>(t, rec, "char_normal") = -5;
    *F<int16_t>(t, rec, "short_normal") = 0x1234;
    *F<int32_t>(t, rec, "int_normal") = 7;
    *F<float>(t, rec, "float_normal") = 1.0f;
    *F<double>(t, rec, "double_normal") = 1.0;
    *F<uint16_t>(t, rec, "testUin16") = 0xabcd;
    *F<uint64_t>(t, rec, "testUin64") = 0x0102030405060708ull;
    *F<kkColor>(t, rec, "Color") = kkColor{3, 2, 1, 0x80};
    *F<kkVector2>(t, rec, "vector2") = kkVector2{1.0f, 2.0f};
    *F<kkShort2>(t, rec, "short2") = kkShort2{1, -1};
    *F<int32_t>(t, rec, "enum") = 2;
    // The array is written as its elements in order with no count in front, since the attribute
    // fixes the number at ten.
    int32_t* ints = F<int32_t>(t, rec, "ints");
    for (int i = 0; i < 10; ++i)
        ints[i] = i;
    // The bytes follow from the values set above: -5 is 0xfb in one byte, 1.0f is 0x3f800000 and
    // the double 1.0 is 0x3ff0000000000000, each lowest byte first. "flags ex" is not set here and
    // shows its default 0xa.
    const struct {
        const char* desc;
        Bytes bytes;
    } cases[] = {
        {"char_normal", {0xfb}},
        {"short_normal", {0x34, 0x12}},
        {"int_normal", {7, 0, 0, 0}},
        {"float_normal", {0, 0, 0x80, 0x3f}},
        {"double_normal", {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
        {"testUin16", {0xcd, 0xab}},
        {"testUin64", {8, 7, 6, 5, 4, 3, 2, 1}},
        {"Color", {3, 2, 1, 0x80}},
        {"vector2", {0, 0, 0x80, 0x3f, 0, 0, 0, 0x40}},
        {"short2", {1, 0, 0xff, 0xff}},
        {"enum", {2, 0, 0, 0}},
        {"flags ex", {0x0a, 0, 0, 0}},
        {"ints", {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0,
                  5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0}},
        {"transformation", Bytes(64, 0)},
        {"netAddr", Bytes(64, 0)},
    };
    void* back = nullptr;
    kkTypeAllocate(&back, t);
    for (const auto& c : cases) {
        // These domains are encoded alike in both formats, so one expected value serves for both.
        for (uint32_t format : {KK_FILE_FORMAT_PLAIN, KK_FILE_FORMAT_NETWORK}) {
            SCOPED_TRACE(c.desc);
            EXPECT_EQ(WriteAttribute(t, rec, c.desc, format), c.bytes);
            ReadAttribute(t, back, c.desc, c.bytes, format);
            // For these domains the encoded size equals the size in memory, so c.bytes.size() is
            // also the right length for comparing the two fields.
            EXPECT_EQ(std::memcmp(Field(t, back, c.desc), Field(t, rec, c.desc), c.bytes.size()), 0);
        }
    }
    // Only fixed-size values were read into back, so kkTypeFree is used on it; rec also holds
    // default strings and blocks and goes through DeleteRecord.
    kkTypeFree(&back, t);
    DeleteRecord(t, rec);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(KkEncoding, RecordBodyOfTheWorkedExample)
{
    testsupport::AssertCapture capture;
    void* rec = NewRecord(&holderType);
    *F<int32_t>(&holderType, rec, "number") = 7;
    kkStringSet(F<kkString>(&holderType, rec, "text"), "ab");
    kkBlock* pairs = F<kkBlock>(&holderType, rec, "pairs");
    kkBlockSetCount(pairs, 2);
    // An element is two UINT16 side by side, so p[0] and p[1] are the first element and p[2] and
    // p[3] the second.
    uint16_t* p = static_cast<uint16_t*>(pairs->address);
    p[0] = 1, p[1] = 2, p[2] = 3, p[3] = 4;

    // In order: number 7; text length 2 and "ab"; eight zero bytes for the reference, which still
    // names its default substitute; then the block's tag "abcd" reversed, version 3, count 2 and
    // four 16-bit values. Strings carry their length and no terminator.
    const Bytes expected = {7,    0,    0,    0,    2,    0,    0,    0,    0x61, 0x62, 0, 0, 0, 0, 0, 0, 0, 0,
                            0x64, 0x63, 0x62, 0x61, 3,    0,    0,    0,    2,    0,    0, 0, 1, 0, 2, 0, 3, 0, 4, 0};
    MemoryIo mem(KK_FILE_FORMAT_PLAIN);
    kkTypeWrite(rec, &holderType, mem.StartWrite());
    const Bytes bytes = mem.Finish();
    EXPECT_EQ(bytes, expected);

    void* back = nullptr;
    kkTypeAllocate(&back, &holderType);
    // The record is read from the bytes just written, into memory that was allocated but given no
    // defaults here, so the values checked below come from the read.
    kkTypeRead(back, &holderType, mem.StartRead(bytes));
    EXPECT_EQ(*F<int32_t>(&holderType, back, "number"), 7);
    EXPECT_STREQ(F<kkString>(&holderType, back, "text")->data, "ab");
    // Eight zero bytes stand for the default substitute, so reading them gives its full name and
    // not an empty reference.
    EXPECT_STREQ(F<kkReference>(&holderType, back, "ref")->name, "data/substitute/empty.empt");
    EXPECT_EQ(F<kkBlock>(&holderType, back, "pairs")->count, 2);
    // Two elements of 4 bytes make the 8 bytes compared.
    EXPECT_EQ(std::memcmp(F<kkBlock>(&holderType, back, "pairs")->address, p, 8), 0);
    DeleteRecord(&holderType, back);
    DeleteRecord(&holderType, rec);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(KkEncoding, HeapValuesAndBlocksInBothFormats)
{
    testsupport::AssertCapture capture;
    void* rec = NewRecord(&exampleType);
    const kkType* t = &exampleType;
    kkBlob* blob = F<kkBlob>(t, rec, "blob");
    kkBlobResize(blob, 3);
    std::memcpy(blob->address, "xyz", 3);
    // A blob is its size as a 32-bit word and then its bytes, with no padding to a word boundary.
    EXPECT_EQ(WriteAttribute(t, rec, "blob"), (Bytes{3, 0, 0, 0, 'x', 'y', 'z'}));
    kkStringSet(F<kkString>(t, rec, "string"), "ab");
    EXPECT_EQ(WriteAttribute(t, rec, "string"), (Bytes{2, 0, 0, 0, 'a', 'b'}));

    // A string in the network format raises its assertion and is written all the same.
    EXPECT_EQ(WriteAttribute(t, rec, "string", KK_FILE_FORMAT_NETWORK), (Bytes{2, 0, 0, 0, 'a', 'b'}));
    EXPECT_TRUE(capture.saw("io->format != KK_FILE_FORMAT_NETWORK", "KK_ATR_STRING_EX(var, \"string\")"));
    capture.clear();

    // A reference to something else than its first substitute: tag, length, name.
    kkReference* ref = F<kkReference>(t, rec, "ref");
    kkReferenceSet(ref, "data/a.empt");
    // "data/a.empt" has 11 characters. Because it is not the default substitute, the tag and the
    // name are written out in full instead of eight zero bytes.
    EXPECT_EQ(WriteAttribute(t, rec, "ref"),
              Concat({{0x74, 0x70, 0x6d, 0x65, 11, 0, 0, 0}, Bytes{'d', 'a', 't', 'a', '/', 'a', '.', 'e', 'm', 'p', 't'}}));

    // Network blocks: no tag, no version; a count byte only when the counts may differ.
    kkBlock* block = F<kkBlock>(t, rec, "Example Type");  // 1..1 of kkStringBox
    // The minimum count of 1 means the element already exists, so address can be used without
    // setting a count.
    kkStringSet(static_cast<kkString*>(block->address), "q");
    // With 1 as both minimum and maximum the reader knows the count, so only the element's string
    // is written: its length 1 and 'q'.
    EXPECT_EQ(WriteAttribute(t, rec, "Example Type", KK_FILE_FORMAT_NETWORK), (Bytes{1, 0, 0, 0, 'q'}));
    // The plain format carries the whole header: tag "bstr" reversed, version 0 and count 1,
    // followed by the same five bytes.
    EXPECT_EQ(WriteAttribute(t, rec, "Example Type"),
              (Bytes{0x72, 0x74, 0x73, 0x62, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'q'}));
    // The string inside the network block raised the network assertion again. It is cleared here
    // so that the final check covers only what follows.
    capture.clear();

    void* holder = NewRecord(&holderType);
    kkBlock* pairs = F<kkBlock>(&holderType, holder, "pairs");  // 0..8
    kkBlockSetCount(pairs, 3);
    const Bytes network = WriteAttribute(&holderType, holder, "pairs", KK_FILE_FORMAT_NETWORK);
    // Counts from 0 to 8 may differ, so one count byte 3 comes first. Each element is then 0 and 9
    // as 16-bit words, the 9 being the default of the second field.
    EXPECT_EQ(network, Concat({{3}, {0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 9, 0}}));
    void* back = nullptr;
    kkTypeAllocate(&back, &holderType);
    // Without a tag or version in the bytes, the reader has to take the element type from the
    // attribute, so both ends must use the same type.
    ReadAttribute(&holderType, back, "pairs", network, KK_FILE_FORMAT_NETWORK);
    EXPECT_EQ(F<kkBlock>(&holderType, back, "pairs")->count, 3);
    DeleteRecord(&holderType, back);
    DeleteRecord(&holderType, holder);
    DeleteRecord(t, rec);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(KkEncoding, NetworkBlockWithEqualCountsWritesOnlyItsElements)
{
    testsupport::AssertCapture capture;
    kkType* fixedElem = &pairType;
    // Minimum and maximum are both 4, which is what lets the network format leave out the count.
    kkBlockHeading four = {fixedElem, 4, 4};
    kkAttribute attr = {KK_DOMAIN_BLOCK, 0, "four", &four, kkConstraint()};
    kkBlock block = {};
    kkiAttributeInit(&block, &attr, 0);
    kkBlockResize(&block, 4, false);
    MemoryIo mem(KK_FILE_FORMAT_NETWORK);
    kkiAttributeWrite(&block, &attr, mem.StartWrite());
    // Four elements of 4 bytes make 16 bytes, with nothing in front. A count byte would make it 17
    // and shift each element by one.
    EXPECT_EQ(mem.Finish(), Bytes({0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0, 9, 0}));
    kkiAttributeRelease(&block, &attr);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(KkEncoding, ReferencesThatAreNotAcceptedBecomeTheSubstitute)
{
    testsupport::AssertCapture capture;
    // The field accepts the groups of the first two tags but not the third, which the case with
    // "data/x.exam" uses.
    const int32_t empt = kkTag("empt"), bstr = kkTag("bstr"), exam = kkTag("exam");
    // Builds a reference as a file holds it: tag, name length and the name without a terminator.
    // Tag and suffix are given separately so that they can disagree.
    auto refBytes = [](int32_t tag, const char* name) {
        const size_t len = std::strlen(name);
        return Concat({Le32(uint32_t(tag)), Le32(uint32_t(len)), Bytes(name, name + len)});
    };
    // Eight zero bytes give the substitute silently, because that is the normal encoding of the
    // default. A name with a tag that is zero, not allowed or at odds with its suffix gives the
    // substitute with an assertion.
    const struct {
        Bytes bytes;
        const char* name;
        int32_t tag;
        bool asserts;
    } cases[] = {
        {Bytes(8, 0), "data/substitute/empty.empt", empt, false},
        {refBytes(bstr, "data/x.bstr"), "data/x.bstr", bstr, false},
        {refBytes(bstr, "data/x"), "data/x", bstr, false},           // no suffix: only the tag test
        {refBytes(empt, "data/x.bstr"), "data/substitute/empty.empt", empt, true},  // suffix names another group
        {refBytes(exam, "data/x.exam"), "data/substitute/empty.empt", empt, true},  // tag not allowed
        {refBytes(0, "data/x.empt"), "data/substitute/empty.empt", empt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assertions from the case before would otherwise count for this one, and the cases that
        // must stay silent could fail.
        capture.clear();
        void* rec = nullptr;
        kkTypeAllocate(&rec, &holderType);
        ReadAttribute(&holderType, rec, "ref", c.bytes);
        const kkReference* r = F<kkReference>(&holderType, rec, "ref");
        EXPECT_STREQ(r->name, c.name);
        EXPECT_EQ(r->groupTag, c.tag);
        // The stored length must belong to the name that is kept; after a fallback that is the
        // substitute's name and not the one in the file.
        EXPECT_EQ(r->nameLength, static_cast<int32_t>(std::strlen(c.name)));
        // The check works both ways: a refused reference must be reported and an accepted one must
        // not be.
        EXPECT_EQ(capture.saw("false", "Invalid Reference, will fallback to substitute"), c.asserts);
        DeleteRecord(&holderType, rec);
    }
}

TEST(KkEncoding, OlderElementVersionsAreReadAndCast)
{
    testsupport::AssertCapture capture;
    DebugCapture debug;
    // "pairs" holds "abcd" version 3; the file wrote version 2 (one UINT16 and two padding bytes).
    const Bytes bytes = {0x64, 0x63, 0x62, 0x61, 2, 0, 0, 0, 2, 0, 0, 0, 5, 0, 6, 0};
    void* rec = nullptr;
    kkTypeAllocate(&rec, &holderType);
    // The padding is not in the file, so a version 2 element takes 2 bytes there but 4 in memory.
    // The reader must step through the file by the old layout; by the new one, 5 and 6 would both
    // land in the first element.
    ReadAttribute(&holderType, rec, "pairs", bytes);
    const kkBlock* pairs = F<kkBlock>(&holderType, rec, "pairs");
    ASSERT_EQ(pairs->count, 2);
    const uint16_t* p = static_cast<const uint16_t*>(pairs->address);
    EXPECT_EQ(p[0], 5);
    EXPECT_EQ(p[1], 9);  // new in version 3: its default
    EXPECT_EQ(p[2], 6);
    // The cast leaves a debug message and no assertion, so loading old data is not treated as an
    // error.
    EXPECT_TRUE(debug.saw("AutoCast 'abcd' from v2 to v3"));
    DeleteRecord(&holderType, rec);
    EXPECT_EQ(capture.count(), 0u);
}

// Lengths and counts from a file are checked before anything is allocated or read.
TEST(KkEncoding, HostileLengthsAndCountsThrow)
{
    testsupport::AssertCapture capture;
    kkExceptionExpectScope expect;
    // A correct header for version 3, so that the count placed behind it is what gets refused.
    const Bytes pairHead = {0x64, 0x63, 0x62, 0x61, 3, 0, 0, 0};
    // Each case leaves one thing wrong. A count of 9 comes with all its 36 bytes, so only the
    // maximum 8 can refuse it; a count of 8 is allowed but needs 32 bytes and has 4. Likewise 124
    // blob bytes are all present but exceed 123. Lengths with the top bit set, such as 0xffffffff,
    // are negative when read as signed.
    const struct {
        const kkType* type;
        const char* desc;
        Bytes bytes;
        const char* text;
    } cases[] = {
        {&holderType, "text", Le32(0xffffffff), "Invalid string length -1"},
        {&holderType, "text", Concat({Le32(1000), {'a', 'b'}}), "string length 1000"},
        {&holderType, "text", Le32(0x7fffffff), "string length 2147483647"},
        {&exampleType, "blob", Concat({Le32(0x80000000), {1}}), "Invalid blob size"},
        {&exampleType, "blob", Concat({Le32(50), Bytes(10, 0)}), "blob size 50"},
        {&exampleType, "blob ex", Concat({Le32(124), Bytes(124, 0)}), "larger than its maximum 123"},
        {&holderType, "ref", Concat({Le32(kkTag("empt")), Le32(0xfffffff0)}), "Invalid reference name length"},
        {&holderType, "ref", Concat({Le32(kkTag("empt")), Le32(100000), {'d'}}), "reference name length 100000"},
        {&holderType, "pairs", Concat({pairHead, Le32(0xffffffff)}), "more than its maximum 8"},
        {&holderType, "pairs", Concat({pairHead, Le32(9), Bytes(36, 0)}), "more than its maximum 8"},
        {&holderType, "pairs", Concat({pairHead, Le32(8), Bytes(4, 0)}), "block count 8"},
        {&holderType, "pairs", Concat({{0x72, 0x74, 0x73, 0x62, 3, 0, 0, 0}, Le32(1), Bytes(4, 0)}),
         "holds elements 'bstr' instead of 'abcd'"},
        {&holderType, "pairs", Concat({{0x64, 0x63, 0x62, 0x61, 1, 0, 0, 0}, Le32(1), Bytes(4, 0)}),
         "couldn't find the type heading for 'abcd' with version: 1"},
        {&holderType, "pairs", Concat({{0x64, 0x63, 0x62, 0x61, 4, 0, 0, 0}, Le32(1), Bytes(4, 0)}),
         "version 4, newer than version 3"},
        {&holderType, "number", {1, 2}, "Attempting to Read 4 bytes beyond the end of kkBuffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        void* rec = nullptr;
        kkTypeAllocate(&rec, c.type);
        // The flag is needed because the check inside the catch does not run when nothing is
        // thrown, and the case would then pass unnoticed.
        bool thrown = false;
        try {
            ReadAttribute(c.type, rec, c.desc, c.bytes);
        } catch (const kkException& e) {
            thrown = true;
            // The expected text is a fragment of the message, so wording around it may change
            // without breaking the test.
            EXPECT_NE(std::strstr(e.Text(), c.text), nullptr) << e.Text();
        }
        EXPECT_TRUE(thrown);
        DeleteRecord(c.type, rec);  // whatever was read so far is owned and released
    }
    EXPECT_EQ(capture.count(), 0u);
}

TEST(KkEncoding, NestingDepthIsLimited)
{
    testsupport::AssertCapture capture;
    kkExceptionExpectScope expect;
    // Builds a chain of block headers with tag "nest", version 0 and count 1, where the single
    // element of one block holds the next block. The last header has count 0 and ends the chain,
    // so nested(100) is 101 headers of 12 bytes.
    auto nested = [](int levels) {
        Bytes bytes;
        for (int i = 0; i < levels; ++i)
            bytes.insert(bytes.end(), {0x74, 0x73, 0x65, 0x6e, 0, 0, 0, 0, 1, 0, 0, 0});
        bytes.insert(bytes.end(), {0x74, 0x73, 0x65, 0x6e, 0, 0, 0, 0, 0, 0, 0, 0});
        return bytes;
    };
    // The deep chain is 50001 headers of 12 bytes, 600012 bytes in all, so the memory is given 1
    // MiB to hold it. The read should fail on depth and not for lack of data.
    MemoryIo mem(KK_FILE_FORMAT_PLAIN, 1 << 20);
    void* rec = nullptr;
    kkTypeAllocate(&rec, &nestType);
    // A depth of 100 lies well below the limit and must be read without an exception.
    kkTypeRead(rec, &nestType, mem.StartRead(nested(100)));
    DeleteRecord(&nestType, rec);
    rec = nullptr;
    kkTypeAllocate(&rec, &nestType);
    try {
        kkTypeRead(rec, &nestType, mem.StartRead(nested(50000)));
        // This is reached only if the deep chain was read without an exception.
        ADD_FAILURE();
    } catch (const kkException& e) {
        EXPECT_NE(std::strstr(e.Text(), "blocks nested deeper than 1024 levels"), nullptr);
    }
    // The blocks read before the limit was hit belong to the record and have to be released
    // through all their levels.
    DeleteRecord(&nestType, rec);
    EXPECT_EQ(capture.count(), 0u);
}

// Every truncation and a series of corruptions of a full example record end in an exception or a
// reported check, never in a crash or an overrun (run under the sanitizers).
TEST(KkEncoding, DamagedRecordsNeverCrash)
{
    // There is no check of the count at the end, since a damaged value may raise an assertion and
    // still be handled.
    testsupport::AssertCapture capture;
    DebugCapture debug;
    kkExceptionExpectScope expect;
    void* rec = NewRecord(&exampleType);
    // The string, blob and block are filled so that the encoded record contains lengths, counts
    // and nested elements for the damage to hit.
    kkStringSet(F<kkString>(&exampleType, rec, "string"), "some text");
    kkBlobResize(F<kkBlob>(&exampleType, rec, "blob"), 5);
    kkBlockSetCount(F<kkBlock>(&exampleType, rec, "Example Block"), 2);
    MemoryIo mem(KK_FILE_FORMAT_PLAIN);
    kkTypeWrite(rec, &exampleType, mem.StartWrite());
    const Bytes good = mem.Finish();
    DeleteRecord(&exampleType, rec);

    // Reads into a new record and tells whether that threw. The record is deleted on both paths,
    // so releasing one that is only partly filled is tested too.
    auto readAll = [&](const Bytes& bytes) {
        void* back = nullptr;
        kkTypeAllocate(&back, &exampleType);
        bool thrown = false;
        try {
            kkTypeRead(back, &exampleType, mem.StartRead(bytes));
        } catch (const kkException&) {
            thrown = true;
        }
        DeleteRecord(&exampleType, back);
        return thrown;
    };
    // The undamaged bytes must be readable, or the failures expected below would prove nothing.
    EXPECT_FALSE(readAll(good));
    // The cuts start with no bytes at all. Steps of 7 move the cut through the different positions
    // within a 4-byte word, and each shortened record has to run out of data and throw.
    for (size_t n = 0; n < good.size(); n += 7)
        EXPECT_TRUE(readAll(Bytes(good.begin(), good.begin() + n)));
    // A fixed seed gives the same 400 damaged records on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (int i = 0; i < 400; ++i) {
        Bytes bad = good;
        for (int k = 0; k < 4; ++k) {
            seed = seed * 1664525u + 1013904223u;
            // Position and new value come from different bits of the same step. Up to four bytes
            // change per record, since a position may be hit twice or receive the value it already
            // had.
            bad[(seed >> 8) % bad.size()] = static_cast<uint8_t>(seed >> 24);
        }
        // The result is ignored: a changed byte inside a plain number still reads as a valid
        // record, so both outcomes are allowed.
        readAll(bad);
    }
}
