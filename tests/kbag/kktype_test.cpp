// Whole records: a round trip through a buffer, set-up of a new record, copies and version casts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "fixtures/assertcapture.h"
#include "fixtures/testsupport.h"
#include "kbag/kkcurve.h"
#include "kbag/kkexception.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "testcatalogue.h"

using namespace testcat;
using testsupport::DebugCapture;

namespace {

// Takes the block's address without looking at its count, so the result may be read only once the
// count is known to be at least 1.
const kkCurve* FirstCurve(const kkType* t, void* rec, const char* desc)
{
    return static_cast<const kkCurve*>(F<kkBlock>(t, rec, desc)->address);
}

// The index is not checked against the knot count; callers assert two knots before using 0 and 1.
const kkVector2& Knot(const kkCurve* c, int i) { return static_cast<const kkCurveKnot*>(c->knots.address)[i].position; }

} // namespace

TEST(KkType, NewRecordIsSetUp)
{
    // Created before the record, so the check at the end covers its set-up, its use and its
    // release.
    testsupport::AssertCapture capture;
    void* rec = NewRecord(&exampleType);
    const kkType* t = &exampleType;
    // Curves get one curve with two default knots from their constraint.
    const struct {
        // The x values come from the constraint's range and the y values from its first and last
        // value. "curve Ex flat" spans -50000 to 50000 and rises from 0 to 50000; "curve" has no
        // constraint and gets 0 to 1 with y at 0.
        const char* desc;
        float x0, y0, x1, y1;
    } curves[] = {{"curve", 0, 0, 1, 0}, {"curve Ex", 0, 0, 1, 0}, {"curve Ex flat", -50000, 0, 50000, 50000}};
    for (const auto& c : curves) {
        SCOPED_TRACE(c.desc);
        const kkCurve* curve = FirstCurve(t, rec, c.desc);
        // These two are ASSERTs because the lines below read both knots; going on with a wrong
        // count would read past the data.
        ASSERT_EQ(F<kkBlock>(t, rec, c.desc)->count, 1);
        ASSERT_EQ(curve->knots.count, 2);
        EXPECT_EQ(Knot(curve, 0).x, c.x0);
        EXPECT_EQ(Knot(curve, 0).y, c.y0);
        EXPECT_EQ(Knot(curve, 1).x, c.x1);
        EXPECT_EQ(Knot(curve, 1).y, c.y1);
        EXPECT_EQ(curve->widthOfCurve, c.x1 - c.x0);
    }
    // The text constant: one element, empty, its id built with the prefix "X" once a text is set.
    kkBlock* trans = F<kkBlock>(t, rec, "trans");
    ASSERT_EQ(trans->count, 1);
    kkTranslateConstant* tc = static_cast<kkTranslateConstant*>(trans->address);
    EXPECT_EQ(tc->id.data, nullptr);
    kkTranslateConstantSet(tc, "Hello");
    char expected[64];
    // The id is made of the prefix, the text's MurmurHash2 padded to ten digits, and the text's
    // length, which is 5 for "Hello".
    std::snprintf(expected, sizeof expected, "X_%010u_5", kkMurmurHash2("Hello", 5, 0));
    EXPECT_STREQ(tc->id.data, expected);
    EXPECT_EQ(F<kkBlock>(t, rec, "transForced")->count, 1);
    DeleteRecord(t, rec);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(KkType, TextConstantPrefixComesFromTheConstraint)
{
    testsupport::AssertCapture capture;
    // A record type made of a single block, built on the stack. The record refers to these locals
    // until it is released, so DeleteRecord has to run before they go out of scope.
    kkAttribute attrs[] = {
        kkAttribute{KK_DOMAIN_BLOCK, 0, "name", nullptr, kkConstraintTranslateConstant{"OPTION", 0, 0}},
        KK_END_ATTRIBUTES(),
    };
    kkBlockHeading heading = {&tranType, 1, 1};
    // The heading has a minimum and a maximum of one element, which is why the new record already
    // holds the text constant read below.
    attrs[0].info = &heading;
    kkType t = {kkTag("tcon"), 0, 24, 0, attrs, 0, "kkTextConstantTest"};
    void* rec = NewRecord(&t);
    // The block is the type's only field and lies at offset 0, so the record's address is also the
    // block's.
    kkTranslateConstant* tc = static_cast<kkTranslateConstant*>(static_cast<kkBlock*>(rec)->address);
    EXPECT_STREQ(tc->prefix, "OPTION");
    kkTranslateConstantSet(tc, "Hello");
    char expected[64];
    std::snprintf(expected, sizeof expected, "OPTION_%010u_5", kkMurmurHash2("Hello", 5, 0));
    EXPECT_STREQ(tc->id.data, expected);
    EXPECT_STREQ(tc->def.data, "Hello");
    // An empty text clears both strings to null instead of building an id for a text of length 0.
    kkTranslateConstantSet(tc, "");
    EXPECT_EQ(tc->id.data, nullptr);
    EXPECT_EQ(tc->def.data, nullptr);
    DeleteRecord(&t, rec);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(KkType, RecordRoundTripThroughABuffer)
{
    testsupport::AssertCapture capture;
    const kkType* t = &exampleType;
    void* rec = NewRecord(t);
    // The values written here differ from the defaults, so a field that is lost on the way shows
    // up after reading.
    kkStringSet(F<kkString>(t, rec, "string"), "round trip");
    kkBlob* blob = F<kkBlob>(t, rec, "blob");
    kkBlobResize(blob, 4);
    std::memcpy(blob->address, "\x01\x02\x03\x04", 4);
    *F<double>(t, rec, "double_normal") = 2.25;
    *F<kkMatrix4>(t, rec, "transformation") = kkMatrix4{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}};
    kkBlock* nested = F<kkBlock>(t, rec, "Example Block");
    kkBlockSetCount(nested, 2);
    // The nested elements are records of the same type, so the second one starts t->size bytes
    // after the first.
    kkStringSet(F<kkString>(t, static_cast<char*>(nested->address) + t->size, "string"), "inner");
    kkReferenceSet(F<kkReference>(t, rec, "ref"), "data/level/x.empt");

    MemoryIo mem(KK_FILE_FORMAT_PLAIN);
    kkTypeWrite(rec, t, mem.StartWrite());
    // Finish closes the stream and copies the bytes out. That copy is needed because reading and
    // the second write reuse the same storage.
    const std::vector<uint8_t> bytes = mem.Finish();

    // This record is allocated but not passed to kkTypeInit here, so the values checked below have
    // to come out of kkTypeRead.
    void* back = nullptr;
    kkTypeAllocate(&back, t);
    kkTypeRead(back, t, mem.StartRead(bytes));
    EXPECT_STREQ(F<kkString>(t, back, "string")->data, "round trip");
    EXPECT_STREQ(F<kkString>(t, back, "string upper")->data, "DEFAULT VALUE");
    EXPECT_EQ(std::memcmp(F<kkBlob>(t, back, "blob")->address, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(*F<double>(t, back, "double_normal"), 2.25);
    // The last of the matrix's sixteen floats, so a matrix read short would be noticed.
    EXPECT_EQ(F<kkMatrix4>(t, back, "transformation")->a3.w, 16.0f);
    const kkBlock* nestedBack = F<kkBlock>(t, back, "Example Block");
    ASSERT_EQ(nestedBack->count, 2);
    EXPECT_STREQ(F<kkString>(t, static_cast<char*>(nestedBack->address) + t->size, "string")->data, "inner");
    EXPECT_STREQ(F<kkReference>(t, back, "ref")->name, "data/level/x.empt");
    EXPECT_EQ(FirstCurve(t, back, "curve Ex flat")->knots.count, 2);

    // Written again, the record gives the same bytes.
    kkTypeWrite(back, t, mem.StartWrite());
    EXPECT_EQ(mem.Finish(), bytes);
    DeleteRecord(t, back);
    DeleteRecord(t, rec);
    // Lists each raised assertion with its text, which says more on failure than a bare count.
    for (const auto& r : capture.raised())
        ADD_FAILURE() << r.expression << ": " << r.message;
}

TEST(KkType, CopyDuplicatesWhatTheRecordOwns)
{
    testsupport::AssertCapture capture;
    const kkType* t = &exampleType;
    void* a = NewRecord(t);
    // The target is a complete record with strings and blocks of its own, so the copy has to
    // replace contents that already exist.
    void* b = NewRecord(t);
    kkStringSet(F<kkString>(t, a, "string"), "copied");
    kkBlockSetCount(F<kkBlock>(t, a, "Example Block"), 3);
    *F<int32_t>(t, a, "int_normal") = 42;
    kkTypeCopy(b, t, a);
    EXPECT_EQ(*F<int32_t>(t, b, "int_normal"), 42);
    EXPECT_STREQ(F<kkString>(t, b, "string")->data, "copied");
    // The texts must be equal but lie in separate memory; otherwise the two deletions below would
    // free the same string twice.
    EXPECT_NE(F<kkString>(t, b, "string")->data, F<kkString>(t, a, "string")->data);
    EXPECT_EQ(F<kkBlock>(t, b, "Example Block")->count, 3);
    kkTypeCopy(a, t, a);  // onto itself: nothing, after the assertion
    EXPECT_TRUE(capture.saw("to != from"));
    DeleteRecord(t, a);
    DeleteRecord(t, b);
}

TEST(KkType, CreateLocalNeedsACompactType)
{
    testsupport::AssertCapture capture;
    // Filled with 77 so that both defaults are visible as changes. The tag "abcd" exists in
    // versions 2 and 3, and only version 3 has a second number with default 9, so the result also
    // shows which version was used.
    uint16_t pair[2] = {77, 77};
    kkTypeCreateLocal(pair, kkTag("abcd"), 4);
    EXPECT_EQ(pair[0], 0);
    EXPECT_EQ(pair[1], 9);
    EXPECT_EQ(capture.count(), 0u);
    // The size is that of the "hold" type, which owns a string, a reference and a block and is
    // therefore not compact.
    alignas(16) char holder[80];
    kkTypeCreateLocal(holder, kkTag("hold"), 80);
    EXPECT_TRUE(capture.saw("kkFlagIsSet(th->flags, KK_TYPE_COMPACT)",
                            "Can't create local instance of kkHolder because the type is not KK_TYPE_COMPACT"));
    // The record lies in a stack buffer, so only what it owns is released and not the memory of
    // the record itself.
    kkiTypeRelease(holder, &holderType);
}

namespace {

// Builds a filled version 0 record of "tcas". The caller owns it, but the tests hand it to
// kkTypeCast and do not delete it, because the cast takes over its source.
void* OldRecord()
{
    const kkType* t0 = &castTypes[0];
    void* rec = nullptr;
    kkTypeAllocate(&rec, t0);
    kkTypeInit(rec, t0, 0);
    *F<int32_t>(t0, rec, "count") = 5;
    *F<float>(t0, rec, "angle") = 90.0f;
    *F<float>(t0, rec, "radians") = 1.5707963f;
    *F<int32_t>(t0, rec, "level") = 1;
    *F<uint8_t>(t0, rec, "bits") = 0x15;
    *F<int32_t>(t0, rec, "old") = 11;
    *F<int32_t>(t0, rec, "name0") = 12;
    *F<int32_t>(t0, rec, "both") = 13;
    *F<int32_t>(t0, rec, "gone") = 14;
    // Mixed case and a backslash give the later conversion from string to reference something to
    // normalise.
    kkStringSet(F<kkString>(t0, rec, "path"), "Data\\Foo.EMPT");
    kkStringSet(F<kkString>(t0, rec, "title"), "Title");
    kkBlock* items = F<kkBlock>(t0, rec, "items");
    kkBlockSetCount(items, 2);
    // An element of this block is a single string, so the block can be indexed as an array of
    // kkString. Only the second is filled, which shows that elements past the first are carried
    // over.
    kkStringSet(static_cast<kkString*>(items->address) + 1, "second");
    return rec;
}

} // namespace

TEST(KkCast, ThreeStepsLiftAnOldRecord)
{
    testsupport::AssertCapture capture;
    DebugCapture debug;
    const kkType* t3 = &castTypes[3];
    // The counter is a global shared between tests, so it is cleared to keep the check below
    // independent of their order.
    castFunctionCalls = 0;
    void* target = NewRecord(t3);
    // Runs the steps 0 to 1, 1 to 2 and 2 to 3 in turn; the target is already a set-up version 3
    // record.
    kkTypeCast(kkTag("tcas"), 0, 3, OldRecord(), target);

    EXPECT_EQ(*F<float>(t3, target, "count"), 10.0f);  // 5 as text into a float, doubled by the function
    EXPECT_EQ(castFunctionCalls, 1);
    EXPECT_EQ(*F<int32_t>(t3, target, "extra"), 2);  // the function saw "list" at its minimum count
    EXPECT_EQ(F<kkBlock>(t3, target, "list")->count, 2);
    EXPECT_NEAR(*F<float>(t3, target, "angle"), 1.5707961f, 1e-7f);  // 90 times the multiplier
    EXPECT_EQ(*F<int32_t>(t3, target, "level"), 1);                  // "1" parsed as an enum value
    EXPECT_EQ(*F<uint32_t>(t3, target, "bits"), 0x5u);               // 21 reduced to the defined flags
    EXPECT_EQ(*F<int32_t>(t3, target, "name1"), 12);                  // renamed, not overwritten by the skip
    const kkReference* path = F<kkReference>(t3, target, "path");
    EXPECT_STREQ(path->name, "data/foo.empt");
    EXPECT_EQ(path->groupTag, kkTag("empt"));
    const kkBlock* title = F<kkBlock>(t3, target, "title");
    ASSERT_EQ(title->count, 1);
    EXPECT_STREQ(static_cast<kkTranslateConstant*>(title->address)->def.data, "Title");
    const kkBlock* items = F<kkBlock>(t3, target, "items");
    ASSERT_EQ(items->count, 2);
    EXPECT_STREQ((static_cast<kkString*>(items->address) + 1)->data, "second");

    EXPECT_TRUE(debug.saw("AutoCast 'tcas' from v0 to v1: Skip attribute: old"));
    // The step list skips "both" before it renames it to name1, and the skip wins. Otherwise name1
    // could end up as 13 instead of 12.
    EXPECT_TRUE(debug.saw("AutoCast 'tcas' from v0 to v1: Skip attribute: both"));
    EXPECT_TRUE(debug.saw("AutoCast 'tcas' from v0 to v1: Description rename: name0 -> name1"));
    // No step mentions "gone" and version 1 has no field of that name, so it is dropped with only
    // this message.
    EXPECT_TRUE(debug.saw("AutoCast 'tcas' from v0 to v1: Assuming that 'gone' has been removed"));
    EXPECT_TRUE(debug.saw("AutoCast 'tcas' from v1 to v2: Calling DoubleCount"));
    EXPECT_TRUE(debug.saw("AutoCast 'tcas' from v2 to v3: Assuming that 'radians' has been removed"));
    DeleteRecord(t3, target);
    EXPECT_EQ(capture.count(), 0u);
}

// An old file whose path text is empty named no file: the new reference stays at its substitute
// instead of ending the run on an empty suffix.
TEST(KkCast, EmptyTextBecomesTheSubstituteReference)
{
    testsupport::AssertCapture capture;
    const kkType* t3 = &castTypes[3];
    void* old = OldRecord();
    // Replaces the path from OldRecord; the other fields keep their values.
    kkStringSet(F<kkString>(&castTypes[0], old, "path"), "");
    void* target = NewRecord(t3);
    kkTypeCast(kkTag("tcas"), 0, 3, old, target);
    EXPECT_TRUE(kkReferenceIsSubstitute(F<kkReference>(t3, target, "path")));
    DeleteRecord(t3, target);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(KkCast, MultiplierConversionsAndTheSameVersion)
{
    testsupport::AssertCapture capture;
    const kkType* t1 = &castTypes[1];
    void* target = NewRecord(t1);
    kkTypeCast(kkTag("tcas"), 0, 1, OldRecord(), target);
    // Only version 0 has the multiplier on this field. The value is printed in degrees, 1.5707963
    // / 0.01745329 = 90.00001, and that number is then stored as it is.
    EXPECT_NEAR(*F<float>(t1, target, "radians"), 90.00001f, 2e-5f);
    // The cast stops at version 1, before the function that doubles the count.
    EXPECT_EQ(*F<float>(t1, target, "count"), 5.0f);

    // Equal versions move the source into the target.
    void* source = nullptr;
    kkTypeAllocate(&source, t1);
    kkTypeInit(source, t1, 0);
    *F<float>(t1, source, "count") = 3.0f;
    // The source is not deleted afterwards, since its contents now belong to the target.
    kkTypeCast(kkTag("tcas"), 1, 1, source, target);
    EXPECT_EQ(*F<float>(t1, target, "count"), 3.0f);
    DeleteRecord(t1, target);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(KkCast, RefusedCastsThrowAndFreeTheSource)
{
    testsupport::AssertCapture capture;
    kkExceptionExpectScope expect;
    void* target = NewRecord(&castTypes[0]);
    void* source = NewRecord(&castTypes[3]);
    // Casting to a lower version is refused. The source is gone after the throw and must not be
    // deleted here, while the target stays with the test.
    EXPECT_THROW(kkTypeCast(kkTag("tcas"), 3, 0, source, target), kkException);
    // The catalogue has no version 9 of this type, so there is no chain of steps that reaches it.
    EXPECT_THROW(kkTypeCast(kkTag("tcas"), 0, 9, OldRecord(), target), kkException);
    DeleteRecord(&castTypes[0], target);
}

TEST(KkCast, AutoCastConversionTable)
{
    testsupport::AssertCapture capture;
    DebugCapture debug;
    const kkType* t0 = &convTypes[0];
    const kkType* t1 = &convTypes[1];
    void* old = nullptr;
    kkTypeAllocate(&old, t0);
    kkTypeInit(old, t0, 0);
    *F<int32_t>(t0, old, "a") = 300;
    *F<int16_t>(t0, old, "b") = -1;
    *F<uint8_t>(t0, old, "c") = 7;
    *F<uint32_t>(t0, old, "d") = 0xff;
    *F<float>(t0, old, "e") = 3.75f;
    *F<double>(t0, old, "f") = 2.5;
    *F<int32_t>(t0, old, "h") = 1;
    // Version 0 holds string boxes in this block and version 1 holds pairs. One element is enough
    // to make the conversion fail.
    kkBlockSetCount(F<kkBlock>(t0, old, "g"), 1);
    kkBlock* refs = F<kkBlock>(t0, old, "refs");
    kkBlockSetCount(refs, 2);
    kkReferenceSet(static_cast<kkReference*>(refs->address), "data/a.empt");
    // The new element type accepts only the "empt" group, so of these two references the first is
    // copied and the second removed. The single references "r" and "r2" below make the same
    // distinction.
    kkReferenceSet(static_cast<kkReference*>(refs->address) + 1, "data/b.bstr");
    kkReferenceSet(F<kkReference>(t0, old, "r"), "data/c.empt");
    kkReferenceSet(F<kkReference>(t0, old, "r2"), "data/d.bstr");

    void* target = NewRecord(t1);
    kkTypeCast(kkTag("conv"), 0, 1, old, target);
    EXPECT_EQ(*F<int8_t>(t1, target, "a"), 127);      // saturated
    EXPECT_EQ(*F<uint8_t>(t1, target, "b"), 255);     // minus one counts as the largest number
    EXPECT_EQ(*F<int32_t>(t1, target, "c"), 0);       // no enum value 7: parse fails, the value stays
    EXPECT_EQ(*F<uint32_t>(t1, target, "d"), 0xfu);   // reduced to the defined flags
    EXPECT_EQ(*F<int32_t>(t1, target, "e"), 3);       // the printed float's leading integer
    EXPECT_EQ(*F<float>(t1, target, "f"), 2.5f);
    const kkBlock* refsBack = F<kkBlock>(t1, target, "refs");
    ASSERT_EQ(refsBack->count, 1);
    EXPECT_STREQ(static_cast<kkReference*>(refsBack->address)->name, "data/a.empt");
    EXPECT_TRUE(debug.saw("AutoCast 'conv' from v0 to v1: Converted reference block 'refs', copied 1, removed 1"));
    EXPECT_STREQ(F<kkReference>(t1, target, "r")->name, "data/c.empt");
    // The refused reference leaves the target's field as set-up made it, at the substitute.
    EXPECT_STREQ(F<kkReference>(t1, target, "r2")->name, "data/substitute/empty.empt");
    EXPECT_EQ(F<kkBlock>(t1, target, "g")->count, 0);

    EXPECT_TRUE(capture.saw("fatal", "AutoCast 'conv' from v0 to v1: Attribute 'g': Cant convert block from 'bstr' to 'abcd'"));
    EXPECT_TRUE(capture.saw("fatal", "AutoCast 'conv' from v0 to v1: References are not compatible 'r2'"));
    EXPECT_TRUE(capture.saw("fatal", "AutoCast 'conv' from v0 to v1: Cannot convert 'h'"));
    // A field whose conversion failed is afterwards also reported as removed, so each of the three
    // appears in both outputs.
    for (const char* removed : {"'g'", "'r2'", "'h'"})
        EXPECT_TRUE(debug.saw(std::string("AutoCast 'conv' from v0 to v1: Assuming that ") + removed));
    // Exactly the three refusals for "g", "r2" and "h" are raised; saturation, masking and the
    // unknown enum value count as normal conversions.
    EXPECT_EQ(capture.count(), 3u);
    DeleteRecord(t1, target);
}
