// The value operations on strings, blobs, blocks and references, and the typed block element access.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures/assertcapture.h"
#include "kbag/kkdomain.h"
#include "kbag/kkload.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "testcatalogue.h"

using namespace testcat;

// Exercises the values a record can hold, each through setting, copying, resizing and refusal:
// strings, blobs, blocks of elements and references. Valid calls run first and must leave the
// AssertCapture empty; then each bad call must report its assertion or fatal error, mostly with
// the old value intact. Values standing on their own are released through an attribute that
// describes them, while those inside a record go with DeleteRecord.
TEST(KkString, SetCopyCompareAndFormat)
{
    testsupport::AssertCapture capture;
    kkString s = {};
    kkStringSet(&s, nullptr);
    EXPECT_EQ(s.length, 0);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_TRUE(kkStringIsEmpty(&s));
    EXPECT_TRUE(kkStringEquals(&s, ""));
    EXPECT_TRUE(kkStringEquals(&s, nullptr));

    kkStringSet(&s, "hello world");
    kkStringSet(&s, s.data + 6);  // a text inside the old one is copied before the old one goes
    EXPECT_STREQ(s.data, "world");
    EXPECT_EQ(s.length, 5);
    // The pointer is kept to show that setting a string to its own text does not reallocate it.
    const char* before = s.data;
    kkStringSet(&s, s.data);  // its own text: nothing
    EXPECT_EQ(s.data, before);

    kkString t = {};
    kkStringCopy(&t, &s);
    EXPECT_TRUE(kkStringEquals(&t, "world"));
    EXPECT_NE(t.data, s.data);
    kkStringCopy(&t, &t);
    EXPECT_TRUE(kkStringEquals(&t, "world"));

    EXPECT_EQ(kkStringPrintf(&t, "%s-%i", "n", 42), 4);
    EXPECT_STREQ(t.data, "n-42");
    // Borrows the buffer of t, so it is not released. Its length of 3 is ignored: the first byte
    // alone decides that it is empty.
    kkString odd = {3, t.data};
    t.data[0] = '\0';
    EXPECT_TRUE(kkStringIsEmpty(&odd));  // a text that begins with its terminator
    EXPECT_EQ(capture.count(), 0u);

    // 3000 characters are a fatal error; when it returns the string holds the first 2047.
    const std::string big(3000, 'x');
    kkStringPrintf(&t, "%s", big.c_str());
    EXPECT_TRUE(capture.saw("fatal", "kkStringPrintf(): String is larger than 2048"));
    // The limit of 2048 includes the terminator, which leaves 2047 characters of text.
    EXPECT_EQ(t.length, 2047);
    kkiAttributeRelease(&s, Attribute(&stringBoxType, "value"));
    kkiAttributeRelease(&t, Attribute(&stringBoxType, "value"));
}

TEST(KkBlob, ResizeKeepsBytesAndCopyStaysInside)
{
    testsupport::AssertCapture capture;
    kkBlob b = {};
    kkBlobResize(&b, 8);
    std::memcpy(b.address, "abcdefgh", 8);
    kkBlobResize(&b, 4);
    EXPECT_EQ(b.size, 4);
    EXPECT_EQ(std::memcmp(kkBlobAddress(&b), "abcd", 4), 0);
    // Growing again fills with zeros: the bytes cut off by the shrink to 4, "efgh", do not come
    // back.
    kkBlobResize(&b, 8);
    EXPECT_EQ(std::memcmp(b.address, "abcd\0\0\0\0", 8), 0);
    kkBlobCopy(&b, "12345678", 8);
    EXPECT_EQ(std::memcmp(b.address, "12345678", 8), 0);
    EXPECT_EQ(capture.count(), 0u);

    // More bytes than the blob holds are refused.
    kkBlobCopy(&b, "123456789abcdef", 16);
    // The copy is refused as a whole, not cut to 8 bytes. The source literal has 15 characters and
    // a terminator, so 16 bytes are really there.
    EXPECT_TRUE(capture.saw("size <= pBlob->size", "Blob copy of 16 bytes is larger than the blob (8 bytes)"));
    EXPECT_EQ(std::memcmp(b.address, "12345678", 8), 0);
    capture.clear();

    // Until now max_size was 0, which means no limit; with 16 set, a request for 32 must be
    // reported.
    b.max_size = 16;
    kkBlobResize(&b, 32);
    EXPECT_TRUE(capture.saw("blob->max_size == 0 || blob->max_size >= size",
                            "Requested Blob size 32 is larger than maximum size 16"));
    kkiAttributeRelease(&b, Attribute(&exampleType, "blob"));
}

TEST(KkBlock, ResizeRemoveAndCopy)
{
    testsupport::AssertCapture capture;
    void* rec = NewRecord(&exampleType);
    kkBlock* block = F<kkBlock>(&exampleType, rec, "Example Block");  // 0..8 of kkExample
    const kkType* e = &exampleType;
    kkBlockSetCount(block, 3);
    // The block's address is untyped, so element i is found by hand at i times the element type's
    // size in bytes.
    for (int i = 0; i < 3; ++i)
        kkStringPrintf(F<kkString>(e, static_cast<char*>(block->address) + i * e->size, "string"), "element %i", i);
    // A new element got its defaults and its set-up.
    EXPECT_EQ(F<kkBlock>(e, block->address, "Example Type")->count, 1);

    kkBlockResize(block, 3, false);  // the same count changes nothing
    // Removing the middle of three elements moves the last one down, so "element 2" is then found
    // at position 1.
    kkBlockRemove(block, 1);
    ASSERT_EQ(block->count, 2);
    EXPECT_STREQ(F<kkString>(e, block->address, "string")->data, "element 0");
    EXPECT_STREQ(F<kkString>(e, static_cast<char*>(block->address) + e->size, "string")->data, "element 2");
    EXPECT_EQ(capture.count(), 0u);

    // Position 2 equals the count, the first one past the end; it and -1 must leave both elements
    // in place.
    kkBlockRemove(block, 2);  // outside the block: refused
    EXPECT_TRUE(capture.saw("index >= 0 && index < block->count"));
    kkBlockRemove(block, -1);
    EXPECT_EQ(block->count, 2);
    capture.clear();

    kkBlockResize(block, 9, false);
    EXPECT_TRUE(capture.saw("size <= block->heading->maxCount",
                            "Invalid resize, block size would be larger than max count, tag 'exam': max=8, resize=9"));
    // Resizing to 0 also clears the address, so later code must not keep pointers into the block.
    kkBlockResize(block, 0, false);
    EXPECT_EQ(block->count, 0);
    EXPECT_EQ(block->address, nullptr);
    // An empty block is reported by a check of its own, ahead of any complaint about the index.
    kkBlockRemove(block, 0);
    EXPECT_TRUE(capture.saw("block->count > 0", "Invalid remove, block already empty, tag 'exam', max count 8"));
    capture.clear();

    // Copy into a block of a smaller maximum: the assertion, then as many as fit.
    void* holder = NewRecord(&holderType);
    kkBlock* pairs = F<kkBlock>(&holderType, holder, "pairs");  // 0..8
    // A heading made here gives the target the same element type as pairs but a maximum of only 3.
    kkBlockHeading three = {&pairType, 0, 3};
    kkBlock small = {nullptr, 0, 0, &three};
    kkBlockSetCount(pairs, 5);
    // Each pair is two 16-bit values, so index 4 is the first value of the third pair, the last
    // one that fits into three.
    static_cast<uint16_t*>(pairs->address)[4] = 44;
    kkBlockCopy(&small, pairs);
    EXPECT_TRUE(capture.saw("to->heading->maxCount >= from->count"));
    EXPECT_EQ(small.count, 3);
    // Shrinking to 1 first makes the copy back grow its target from one element to three.
    kkBlockResize(pairs, 1, false);
    kkBlockCopy(pairs, &small);
    EXPECT_EQ(pairs->count, 3);
    // The small block belongs to no record, so an attribute is built by hand to tell the release
    // its domain and heading.
    const kkAttribute smallAttr = {KK_DOMAIN_BLOCK, 0, "small", &three, kkConstraint()};
    kkiAttributeRelease(&small, &smallAttr);
    DeleteRecord(&holderType, holder);
    DeleteRecord(&exampleType, rec);
}

TEST(KkBlock, TypedElementAccessChecksSizeAndPosition)
{
    testsupport::AssertCapture capture;
    void* holder = NewRecord(&holderType);
    kkBlock* pairs = F<kkBlock>(&holderType, holder, "pairs");
    // Must match the catalogue's pair type in size, four bytes, because the typed access compares
    // sizeof(T) with the element size.
    struct Pair {
        uint16_t first, second;
    };
    Pair* p = kkBlockAppend<Pair>(pairs, 1);  // onto an empty block with minimum 0
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pairs->count, 1);
    // The 9 was never written here: an appended element starts with its type's defaults.
    EXPECT_EQ(p->second, 9);
    EXPECT_EQ(kkBlockElement<Pair>(pairs, 0), p);
    EXPECT_EQ(capture.count(), 0u);

    EXPECT_EQ(kkBlockElement<Pair>(pairs, 1), nullptr);
    EXPECT_TRUE(capture.saw("position >= 0 && position < block->count",
                            "kkBlockElement: Block does not have element 1. Block size is 1."));
    capture.clear();
    // Position 0 exists, so only the size check, 8 against 4, can refuse this call.
    EXPECT_EQ(kkBlockElement<uint64_t>(pairs, 0), nullptr);
    EXPECT_TRUE(capture.saw("sizeof(T) == block->heading->type->size",
                            "kkBlockElement: Type size 8 does not match block element size 4"));
    capture.clear();
    // The size is checked before the block grows, so the count stays at 1.
    EXPECT_EQ(kkBlockAppend<uint64_t>(pairs, 1), nullptr);
    EXPECT_TRUE(capture.saw("sizeof(T) == block->heading->type->size", "kkBlockAppend: Type size 8"));
    EXPECT_EQ(pairs->count, 1);
    capture.clear();
    // One element plus eight more makes 9, over the maximum of 8.
    kkBlockAppend<Pair>(pairs, 8);  // beyond the maximum: the resize reports it
    EXPECT_TRUE(capture.saw("size <= block->heading->maxCount"));
    DeleteRecord(&holderType, holder);
}

TEST(KkReference, NamesSubstitutesAndAssignment)
{
    testsupport::AssertCapture capture;
    void* rec = NewRecord(&holderType);
    kkReference* r = F<kkReference>(&holderType, rec, "ref");  // may name "empt" or "bstr"
    EXPECT_TRUE(kkReferenceIsSubstitute(r));
    EXPECT_TRUE(kkReferenceIsTagSupported(r, kkTag("bstr")));
    EXPECT_FALSE(kkReferenceIsTagSupported(r, kkTag("exam")));
    kkReferenceSet(r, "Data/Level/Box.bstr");
    EXPECT_STREQ(kkReferenceName(r), "data/level/box.bstr");
    EXPECT_EQ(kkReferenceGroupTag(r), kkTag("bstr"));
    EXPECT_FALSE(kkReferenceIsSubstitute(r));
    // Comparing the pointer, not the text, shows that setting an equal name leaves the old
    // allocation in place.
    const char* name = r->name;
    kkReferenceSet(r, "data/level/box.bstr");  // the name it already has: nothing
    EXPECT_EQ(r->name, name);
    kkReferenceSetSubstitute(r);
    EXPECT_STREQ(r->name, "data/substitute/empty.empt");
    // The length leaves out the terminator: "data/substitute/" is 16 characters and "empty.empt"
    // is 10.
    EXPECT_EQ(r->nameLength, 26);

    void* other = NewRecord(&holderType);
    kkReference* o = F<kkReference>(&holderType, other, "ref");
    kkReferenceSet(o, "data/x.bstr");
    kkReferenceCopy(r, o);
    EXPECT_STREQ(r->name, "data/x.bstr");
    // The copy owns its own name, so each record can be deleted without touching the other's text.
    EXPECT_NE(r->name, o->name);
    EXPECT_EQ(capture.count(), 0u);

    // A path without a suffix names tag 0, which no reference supports: the fatal error, nothing changes.
    kkReferenceSet(r, "data/nosuffix");
    EXPECT_TRUE(capture.saw("fatal", "This reference does not support files with suffix '    ', filename was "
                                     "'data/nosuffix'"));
    EXPECT_STREQ(r->name, "data/x.bstr");
    capture.clear();
    // Here the suffix is a registered group, but not one this reference may name, so it is refused
    // as well.
    kkReferenceSet(r, "data/x.exam");
    EXPECT_TRUE(capture.saw("fatal", "suffix 'exam'"));

    // With neither name nor group tag, asking for the name asserts and gives null; a fresh
    // record's reference has a substitute instead.
    kkReference empty = {};
    EXPECT_EQ(kkReferenceName(&empty), nullptr);
    EXPECT_TRUE(capture.saw("pReference->name && pReference->groupTag", "Invalid Reference to     : Name="));
    DeleteRecord(&holderType, other);
    DeleteRecord(&holderType, rec);
}
