// The registry after the catalogue's static registration: every version, group and cast is there,
// named and completed as the catalogue promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "kbag/kkdomain.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "schemaenv.h"

using schematest::Registry;

namespace {

// Returned as a std::string, so the text outlives the local buffer. Five bytes hold the tag's four
// characters and the terminator.
std::string TagText(int32_t tag) {
    char s[5];
    return kkTagToString(tag, s, sizeof s);
}

struct TagVersions {
    std::map<int32_t, kkType*> byVersion;
};

// Groups the headings by tag. The inner map is ordered by version, so begin() is a tag's oldest
// version and rbegin() its current one. A second heading with the same tag and version would
// silently replace the first here; the lookup check in EveryHeadingIsCompletedAndFindable is what
// notices that.
std::map<int32_t, TagVersions> ByTag() {
    std::map<int32_t, TagVersions> tags;
    for (kkType* t : Registry().typeHeadings)
        tags[t->groupTag].byVersion[t->version] = t;
    return tags;
}

} // namespace

TEST(SchemaRegistry, HoldsTheWholeCatalogue) {
    const auto& r = Registry();
    // The three numbers hang together: a tag with n versions has n - 1 casts, so 1507 types and
    // 901 casts make 1507 - 901 = 606 tags. That is 200 more than the 406 groups, so a type may
    // exist without a group. Adding a version to a tag raises types and casts by one.
    EXPECT_EQ(r.types, 1507);
    EXPECT_EQ(r.groups, 406);
    EXPECT_EQ(r.casts, 901);

    // The data library's own types come first, the empty record at index 0.
    const char* first[] = {"kkEmpty", "kkCharBox", "kkShortBox", "kkIntBox", "kkFloatBox", "kkDoubleBox",
                           "kkUINT8Box", "kkUINT16Box", "kkUINT32Box", "kkUINT64Box", "kkColorBox",
                           "kkVector2Box", "kkVector3Box", "kkVector4Box", "kkShort2Box", "kkShort4Box",
                           "kkInt2Box", "kkInt4Box", "kkAabbBox", "kkMatrix4Box", "kkQuaternionBox",
                           "kkStringBox", "kkCurve", "kkCurveKnot", "kkTranslateConstant",
                           "kkTranslateConstantForced", "kkTranslateConstantForcedSegment", "kkPackConfig",
                           "kkPackConfigRule", "kkPackData", "kkPackDataFileInfo", "kkPackList", "kkPackListRef",
                           "kkExample", "kkSaveMeta"};
    // Compares by index, which works because Registry() holds the registration order; after kkInit
    // the library's own list is sorted by tag and version.
    for (size_t i = 0; i < sizeof first / sizeof first[0]; ++i)
        EXPECT_STREQ(r.typeHeadings[i]->name, first[i]) << i;
}

TEST(SchemaRegistry, EveryHeadingIsCompletedAndFindable) {
    // Completion and lookup need the started library. The snapshot holds pointers to the same
    // headings, so what kkInit fills in is visible through it, while the snapshot's order stays
    // that of registration.
    schematest::StartLibrary();
    std::set<std::string> names;
    std::set<std::string> described;
    for (kkType* t : Registry().typeHeadings) {
        ASSERT_NE(t->groupTag, 0) << t->name;
        // A round trip through text: a tag with a character that does not survive as text would
        // come back as another number.
        EXPECT_EQ(kkTag(TagText(t->groupTag).c_str()), t->groupTag) << t->name;
        EXPECT_EQ(t->alloc, &kkTypeDefaultAlloc) << t->name;
        EXPECT_EQ(t->free, &kkTypeDefaultFree) << t->name;
        EXPECT_EQ(t->onCreate, nullptr);
        EXPECT_EQ(t->onPostCreate, nullptr);
        EXPECT_EQ(t->onRelease, nullptr);
        EXPECT_EQ(t->reserved, nullptr);
        EXPECT_GE(t->size, 1);
        EXPECT_LE(t->size, 16384);
        // The lookup must return this very heading, not an equal one. Two headings with the same
        // tag and version would fail here, as the lookup can return one of them at most.
        EXPECT_EQ(kkTypeFind(t->groupTag, t->version), t) << t->name;
        EXPECT_TRUE(names.insert(t->name).second) << "name twice: " << t->name;
        if (t->describe)
            described.insert(t->name);
    }
    const std::set<std::string> expectDescribed = {
        "kkCupPointsSystem",  "kkLocalizationEnabled", "kkPackConfigRule",
        "kkTournamentConfigOffline", "kkTournamentConfigOfflineSlots", "kkTournamentDateTime",
        "kkTournament",       "kkTournamentPrize",     "kkTrackCameraEntry"};
    // Comparing whole sets reports a type that lost its describe function as well as one that
    // gained it.
    EXPECT_EQ(described, expectDescribed);
    // The tag constants hold the same tags as the headings.
    EXPECT_EQ(kkScene_tag, kkTagValue("scne"));
    EXPECT_EQ(kkCareerState39_tag, kkTagValue("cres"));
    EXPECT_EQ(kkTranslateConstant_tag, kkTagValue("tran"));
}

TEST(SchemaRegistry, VersionsRunUnbrokenAndFollowTheNamingRule) {
    const std::map<std::string, std::string> exceptions = {{"shch 0", "kkSHCache1"},
                                                           {"tohc 0", "kkTournamentHUDComponent1"}};
    // Counted over tags, not types, and compared with fixed totals after the loop.
    int single = 0, fromZero = 0;
    for (const auto& [tag, tv] : ByTag()) {
        const auto& v = tv.byVersion;
        const int oldest = v.begin()->first, current = v.rbegin()->first;
        // The keys are distinct, so the count equals the span exactly when there is no gap:
        // versions 3 to 38 need 38 - 3 + 1 = 36 entries.
        EXPECT_EQ(int(v.size()), current - oldest + 1) << TagText(tag);
        single += v.size() == 1;
        fromZero += oldest == 0;
        // The current version carries the bare name and an older one the bare name with its number
        // behind it. Adding a new version therefore renames the type that was current until then.
        const std::string bare = v.rbegin()->second->name;
        for (const auto& [version, t] : v) {
            const std::string key = TagText(tag) + " " + std::to_string(version);
            std::string expected = version == current ? bare : bare + std::to_string(version);
            // The two exceptions are version 0 types named with a 1: the rule alone would expect
            // "kkSHCache0" for "shch 0".
            if (exceptions.count(key))
                expected = exceptions.at(key);
            EXPECT_EQ(t->name, expected) << key;
        }
    }
    // Of the 606 tags, 407 have a single version and need no cast; the 901 casts belong to the
    // other 199.
    EXPECT_EQ(single, 407);
    EXPECT_EQ(fromZero, 537);
    EXPECT_STREQ(kkTypeFind(kkTagValue("shch"), 0)->name, "kkSHCache1");
    EXPECT_STREQ(kkTypeFind(kkTagValue("shch"), 1)->name, "kkSHCache");
    EXPECT_STREQ(kkTypeFind(kkTagValue("tohc"), 0)->name, "kkTournamentHUDComponent1");
    // The "_v2" is part of the bare name: version 0 has no number appended, so it is this tag's
    // current version.
    EXPECT_STREQ(kkTypeFind(kkTagValue("qda2"), 0)->name, "kkMsrDediServerActivateReq_v2");
    // Without a version the lookup gives the tag's current type.
    EXPECT_EQ(kkTypeFind(kkTagValue("cres"))->version, 40);
}

TEST(SchemaRegistry, OneCastPerPairOfConsecutiveVersions) {
    std::map<std::pair<int32_t, int32_t>, int> casts;
    for (kkCast* c : Registry().castList) {
        EXPECT_EQ(c->toVersion, c->fromVersion + 1);
        ASSERT_NE(c->param, nullptr);
        // Counts instead of collecting, so a cast registered twice shows up as 2 in the comparison
        // below.
        ++casts[{c->tag, c->fromVersion}];
    }
    for (const auto& [tag, tv] : ByTag()) {
        const auto& v = tv.byVersion;
        // Stops one short of the end, since the current version has no successor to be cast to. A
        // tag with one version makes no pass; an empty map, on which std::next would be invalid,
        // cannot occur, as ByTag creates a tag together with its first version.
        for (auto it = v.begin(); std::next(it) != v.end(); ++it)
            EXPECT_EQ((casts[{tag, it->first}]), 1) << TagText(tag) << " " << it->first;
    }
    EXPECT_EQ(casts.size(), 901u);
    // "tour" keeps versions 3 to 38: its casts start at its oldest version.
    EXPECT_EQ(casts.count({kkTagValue("tour"), 2}), 0u);
    // The last cast of "tour" starts at 37 and leads to 38, so 3 and 37 are the two ends of its
    // chain.
    EXPECT_EQ(casts.count({kkTagValue("tour"), 3}), 1u);
    EXPECT_EQ(casts.count({kkTagValue("tour"), 37}), 1u);
}

TEST(SchemaRegistry, GroupsNameTheirCurrentVersions) {
    std::set<int32_t> tags;
    int emptyPath = 0, own = 0, none = 0;
    for (kkGroup* g : Registry().groupHeadings) {
        // A tag has at most one group, so a second group over the same tag fails here.
        EXPECT_TRUE(tags.insert(g->type->groupTag).second);
        EXPECT_EQ(kkTypeFind(g->type->groupTag), g->type);
        // A null substitute counts as an empty one, so both end up under none.
        const std::string sub = g->substitute ? g->substitute : "";
        const std::string tag = TagText(g->type->groupTag);
        if (sub.empty())
            ++none;
        else if (sub == "data/substitute/empty." + tag)
            ++emptyPath;
        else
            ++own;
        if (!sub.empty()) {
            // The last five characters are the dot and the tag. A non-empty path shorter than that
            // would wrap the subtraction, and substr would throw.
            EXPECT_EQ(sub.substr(sub.size() - 5), "." + tag);
        }
    }
    // The three kinds cover the whole list: 235 + 128 + 43 = 406.
    EXPECT_EQ(none, 235);
    EXPECT_EQ(emptyPath, 128);
    EXPECT_EQ(own, 43);

    // "sdev" and "ercs" are flagged empty-substitute with a path of their own; no reference names them.
    for (const char* t : {"sdev", "ercs"}) {
        const kkGroup* g = kkGroupFind(kkTag(t));
        EXPECT_TRUE(g->flags & KK_GROUP_EMPTY_SUBSTITUTE) << t;
        EXPECT_NE(std::string(g->substitute), std::string("data/substitute/empty.") + t);
    }
    EXPECT_STREQ(kkGroupFind(kkTagValue("sdev"))->substitute, "data/substitute/devmenu.sdev");
    // Walks the null-terminated group list of each reference attribute in the catalogue; one group
    // is recognised by its address, the other by its type's tag.
    for (kkType* t : Registry().typeHeadings)
        for (const kkAttribute* a = t->attribute; a->domain != KK_DOMAIN_END; ++a)
            if (a->domain == KK_DOMAIN_REFERENCE)
                for (kkGroup* const* g = static_cast<const kkReferenceHeading*>(a->info)->refToGroups; *g; ++g) {
                    EXPECT_NE(*g, &kkSavedDevMenu_group);
                    EXPECT_NE((*g)->type->groupTag, kkTagValue("ercs"));
                }
}

TEST(SchemaRegistry, InfoByDomain) {
    // Indexed by domain, with null for domains not set below. The range test in the loop relies on
    // the domains from color to quaternion being consecutive numbers; a new one between them needs
    // its table here, or null is expected for it.
    const kkAttribute* tables[KK_DOMAIN_COUNT] = {};
    tables[KK_DOMAIN_COLOR] = kkDomainComponentsColor;
    tables[KK_DOMAIN_VECTOR2] = kkDomainComponentsVector2;
    tables[KK_DOMAIN_VECTOR3] = kkDomainComponentsVector3;
    tables[KK_DOMAIN_VECTOR4] = kkDomainComponentsVector4;
    tables[KK_DOMAIN_SHORT2] = kkDomainComponentsShort2;
    tables[KK_DOMAIN_SHORT4] = kkDomainComponentsShort4;
    tables[KK_DOMAIN_INT2] = kkDomainComponentsInt2;
    tables[KK_DOMAIN_INT4] = kkDomainComponentsInt4;
    tables[KK_DOMAIN_FLOAT6] = kkDomainComponentsFloat6;
    tables[KK_DOMAIN_MATRIX4] = kkDomainComponentsMatrix4;
    tables[KK_DOMAIN_QUATERNION] = kkDomainComponentsQuaternion;
    std::set<const void*> enums;
    for (kkType* t : Registry().typeHeadings) {
        int32_t offset = 0;
        for (const kkAttribute* a = t->attribute; a->domain != KK_DOMAIN_END; ++a) {
            if (a->domain >= KK_DOMAIN_COLOR && a->domain <= KK_DOMAIN_QUATERNION) {
                EXPECT_EQ(a->info, tables[a->domain]) << t->name << " " << a->description;
            }
            if (a->domain == KK_DOMAIN_ENUM || a->domain == KK_DOMAIN_FLAGS) {
                ASSERT_NE(a->info, nullptr);
                // The set keeps distinct tables, so an enum used by several attributes counts
                // once.
                enums.insert(a->info);
            }
            if (a->domain == KK_DOMAIN_COMMENT) {
                // A comment entry takes no room in the record, so it must be skipped before the
                // running offset is compared or advanced.
                EXPECT_EQ(a->offsetOf, -1);
                continue;
            }
            // Every layout is explicit: each attribute starts where the previous one ended.
            EXPECT_EQ(a->offsetOf, offset) << t->name << " " << a->description;
            offset += kkiAttributeSize(a);
        }
        // The sum must end at the type's size, so padding at the end of a record has to be an
        // attribute as well.
        EXPECT_EQ(offset, t->size) << t->name;
    }
    EXPECT_EQ(enums.size(), 204u);
    const kkAttribute* v4 = kkDomainComponentsVector4;
    EXPECT_STREQ(v4[0].description, "x");
    EXPECT_EQ(v4[1].offsetOf, 4);
    EXPECT_EQ(v4[2].offsetOf, 8);
    EXPECT_STREQ(v4[3].description, "w");
    EXPECT_EQ(v4[3].offsetOf, 12);
    EXPECT_EQ(v4[4].domain, KK_DOMAIN_END);
    EXPECT_EQ(v4[4].offsetOf, 0);
    // A matrix is described as a table of four-component vectors, not as a flat list of numbers.
    EXPECT_EQ(kkDomainComponentsMatrix4[2].info, kkDomainComponentsVector4);
    // The third colour component, at byte 2, is "r": red is not the first byte of a colour.
    EXPECT_EQ(kkDomainComponentsColor[2].offsetOf, 2);
    EXPECT_STREQ(kkDomainComponentsColor[2].description, "r");
}

TEST(SchemaRegistry, EnumTablesAreBuiltAndLabelled) {
    // Types whose entries carry identifiers get their label copies; the others keep null.
    const auto* aniso = static_cast<const kkEnumEntry*>(kkAnisotropy_info.entries);
    ASSERT_NE(aniso, nullptr);
    EXPECT_STREQ(kkAnisotropy_info.name, "kkAnisotropy");
    EXPECT_EQ(kkAnisotropy_info.flags, KK_ENUM_HAS_IDENTIFIERS);
    // For character pointers EXPECT_EQ compares addresses, so the copy must point at the very same
    // text as the label.
    for (const kkEnumEntry* e = aniso; e->value != KK_ENUM_END_VALUE; ++e)
        EXPECT_EQ(e->labelCopy, e->label);
    const auto* curve = static_cast<const kkEnumEntry*>(kkCurveType_info.entries);
    for (const kkEnumEntry* e = curve; e->value != KK_ENUM_END_VALUE; ++e)
        EXPECT_EQ(e->labelCopy, nullptr);
    // kkDlcId keeps its table order.
    const int32_t dlc[] = {0, 11, 12, 1, 2, 4, 6, 7, 8, 9, 13, 14, 15, 16, 17, 3, 5};
    const auto* d = static_cast<const kkEnumEntry*>(kkDlcId_info.entries);
    // The values are out of order, with 11 and 12 right behind 0 and 3 and 5 at the end, so the
    // index of an entry says nothing about its value.
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(d[i].value, dlc[i]);
    EXPECT_EQ(d[17].value, KK_ENUM_END_VALUE);
    EXPECT_EQ(kkDlcId_info.flags, 4);
    // Labels are found by value, and a negative value is a valid entry.
    EXPECT_STREQ(kkEnumLabel(&kkCareerVehicleRegion_info, -1), "None");
    // Flags: ascending bits and the end marker.
    const auto* sf = static_cast<const kkFlagEntry*>(kkSurfaceFlags_info.entries);
    EXPECT_EQ(sf[0].mask, 0x1u);
    EXPECT_STREQ(sf[0].label, "body collision");
    // Six flags precede the end marker, so a flag added to the table moves this index.
    EXPECT_EQ(sf[6].mask, KK_FLAG_END_MASK);
}
