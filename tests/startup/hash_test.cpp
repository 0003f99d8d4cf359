// The schema hash and the content flags on small hand-made registries: what changes the hash, what
// does not, and that cycles of references and blocks end.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fixtures/assertcapture.h"
#include "kbag/kkdomain.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kschema/kkschema.h"
#include "startupenv.h"

namespace {

using C = kkConstraint;

// A type that owns its attribute list. The heading points into the vector's buffer, so a test that
// inserts an attribute later must set type.attribute again, and a copied Type would still point at
// the original's list. The tag text doubles as the name and must outlive the type.
struct Type {
    std::vector<kkAttribute> attributes;
    kkType type{};
    Type(const char* tag, int32_t version, std::vector<kkAttribute> attrs) : attributes(std::move(attrs))
    {
        attributes.push_back(KK_END_ATTRIBUTES());
        type.groupTag = kkTag(tag);
        type.version = version;
        type.attribute = attributes.data();
        type.name = tag;
        kkTypeComplete(&type);
        int32_t offset = 0;
        // Packs the attributes without gaps: each starts where the one before it ended, and the
        // sum becomes the record size. Attributes inserted after construction are not covered and
        // bring their own offset.
        for (kkAttribute& a : attributes)
            if (a.domain != KK_DOMAIN_END) {
                a.offsetOf = offset;
                offset += kkiAttributeSize(&a);
            }
        type.size = offset;
    }
};

// The offset is left at 0, because the constructor of Type fills it in.
kkAttribute A(int32_t domain, const char* d, const void* info = nullptr, const C& c = C())
{
    return kkAttribute{domain, 0, d, info, c};
}

// The state stores the pointers it is given, so the types and groups must outlive it. A test can
// then change a type in place and hash the same registry again.
std::unique_ptr<kkState> Registry(std::initializer_list<kkType*> types, std::initializer_list<kkGroup*> groups = {})
{
    auto s = std::make_unique<kkState>();
    for (kkType* t : types)
        kkStateAddTypeHeading(s.get(), t);
    for (kkGroup* g : groups)
        kkStateAddGroupHeading(s.get(), g);
    return s;
}

const kkEnumEntry kEntriesA[] = {{0, "Off", 0, nullptr, nullptr}, {1, "On", 0, nullptr, nullptr},
                                 {KK_ENUM_END_VALUE, nullptr, 0, nullptr, nullptr}};
// Differs from the first table in one label. Both tables go under the same enum name, so a changed
// hash can come from the label alone.
const kkEnumEntry kEntriesB[] = {{0, "Off", 0, nullptr, nullptr}, {1, "Enabled", 0, nullptr, nullptr},
                                 {KK_ENUM_END_VALUE, nullptr, 0, nullptr, nullptr}};
kkEnumInfo enumA = {kEntriesA, "kkSwitch", 0};
kkEnumInfo enumB = {kEntriesB, "kkSwitch", 0};

} // namespace

TEST(SchemaHash, FollowsTheLayoutOfEveryType)
{
    Type element("elem", 0, {A(KK_DOMAIN_INT, "x")});
    Type outer("outr", 3, {A(KK_DOMAIN_ENUM, "mode", &enumA), A(KK_DOMAIN_BLOCK, "items", nullptr, kkBlockHeading{&element.type, 0, 4})});
    auto registry = Registry({&element.type, &outer.type});
    // Computing the registry's hash also stores a hash in each type, which the next two lines keep
    // for comparison.
    const uint32_t base = kkSchemaHashCompute(registry.get());
    const uint32_t outerHash = outer.type.schemaHash;
    const uint32_t elementHash = element.type.schemaHash;
    EXPECT_NE(base, 0u);
    // A second run gives the same value, so the type hashes stored by the first do not feed into
    // the next.
    EXPECT_EQ(kkSchemaHashCompute(registry.get()), base);

    // An enum label of an attribute's enum type.
    outer.attributes[0].info = &enumB;
    // This call refreshes the stored type hashes, so it has to come before the comparison of
    // outer's hash.
    EXPECT_NE(kkSchemaHashCompute(registry.get()), base);
    EXPECT_NE(outer.type.schemaHash, outerHash);
    // Each change is taken back before the next, so that the next difference from base has a
    // single cause.
    outer.attributes[0].info = &enumA;

    // An element type's attributes change its own hash, not that of the type holding the block.
    element.attributes[0].domain = KK_DOMAIN_FLOAT;
    EXPECT_NE(kkSchemaHashCompute(registry.get()), base);
    // The hash of a type does not descend into the element type of its block; the registry's hash
    // changes through the element's own entry.
    EXPECT_EQ(outer.type.schemaHash, outerHash);
    EXPECT_NE(element.type.schemaHash, elementHash);
    element.attributes[0].domain = KK_DOMAIN_INT;

    // The block's maximum count, and a version.
    outer.attributes[1].constraint.block.maxCount = 5;
    EXPECT_NE(kkSchemaHashCompute(registry.get()), base);
    outer.attributes[1].constraint.block.maxCount = 4;
    outer.type.version = 4;
    EXPECT_NE(kkSchemaHashCompute(registry.get()), base);
    outer.type.version = 3;
    // With the changes undone the first value returns, so the hash follows the content and not the
    // history of edits.
    EXPECT_EQ(kkSchemaHashCompute(registry.get()), base);
}

TEST(SchemaHash, ChangesWhenARegisteredTypeChanges)
{
    startup::Start();
    const uint32_t hash = kkSchemaHash();
    // The registry with one heading replaced by a copy whose one offset differs.
    kkState* live = kkiState();
    // The heading array is copied but the types it points to are shared, so replacing a pointer in
    // the copy leaves the live registry alone.
    auto copy = std::make_unique<kkState>(*live);
    std::vector<kkAttribute> attributes;
    // The end entry is pushed before the loop stops, since the walk over the attributes needs it
    // as a terminator.
    for (const kkAttribute* a = kkScene_type.attribute;; ++a) {
        attributes.push_back(*a);
        if (a->domain == KK_DOMAIN_END)
            break;
    }
    kkType changed = kkScene_type;
    // An odd offset in the end entry must not matter, while the same kind of change in a real
    // attribute further down must.
    attributes.back().offsetOf = 7;
    changed.attribute = attributes.data();
    for (int32_t i = 0; i < copy->numTypeHeadings; ++i)
        if (copy->typeHeadings[i] == &kkScene_type)
            copy->typeHeadings[i] = &changed;
    EXPECT_EQ(kkSchemaHashCompute(copy.get()), hash) << "the end entry is not hashed";
    attributes[1].offsetOf += 4;
    EXPECT_NE(kkSchemaHashCompute(copy.get()), hash);
    EXPECT_EQ(kkSchemaHash(), hash);
    // Computed afresh over the live registry: the edits to the copy have not leaked into it.
    EXPECT_EQ(kkSchemaHashCompute(), hash);
}

TEST(SchemaHash, GroupsReferencingEachOtherEnd)
{
    Type x("tyxx", 0, {A(KK_DOMAIN_INT, "n")});
    Type y("tyyy", 0, {A(KK_DOMAIN_INT, "n")});
    kkGroup gx = {&x.type, "data/substitute/x.tyxx", 0};
    kkGroup gy = {&y.type, "data/substitute/y.tyyy", 0};
    kkGroup* toY[] = {&gy, nullptr};
    kkGroup* toX[] = {&gx, nullptr};
    kkReferenceHeading refY = {toY, 0};
    kkReferenceHeading refX = {toX, 1};
    // Inserted between "n" and the end entry, with its offset given by hand as the constructor has
    // already run. The insertion may move the vector's buffer, which is why type.attribute is set
    // again below.
    x.attributes.insert(x.attributes.begin() + 1, kkAttribute{KK_DOMAIN_REFERENCE, 8, "y", &refY, C()});
    y.attributes.insert(y.attributes.begin() + 1, kkAttribute{KK_DOMAIN_REFERENCE, 8, "x", &refX, C()});
    x.type.attribute = x.attributes.data();
    y.type.attribute = y.attributes.data();
    auto registry = Registry({&x.type, &y.type}, {&gx, &gy});
    // The hash walks from x through gy to y and from there through gx back to x; this call
    // returning at all shows that the walk stops.
    const uint32_t h = kkSchemaHashCompute(registry.get());
    EXPECT_NE(h, 0u);
    EXPECT_NE(gx.schemaHash, 0u);
    // The two groups mirror each other, yet their hashes must differ.
    EXPECT_NE(gx.schemaHash, gy.schemaHash);
    // The substitute of a referenced group is part of the referring type's hash.
    const uint32_t xHash = x.type.schemaHash;
    gy.substitute = "data/substitute/z.tyyy";
    kkSchemaHashCompute(registry.get());
    // The substitute belongs to group y, but x refers to that group, so the hash of x changes with
    // it.
    EXPECT_NE(x.type.schemaHash, xHash);
}

TEST(ContentFlags, ReachThroughNestedBlocks)
{
    // An empty group list: the attribute counts as a reference even though it names no group.
    kkGroup* none[] = {nullptr};
    kkReferenceHeading ref = {none, 0};
    const kkEnumEntry states[] = {{0, "Done", 0, nullptr, nullptr}, {KK_ENUM_END_VALUE, nullptr, 0, nullptr, nullptr}};
    kkEnumInfo releaseState = {states, "kkReleaseState", 0};
    Type tran("tran", 2, {A(KK_DOMAIN_STRING, "id"), A(KK_DOMAIN_STRING, "def"),
                          kkAttribute{KK_DOMAIN_PADDING, 0, "padding", KK_PADDING_INFO(8), C()}});
    Type b("tybb", 0, {A(KK_DOMAIN_REFERENCE, "r", &ref)});
    Type a("tyaa", 0, {A(KK_DOMAIN_BLOCK, "bs", nullptr, kkBlockHeading{&b.type, 0, 2})});
    Type self("tyss", 0, {A(KK_DOMAIN_ENUM, "state", &releaseState)});
    // The block's element is the type itself, so it is added once self exists. The attribute
    // pointer is then set again, as the insertion may have moved the list.
    self.attributes.insert(self.attributes.begin() + 1,
                           A(KK_DOMAIN_BLOCK, "children", nullptr, kkBlockHeading{&self.type, 0, 1}));
    self.type.attribute = self.attributes.data();
    kkTypeComplete(&self.type);
    Type texts("tytx", 0, {A(KK_DOMAIN_BLOCK, "name", nullptr, kkBlockHeading{&tran.type, 1, 1}),
                           A(KK_DOMAIN_STRING, "file", nullptr, kkConstraintStrings{"", 260, KK_STRING_PATH})});
    auto registry = Registry({&tran.type, &b.type, &a.type, &self.type, &texts.type});
    kkTypeContentFlags(registry.get());
    // Type a has no reference of its own; it gets the flag through its block of b.
    EXPECT_NE(a.type.flags & KK_TYPE_HAS_REFERENCE, 0u);
    EXPECT_NE(b.type.flags & KK_TYPE_HAS_REFERENCE, 0u);
    // The type that contains itself ends the search without picking up a flag that none of its
    // attributes justify.
    EXPECT_EQ(self.type.flags & KK_TYPE_HAS_REFERENCE, 0u);
    EXPECT_NE(self.type.flags & KK_TYPE_HAS_RELEASE_STATE, 0u);
    EXPECT_NE(texts.type.flags & KK_TYPE_HAS_TRANSLATE_CONSTANT, 0u);
    EXPECT_NE(texts.type.flags & KK_TYPE_HAS_PATH_STRING, 0u);
    // The flag marks types that hold a translate constant, not the translate constant itself.
    EXPECT_EQ(tran.type.flags & KK_TYPE_HAS_TRANSLATE_CONSTANT, 0u);
}
