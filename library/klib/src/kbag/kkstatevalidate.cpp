// The schema's start-up checks: layouts, headings, constraints, groups and casts. Every rule reports
// and the walk goes on, so one run can report several problems when the handlers return.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "kbag/kkdomain.h"
#include "kbag/kkexception.h"
#include "kbag/kkpath.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kcore/kassert.h"

namespace {
// Error-log records name "kkstate" as their source, the file this code was split from; the
// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/kbag/kkstate";
// Largest max_length a KK_STRING_PATH string may declare. The constraint check accepts exactly 260
// and reports 261.
constexpr int MAX_PATH = 260;

// The four kkSchemaValidate functions that take a state pass it through here, so a null state
// means the one kkiState() returns.
kkState* StateOf(kkState* state) { return state ? state : kkiState(); }

// Turns a null string into "", so the result can go to %s, strcmp and strlen. A null description
// therefore counts as equal to an empty one in the uniqueness checks.
const char* Text(const char* s) { return s ? s : ""; }

// These attributes need no unique description. They still take part in the offset sum and the
// constraint check.
bool IsCommentOrPadding(const kkAttribute* a)
{
    return a->domain == KK_DOMAIN_COMMENT || a->domain == KK_DOMAIN_PADDING;
}

// Every bit of flag has to be present: flags 1 with flag 3 gives false, although one bit matches.
bool kkFlagIsSet(int32_t flags, int32_t flag) { return (flags & flag) == flag; }

// Enum and flag types whose entries were found unique once: an enum used by many attributes is
// checked again (and reported again) only while it has duplicates.
std::unordered_set<const void*>& CleanEnums()
{
    // Built on the first call and kept until the program ends. The key is the address of the
    // kkEnumInfo, shared by CheckEnum and CheckFlags, so entries changed after they were found
    // unique are not looked at again.
    static std::unordered_set<const void*> clean;
    return clean;
}

// The registry's headings by tag and version.
class TypeIndex {
public:
    // Takes a snapshot in one pass: the maps hold the registry's own pointers, and headings added
    // after construction are not found.
    explicit TypeIndex(const kkState* s)
    {
        for (int32_t i = 0; i < s->numTypeHeadings; ++i) {
            const kkType* t = s->typeHeadings[i];
            mByVersion[{t->groupTag, t->version}] = t; // the last of equal headings, as the lookup finds
            auto current = mCurrent.find(t->groupTag);
            // The strict comparison keeps the first of several headings with the newest version,
            // whereas mByVersion keeps the last. Versions arriving as 1, 3, 2 leave version 3 as
            // current.
            if (current == mCurrent.end() || t->version > current->second->version)
                mCurrent[t->groupTag] = t;
        }
    }
    // Throws as the registry's lookup does.
    const kkType* Find(int32_t tag, int32_t version) const
    {
        auto it = mByVersion.find({tag, version});
        // The cast check catches this for each cast, so a missing version ends the checking of
        // that cast and not the whole walk.
        if (it == mByVersion.end())
            throw kkException("couldn't find the type heading for '%c%c%c%c' with version: %d", KK_TAG_CHARS(tag),
                              version);
        return it->second;
    }
    // Newest heading of the tag, or null when the tag has none. Unlike Find, it does not throw.
    const kkType* Current(int32_t tag) const
    {
        auto it = mCurrent.find(tag);
        return it == mCurrent.end() ? nullptr : it->second;
    }

private:
    std::map<std::pair<int32_t, int32_t>, const kkType*> mByVersion;
    std::map<int32_t, const kkType*> mCurrent;
};

// Cheap test that decides whether the pairwise comparison in kkSchemaValidateAttributes is worth
// running. Sorting replaces comparing every pair in the usual case of a table without repeats.
bool HasRepeatedDescription(const kkAttribute* table)
{
    // The views point into the schema's own strings, so nothing is copied. They live no longer
    // than this call.
    std::vector<std::string_view> names;
    for (const kkAttribute* a = table; a && a->domain != KK_DOMAIN_END; ++a)
        if (!IsCommentOrPadding(a))
            names.emplace_back(Text(a->description));
    // Sorting puts equal names side by side, so comparing neighbours is enough: "b", "a", "b"
    // becomes "a", "b", "b" and the last two match.
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// Exact, case-sensitive search up to KK_DOMAIN_END. Attributes with a null description are passed
// over, but comments and padding can match because the domain is not looked at.
bool HasAttribute(const kkType* t, const char* description)
{
    for (const kkAttribute* a = t->attribute; a && a->domain != KK_DOMAIN_END; ++a)
        if (a->description && std::strcmp(a->description, description) == 0)
            return true;
    return false;
}
} // namespace

// Common start of the constraint messages, joined to the rest as adjacent string literals. P_ARGS
// must be the first arguments after the format, since it fills these conversions in this order.
#define P "attribute '%s' in '%c%c%c%c' version %i: "
// Relies on variables named attribute, tag and version in the scope of use, so the functions that
// use these macros have to keep those names.
#define P_ARGS Text(attribute->description), KK_TAG_CHARS(tag), version
// Has to be a macro so that __LINE__ is the line of the failing rule and not that of a shared
// helper.
#define KFATAL(...) K_FATAL_AT(kSource, __LINE__, __VA_ARGS__)

// ---------------------------------------------------------------------------------------------------
// Constraints and domains.

// The three ordering rules of a {def, min, max} constraint.
#define CHECK_ORDER(member)                                                                                            \
    do {                                                                                                               \
        KASSERT(attribute->constraint.member.max >= attribute->constraint.member.min, P "max value is smaller than min value", P_ARGS);                                                      \
        KASSERT(attribute->constraint.member.max >= attribute->constraint.member.def, P "def value is larger than max value", P_ARGS);                                                       \
        KASSERT(attribute->constraint.member.min <= attribute->constraint.member.def, P "default value is smaller than min value", P_ARGS);                                                  \
    } while (0)

// The unsigned cast folds both bounds into one comparison: -1 becomes 4294967295 and fails the
// test against 255. The text passed along still spells out the two-sided rule.
#define CHECK_COLOR(c)                                                                                                 \
    K_ASSERT_AT(kSource, __LINE__, static_cast<uint32_t>(attribute->constraint.colors.c##_def) <= 255,                 \
                "attribute->constraint.colors." #c "_def >= 0 && attribute->constraint.colors." #c "_def <= 255",      \
                P #c "_def must be in range 0 - 255", P_ARGS)

// Applies the ordering rules to one vector component, building the field names by token pasting.
// The rules are independent: min 0, max 3, def 5 breaks one of them, while min 4, max 2, def 3
// breaks all three.
#define CHECK_COMPONENT(member, c)                                                                                     \
    do {                                                                                                               \
        KASSERT(attribute->constraint.member.c##_max >= attribute->constraint.member.c##_min,             \
                P #c "_max value is smaller than " #c "_min value", P_ARGS);                                           \
        KASSERT(attribute->constraint.member.c##_max >= attribute->constraint.member.c##_def,             \
                P #c "_def value is larger than " #c "_max value", P_ARGS);                                            \
        KASSERT(attribute->constraint.member.c##_min <= attribute->constraint.member.c##_def,             \
                P #c "_default value is smaller than " #c "_min value", P_ARGS);                                       \
    } while (0)

// Checks x, y, z and w whatever the domain, so a two-component attribute needs ordered values in z
// and w as well. Zeros in all three fields pass.
#define CHECK_VECTOR(member)                                                                                           \
    do {                                                                                                               \
        CHECK_COMPONENT(member, x);                                                                                    \
        CHECK_COMPONENT(member, y);                                                                                    \
        CHECK_COMPONENT(member, z);                                                                                    \
        CHECK_COMPONENT(member, w);                                                                                    \
    } while (0)

#define CURVE_Y_RULE(field, text)                                                                                      \
    K_ASSERT_AT(kSource, __LINE__,                                                                                     \
                c.curve.field == 0 || (c.curve.field >= c.curve.y_min && c.curve.field <= c.curve.y_max),              \
                "attribute->constraint.curve." #field " == 0 || attribute->constraint.curve." #field                   \
                " >= attribute->constraint.curve.y_min && attribute->constraint.curve." #field                         \
                " <= attribute->constraint.curve.y_max",                                                               \
                P text " %f is not in range from %f to %f", P_ARGS, c.curve.field, c.curve.y_min, c.curve.y_max)

namespace {

// The range a numeric domain's constraint values must lie in, with the texts its messages show.
struct DomainRange {
    int32_t domain;
    int32_t kind; // the constraint type the domain requires
    // Inclusive bounds. They are 64 bits wide so that INT32_MIN and 0xffffffff fit the same signed
    // type.
    int64_t low, high;
    // Printed as they stand in the messages. Nothing derives them from low and high, so a changed
    // bound needs its text changed too.
    const char* lowText;
    const char* highText;
};

// One row for each domain, because CheckDomain stops at the first match. A domain without a row is
// handled by the switch after the loop.
const DomainRange kRanges[] = {
    {KK_DOMAIN_CHAR, kkConstraint::TYPE_INT, -128, 127, "(-128)", "127"},
    {KK_DOMAIN_SHORT, kkConstraint::TYPE_INT, -32768, 32767, "(-32768)", "32767"},
    {KK_DOMAIN_INT, kkConstraint::TYPE_INT, INT32_MIN, INT32_MAX, "(-2147483647 - 1)", "2147483647"},
    {KK_DOMAIN_UINT8, kkConstraint::TYPE_UINT, 0, 0xff, "0", "0xffui8"},
    {KK_DOMAIN_UINT16, kkConstraint::TYPE_UINT, 0, 0xffff, "0", "0xffffui16"},
    {KK_DOMAIN_UINT32, kkConstraint::TYPE_UINT, 0, 0xffffffffLL, "0", "0xffffffffui32"},
};
// Range of one component for KK_DOMAIN_SHORT2 and KK_DOMAIN_SHORT4 alike. It stands outside
// kRanges because it is applied to each component in turn; its domain and kind fields are not
// read.
const DomainRange kShortComponent = {KK_DOMAIN_SHORT2, kkConstraint::TYPE_VECTOR_INT, -32768, 32767, "(-32768)",
                                     "32767"};

// "attribute->constraint.<member>.<prefix>min >= (<low>) && ... <= (<high>)"
void RangeExpression(char* out, size_t size, const char* member, const char* prefix, const DomainRange& r)
{
    // The arguments are six groups of member, prefix and bound: three lower bounds, then three
    // upper ones. The prefix is empty for scalars and, for example, "x_" for a vector component,
    // which gives "vectorInts.x_min". Text longer than the buffer is cut off and still terminated.
    std::snprintf(out, size,
                  "attribute->constraint.%s.%smin >= (%s) && attribute->constraint.%s.%smax >= (%s) && "
                  "attribute->constraint.%s.%sdef >= (%s) && attribute->constraint.%s.%smin <= (%s) && "
                  "attribute->constraint.%s.%smax <= (%s) && attribute->constraint.%s.%sdef <= (%s)",
                  member, prefix, r.lowText, member, prefix, r.lowText, member, prefix, r.lowText, member, prefix,
                  r.highText, member, prefix, r.highText, member, prefix, r.highText);
}

// Both ends are inclusive: for KK_DOMAIN_CHAR, 127 passes and 128 fails. The values widen to 64
// bits first, so no comparison can overflow.
bool InRange(int64_t min, int64_t max, int64_t def, const DomainRange& r)
{
    const auto in = [&](int64_t v) { return v >= r.low && v <= r.high; };
    return in(min) && in(max) && in(def);
}

// Second half of the constraint check: the constraint's type must suit the attribute's domain, and
// for the narrower domains its values must fit. The ordering of min, def and max has already been
// checked by the caller.
void CheckDomain(const kkAttribute* attribute, int32_t tag, int32_t version)
{
    const kkConstraint& c = attribute->constraint;
    for (const DomainRange& r : kRanges) {
        if (r.domain != attribute->domain)
            continue;
        if (r.kind == kkConstraint::TYPE_INT) {
            KASSERT(attribute->constraint.type == kkConstraint::TYPE_INT);
        } else {
            KASSERT(attribute->constraint.type == kkConstraint::TYPE_UINT);
        }
        // The assertion above reports the mismatch but may return. Without this exit, the code
        // below would judge fields belonging to another constraint type.
        if (c.type != r.kind)
            return;
        // Signed kinds need both bounds. Compared as unsigned 64-bit values, the others need only
        // the upper one: for KK_DOMAIN_UINT8, 255 passes and 256 fails.
        const bool ok = r.kind == kkConstraint::TYPE_INT ? InRange(c.ints.min, c.ints.max, c.ints.def, r)
                                                         : c.uints.min <= static_cast<uint64_t>(r.high) &&
                                                               c.uints.max <= static_cast<uint64_t>(r.high) &&
                                                               c.uints.def <= static_cast<uint64_t>(r.high);
        if (!ok) {
            // The condition's text depends on the table row, so it is put together at run time,
            // and only on failure. The assertion is then raised with a constant false.
            char expression[512];
            RangeExpression(expression, sizeof expression, r.kind == kkConstraint::TYPE_INT ? "ints" : "uints", "", r);
            K_ASSERT_AT(kSource, __LINE__, false, expression,
                        P "min, max, and default value values must be within range: %s-%s", P_ARGS, r.lowText,
                        r.highText);
        }
        // A domain with a row in kRanges is finished here and does not reach the switch.
        return;
    }
    switch (attribute->domain) {
    // Only the constraint's type is tested. There is no row in kRanges for this domain, so its
    // values get no range check.
    case KK_DOMAIN_UINT64: KASSERT(attribute->constraint.type == kkConstraint::TYPE_UINT); return;
    case KK_DOMAIN_SHORT2:
    case KK_DOMAIN_SHORT4: {
        struct Component {
            const char* prefix;
            int32_t min, max, def;
        };
        // Pairs each component's values with its name prefix, so that one loop serves all four.
        // The values are copied before the constraint's type is tested, and the loop ignores them
        // when the type is wrong.
        const Component components[] = {{"x_", c.vectorInts.x_min, c.vectorInts.x_max, c.vectorInts.x_def},
                                        {"y_", c.vectorInts.y_min, c.vectorInts.y_max, c.vectorInts.y_def},
                                        {"z_", c.vectorInts.z_min, c.vectorInts.z_max, c.vectorInts.z_def},
                                        {"w_", c.vectorInts.w_min, c.vectorInts.w_max, c.vectorInts.w_def}};
        // All four components are checked for KK_DOMAIN_SHORT2 too. A wrong constraint type is
        // asserted inside the loop, so it can be reported four times.
        for (const Component& k : components) {
            KASSERT(attribute->constraint.type == kkConstraint::TYPE_VECTOR_INT);
            if (c.type != kkConstraint::TYPE_VECTOR_INT)
                continue;
            if (!InRange(k.min, k.max, k.def, kShortComponent)) {
                char expression[512];
                RangeExpression(expression, sizeof expression, "vectorInts", k.prefix, kShortComponent);
                // The first character of the prefix names the component in the message: "x_"
                // prints as x_min, x_max and x_default.
                K_ASSERT_AT(kSource, __LINE__, false, expression,
                            P "%c_min, %c_max, and %c_default value values must be within range: %s-%s", P_ARGS,
                            k.prefix[0], k.prefix[0], k.prefix[0], kShortComponent.lowText, kShortComponent.highText);
            }
        }
        return;
    }
    case KK_DOMAIN_INT2:
    case KK_DOMAIN_INT4: KASSERT(attribute->constraint.type == kkConstraint::TYPE_VECTOR_INT); return;
    // These domains accept no constraint. An attribute without one does not get here, because
    // TYPE_NONE returns before CheckDomain is called.
    case KK_DOMAIN_FLOAT6:
    case KK_DOMAIN_MATRIX4:
    case KK_DOMAIN_QUATERNION:
    case KK_DOMAIN_REFERENCE: KFATAL("Unknown domain type"); return;
    default:
        // Domains numbered up to KK_DOMAIN_COMMENT that have no rule above pass without a test.
        // One added after it is reported as soon as it carries a constraint, until it gets a case
        // or a row in kRanges.
        if (attribute->domain > KK_DOMAIN_COMMENT)
            KFATAL("Unknown domain type");
        return;
    }
}
} // namespace

// Checks the constraint's own values first, then its fit to the attribute's domain. The parameter
// names are part of the contract with the P_ARGS and CHECK_ macros.
void kkSchemaValidateConstraint(const kkAttribute* attribute, int32_t tag, int32_t version)
{
    const kkConstraint& c = attribute->constraint;
    switch (c.type) {
    // Returns rather than breaks, so an attribute without a constraint skips the domain check as
    // well.
    case kkConstraint::TYPE_NONE: return;
    case kkConstraint::TYPE_INT: CHECK_ORDER(ints); break;
    case kkConstraint::TYPE_UINT: CHECK_ORDER(uints); break;
    case kkConstraint::TYPE_FLOAT: CHECK_ORDER(floats); break;
    case kkConstraint::TYPE_FLOAT_MULTIPLIER:
        CHECK_ORDER(floatMul);
        // NaN is no usable multiplier either.
        K_ASSERT_AT(kSource, __LINE__, c.floatMul.mul != 0 && c.floatMul.mul == c.floatMul.mul,
                    "attribute->constraint.floatMul.mul != 0", P "multiplier cannot be zero", P_ARGS);
        break;
    case kkConstraint::TYPE_COLOR:
        CHECK_COLOR(a);
        CHECK_COLOR(r);
        CHECK_COLOR(g);
        CHECK_COLOR(b);
        break;
    case kkConstraint::TYPE_VECTOR_FLOAT: CHECK_VECTOR(vectorFloats); break;
    case kkConstraint::TYPE_VECTOR_INT: CHECK_VECTOR(vectorInts); break;
    case kkConstraint::TYPE_ENUM: {
        // The possible values come from the attribute's info, not from the constraint. With a null
        // info or entry list nothing is found and the default is reported.
        const kkEnumInfo* info = static_cast<const kkEnumInfo*>(attribute->info);
        bool found = false;
        for (const kkEnumEntry* e = info ? static_cast<const kkEnumEntry*>(info->entries) : nullptr;
             e && e->value != KK_ENUM_END_VALUE && !found; ++e)
            found = e->value == c.enums.def;
        if (!found)
            KFATAL(P "Default is not a possible Enum Value", P_ARGS);
        break;
    }
    case kkConstraint::TYPE_FLAGS: {
        const kkEnumInfo* info = static_cast<const kkEnumInfo*>(attribute->info);
        uint32_t all = 0;
        for (const kkFlagEntry* e = info ? static_cast<const kkFlagEntry*>(info->entries) : nullptr;
             e && e->mask != KK_FLAG_END_MASK; ++e)
            all |= e->mask;
        // Collects the bits that have a flag and looks for others in the default. With masks 1, 2
        // and 4, all is 7; a default of 9 leaves bit 8 over and is reported. Without entries, only
        // a default of 0 passes.
        if (c.flags.def & ~all)
            KFATAL(P "Default contains Bits which do not have a Flag associated with them", P_ARGS);
        break;
    }
    case kkConstraint::TYPE_STRING: {
        KASSERT(attribute->constraint.strings.max_length >= 0, P "max_length must be Zero or larger", P_ARGS);
        const size_t defLength = std::strlen(Text(c.strings.def));
        // A max_length of 0 switches this rule off. Otherwise the comparison is strict: a
        // max_length of 8 accepts a default of at most 7 characters. A negative max_length turns
        // into a huge unsigned number here, so only the rule above reports it.
        K_ASSERT_AT(kSource, __LINE__,
                    c.strings.max_length == 0 || defLength < static_cast<unsigned int>(c.strings.max_length),
                    "attribute->constraint.strings.max_length == 0 || strlen(attribute->constraint.strings.def) < "
                    "(unsigned int)attribute->constraint.strings.max_length",
                    P "Default string is larger than max_length", P_ARGS);
        KASSERT(! kkFlagIsSet(attribute->constraint.strings.flags, KK_STRING_PATH) || attribute->constraint.strings.max_length <= MAX_PATH,
                P "max_length can not be larger than MAX_PATH\twhen string is a KK_STRING_PATH", P_ARGS);
        break;
    }
    case kkConstraint::TYPE_TRANSLATE_CONSTANT:
        // Fails when a bit outside TC_SUPPORTED_FLAGS is set. No flags at all is accepted.
        KASSERT(( attribute->constraint.translateC.flags & (~( TC_SUPPORTED_FLAGS ))) == 0,
                P "Unsupported flag is set. Supported flags are: KK_STRING_MULTI_LINE | KK_STRING_LOWER_CASE | "
                  "KK_STRING_UPPER_CASE",
                P_ARGS);
        break;
    case kkConstraint::TYPE_BLOB:
        // One unsigned comparison covers both ends of the rule. The limit is 1073741824 inclusive,
        // and a negative 32-bit size converts to at least 2147483648, so it fails.
        K_ASSERT_AT(kSource, __LINE__, static_cast<uint32_t>(c.blobs.max_size) <= 1024u * 1024 * 1024,
                    "attribute->constraint.blobs.max_size >= 0 && attribute->constraint.blobs.max_size <= 1024 * "
                    "1024 * 1024",
                    P "max_size must be in range 0 - 1024 * 1024 * 1024", P_ARGS);
        break;
    case kkConstraint::TYPE_CURVE:
        // Strict, unlike the ordering rules for the other constraints: a curve whose x_min equals
        // its x_max is reported. The same holds for y below.
        KASSERT(attribute->constraint.curve.x_min < attribute->constraint.curve.x_max,
                P "x_min %f must be smaller than x_max %f", P_ARGS, c.curve.x_min, c.curve.x_max);
        KASSERT(attribute->constraint.curve.y_min < attribute->constraint.curve.y_max,
                P "y_min %f must be smaller than y_max %f", P_ARGS, c.curve.y_min, c.curve.y_max);
        CURVE_Y_RULE(first_def_y, "First point default Y");
        CURVE_Y_RULE(last_def_y, "Last point default Y");
        break;
    // No values to check for these types, but they still go on to the domain check below.
    case kkConstraint::TYPE_COMMENT:
    case kkConstraint::TYPE_BLOCK:
    case kkConstraint::TYPE_ARRAY: break;
    default: KFATAL("Unknown constraint type: %i", c.type); break;
    }
    CheckDomain(attribute, tag, version);
}

// ---------------------------------------------------------------------------------------------------
// Attributes and types.

static void CheckReference(const kkType* type, const kkAttribute* attribute)
{
    // The heading's refToGroups is a list of group pointers ended by a null. A reference without a
    // heading or list has nothing to check.
    const kkReferenceHeading* heading = static_cast<const kkReferenceHeading*>(attribute->info);
    for (kkGroup* const* g = heading ? heading->refToGroups : nullptr; g && *g; ++g) {
        const kkGroup* group = *g;
        // A group without a type gets tag 0, so that the messages below can still be formatted.
        const int32_t groupTag = group->type ? group->type->groupTag : 0;
        // Four tag characters and the terminator.
        char tagText[5];
        kkTagToString(groupTag, tagText, sizeof tagText);
        const char* substitute = Text(group->substitute);
        // Such a group must name exactly the generated path: for the tag abcd that is
        // "data/substitute/empty.abcd". The full comparison covers the suffix too, hence the
        // continue.
        if (group->flags & KK_GROUP_EMPTY_SUBSTITUTE) {
            char expected[64];
            std::snprintf(expected, sizeof expected, "data/substitute/empty.%s", tagText);
            if (std::strcmp(substitute, expected) != 0)
                KFATAL("Group '%c%c%c%c': The substitute path must be empty when KK_GROUP_EMPTY_SUBSTITUTE is used",
                       KK_TAG_CHARS(groupTag));
            continue;
        }
        if (!substitute[0]) {
            KFATAL("A reference to Group '%c%c%c%c' is used in type '%c%c%c%c', but a substitute has not been "
                   "defined for the group!",
                   KK_TAG_CHARS(groupTag), KK_TAG_CHARS(type->groupTag));
            continue;
        }
        // Searches for the first dot, and everything after it must equal the tag. For the tag
        // abcd, "data/x.abcd" passes, while "data/x.y.abcd" compares "y.abcd" and is reported.
        const char* dot = std::strchr(substitute, '.');
        if (!dot || std::strcmp(dot + 1, tagText) != 0)
            KFATAL("Substitute filename suffix does not match group tag '%c%c%c%c' in filename '%s'",
                   KK_TAG_CHARS(groupTag), substitute);
    }
}

static void CheckEnum(const kkAttribute* attribute)
{
    const kkEnumInfo* info = static_cast<const kkEnumInfo*>(attribute->info);
    // Nothing to compare, or this type has already been found unique through another attribute.
    if (!info || !info->entries || CleanEnums().count(info))
        return;
    bool clean = true;
    const kkEnumEntry* entries = static_cast<const kkEnumEntry*>(info->entries);
    // Compares every entry with every other up to the end value, so two entries with equal values
    // are reported twice, once from each side. The cost is quadratic, which is why a unique type
    // is remembered.
    for (const kkEnumEntry* e1 = entries; e1->value != KK_ENUM_END_VALUE; ++e1)
        for (const kkEnumEntry* e2 = entries; e2->value != KK_ENUM_END_VALUE; ++e2)
            if (e1 != e2 && e1->value == e2->value) {
                KFATAL("Enums '%s' and '%s' have the same value. Enums must be Unique!", Text(e1->label),
                       Text(e2->label));
                clean = false;
            }
    if (clean)
        CleanEnums().insert(info);
}

static void CheckFlags(const kkAttribute* attribute)
{
    // Same scheme as CheckEnum, but the entries are read as kkFlagEntry and end at
    // KK_FLAG_END_MASK.
    const kkEnumInfo* info = static_cast<const kkEnumInfo*>(attribute->info);
    if (!info || !info->entries || CleanEnums().count(info))
        return;
    bool clean = true;
    const kkFlagEntry* entries = static_cast<const kkFlagEntry*>(info->entries);
    for (const kkFlagEntry* flag1 = entries; flag1->mask != KK_FLAG_END_MASK; ++flag1) {
        // The unsigned cast rejects negative positions together with those above 31: -1 becomes
        // 4294967295.
        const bool inRange = static_cast<uint32_t>(flag1->bitPos) <= 31;
        K_ASSERT_AT(kSource, __LINE__, inRange, "flag1->bitPos >= 0 && flag1->bitPos <= 31",
                    "Flag '%s' has an impossible value. Bitfield with is 32bits, bit position must be in range 0-31",
                    Text(flag1->label));
        // An impossible bit position also keeps the type out of the set, so the next attribute
        // that uses it reports it again.
        clean = clean && inRange;
        // Only equal masks clash. Overlapping ones, such as 1 and 3, are accepted.
        for (const kkFlagEntry* flag2 = entries; flag2->mask != KK_FLAG_END_MASK; ++flag2)
            if (flag1 != flag2 && flag1->mask == flag2->mask) {
                KFATAL("Flags '%s' and '%s' have the same value. Flags must be Unique!", Text(flag1->label),
                       Text(flag2->label));
                clean = false;
            }
    }
    if (clean)
        CleanEnums().insert(info);
}

// Walks the attributes in memory order, keeping a running offset, and returns the sum of their
// sizes. kkSchemaValidateTypes compares that sum with the type's declared size. A null table gives
// 0.
int32_t kkSchemaValidateAttributes(const kkType* type)
{
    const int32_t tag = type->groupTag;
    const int32_t version = type->version;
    int32_t offset = 0;
    const kkAttribute* first = type->attribute;
    // Every pair is compared (and reported) only in a table that has a repeated description.
    const bool hasDuplicates = HasRepeatedDescription(first);
    for (const kkAttribute* a = first; a && a->domain != KK_DOMAIN_END; ++a) {
        // P_ARGS expects this name.
        const kkAttribute* attribute = a;
        const int32_t size = kkiAttributeSize(a);
        const int32_t align = kkiAttributeAlignment(a);
        // At offset 6 with alignment 4 the remainder is 2, so the message asks for KK_ATR_PAD(2).
        // The test for align > 0 also prevents a division by zero.
        if (align > 0 && offset % align != 0)
            KFATAL("Type '%s, %c%c%c%c, v%i', attribute '%s': Attribute offset %i is not aligned to %i, add "
                   "KK_ATR_PAD(%i) before the attribute",
                   Text(type->name), KK_TAG_CHARS(tag), version, Text(a->description), offset, align,
                   align - offset % align);
        // An offsetOf of -1 skips the comparison with the compiler's offset.
        K_ASSERT_AT(kSource, __LINE__, a->offsetOf == -1 || offset == a->offsetOf, "offset == a->offsetOf",
                    "Compiler offset is different than kkSchema offset. Type: '%c%c%c%c'  Version: %i  Attrib: '%s'  "
                    "Schema: %i  Compiler: %i",
                    KK_TAG_CHARS(tag), version, Text(a->description), offset, a->offsetOf);

        if (a->domain == KK_DOMAIN_BLOCK && a->info) {
            const kkBlockHeading* pHeading = static_cast<const kkBlockHeading*>(a->info);
            KASSERT(pHeading->minCount >= 0, P "Block minimum count must be 0 or larger", P_ARGS);
            KASSERT(pHeading->maxCount >= 1, P "Block maximum count must be 1 or larger", P_ARGS);
            KASSERT(pHeading->minCount <= pHeading->maxCount, P "Minimum count can't be larger than maximum count",
                    P_ARGS);
        } else if (a->domain == KK_DOMAIN_ARRAY && a->info) {
            const kkArrayHeading* ah = static_cast<const kkArrayHeading*>(a->info);
            if (ah->elementAttrib) {
                // The array heading repeats the domain, size and alignment of its element
                // attribute, so the copies must agree with what the element itself yields.
                KASSERT(ah->domain == ah->elementAttrib->domain);
                KASSERT(ah->elementSize == kkiAttributeSize(ah->elementAttrib));
                KASSERT(ah->elementAlign == kkiAttributeAlignment(ah->elementAttrib));
            }
            KASSERT(kkiDomainIsCompact(ah->domain), "Array contents must be compatible with KK_TYPE_COMPACT");
        } else if (a->domain == KK_DOMAIN_REFERENCE) {
            CheckReference(type, a);
        } else if (a->domain == KK_DOMAIN_ENUM) {
            CheckEnum(a);
        } else if (a->domain == KK_DOMAIN_FLAGS) {
            CheckFlags(a);
        }

        // Each attribute is compared with the whole table, so a repeated description is reported
        // from both sides. The inner loop needs no null test, because the outer one has already
        // found the table to exist.
        if (!IsCommentOrPadding(a) && hasDuplicates) {
            for (const kkAttribute* b = first; b->domain != KK_DOMAIN_END; ++b) {
                if (b == a || IsCommentOrPadding(b))
                    continue;
                K_ASSERT_AT(kSource, __LINE__, std::strcmp(Text(a->description), Text(b->description)) != 0,
                            "strcmp(a->description, b->description) != 0",
                            "Type '%c%c%c%c' version %i: Two attributes use the same description '%s'.Description "
                            "must be Unique!!",
                            KK_TAG_CHARS(tag), version, Text(a->description));
            }
        }
        kkSchemaValidateConstraint(a, tag, version);
        // Advances only after the checks, which need the offset where this attribute starts. No
        // padding is added for a misaligned attribute, so one missing pad can make later
        // attributes report as well.
        offset += size;
    }
    return offset;
}

void kkSchemaValidateTypes(kkState* state)
{
    kkState* s = StateOf(state);
    const int32_t n = s->numTypeHeadings;
    kkType** types = s->typeHeadings;
    // Only tests the order by tag and then version; the registry is not rearranged. The result
    // picks between a short search and a full scan for duplicates below.
    const bool sorted = std::is_sorted(types, types + n, [](const kkType* a, const kkType* b) {
        return std::tie(a->groupTag, a->version) < std::tie(b->groupTag, b->version);
    });
    for (int32_t i = 0; i < n; ++i) {
        const kkType* t = types[i];
        // Equal headings stand together once sorted; otherwise every pair is compared.
        int32_t lo = 0, hi = n;
        // Narrows the range from lo up to, but not including, hi to the run of headings equal to
        // this one. For A1, A2, A2, B1 and i = 2, lo becomes 1 and hi 3. A unique heading is left
        // with only itself to compare.
        if (sorted) {
            lo = i;
            while (lo > 0 && types[lo - 1]->groupTag == t->groupTag && types[lo - 1]->version == t->version)
                --lo;
            hi = i + 1;
            while (hi < n && types[hi]->groupTag == t->groupTag && types[hi]->version == t->version)
                ++hi;
        }
        for (int32_t j = lo; j < hi; ++j) {
            const kkType* other = types[j];
            // Compares pointers first, so the same heading object registered twice is not
            // reported. Two different objects with equal tag and version are reported once from
            // each side.
            if (other != t && other->groupTag == t->groupTag && other->version == t->version)
                KFATAL("Two types '%s' and '%s' use tag '%c%c%c%c' version %i. Tag/version combination must be "
                       "Unique!!!",
                       Text(other->name), Text(t->name), KK_TAG_CHARS(t->groupTag), t->version);
        }
        if ((t->flags & KK_TYPE_COMPACT_REQUIRED) && !(t->flags & KK_TYPE_COMPACT))
            KFATAL("Type %s is not compact, even though Schema Requires it to be Compact", Text(t->name));

        const int32_t size = kkSchemaValidateAttributes(t);
        // The type's alignment is the largest among its attributes, which keeps the next element
        // of an array of this type aligned.
        int32_t align = 0;
        for (const kkAttribute* a = t->attribute; a && a->domain != KK_DOMAIN_END; ++a)
            align = std::max(align, kkiAttributeAlignment(a));
        // With size 10 and alignment 4 the remainder is 2, so a pad of 2 is asked for.
        if (align > 0 && size % align != 0)
            KFATAL("'%c%c%c%c' version %i: Type size %i not aligned to %i, add KK_ATR_PAD(%i) before "
                   "KK_END_ATTRIBUTES()",
                   KK_TAG_CHARS(t->groupTag), t->version, size, align, align - size % align);
        // Compares the declared size with the sum of the attributes. A declared 16 against a sum
        // of 12 asks for a pad of 4. This rule and the one above are independent, so one missing
        // pad at the end can trigger both.
        if (t->size != size)
            KFATAL("'%c%c%c%c' version %i: add KK_ATR_PAD(%i) before KK_END_ATTRIBUTES()", KK_TAG_CHARS(t->groupTag),
                   t->version, t->size - size);
    }
}

// ---------------------------------------------------------------------------------------------------
// Groups and casts.

void kkSchemaValidateGroups(kkState* state)
{
    kkState* s = StateOf(state);
    // Built once, so finding the newest heading for each group needs no scan of the registry.
    const TypeIndex types(s);
    for (int32_t i = 0; i < s->numGroupHeadings; ++i) {
        const kkGroup* group = s->groupHeadings[i];
        const int32_t tag = group->type ? group->type->groupTag : 0;
        if (group->substitute && group->substitute[0]) {
            char normal[KK_PATH_MAX];
            // Writes the normal form of the path into a local buffer, and any difference from the
            // original is reported. The group's own string stays as it is.
            kkPathValidate(normal, group->substitute);
            if (std::strcmp(normal, group->substitute) != 0)
                KFATAL("%c%c%c%c: Invalid KK_GROUP substitute path '%s'. Path must be in Lower Case and use '/' as "
                       "directory separator",
                       KK_TAG_CHARS(tag), group->substitute);
        }
        const kkType* current = types.Current(tag);
        // Compares heading pointers, not version numbers. With versions 1 and 2 registered, a
        // group naming version 1 is reported. Where two headings share the newest version, the
        // first one registered is expected.
        if (current != group->type)
            KFATAL("%c%c%c%c: Only define KK_GROUP for latest version of %s, not for %s", KK_TAG_CHARS(tag),
                   current ? Text(current->name) : "", group->type ? Text(group->type->name) : "");
    }
}

void kkSchemaValidateCasts(kkState* state)
{
    kkState* s = StateOf(state);
    const TypeIndex types(s);
    // The version steps that have a cast, gathered first so that each pair of headings below needs
    // one lookup.
    std::set<std::tuple<int32_t, int32_t, int32_t>> registered;
    for (int32_t i = 0; i < s->numCasts; ++i)
        registered.emplace(s->casts[i]->tag, s->casts[i]->fromVersion, s->casts[i]->toVersion);
    // Looks at neighbouring headings, so it depends on the registry keeping a tag's versions
    // together in rising order. Versions 1, 2 and 5 need casts 1 to 2 and 2 to 5, but not 1 to 5.
    // Writing the limit as i + 1 < n leaves out an empty or single-entry registry.
    for (int32_t i = 0; i + 1 < s->numTypeHeadings; ++i) {
        const kkType* a = s->typeHeadings[i];
        const kkType* b = s->typeHeadings[i + 1];
        if (a->groupTag == b->groupTag && a->version < b->version &&
            !registered.count({a->groupTag, a->version, b->version}))
            KFATAL("%c%c%c%c: Cast does not exist from version %i to version %i", KK_TAG_CHARS(a->groupTag), a->version,
                   b->version);
    }

    for (int32_t i = 0; i < s->numCasts; ++i) {
        const kkCast* cast = s->casts[i];
        KASSERT(cast->param);
        const int32_t tag = cast->tag;
        // The try covers the whole step list of one cast: when a version is missing, its remaining
        // steps are skipped and the loop goes on with the next cast.
        try {
            for (const kkCastStep* param = cast->param; param && param->kind != KK_CAST_END; ++param) {
                switch (param->kind) {
                case KK_CAST_SKIP: {
                    // Repeats the assertion's condition because the assertion may return, and
                    // HasAttribute must not be given a null description.
                    const bool set = param->skip.v0_desc != NULL && param->skip.v0_desc[0] != '\0';
                    KASSERT(param->skip.v0_desc != NULL && param->skip.v0_desc[0] != '\0',
                            "KK_CAST_SKIP argument can not be NULL, or Empty");
                    if (set && !HasAttribute(types.Find(tag, cast->fromVersion), param->skip.v0_desc))
                        KFATAL("KK_CAST_SKIP(\"%s\"): Can not find attribute '%s' from '%c%c%c%c' version %i",
                               param->skip.v0_desc, param->skip.v0_desc, KK_TAG_CHARS(tag), cast->fromVersion);
                    break;
                }
                case KK_CAST_INFO_RENAME: {
                    const bool set = param->rename.v0_desc != NULL && param->rename.v0_desc[0] != '\0' &&
                                     param->rename.v1_desc != NULL && param->rename.v1_desc[0] != '\0';
                    KASSERT(param->rename.v0_desc != NULL && param->rename.v0_desc[0] != '\0' && param->rename.v1_desc != NULL && param->rename.v1_desc[0] != '\0',
                            "KK_CAST_INFO_RENAME argument can not be NULL, or Empty");
                    // Leaves the switch and not the loop, so the cast's later steps are still
                    // checked.
                    if (!set)
                        break;
                    // The old name must exist in the heading the cast starts from and the new name
                    // in the one it leads to. If the first lookup throws, the second name is not
                    // checked.
                    if (!HasAttribute(types.Find(tag, cast->fromVersion), param->rename.v0_desc))
                        KFATAL("KK_CAST_INFO_RENAME(\"%s\", \"%s\"): Can not find attribute '%s' from '%c%c%c%c' "
                               "version %i",
                               param->rename.v0_desc, param->rename.v1_desc, param->rename.v0_desc, KK_TAG_CHARS(tag),
                               cast->fromVersion);
                    if (!HasAttribute(types.Find(tag, cast->toVersion), param->rename.v1_desc))
                        KFATAL("KK_CAST_INFO_RENAME(\"%s\", \"%s\"): Can not find attribute '%s' from '%c%c%c%c' "
                               "version %i",
                               param->rename.v0_desc, param->rename.v1_desc, param->rename.v1_desc, KK_TAG_CHARS(tag),
                               cast->toVersion);
                    break;
                }
                case KK_CAST_FUNCTION:
                    if (!param->function.name || !param->function.callback || !param->function.invoke)
                        KFATAL("KK_CAST_FUNCTION(NULL): Parameter Cant be NULL!");
                    break;
                // Steps of other kinds have no rule here and pass.
                default: break;
                }
            }
        } catch (const kkException&) {
            // The missing version was reported when the exception was made; the next cast follows.
        }
    }
}
