#include "testcatalogue.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kbag/kksystem.h"
#include "kbag/kktype.h"

namespace testcat {

namespace {

using C = kkConstraint;

#define ATTR(domain, desc, info, ...) \
    kkAttribute { domain, 0, desc, info, __VA_ARGS__ }
#define COMMENT(text) \
    kkAttribute { KK_DOMAIN_COMMENT, -1, text, nullptr, kkConstraint() }
#define PAD(n) \
    kkAttribute { KK_DOMAIN_PADDING, 0, "padding " #n " bytes", KK_PADDING_INFO(n), kkConstraint() }

// Enum and flag types.
const kkEnumEntry exampleEnumEntries[] = {
    {0, "Choose Example", 0, nullptr, nullptr},
    {1, "Maybe", 0, nullptr, nullptr},
    {2, "Nope", 0, nullptr, nullptr},
    {KK_ENUM_END_VALUE, nullptr, 0, nullptr, nullptr},
};
const kkFlagEntry exampleFlagEntries[] = {
    {0x1, 0, "Enable Exampe", nullptr, nullptr},
    {0x2, 1, "Is Active", nullptr, nullptr},
    {0x4, 2, "My BOOL", nullptr, nullptr},
    {0x8, 3, "Do this also", nullptr, nullptr},
    {KK_FLAG_END_MASK, 0, nullptr, nullptr, nullptr},
};
const kkEnumEntry curveTypeEntries[] = {
    {0, "Linear Curve", 0, nullptr, nullptr},
    {1, "Bezier Curve", 0, nullptr, nullptr},
    {KK_ENUM_END_VALUE, nullptr, 0, nullptr, nullptr},
};
const kkEnumEntry curveBAEntries[] = {
    {0, "Flat", 0, nullptr, nullptr},
    {1, "Linear (Previous Point)", 0, nullptr, nullptr},
    {2, "Repeat", 0, nullptr, nullptr},
    {3, "Linear (Continue Curve)", 0, nullptr, nullptr},
    {KK_ENUM_END_VALUE, nullptr, 0, nullptr, nullptr},
};
const kkEnumEntry languageEntries[] = {
    {0, "English", 0, nullptr, nullptr},
    {1, "German", 0, nullptr, nullptr},
    {KK_ENUM_END_VALUE, nullptr, 0, nullptr, nullptr},
};
kkEnumInfo curveTypeEnum = {curveTypeEntries, "kkCurveType", 0};
kkEnumInfo curveBAEnum = {curveBAEntries, "kkCurveBAType", 0};
kkEnumInfo languageEnum = {languageEntries, "kkLanguageId", 0};

// Headings shared by several attributes.
kkBlockHeading knotsHeading = {&knotType, 0, 1024};
kkBlockHeading curveHeading = {&curveType, 1, 1};
kkBlockHeading tranHeading = {&tranType, 1, 1};
kkBlockHeading forcedHeading = {&forcedType, 1, 1};
kkBlockHeading stringBoxHeading = {&stringBoxType, 1, 1};

kkGroup tranGroup = {&tranType, "", 0x3};
kkGroup* emptyGroups[] = {&emptyGroup, nullptr};
kkGroup* emptyOrBoxGroups[] = {&emptyGroup, &stringBoxGroup, nullptr};
kkReferenceHeading emptyRef = {emptyGroups, 1};
kkReferenceHeading emptyOrBoxRef = {emptyOrBoxGroups, 0};

const kkAttribute intElement = {KK_DOMAIN_INT, 0, nullptr, nullptr, kkConstraint(C::TYPE_ARRAY_ELEMENT)};

kkAttribute emptyAttrs[] = {ATTR(KK_DOMAIN_INT, "empty", nullptr, C()), KK_END_ATTRIBUTES()};

kkAttribute knotAttrs[] = {
    ATTR(KK_DOMAIN_VECTOR2, "Position", nullptr, C()),
    ATTR(KK_DOMAIN_VECTOR2, "Control Point Left", nullptr, C()),
    ATTR(KK_DOMAIN_VECTOR2, "Control Point Right", nullptr, C()),
    KK_END_ATTRIBUTES(),
};

kkAttribute curveAttrs[] = {
    COMMENT("INTERNAL CURVE VALUES"),
    COMMENT("DO NOT EDIT MANUALLY"),
    ATTR(KK_DOMAIN_BLOCK, "knots", &knotsHeading, C()),
    ATTR(KK_DOMAIN_ENUM, "type", &curveTypeEnum, C()),
    ATTR(KK_DOMAIN_ENUM, "before interp", &curveBAEnum, C()),
    ATTR(KK_DOMAIN_ENUM, "after interp", &curveBAEnum, C()),
    ATTR(KK_DOMAIN_FLOAT, "Smallest X Value in Knots", nullptr, C()),
    ATTR(KK_DOMAIN_FLOAT, "Largest X Value in Knots", nullptr, C()),
    ATTR(KK_DOMAIN_FLOAT, "Smallest Y Value in Knots", nullptr, C()),
    ATTR(KK_DOMAIN_FLOAT, "Largest Y Value in Knots", nullptr, C()),
    ATTR(KK_DOMAIN_FLOAT, "Width of Curve", nullptr, C()),
    ATTR(KK_DOMAIN_FLOAT, "Height of Curve", nullptr, C()),
    ATTR(KK_DOMAIN_VECTOR2, "Point Just After First", nullptr, C()),
    ATTR(KK_DOMAIN_VECTOR2, "Point Just Before Last", nullptr, C()),
    PAD(4),
    KK_END_ATTRIBUTES(),
};

kkAttribute tranAttrs[] = {
    ATTR(KK_DOMAIN_STRING, "id", nullptr, C()),
    ATTR(KK_DOMAIN_STRING, "def", nullptr, C()),
    kkAttribute{KK_DOMAIN_PADDING, 0, "padding", KK_PADDING_INFO(8), C()},
    KK_END_ATTRIBUTES(),
};

kkAttribute segmentAttrs[] = {
    ATTR(KK_DOMAIN_ENUM, "lang", &languageEnum, C()),
    PAD(4),
    ATTR(KK_DOMAIN_STRING, "text", nullptr, C()),
    KK_END_ATTRIBUTES(),
};

kkAttribute forcedAttrs[] = {
    ATTR(KK_DOMAIN_BLOCK, "segments", nullptr, kkBlockHeading({&segmentType, 0, 128})),
    KK_END_ATTRIBUTES(),
};

kkAttribute stringBoxAttrs[] = {ATTR(KK_DOMAIN_STRING, "value", nullptr, C()), KK_END_ATTRIBUTES()};

C Int(int64_t def, int64_t min, int64_t max) { return kkConstraintInts{def, min, max}; }
C UInt(uint64_t def, uint64_t min, uint64_t max) { return kkConstraintUInts{def, min, max}; }
C Float(double def, double min, double max) { return kkConstraintFloats{def, min, max}; }
C Str(const char* def, int32_t max, int32_t flags) { return kkConstraintStrings{def, max, flags}; }
C VecF(float def, float min, float max)
{
    return kkConstraintVectorFloats{def, min, max, def, min, max, def, min, max, def, min, max};
}
C VecI(int32_t def, int32_t min, int32_t max)
{
    return kkConstraintVectorInts{def, min, max, def, min, max, def, min, max, def, min, max};
}
C Curve(float xmin, float xmax, float ymin, float ymax, float first, float last, float aspect = 0)
{
    return kkConstraintCurve{xmin, xmax, ymin, ymax, first, last, aspect};
}

kkAttribute exampleAttrs[] = {
    COMMENT("Enum and Flags"),
    ATTR(KK_DOMAIN_ENUM, "enum", &exampleEnum, C()),
    ATTR(KK_DOMAIN_ENUM, "enum ex", &exampleEnum, kkConstraintEnums{2}),
    ATTR(KK_DOMAIN_FLAGS, "flags", &exampleFlags, C()),
    ATTR(KK_DOMAIN_FLAGS, "flags ex", &exampleFlags, kkConstraintFlags{0xa}),
    COMMENT("Numeric Types"),
    ATTR(KK_DOMAIN_CHAR, "char_normal", nullptr, C()),
    ATTR(KK_DOMAIN_CHAR, "char_ex", nullptr, C(C::TYPE_INT)),
    ATTR(KK_DOMAIN_SHORT, "short_normal", nullptr, C()),
    ATTR(KK_DOMAIN_SHORT, "short_ex", nullptr, C(C::TYPE_INT)),
    PAD(2),
    ATTR(KK_DOMAIN_INT, "int_normal", nullptr, C()),
    ATTR(KK_DOMAIN_INT, "int_ex", nullptr, C(C::TYPE_INT)),
    ATTR(KK_DOMAIN_FLOAT, "float_normal", nullptr, C()),
    ATTR(KK_DOMAIN_FLOAT, "float_ex", nullptr, C(C::TYPE_FLOAT)),
    ATTR(KK_DOMAIN_DOUBLE, "double_normal", nullptr, C()),
    ATTR(KK_DOMAIN_DOUBLE, "double_ex", nullptr, C(C::TYPE_FLOAT)),
    ATTR(KK_DOMAIN_UINT8, "testUin8", nullptr, C()),
    ATTR(KK_DOMAIN_UINT8, "testUin8ex", nullptr, C(C::TYPE_UINT)),
    ATTR(KK_DOMAIN_UINT16, "testUin16", nullptr, C()),
    ATTR(KK_DOMAIN_UINT16, "testUin16ex", nullptr, C(C::TYPE_UINT)),
    PAD(2),
    ATTR(KK_DOMAIN_UINT32, "testUin32", nullptr, C()),
    ATTR(KK_DOMAIN_UINT32, "testUin32ex", nullptr, C(C::TYPE_UINT)),
    ATTR(KK_DOMAIN_UINT64, "testUin64", nullptr, C()),
    ATTR(KK_DOMAIN_UINT64, "testUin64ex", nullptr, C(C::TYPE_UINT)),
    COMMENT("Linked Sliders"),
    ATTR(KK_DOMAIN_FLOAT, "link1", nullptr, C(C::TYPE_FLOAT)),
    ATTR(KK_DOMAIN_FLOAT, "link2", nullptr, C(C::TYPE_FLOAT)),
    ATTR(KK_DOMAIN_FLOAT, "link3", nullptr, C(C::TYPE_FLOAT)),
    ATTR(KK_DOMAIN_FLOAT, "link4", nullptr, C(C::TYPE_FLOAT)),
    kkAttribute{KK_DOMAIN_COMMENT, -1, "Link Sliders", nullptr, C(C::TYPE_COMMENT)},
    COMMENT("String"),
    ATTR(KK_DOMAIN_STRING, "string", nullptr, C()),
    ATTR(KK_DOMAIN_STRING, "string max", nullptr, C(C::TYPE_STRING)),
    ATTR(KK_DOMAIN_STRING, "string multiline", nullptr, C(C::TYPE_STRING)),
    ATTR(KK_DOMAIN_STRING, "string lower", nullptr, C(C::TYPE_STRING)),
    ATTR(KK_DOMAIN_STRING, "string upper", nullptr, C(C::TYPE_STRING)),
    ATTR(KK_DOMAIN_BLOCK, "trans", &tranHeading, C()),
    ATTR(KK_DOMAIN_BLOCK, "transForced", &forcedHeading, C()),
    PAD(8),
    COMMENT("Arrays"),
    ATTR(KK_DOMAIN_ARRAY, "ints", nullptr, C(C::TYPE_ARRAY)),
    COMMENT("Complex types"),
    ATTR(KK_DOMAIN_VECTOR2, "vector2", nullptr, C()),
    ATTR(KK_DOMAIN_VECTOR2, "vector2 ex", nullptr, C(C::TYPE_VECTOR_FLOAT)),
    ATTR(KK_DOMAIN_VECTOR3, "vector3", nullptr, C()),
    ATTR(KK_DOMAIN_VECTOR3, "vector 3 ex", nullptr, C(C::TYPE_VECTOR_FLOAT)),
    ATTR(KK_DOMAIN_VECTOR4, "vector4", nullptr, C()),
    ATTR(KK_DOMAIN_VECTOR4, "vector4 ex", nullptr, C(C::TYPE_VECTOR_FLOAT)),
    ATTR(KK_DOMAIN_SHORT2, "short2", nullptr, C()),
    ATTR(KK_DOMAIN_SHORT2, "short2 ex", nullptr, C(C::TYPE_VECTOR_INT)),
    ATTR(KK_DOMAIN_SHORT4, "short4", nullptr, C()),
    ATTR(KK_DOMAIN_SHORT4, "short4 ex", nullptr, C(C::TYPE_VECTOR_INT)),
    ATTR(KK_DOMAIN_INT2, "int2", nullptr, C()),
    ATTR(KK_DOMAIN_INT2, "int2 ex", nullptr, C(C::TYPE_VECTOR_INT)),
    ATTR(KK_DOMAIN_INT4, "int4", nullptr, C()),
    ATTR(KK_DOMAIN_INT4, "int4 ex", nullptr, C(C::TYPE_VECTOR_INT)),
    ATTR(KK_DOMAIN_FLOAT6, "aabb", nullptr, C()),
    ATTR(KK_DOMAIN_MATRIX4, "transformation", nullptr, C()),
    ATTR(KK_DOMAIN_QUATERNION, "Quanternion", nullptr, C()),
    COMMENT("Curve block"),
    ATTR(KK_DOMAIN_BLOCK, "curve", &curveHeading, C()),
    ATTR(KK_DOMAIN_BLOCK, "curve Ex", &curveHeading, C(C::TYPE_CURVE)),
    ATTR(KK_DOMAIN_BLOCK, "curve Ex flat", &curveHeading, C(C::TYPE_CURVE)),
    ATTR(KK_DOMAIN_BLOCK, "curve Ex flat wide", &curveHeading, C(C::TYPE_CURVE)),
    ATTR(KK_DOMAIN_BLOCK, "curve Ex flat tall", &curveHeading, C(C::TYPE_CURVE)),
    COMMENT("Special"),
    ATTR(KK_DOMAIN_COLOR, "Color", nullptr, C()),
    ATTR(KK_DOMAIN_COLOR, "Color ex", nullptr, C(C::TYPE_COLOR)),
    ATTR(KK_DOMAIN_REFERENCE, "ref", &emptyRef, C()),
    ATTR(KK_DOMAIN_BLOB, "blob", nullptr, C()),
    ATTR(KK_DOMAIN_BLOB, "blob ex", nullptr, kkConstraintBlobs{123}),
    ATTR(KK_DOMAIN_BLOCK, "Example Type", &stringBoxHeading, C()),
    ATTR(KK_DOMAIN_BLOCK, "Example Block", nullptr, C(C::TYPE_BLOCK)),
    kkAttribute{KK_DOMAIN_COMMENT, -1, "Hidden from Modders", nullptr, C(C::TYPE_COMMENT)},
    ATTR(KK_DOMAIN_INT, "modsverrySecret", nullptr, C()),
    ATTR(KK_DOMAIN_INT, "modsverrySecret2", nullptr, C(C::TYPE_INT)),
    ATTR(KK_DOMAIN_INT, "modsverrySecret3", nullptr, C()),
    ATTR(KK_DOMAIN_INT, "modsverrySecret4", nullptr, C(C::TYPE_INT)),
    kkAttribute{KK_DOMAIN_COMMENT, -1, "Hidden Attributes", nullptr, C(C::TYPE_COMMENT)},
    ATTR(KK_DOMAIN_INT, "verrySecret", nullptr, C()),
    ATTR(KK_DOMAIN_INT, "verrySecret2", nullptr, C(C::TYPE_INT)),
    ATTR(KK_DOMAIN_INT, "verrySecret3", nullptr, C()),
    ATTR(KK_DOMAIN_INT, "verrySecret4", nullptr, C(C::TYPE_INT)),
    ATTR(KK_DOMAIN_NET_ADDRESS, "netAddr", nullptr, C()),
    KK_END_ATTRIBUTES(),
};

// The constraint values the generated catalogue writes at start-up.
void FillExampleConstraints()
{
    auto set = [](const char* desc, const C& c) {
        kkAttribute* a = const_cast<kkAttribute*>(Attribute(&exampleType, desc));
        const int32_t kind = a->constraint.type;
        a->constraint = c;
        a->constraint.type = kind;
    };
    set("char_ex", Int(1, 0, 100));
    set("short_ex", Int(1, 0, 100));
    set("int_ex", Int(1, 0, 100));
    set("float_ex", Float(1.5, 0, 100));
    set("double_ex", Float(1.5, 0, 100));
    for (const char* d : {"testUin8ex", "testUin16ex", "testUin32ex", "testUin64ex"})
        set(d, UInt(10, 5, 15));
    set("link1", Float(1.5, 0, 10));
    set("link2", Float(1.5, 0, 100));
    set("link3", Float(1.5, 0, 1000));
    set("link4", Float(1.5, 0, 10000));
    set("string max", Str("default value", 32, 0));
    set("string multiline", Str("default\nvalue", 128, KK_STRING_MULTI_LINE));
    set("string lower", Str("default value", 128, KK_STRING_LOWER_CASE));
    set("string upper", Str("DEFAULT VALUE", 128, KK_STRING_UPPER_CASE));
    set("ints", kkArrayHeading{KK_DOMAIN_INT, 10, 4, 4, &intElement});
    set("vector2 ex", VecF(0.5f, 0, 1));
    set("vector 3 ex", VecF(0.5f, 0, 1));
    set("vector4 ex", VecF(0.5f, 0, 1));
    for (const char* d : {"short2 ex", "short4 ex", "int2 ex", "int4 ex"})
        set(d, VecI(10, 0, 100));
    set("curve Ex", Curve(0, 1, 0, 1, 0, 0));
    set("curve Ex flat", Curve(-50000, 50000, -50000, 50000, 0, 50000));
    set("curve Ex flat wide", Curve(0, 1, 0, 1, 0, 0, 0.5f));
    set("curve Ex flat tall", Curve(0, 1, 0, 1, 0, 0, 2));
    set("Color ex", kkConstraintColors{255, 50, 100, 150});
    set("Example Block", kkBlockHeading{&exampleType, 0, 8});
    for (const char* d : {"modsverrySecret2", "modsverrySecret4", "verrySecret2", "verrySecret4"})
        set(d, Int(1, 0, 100));
}

// "abcd": a compact element type in two versions; "hold": the record of the encoding example.
kkAttribute pair2Attrs[] = {ATTR(KK_DOMAIN_UINT16, "first", nullptr, C()), PAD(2), KK_END_ATTRIBUTES()};
kkAttribute pairAttrs[] = {
    ATTR(KK_DOMAIN_UINT16, "first", nullptr, C()),
    ATTR(KK_DOMAIN_UINT16, "second", nullptr, kkConstraintUInts{9, 0, 100}),
    KK_END_ATTRIBUTES(),
};
kkType pair2Type = {0, 2, 4, 0, pair2Attrs, 0, "kkPair2"};
kkCastStep pairCastSteps[] = {kkCastStep()};
kkCast pairCast = {0, 2, 3, 0, 0, pairCastSteps};

kkAttribute holderAttrs[] = {
    ATTR(KK_DOMAIN_INT, "number", nullptr, C()),
    PAD(4),
    ATTR(KK_DOMAIN_STRING, "text", nullptr, C()),
    ATTR(KK_DOMAIN_REFERENCE, "ref", &emptyOrBoxRef, C()),
    ATTR(KK_DOMAIN_BLOCK, "pairs", nullptr, kkBlockHeading({&pairType, 0, 8})),
    KK_END_ATTRIBUTES(),
};

// Versions 0 to 3 of "tcas".
const double kDegrees = 0.01745329;
kkBlockHeading boxListHeading = {&stringBoxType, 0, 8};

kkAttribute cast0Attrs[] = {
    ATTR(KK_DOMAIN_INT, "count", nullptr, C()),
    ATTR(KK_DOMAIN_FLOAT, "angle", nullptr, C()),
    ATTR(KK_DOMAIN_FLOAT, "radians", nullptr, kkConstraintFloatMul{0, -1000, 1000, kDegrees}),
    ATTR(KK_DOMAIN_INT, "level", nullptr, C()),
    ATTR(KK_DOMAIN_UINT8, "bits", nullptr, C()),
    PAD(3),
    ATTR(KK_DOMAIN_INT, "old", nullptr, C()),
    ATTR(KK_DOMAIN_INT, "name0", nullptr, C()),
    ATTR(KK_DOMAIN_INT, "both", nullptr, C()),
    ATTR(KK_DOMAIN_INT, "gone", nullptr, C()),
    PAD(4),
    ATTR(KK_DOMAIN_STRING, "path", nullptr, C()),
    ATTR(KK_DOMAIN_STRING, "title", nullptr, C()),
    ATTR(KK_DOMAIN_BLOCK, "items", &boxListHeading, C()),
    KK_END_ATTRIBUTES(),
};
#define CAST1_COMMON                                                                                  \
    ATTR(KK_DOMAIN_FLOAT, "count", nullptr, C()),                                                     \
        ATTR(KK_DOMAIN_FLOAT, "angle", nullptr, kkConstraintFloatMul{0, -1000, 1000, kDegrees}),     \
        ATTR(KK_DOMAIN_FLOAT, "radians", nullptr, C()),                                               \
        ATTR(KK_DOMAIN_ENUM, "level", &exampleEnum, kkConstraintEnums{2}),                            \
        ATTR(KK_DOMAIN_FLAGS, "bits", &exampleFlags, C()), ATTR(KK_DOMAIN_INT, "name1", nullptr, C()), \
        ATTR(KK_DOMAIN_REFERENCE, "path", &emptyRef, C()), ATTR(KK_DOMAIN_BLOCK, "title", &tranHeading, C()), \
        ATTR(KK_DOMAIN_BLOCK, "items", &boxListHeading, C())
kkAttribute cast1Attrs[] = {CAST1_COMMON, KK_END_ATTRIBUTES()};
kkAttribute cast2Attrs[] = {
    CAST1_COMMON,
    ATTR(KK_DOMAIN_INT, "extra", nullptr, kkConstraintInts{7, 0, 100}),
    PAD(4),
    ATTR(KK_DOMAIN_BLOCK, "list", nullptr, kkBlockHeading({&stringBoxType, 2, 4})),
    KK_END_ATTRIBUTES(),
};
kkAttribute cast3Attrs[] = {
    ATTR(KK_DOMAIN_FLOAT, "count", nullptr, C()),
    ATTR(KK_DOMAIN_FLOAT, "angle", nullptr, kkConstraintFloatMul{0, -1000, 1000, kDegrees}),
    ATTR(KK_DOMAIN_ENUM, "level", &exampleEnum, kkConstraintEnums{2}),
    ATTR(KK_DOMAIN_FLAGS, "bits", &exampleFlags, C()),
    ATTR(KK_DOMAIN_INT, "name1", nullptr, C()),
    PAD(4),
    ATTR(KK_DOMAIN_REFERENCE, "path", &emptyRef, C()),
    ATTR(KK_DOMAIN_BLOCK, "title", &tranHeading, C()),
    ATTR(KK_DOMAIN_BLOCK, "items", &boxListHeading, C()),
    ATTR(KK_DOMAIN_INT, "extra", nullptr, kkConstraintInts{7, 0, 100}),
    PAD(4),
    ATTR(KK_DOMAIN_BLOCK, "list", nullptr, kkBlockHeading({&stringBoxType, 2, 4})),
    KK_END_ATTRIBUTES(),
};

// 1 -> 2: doubles the count; the new record's "list" has its minimum count by then.
void DoubleCount(const void* from, void* to)
{
    ++castFunctionCalls;
    const float count = *F<const float>(&castTypes[1], const_cast<void*>(from), "count");
    *F<float>(&castTypes[2], to, "count") = count * 2;
    *F<int32_t>(&castTypes[2], to, "extra") = F<kkBlock>(&castTypes[2], to, "list")->count;
}

kkCastStep cast01Steps[] = {kkCastSkip{"old"}, kkCastRename{"name0", "name1"}, kkCastSkip{"both"},
                            kkCastRename{"both", "name1"}, kkCastStep()};
kkCastStep cast12Steps[] = {kkCastFunctionStep{"DoubleCount", DoubleCount, kkCastFunctionInvoke}, kkCastStep()};
kkCastStep cast23Steps[] = {kkCastStep()};
kkCast casts[3] = {{0, 0, 1, 0, 0, cast01Steps}, {0, 1, 2, 0, 0, cast12Steps}, {0, 2, 3, 0, 0, cast23Steps}};

// "conv" 0 -> 1: the conversions between domains; "rfel" and "rfe2": elements of one reference.
kkAttribute refElemAttrs[] = {ATTR(KK_DOMAIN_REFERENCE, "ref", &emptyOrBoxRef, C()), KK_END_ATTRIBUTES()};
kkAttribute refElem2Attrs[] = {ATTR(KK_DOMAIN_REFERENCE, "ref", &emptyRef, C()), KK_END_ATTRIBUTES()};
kkType refElemType = {0, 0, 32, 0, refElemAttrs, 0, "kkRefElement"};
kkType refElem2Type = {0, 0, 32, 0, refElem2Attrs, 0, "kkRefElement2"};
kkAttribute conv0Attrs[] = {
    ATTR(KK_DOMAIN_INT, "a", nullptr, C()),
    ATTR(KK_DOMAIN_SHORT, "b", nullptr, C()),
    ATTR(KK_DOMAIN_UINT8, "c", nullptr, C()),
    PAD(1),
    ATTR(KK_DOMAIN_UINT32, "d", nullptr, C()),
    ATTR(KK_DOMAIN_FLOAT, "e", nullptr, C()),
    ATTR(KK_DOMAIN_DOUBLE, "f", nullptr, C()),
    ATTR(KK_DOMAIN_BLOCK, "g", nullptr, kkBlockHeading({&stringBoxType, 0, 8})),
    ATTR(KK_DOMAIN_BLOCK, "refs", nullptr, kkBlockHeading({&refElemType, 0, 8})),
    ATTR(KK_DOMAIN_REFERENCE, "r", &emptyOrBoxRef, C()),
    ATTR(KK_DOMAIN_REFERENCE, "r2", &emptyOrBoxRef, C()),
    ATTR(KK_DOMAIN_INT, "h", nullptr, C()),
    PAD(4),
    KK_END_ATTRIBUTES(),
};
kkAttribute conv1Attrs[] = {
    ATTR(KK_DOMAIN_CHAR, "a", nullptr, C()),
    ATTR(KK_DOMAIN_UINT8, "b", nullptr, C()),
    PAD(2),
    ATTR(KK_DOMAIN_ENUM, "c", &exampleEnum, C()),
    ATTR(KK_DOMAIN_FLAGS, "d", &exampleFlags, C()),
    ATTR(KK_DOMAIN_INT, "e", nullptr, C()),
    ATTR(KK_DOMAIN_FLOAT, "f", nullptr, C()),
    PAD(4),
    ATTR(KK_DOMAIN_BLOCK, "g", nullptr, kkBlockHeading({&pairType, 0, 8})),
    ATTR(KK_DOMAIN_BLOCK, "refs", nullptr, kkBlockHeading({&refElem2Type, 0, 8})),
    ATTR(KK_DOMAIN_REFERENCE, "r", &emptyRef, C()),
    ATTR(KK_DOMAIN_REFERENCE, "r2", &emptyRef, C()),
    ATTR(KK_DOMAIN_BLOCK, "h", nullptr, kkBlockHeading({&stringBoxType, 0, 8})),
    KK_END_ATTRIBUTES(),
};
// "nest": a record whose block holds records of its own type.
kkAttribute nestAttrs[] = {ATTR(KK_DOMAIN_BLOCK, "child", nullptr, kkBlockHeading({&nestType, 0, 1})),
                           KK_END_ATTRIBUTES()};

kkCastStep convSteps[] = {kkCastStep()};
kkCast convCast = {0, 0, 1, 0, 0, convSteps};

// What the library's start-up does for these types: inline headings, layout offsets, compactness and
// the content flags (references, text constants).
void Complete(kkType* t)
{
    bool compact = true;
    int32_t offset = 0;
    for (kkAttribute* a = t->attribute; a->domain != KK_DOMAIN_END; ++a) {
        if (a->domain == KK_DOMAIN_BLOCK && !a->info && a->constraint.type == C::TYPE_BLOCK)
            a->info = &a->constraint.block;
        if (a->domain == KK_DOMAIN_ARRAY && !a->info && a->constraint.type == C::TYPE_ARRAY)
            a->info = &a->constraint.array;
        compact = compact && kkiDomainIsCompact(a->domain);
        a->offsetOf = a->domain == KK_DOMAIN_COMMENT ? -1 : offset;
        offset += kkiAttributeSize(a);
    }
    if (offset != t->size) {  // a mistake in the hand-written tables
        std::fprintf(stderr, "test catalogue: %s has %i bytes of attributes, not %i\n", t->name, offset, t->size);
        std::abort();
    }
    t->flags = compact ? (t->flags | KK_TYPE_COMPACT) : (t->flags & ~KK_TYPE_COMPACT);
    t->alloc = kkTypeDefaultAlloc;
    t->free = kkTypeDefaultFree;
}

uint32_t ContentFlags(const kkType* t, std::vector<const kkType*>& chain)
{
    uint32_t flags = 0;
    for (const kkAttribute* a = t->attribute; a->domain != KK_DOMAIN_END; ++a) {
        if (a->domain == KK_DOMAIN_REFERENCE)
            flags |= KK_TYPE_HAS_REFERENCE;
        if (a->domain == KK_DOMAIN_BLOCK) {
            const kkType* e = static_cast<const kkBlockHeading*>(a->info)->type;
            if (e->groupTag == kkTagValue("tran"))
                flags |= KK_TYPE_HAS_TRANSLATE_CONSTANT;
            bool onChain = false;
            for (const kkType* c : chain)
                onChain = onChain || c == e;
            if (!onChain) {
                chain.push_back(e);
                flags |= ContentFlags(e, chain);
                chain.pop_back();
            }
        }
    }
    return flags;
}

kkType* AllTypes[] = {&emptyType,    &knotType,     &curveType,    &tranType,     &segmentType,
                      &forcedType,   &stringBoxType, &exampleType, &castTypes[0], &castTypes[1],
                      &castTypes[2], &castTypes[3], &pair2Type,    &pairType,     &holderType,
                      &refElemType,  &refElem2Type, &convTypes[0], &convTypes[1], &nestType};

struct Registration {
    Registration()
    {
        const struct {
            kkType* type;
            const char* tag;
        } tags[] = {{&emptyType, "empt"},    {&knotType, "knot"},     {&curveType, "curv"},
                    {&tranType, "tran"},     {&segmentType, "trfs"},  {&forcedType, "traf"},
                    {&stringBoxType, "bstr"}, {&exampleType, "exam"}, {&castTypes[0], "tcas"},
                    {&castTypes[1], "tcas"}, {&castTypes[2], "tcas"}, {&castTypes[3], "tcas"},
                    {&pair2Type, "abcd"},    {&pairType, "abcd"},     {&holderType, "hold"},
                    {&refElemType, "rfel"},  {&refElem2Type, "rfe2"}, {&convTypes[0], "conv"},
                    {&convTypes[1], "conv"},  {&nestType, "nest"}};
        for (const auto& t : tags) {
            t.type->groupTag = kkTag(t.tag);
            kkStateAddTypeHeading(initBst, t.type);
        }
        for (kkGroup* g : {&emptyGroup, &curveGroup, &tranGroup, &stringBoxGroup, &exampleGroup})
            kkStateAddGroupHeading(initBst, g);
        for (kkCast& c : casts) {
            c.tag = kkTag("tcas");
            kkStateAddCast(initBst, &c);
        }
        pairCast.tag = kkTag("abcd");
        kkStateAddCast(initBst, &pairCast);
        convCast.tag = kkTag("conv");
        kkStateAddCast(initBst, &convCast);
        FillExampleConstraints();
        for (kkType* t : AllTypes)
            Complete(t);
        for (kkType* t : AllTypes) {
            std::vector<const kkType*> chain{t};
            t->flags |= ContentFlags(t, chain);
        }
        initBst = nullptr;  // the library is ready: the state lock may be taken
    }
} sRegistration;

} // namespace

kkEnumInfo exampleEnum = {exampleEnumEntries, "kkExampleEnum", 0};
kkEnumInfo exampleFlags = {exampleFlagEntries, "kkExampleFlags", 0};

kkType emptyType = {0, 0, 4, 0, emptyAttrs, 0, "kkEmpty"};
kkType knotType = {0, 1, 24, 0, knotAttrs, 0, "kkCurveKnot"};
kkType curveType = {0, 2, 80, 0, curveAttrs, 0, "kkCurve"};
kkType tranType = {0, 2, 40, 0, tranAttrs, 0, "kkTranslateConstant"};
kkType segmentType = {0, 0, 24, 0, segmentAttrs, 0, "kkTranslateConstantForcedSegment"};
kkType forcedType = {0, 0, 24, 0, forcedAttrs, 0, "kkTranslateConstantForced"};
kkType stringBoxType = {0, 0, 16, 0, stringBoxAttrs, 0, "kkStringBox"};
kkType exampleType = {0, 0, 864, 0, exampleAttrs, 0, "kkExample"};
kkType castTypes[4] = {
    {0, 0, 96, 0, cast0Attrs, 0, "kkCastTest0"},
    {0, 1, 104, 0, cast1Attrs, 0, "kkCastTest1"},
    {0, 2, 136, 0, cast2Attrs, 0, "kkCastTest2"},
    {0, 3, 136, 0, cast3Attrs, 0, "kkCastTest"},
};
kkType pairType = {0, 3, 4, 0, pairAttrs, 0, "kkPair"};
kkType holderType = {0, 0, 80, 0, holderAttrs, 0, "kkHolder"};
kkType nestType = {0, 0, 24, 0, nestAttrs, 0, "kkNest"};
kkType convTypes[2] = {{0, 0, 144, 0, conv0Attrs, 0, "kkConv0"}, {0, 1, 160, 0, conv1Attrs, 0, "kkConv"}};

kkGroup emptyGroup = {&emptyType, "data/substitute/empty.empt", KK_GROUP_EMPTY_SUBSTITUTE};
kkGroup curveGroup = {&curveType, "", 0};
kkGroup exampleGroup = {&exampleType, "", 0};
kkGroup stringBoxGroup = {&stringBoxType, "", 0x3};

int castFunctionCalls = 0;

const kkAttribute* Attribute(const kkType* type, const char* description)
{
    for (const kkAttribute* a = type->attribute; a->domain != KK_DOMAIN_END; ++a)
        if (a->domain != KK_DOMAIN_COMMENT && a->description && std::strcmp(a->description, description) == 0)
            return a;
    return nullptr;
}

void* Field(const kkType* type, void* record, const char* description)
{
    char* p = static_cast<char*>(record);
    for (const kkAttribute* a = type->attribute; a->domain != KK_DOMAIN_END; ++a) {
        if (a->domain != KK_DOMAIN_COMMENT && a->description && std::strcmp(a->description, description) == 0)
            return p;
        p += kkiAttributeSize(a);
    }
    return nullptr;
}

MemoryIo::MemoryIo(uint32_t format, int capacity) : mStorage(capacity), mBuffer{}, mIo{}, mFormat(format) {}

MemoryIo::~MemoryIo()
{
    if (kkIoIsOpen(&mIo))
        kkIoClose(&mIo, 2);
}

kkIo* MemoryIo::StartWrite()
{
    if (kkIoIsOpen(&mIo))
        kkIoClose(&mIo, 2);
    mBuffer = kkBuffer{0, 0, static_cast<int32_t>(mStorage.size()), mStorage.data()};
    const kkIoParams params = {kkIoBufferBackEnd, &mBuffer, mFormat, 0};
    kkIoInit(&mIo, &params);
    kkIoOpenWrite(&mIo, "memory-test");
    return &mIo;
}

std::vector<uint8_t> MemoryIo::Finish()
{
    kkIoClose(&mIo, 1);
    return std::vector<uint8_t>(mStorage.data() + mBuffer.start, mStorage.data() + mBuffer.end);
}

kkIo* MemoryIo::StartRead(const std::vector<uint8_t>& bytes)
{
    if (kkIoIsOpen(&mIo))
        kkIoClose(&mIo, 2);
    if (mStorage.size() < bytes.size())
        mStorage.resize(bytes.size());
    if (!bytes.empty())
        std::memcpy(mStorage.data(), bytes.data(), bytes.size());
    mBuffer = kkBuffer{0, static_cast<int32_t>(bytes.size()), static_cast<int32_t>(mStorage.size()), mStorage.data()};
    const kkIoParams params = {kkIoBufferBackEnd, &mBuffer, mFormat, 0};
    kkIoInit(&mIo, &params);
    kkIoOpenRead(&mIo, "memory-test");
    return &mIo;
}

} // namespace testcat
