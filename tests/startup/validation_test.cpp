// The schema checks of start-up on broken hand-made types, groups and casts: each rule fires with its
// exact text, and the sound forms around each rule pass.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/assertcapture.h"
#include "kbag/kkdomain.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"

namespace {

using C = kkConstraint;
// Default tag of a Made type. The expected texts print it as 'brok', so changing it means changing
// those strings too.
constexpr int32_t kTag = kkTagValue("brok");

// Builds one attribute with offset 0 as a placeholder, because the Made constructor assigns the
// real offset later. The last parameter takes any record that converts to kkConstraint, so block
// and array headings travel through it as well as value limits. It is copied into the result, so
// passing a temporary is fine.
kkAttribute A(int32_t domain, const char* description, const void* info = nullptr, const C& c = C())
{
    return kkAttribute{domain, 0, description, info, c};
}
// A comment entry holds no data, hence the offset of -1, the same value the Made constructor gives
// to entries of this domain.
kkAttribute Comment(const char* text) { return kkAttribute{KK_DOMAIN_COMMENT, -1, text, nullptr, C()}; }
// Padding of n bytes. The count itself is stored in the info pointer, which here is a number and
// not an address. With Pad(4) after an int, a following double moves from offset 4 to offset 8.
kkAttribute Pad(int n)
{
    // The count is widened to uintptr_t first so that the integer has the width of a pointer when
    // it is reinterpreted.
    return kkAttribute{KK_DOMAIN_PADDING, 0, "padding", reinterpret_cast<const void*>(static_cast<uintptr_t>(n)), C()};
}

// A hand-made type: offsets laid out as the attributes follow one another (unless a case changes
// them afterwards), the size their sum unless given.
struct Made {
    // Owns the table that type.attribute points into. Adding entries after construction could move
    // the buffer and leave that pointer dangling, and a copied Made would still point into the
    // table of its source. Changing an entry in place is fine and is seen through the type.
    std::vector<kkAttribute> attributes;
    kkType type{};

    // A size of -1 asks for the sum of the attribute sizes; zero or more is taken as given, which
    // lets a case declare a size that disagrees with its table. The defaults give version 1 of tag
    // 'brok' under the name kkBroken, as most expected texts print them.
    Made(std::vector<kkAttribute> attrs, int32_t size = -1, uint32_t flags = 0, int32_t tag = kTag,
         int32_t version = 1, const char* name = "kkBroken")
        : attributes(std::move(attrs))
    {
        // The terminator has to be in place before data() is taken below: push_back may
        // reallocate, and the offset loop stops at nothing but this entry.
        attributes.push_back(KK_END_ATTRIBUTES());
        type.groupTag = tag;
        type.version = version;
        type.flags = flags;
        type.attribute = attributes.data();
        type.name = name;
        // Completion works on the flags, so the tag, flags and table are set before it. The flags
        // a test reads afterwards are therefore not simply those passed in: a type made with flags
        // 0 from two ints ends up with KK_TYPE_COMPACT.
        kkTypeComplete(&type);
        // Running byte position. No alignment is applied on purpose: an int followed by a double
        // puts the double at 4, which is exactly the fault the layout case wants to see.
        int32_t offset = 0;
        for (kkAttribute* a = type.attribute; a->domain != KK_DOMAIN_END; ++a) {
            // Padding gets a real offset like a data attribute, while a comment gets -1 because it
            // has no place in the structure.
            a->offsetOf = a->domain == KK_DOMAIN_COMMENT ? -1 : offset;
            offset += kkiAttributeSize(a);
        }
        // The sum is not rounded up. A double followed by an int gives 12, not 16, so the size
        // alignment rule has something to report.
        type.size = size >= 0 ? size : offset;
    }
};

// A registry of its own for the checks that walk one.
struct Registry {
    // A fresh state for each test keeps the broken types of one test out of the next. The headings
    // are handed over by address, so the tests declare them before the registry and they outlive
    // it.
    std::unique_ptr<kkState> state = std::make_unique<kkState>();
    void Add(kkType* t) { kkStateAddTypeHeading(state.get(), t); }
    void Add(kkGroup* g) { kkStateAddGroupHeading(state.get(), g); }
    void Add(kkCast* c) { kkStateAddCast(state.get(), c); }
};

// Enum, flag and group records the cases name.
const kkEnumEntry kTwinEntries[] = {{0, "Zero", 0, nullptr, nullptr},
                                    {1, "One", 0, nullptr, nullptr},
                                    {1, "Uno", 0, nullptr, nullptr},
                                    {KK_ENUM_END_VALUE, nullptr, 0, nullptr, nullptr}};
// The values 0 and 3 leave a gap, so a default of 2 lies between known values and still names no
// entry, while 3 is accepted.
const kkEnumEntry kGoodEntries[] = {{0, "Zero", 0, nullptr, nullptr},
                                    {3, "Three", 0, nullptr, nullptr},
                                    {KK_ENUM_END_VALUE, nullptr, 0, nullptr, nullptr}};
// Bit position 40 cannot exist in a 32-bit field; the mask 0x2 beside it is an ordinary one, so
// the position is what the case is about.
const kkFlagEntry kFarFlag[] = {{0x1, 0, "Low", nullptr, nullptr},
                                {0x2, 40, "Far", nullptr, nullptr},
                                {KK_FLAG_END_MASK, 0, nullptr, nullptr, nullptr}};
// Different names on the same mask, which is what makes the two entries clash.
const kkFlagEntry kTwinFlags[] = {{0x1, 0, "First", nullptr, nullptr},
                                  {0x1, 0, "Again", nullptr, nullptr},
                                  {KK_FLAG_END_MASK, 0, nullptr, nullptr, nullptr}};
// The masks 0x1 and 0x4 leave bit 0x2 without a flag. A default of 0x3 therefore contains an
// unknown bit, while 0x5 is made up entirely of known ones.
const kkFlagEntry kGoodFlags[] = {{0x1, 0, "A", nullptr, nullptr},
                                  {0x4, 2, "C", nullptr, nullptr},
                                  {KK_FLAG_END_MASK, 0, nullptr, nullptr, nullptr}};
// The same record type carries enum tables and flag tables. Nothing in these initialisers tells
// them apart, so a case has to pair each record with the matching domain, KK_DOMAIN_ENUM or
// KK_DOMAIN_FLAGS.
kkEnumInfo twinEnum = {kTwinEntries, "kkTwinEnum", 0};
kkEnumInfo goodEnum = {kGoodEntries, "kkGoodEnum", 0};
kkEnumInfo farFlags = {kFarFlag, "kkFarFlags", 0};
kkEnumInfo twinFlags = {kTwinFlags, "kkTwinFlags", 0};
kkEnumInfo goodFlags = {kGoodFlags, "kkGoodFlags", 0};

// Describes one element of an array. The array cases vary the heading around it: a heading domain
// of KK_DOMAIN_UINT32, an element size of 8 or an alignment of 2 each disagree with this int,
// whose size and alignment are both 4.
kkAttribute kIntElement = {KK_DOMAIN_INT, 0, nullptr, nullptr, C(C::TYPE_ARRAY_ELEMENT)};
// An element that is not compact. Its array heading repeats the string domain, so the domain
// comparison holds and the compactness rule is the one under test.
kkAttribute kStringElement = {KK_DOMAIN_STRING, 0, nullptr, nullptr, C(C::TYPE_ARRAY_ELEMENT)};

// A sound type for blocks and groups to refer to. It is built on the first call and lives until
// the program ends, so the group records below and Heading can keep its address.
Made& Target()
{
    static Made target({A(KK_DOMAIN_INT, "value")}, -1, 0, kkTagValue("targ"), 0, "kkTarget");
    return target;
}
// The flag is set but the suffix is not the tag of the group, which is 'targ'. The next record
// differs in the suffix alone and is accepted.
kkGroup emptyWrong = {&Target().type, "data/substitute/empty.xxxx", KK_GROUP_EMPTY_SUBSTITUTE};
kkGroup emptyRight = {&Target().type, "data/substitute/empty.targ", KK_GROUP_EMPTY_SUBSTITUTE};
// An empty path without the flag means that no substitute is defined. The report comes when a type
// refers to the group, so the case needs the reference heading as well as the group.
kkGroup noSubstitute = {&Target().type, "", 0};
// The suffix 'scne' does not match the tag 'targ'; the record below has the matching suffix and
// passes.
kkGroup wrongSuffix = {&Target().type, "data/substitute/x.scne", 0};
kkGroup rightSuffix = {&Target().type, "data/substitute/x.targ", 0};
// The lists of groups end with a null pointer, so a new list needs its terminator too.
kkGroup* emptyWrongList[] = {&emptyWrong, nullptr};
kkGroup* emptyRightList[] = {&emptyRight, nullptr};
kkGroup* noSubstituteList[] = {&noSubstitute, nullptr};
kkGroup* wrongSuffixList[] = {&wrongSuffix, nullptr};
kkGroup* rightSuffixList[] = {&rightSuffix, nullptr};
kkReferenceHeading refEmptyWrong = {emptyWrongList, 0};
kkReferenceHeading refEmptyRight = {emptyRightList, 0};
kkReferenceHeading refNoSubstitute = {noSubstituteList, 0};
kkReferenceHeading refWrongSuffix = {wrongSuffixList, 0};
kkReferenceHeading refRightSuffix = {rightSuffixList, 1};

// Bounds for the number of block elements. The element type is always the sound Target, which
// leaves the counts as the thing that is wrong.
kkBlockHeading Heading(int32_t min, int32_t max) { return kkBlockHeading{&Target().type, min, max}; }

// The arguments run default, minimum, maximum, so Ints(5, 10, 1) means default 5 with minimum 10
// and maximum 1. They are 64 bits wide so that a case can hold limits beyond the domain it tests,
// such as -3000000000 for a 32-bit int.
C Ints(int64_t def, int64_t min, int64_t max) { return kkConstraintInts{def, min, max}; }
C UInts(uint64_t def, uint64_t min, uint64_t max) { return kkConstraintUInts{def, min, max}; }
// Gives the four components the same default, minimum and maximum. A case then changes a single
// field, which shows that the rule looks at that component and names it in its text.
C VecI(int32_t def, int32_t min, int32_t max)
{
    return kkConstraintVectorInts{def, min, max, def, min, max, def, min, max, def, min, max};
}
// The float counterpart of VecI, with the same order of arguments and the same use: start from
// sound limits and spoil one field.
C VecF(float def, float min, float max)
{
    return kkConstraintVectorFloats{def, min, max, def, min, max, def, min, max, def, min, max};
}
// The length limit must exceed the default text: with a limit of 4, "abc" passes and "abcd" is
// reported. A limit of 0 switches that comparison off, as the expected expression shows.
C Str(const char* def, int32_t max, int32_t flags = 0) { return kkConstraintStrings{def, max, flags}; }
C Curve(float xmin, float xmax, float ymin, float ymax, float first, float last)
{
    return kkConstraintCurve{xmin, xmax, ymin, ymax, first, last, 0};
}

// Common start of the constraint messages. It is a macro because adjacent string literals are
// joined by the compiler, which a constant could not do. It fits only an attribute described as
// "v" in a type with the default tag and version.
#define P "attribute 'v' in 'brok' version 1: "

// One row of the table: how to build the attributes and which single report must be among those
// raised.
struct Case {
    const char* name;
    // A function and not a ready vector, so the attributes are built when the test runs. It also
    // lets a case adjust a constraint in several statements before returning it.
    std::function<std::vector<kkAttribute>()> attributes;
    std::string expression;  // "fatal" for a fatal error; empty when the type must pass
    // Compared in full, even when empty: the array cases with "" here expect a report that carries
    // no message.
    std::string message;
};

// The expressions are the conditions of the checks as text, with macros expanded where the check
// expands them, so rewording a condition means updating its row. In the first row the int ends at
// 4 and the double needs 8, hence KK_ATR_PAD(4). In the second, 8 + 4 = 12 bytes need 4 more to
// reach 16.
const Case kCases[] = {
    // Layout.
    {"offset not aligned", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_INT, "i"), A(KK_DOMAIN_DOUBLE, "d")}; },
     "fatal",
     "Type 'kkBroken, brok, v1', attribute 'd': Attribute offset 4 is not aligned to 8, add KK_ATR_PAD(4) before "
     "the attribute"},
    {"size not aligned", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_DOUBLE, "d"), A(KK_DOMAIN_INT, "i")}; },
     "fatal", "'brok' version 1: Type size 12 not aligned to 8, add KK_ATR_PAD(4) before KK_END_ATTRIBUTES()"},
    {"padded layout", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_INT, "i"), Pad(4), A(KK_DOMAIN_DOUBLE, "d")}; },
     "", ""},
    // Blocks and arrays.
    {"block minimum", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_BLOCK, "v", nullptr, Heading(-1, 4))}; },
     "pHeading->minCount >= 0", P "Block minimum count must be 0 or larger"},
    {"block maximum", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_BLOCK, "v", nullptr, Heading(0, 0))}; },
     "pHeading->maxCount >= 1", P "Block maximum count must be 1 or larger"},
    {"block range", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_BLOCK, "v", nullptr, Heading(5, 4))}; },
     "pHeading->minCount <= pHeading->maxCount", P "Minimum count can't be larger than maximum count"},
    {"array domain",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_ARRAY, "v", nullptr, kkArrayHeading{KK_DOMAIN_UINT32, 4, 4, 4, &kIntElement})}; },
     "ah->domain == ah->elementAttrib->domain", ""},
    {"array element size",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_ARRAY, "v", nullptr, kkArrayHeading{KK_DOMAIN_INT, 4, 8, 4, &kIntElement})}; },
     "ah->elementSize == kkiAttributeSize(ah->elementAttrib)", ""},
    {"array element alignment",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_ARRAY, "v", nullptr, kkArrayHeading{KK_DOMAIN_INT, 4, 4, 2, &kIntElement})}; },
     "ah->elementAlign == kkiAttributeAlignment(ah->elementAttrib)", ""},
    {"array of strings",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_ARRAY, "v", nullptr, kkArrayHeading{KK_DOMAIN_STRING, 2, 16, 8, &kStringElement})}; },
     "kkiDomainIsCompact(ah->domain)", "Array contents must be compatible with KK_TYPE_COMPACT"},
    // References.
    {"empty substitute path", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_REFERENCE, "v", &refEmptyWrong)}; },
     "fatal", "Group 'targ': The substitute path must be empty when KK_GROUP_EMPTY_SUBSTITUTE is used"},
    {"no substitute", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_REFERENCE, "v", &refNoSubstitute)}; }, "fatal",
     "A reference to Group 'targ' is used in type 'brok', but a substitute has not been defined for the group!"},
    {"substitute suffix", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_REFERENCE, "v", &refWrongSuffix)}; },
     "fatal", "Substitute filename suffix does not match group tag 'targ' in filename 'data/substitute/x.scne'"},
    {"sound references",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_REFERENCE, "a", &refEmptyRight), A(KK_DOMAIN_REFERENCE, "b", &refRightSuffix)}; },
     "", ""},
    // Enums, flags and descriptions.
    {"enum values twice", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_ENUM, "v", &twinEnum)}; }, "fatal",
     "Enums 'One' and 'Uno' have the same value. Enums must be Unique!"},
    {"flag bit position", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_FLAGS, "v", &farFlags)}; },
     "flag1->bitPos >= 0 && flag1->bitPos <= 31",
     "Flag 'Far' has an impossible value. Bitfield with is 32bits, bit position must be in range 0-31"},
    {"flag masks twice", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_FLAGS, "v", &twinFlags)}; }, "fatal",
     "Flags 'First' and 'Again' have the same value. Flags must be Unique!"},
    {"description twice", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_INT, "v"), A(KK_DOMAIN_FLOAT, "v")}; },
     "strcmp(a->description, b->description) != 0",
     "Type 'brok' version 1: Two attributes use the same description 'v'.Description must be Unique!!"},
    {"comments and paddings may repeat",
     [] {
         // The two comments share a text and the two paddings share the description "padding",
         // which must not count as duplicates. The layout is sound as well: chars at 0 and 8,
         // paddings at 1 and 9, ints at 4 and 12, 16 bytes in total.
         return std::vector<kkAttribute>{Comment("same"), A(KK_DOMAIN_CHAR, "c"), Pad(3), Comment("same"),
                                         A(KK_DOMAIN_INT, "i"), A(KK_DOMAIN_CHAR, "c2"), Pad(3), A(KK_DOMAIN_INT, "j")};
     },
     "", ""},
    // Constraints.
    {"int max below min", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_INT, "v", nullptr, Ints(5, 10, 1))}; },
     "attribute->constraint.ints.max >= attribute->constraint.ints.min", P "max value is smaller than min value"},
    {"int default above max", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_INT, "v", nullptr, Ints(11, 0, 10))}; },
     "attribute->constraint.ints.max >= attribute->constraint.ints.def", P "def value is larger than max value"},
    {"uint default below min", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_UINT32, "v", nullptr, UInts(1, 2, 10))}; },
     "attribute->constraint.uints.min <= attribute->constraint.uints.def", P "default value is smaller than min value"},
    {"float max below min",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_FLOAT, "v", nullptr, kkConstraintFloats{0, 1, -1})}; },
     "attribute->constraint.floats.max >= attribute->constraint.floats.min", P "max value is smaller than min value"},
    {"multiplier zero",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_FLOAT, "v", nullptr, kkConstraintFloatMul{0, -1, 1, 0})}; },
     "attribute->constraint.floatMul.mul != 0", P "multiplier cannot be zero"},
    {"multiplier NaN",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_FLOAT, "v", nullptr, kkConstraintFloatMul{0, -1, 1, std::nan("")})}; },
     "attribute->constraint.floatMul.mul != 0", P "multiplier cannot be zero"},
    {"colour channel",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_COLOR, "v", nullptr, kkConstraintColors{255, 300, 0, 0})}; },
     "attribute->constraint.colors.r_def >= 0 && attribute->constraint.colors.r_def <= 255",
     P "r_def must be in range 0 - 255"},
    {"negative colour channel",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_COLOR, "v", nullptr, kkConstraintColors{255, 0, 0, -1})}; },
     "attribute->constraint.colors.b_def >= 0 && attribute->constraint.colors.b_def <= 255",
     P "b_def must be in range 0 - 255"},
    {"vector component",
     [] {
         C c = VecF(0.5f, 0, 1);
         // Only y is spoiled: its default 2 exceeds its maximum 1, while the other components keep
         // 0.5 between 0 and 1.
         c.vectorFloats.y_def = 2;
         return std::vector<kkAttribute>{A(KK_DOMAIN_VECTOR3, "v", nullptr, c)};
     },
     "attribute->constraint.vectorFloats.y_max >= attribute->constraint.vectorFloats.y_def",
     P "y_def value is larger than y_max value"},
    {"int vector component",
     [] {
         C c = VecI(5, 0, 10);
         // The minimum 6 passes the default 5 but stays below the maximum 10, so the comparison of
         // minimum with default fails and that of minimum with maximum does not.
         c.vectorInts.w_min = 6;
         return std::vector<kkAttribute>{A(KK_DOMAIN_INT4, "v", nullptr, c)};
     },
     "attribute->constraint.vectorInts.w_min <= attribute->constraint.vectorInts.w_def",
     P "w_default value is smaller than w_min value"},
    {"enum default", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_ENUM, "v", &goodEnum, kkConstraintEnums{2})}; },
     "fatal", P "Default is not a possible Enum Value"},
    {"flags default", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_FLAGS, "v", &goodFlags, kkConstraintFlags{0x3})}; },
     "fatal", P "Default contains Bits which do not have a Flag associated with them"},
    {"sound enum and flags",
     [] {
         // The counterparts of the two rows above: 3 is a listed enum value, and 0x5 is 0x1 and
         // 0x4 together, both of them known flags.
         return std::vector<kkAttribute>{A(KK_DOMAIN_ENUM, "e", &goodEnum, kkConstraintEnums{3}),
                                         A(KK_DOMAIN_FLAGS, "f", &goodFlags, kkConstraintFlags{0x5})};
     },
     "", ""},
    {"string length negative", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_STRING, "v", nullptr, Str("", -1))}; },
     "attribute->constraint.strings.max_length >= 0", P "max_length must be Zero or larger"},
    {"string default as long as the limit",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_STRING, "v", nullptr, Str("abcd", 4))}; },
     "attribute->constraint.strings.max_length == 0 || strlen(attribute->constraint.strings.def) < (unsigned "
     "int)attribute->constraint.strings.max_length",
     P "Default string is larger than max_length"},
    {"string default below the limit", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_STRING, "v", nullptr, Str("abc", 4))}; },
     "", ""},
    {"path string too long",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_STRING, "v", nullptr, Str("", 261, KK_STRING_PATH))}; },
     "! kkFlagIsSet(attribute->constraint.strings.flags, KK_STRING_PATH) || attribute->constraint.strings.max_length "
     "<= MAX_PATH",
     P "max_length can not be larger than MAX_PATH\twhen string is a KK_STRING_PATH"},
    {"text constant flags",
     [] {
         return std::vector<kkAttribute>{A(KK_DOMAIN_STRING, "v", nullptr, kkConstraintTranslateConstant{{"X"}, 8, 0})};
     },
     "( attribute->constraint.translateC.flags & (~( TC_SUPPORTED_FLAGS ))) == 0",
     P "Unsupported flag is set. Supported flags are: KK_STRING_MULTI_LINE | KK_STRING_LOWER_CASE | "
       "KK_STRING_UPPER_CASE"},
    {"blob limit",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_BLOB, "v", nullptr, kkConstraintBlobs{1024 * 1024 * 1024 + 1})}; },
     "attribute->constraint.blobs.max_size >= 0 && attribute->constraint.blobs.max_size <= 1024 * 1024 * 1024",
     P "max_size must be in range 0 - 1024 * 1024 * 1024"},
    {"curve x range", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_BLOCK, "v", nullptr, Curve(1, 1, 0, 1, 0, 0))}; },
     "attribute->constraint.curve.x_min < attribute->constraint.curve.x_max",
     P "x_min 1.000000 must be smaller than x_max 1.000000"},
    {"curve y range", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_BLOCK, "v", nullptr, Curve(0, 1, 2, 1, 0, 0))}; },
     "attribute->constraint.curve.y_min < attribute->constraint.curve.y_max",
     P "y_min 2.000000 must be smaller than y_max 1.000000"},
    {"curve first point",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_BLOCK, "v", nullptr, Curve(0, 1, 1, 2, 3, 0))}; },
     "attribute->constraint.curve.first_def_y == 0 || attribute->constraint.curve.first_def_y >= "
     "attribute->constraint.curve.y_min && attribute->constraint.curve.first_def_y <= "
     "attribute->constraint.curve.y_max",
     P "First point default Y 3.000000 is not in range from 1.000000 to 2.000000"},
    {"curve last point",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_BLOCK, "v", nullptr, Curve(0, 1, 1, 2, 0, 0.5f))}; },
     "attribute->constraint.curve.last_def_y == 0 || attribute->constraint.curve.last_def_y >= "
     "attribute->constraint.curve.y_min && attribute->constraint.curve.last_def_y <= "
     "attribute->constraint.curve.y_max",
     P "Last point default Y 0.500000 is not in range from 1.000000 to 2.000000"},
    {"curve point zero is always accepted",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_BLOCK, "v", nullptr, Curve(0, 1, 1, 2, 0, 0))}; }, "", ""},
    {"unknown constraint type",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_INT, "v", nullptr, C(C::TYPE_ARRAY_ELEMENT))}; }, "fatal",
     "Unknown constraint type: 17"},
    // Domains.
    {"char range", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_CHAR, "v", nullptr, Ints(0, 0, 200))}; },
     "attribute->constraint.ints.min >= ((-128)) && attribute->constraint.ints.max >= ((-128)) && "
     "attribute->constraint.ints.def >= ((-128)) && attribute->constraint.ints.min <= (127) && "
     "attribute->constraint.ints.max <= (127) && attribute->constraint.ints.def <= (127)",
     P "min, max, and default value values must be within range: (-128)-127"},
    {"int range", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_INT, "v", nullptr, Ints(0, INT64_C(-3000000000), 1))}; },
     "attribute->constraint.ints.min >= ((-2147483647 - 1)) && attribute->constraint.ints.max >= ((-2147483647 - "
     "1)) && attribute->constraint.ints.def >= ((-2147483647 - 1)) && attribute->constraint.ints.min <= "
     "(2147483647) && attribute->constraint.ints.max <= (2147483647) && attribute->constraint.ints.def <= "
     "(2147483647)",
     P "min, max, and default value values must be within range: (-2147483647 - 1)-2147483647"},
    {"uint16 range", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_UINT16, "v", nullptr, UInts(70000, 0, 70000))}; },
     "attribute->constraint.uints.min >= (0) && attribute->constraint.uints.max >= (0) && "
     "attribute->constraint.uints.def >= (0) && attribute->constraint.uints.min <= (0xffffui16) && "
     "attribute->constraint.uints.max <= (0xffffui16) && attribute->constraint.uints.def <= (0xffffui16)",
     P "min, max, and default value values must be within range: 0-0xffffui16"},
    {"short vector component",
     [] {
         C c = VecI(0, -10, 10);
         // The order -10, 0, 40000 is still correct, so what fails is the range of the domain:
         // 40000 does not fit a 16-bit component, whose maximum is 32767.
         c.vectorInts.y_max = 40000;
         return std::vector<kkAttribute>{A(KK_DOMAIN_SHORT2, "v", nullptr, c)};
     },
     "attribute->constraint.vectorInts.y_min >= ((-32768)) && attribute->constraint.vectorInts.y_max >= ((-32768)) "
     "&& attribute->constraint.vectorInts.y_def >= ((-32768)) && attribute->constraint.vectorInts.y_min <= (32767) "
     "&& attribute->constraint.vectorInts.y_max <= (32767) && attribute->constraint.vectorInts.y_def <= (32767)",
     P "y_min, y_max, and y_default value values must be within range: (-32768)-32767"},
    {"char with an unsigned constraint", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_CHAR, "v", nullptr, UInts(0, 0, 1))}; },
     "attribute->constraint.type == kkConstraint::TYPE_INT", ""},
    {"uint64 with a signed constraint", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_UINT64, "v", nullptr, Ints(0, 0, 1))}; },
     "attribute->constraint.type == kkConstraint::TYPE_UINT", ""},
    {"int2 with a float vector", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_INT2, "v", nullptr, VecF(0, 0, 1))}; },
     "attribute->constraint.type == kkConstraint::TYPE_VECTOR_INT", ""},
    {"matrix with a constraint", [] { return std::vector<kkAttribute>{A(KK_DOMAIN_MATRIX4, "v", nullptr, VecF(0, 0, 1))}; },
     "fatal", "Unknown domain type"},
    {"net address with a constraint",
     [] { return std::vector<kkAttribute>{A(KK_DOMAIN_NET_ADDRESS, "v", nullptr, Ints(0, 0, 1))}; }, "fatal",
     "Unknown domain type"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the row. It has to stay in the same namespace as Case for that.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SchemaRule : public ::testing::TestWithParam<Case> {};

// Runs one row: builds the type, registers it alone, validates, and then looks either for silence
// or for the one expected report.
TEST_P(SchemaRule, ReportsItsText)
{
    const Case& c = GetParam();
    // Made takes over the vector and adds the terminator itself, so the rows list only their own
    // attributes.
    Made made(c.attributes());
    Registry registry;
    registry.Add(&made.type);
    // Opened after the type is built and registered, just before the validation whose reports it
    // is to collect.
    testsupport::AssertCapture capture;
    kkSchemaValidateTypes(registry.state.get());
    // A sound row must raise nothing at all. Whatever was raised is listed as a failure of its
    // own, and the search below is skipped because there is nothing to find.
    if (c.expression.empty()) {
        for (const auto& r : capture.raised())
            ADD_FAILURE() << r.expression << ": " << r.message;
        return;
    }
    // One match is enough, since a row can break several rules at once: Ints(5, 10, 1) has its
    // maximum below its minimum and also its default above its maximum.
    bool found = false;
    for (const auto& r : capture.raised()) {
        // Expression and message must match within the same report, character for character; a
        // match spread over two reports does not count.
        found = found || (r.expression == c.expression && r.message == c.message);
        // Checked for every report raised, not just the matching one. The expected path has no
        // file extension.
        EXPECT_EQ(r.file, "library/klib/src/kbag/kkstate");
    }
    // The first report is quoted only when there is one, because raised()[0] on an empty list
    // would be out of bounds.
    EXPECT_TRUE(found) << c.expression << "\n" << c.message << "\ngot " << capture.count() << " reports"
                       << (capture.count() ? ", first: " + capture.raised()[0].expression + ": " +
                                                 capture.raised()[0].message
                                           : "");
}

// GoogleTest accepts only letters, digits and underscores here, so "int max below min" becomes
// int_max_below_min. Names that differ only in spaces or punctuation would collide, and test names
// must be unique.
INSTANTIATE_TEST_SUITE_P(Broken, SchemaRule, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

// Rules that need a declared size, flags, a second type or an altered offset, which the rows of
// the table cannot express. One capture serves all the blocks and is cleared between them, so a
// report of one block cannot satisfy the next.
TEST(SchemaRules, TypeLevelChecks)
{
    testsupport::AssertCapture capture;
    {
        // Declared 24 bytes where the attributes take 16.
        Made made({A(KK_DOMAIN_DOUBLE, "a"), A(KK_DOMAIN_DOUBLE, "b")}, 24);
        Registry registry;
        registry.Add(&made.type);
        kkSchemaValidateTypes(registry.state.get());
        // The missing 8 bytes are the declared 24 less the 16 that the two doubles take.
        EXPECT_TRUE(capture.saw("fatal", "'brok' version 1: add KK_ATR_PAD(8) before KK_END_ATTRIBUTES()"));
    }
    capture.clear();
    {
        // Compactness demanded by a type holding a string: completion keeps the demand and clears compact.
        Made made({A(KK_DOMAIN_STRING, "s")}, -1, KK_TYPE_COMPACT_REQUIRED);
        // Masking with both bits shows two things in one comparison: the demand is still set and
        // the compact bit is not.
        EXPECT_EQ(made.type.flags & (KK_TYPE_COMPACT | KK_TYPE_COMPACT_REQUIRED), uint32_t(KK_TYPE_COMPACT_REQUIRED));
        Registry registry;
        registry.Add(&made.type);
        kkSchemaValidateTypes(registry.state.get());
        EXPECT_TRUE(capture.saw("fatal", "Type kkBroken is not compact, even though Schema Requires it to be Compact"));
        // The opposite case: no flags are passed in, and completion sets the compact bit by
        // itself. The type is not registered, as only its flags are of interest.
        Made ints({A(KK_DOMAIN_INT, "i"), A(KK_DOMAIN_INT, "j")});
        EXPECT_EQ(ints.type.flags, uint32_t(KK_TYPE_COMPACT));
    }
    capture.clear();
    {
        // Two headings of one tag and version: each reports the other.
        Made first({A(KK_DOMAIN_INT, "i")}, -1, 0, kTag, 1, "kkFirst");
        Made second({A(KK_DOMAIN_INT, "i")}, -1, 0, kTag, 1, "kkSecond");
        Registry registry;
        registry.Add(&first.type);
        registry.Add(&second.type);
        kkSchemaValidateTypes(registry.state.get());
        // The type added last is named first here; the expectation after it has the names the
        // other way round, so both reports are required.
        EXPECT_TRUE(capture.saw("fatal", "Two types 'kkSecond' and 'kkFirst' use tag 'brok' version 1. Tag/version "
                                         "combination must be Unique!!!"));
        EXPECT_TRUE(capture.saw("fatal", "Two types 'kkFirst' and 'kkSecond' use tag 'brok' version 1."));
    }
    capture.clear();
    {
        // A heading whose offsets differ from the layout its table describes.
        Made made({A(KK_DOMAIN_INT, "a"), A(KK_DOMAIN_INT, "b")});
        // Entry 1 is 'b', laid out at 4. Moving it to 8 after construction leaves the table order
        // and sizes alone, so the walk still arrives at 4 and finds 8 recorded.
        made.attributes[1].offsetOf = 8;
        Registry registry;
        registry.Add(&made.type);
        kkSchemaValidateTypes(registry.state.get());
        // In the text, "Schema" is the position computed from the table and "Compiler" is the
        // recorded offsetOf.
        EXPECT_TRUE(capture.saw("offset == a->offsetOf", "Compiler offset is different than kkSchema offset. Type: "
                                                         "'brok'  Version: 1  Attrib: 'b'  Schema: 4  Compiler: 8"));
    }
}

TEST(SchemaRules, Groups)
{
    // Two versions of one tag, so that version 1 is the latest and a group on version 0 is out of
    // date.
    Made v0({A(KK_DOMAIN_INT, "i")}, -1, 0, kTag, 0, "kkBroken0");
    Made v1({A(KK_DOMAIN_INT, "i")}, -1, 0, kTag, 1, "kkBroken");
    // Its empty path raises nothing further here, as the count at the end shows; the version is
    // its one fault.
    kkGroup old = {&v0.type, "", 0};
    // The suffix matches the tag and the separators are right, which leaves the capital letters as
    // the only fault.
    kkGroup upper = {&v1.type, "Data/Substitute/X.brok", 0};
    kkGroup sound = {&v1.type, "data/substitute/x.brok", 0};
    Registry registry;
    registry.Add(&v0.type);
    registry.Add(&v1.type);
    registry.Add(&old);
    registry.Add(&upper);
    registry.Add(&sound);
    testsupport::AssertCapture capture;
    kkSchemaValidateGroups(registry.state.get());
    EXPECT_TRUE(capture.saw("fatal", "brok: Only define KK_GROUP for latest version of kkBroken, not for kkBroken0"));
    EXPECT_TRUE(capture.saw("fatal", "brok: Invalid KK_GROUP substitute path 'Data/Substitute/X.brok'. Path must be "
                                     "in Lower Case and use '/' as directory separator"));
    // The exact count proves that the sound group is silent and that the other two raise one
    // report each.
    EXPECT_EQ(capture.count(), 2u);
}

TEST(SchemaRules, Casts)
{
    // The attributes differ by version so that casts have something to name: 'b' exists only in
    // version 1 and 'c' only in version 2. Version 3 is left out on purpose.
    Made v1({A(KK_DOMAIN_INT, "a"), A(KK_DOMAIN_INT, "b")}, -1, 0, kTag, 1, "kkBroken1");
    Made v2({A(KK_DOMAIN_INT, "a"), A(KK_DOMAIN_INT, "c")}, -1, 0, kTag, 2, "kkBroken2");
    Made v4({A(KK_DOMAIN_INT, "a")}, -1, 0, kTag, 4, "kkBroken");
    // The names are looked up on the proper side: 'b' in version 1, 'c' in version 2. The
    // default-constructed step ends the list.
    kkCastStep good[] = {kkCastSkip{"b"}, kkCastRename{"b", "c"}, kkCastStep()};
    // Six faulty steps, each good for one report: an empty name, an unknown name, a null name, an
    // unknown old name, an unknown new name and a null function. In the renames with an unknown
    // name the other name is valid, so a single side is reported.
    kkCastStep broken[] = {kkCastSkip{""},
                           kkCastSkip{"x"},
                           kkCastRename{nullptr, "c"},
                           kkCastRename{"x", "c"},
                           kkCastRename{"b", "y"},
                           kkCastFunctionStep{"f", nullptr, kkCastFunctionInvoke},
                           kkCastStep()};
    // Both casts lead from version 1 to version 2 of the tag and differ only in their steps.
    kkCast goodCast = {kTag, 1, 2, 0, 0, good};
    kkCast brokenCast = {kTag, 1, 2, 0, 0, broken};
    Registry registry;
    registry.Add(&v1.type);
    registry.Add(&v2.type);
    registry.Add(&v4.type);
    registry.Add(&goodCast);
    testsupport::AssertCapture capture;
    kkSchemaValidateCasts(registry.state.get());
    // Versions 2 and 4 with no 3 between them: the cast asked for goes from 2 to 4.
    EXPECT_TRUE(capture.saw("fatal", "brok: Cast does not exist from version 2 to version 4"));
    // A count of one also shows that the good cast raises nothing.
    EXPECT_EQ(capture.count(), 1u);

    // Clears the reports but not the registry: the good cast stays registered and the step from 2
    // to 4 is still missing.
    capture.clear();
    registry.Add(&brokenCast);
    kkSchemaValidateCasts(registry.state.get());
    EXPECT_TRUE(capture.saw("param->skip.v0_desc != NULL && param->skip.v0_desc[0] != '\\0'",
                            "KK_CAST_SKIP argument can not be NULL, or Empty"));
    EXPECT_TRUE(capture.saw("fatal", "KK_CAST_SKIP(\"x\"): Can not find attribute 'x' from 'brok' version 1"));
    EXPECT_TRUE(capture.saw("param->rename.v0_desc != NULL && param->rename.v0_desc[0] != '\\0' && "
                            "param->rename.v1_desc != NULL && param->rename.v1_desc[0] != '\\0'",
                            "KK_CAST_INFO_RENAME argument can not be NULL, or Empty"));
    EXPECT_TRUE(capture.saw("fatal",
                            "KK_CAST_INFO_RENAME(\"x\", \"c\"): Can not find attribute 'x' from 'brok' version 1"));
    EXPECT_TRUE(capture.saw("fatal",
                            "KK_CAST_INFO_RENAME(\"b\", \"y\"): Can not find attribute 'y' from 'brok' version 2"));
    EXPECT_TRUE(capture.saw("fatal", "KK_CAST_FUNCTION(NULL): Parameter Cant be NULL!"));
    // Six reports from the broken steps and one more for the cast from 2 to 4, which is raised
    // again in this second pass. A step added to the broken list changes this number.
    EXPECT_EQ(capture.count(), 7u);
}

} // namespace
