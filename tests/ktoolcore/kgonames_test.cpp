// Name rules of source objects: flags and LOD levels derived from the lower-case name.
#include "kgotestsupport.h"

namespace {

using namespace kgofixture;
using kgotest::KgoTest;
using namespace KTC;

struct NameCase {
    const char* name;
    uint32_t set;    // bits expected on top of the initial word
    uint32_t clear;  // bits of the initial word expected clear
    int lod;
};

const NameCase kNameCases[] = {
    {"plain_box", 0, 0, 0},
    {"track", Split, 0, 0},
    {"TRACK", Split, 0, 0},  // names are lower-cased first
    {"tracks", 0, 0, 0},
    {"^portal", KGO_FLAG_ANTIPORTAL, 0, 0},
    {"wall#antiportal", KGO_FLAG_ANTIPORTAL, 0, 0},
    {"ai_route_main01", KGO_FLAG_AI_ROUTE, 0, 0},
    {"x#ai_route_main", KGO_FLAG_AI_ROUTE, 0, 0},
    {"ai_safe_main", KGO_FLAG_AI_SAFE, 0, 0},
    {"ai_race_main_a", KGO_FLAG_AI_RACE, 0, 0},
    {"ai_route_alt2", KGO_FLAG_AI_ROUTE, 0, 0},
    {"q#ai_safe_alt", KGO_FLAG_AI_SAFE, 0, 0},
    {"ai_race_alt", KGO_FLAG_AI_RACE, 0, 0},
    {"x_ai_route_main", 0, 0, 0},  // neither a prefix nor the marked form
    {"grid#startpoint1", KGO_FLAG_START_POINT, 0, 0},
    {"cp#checkpoint", KGO_FLAG_CHECKPOINT, 0, 0},
    {"zone#volume", KGO_FLAG_VOLUME, 0, 0},
    {"start", 0, InVisual | InCollision, 0},
    {"start_1", 0, InVisual | InCollision, 0},
    {"start_12", 0, 0, 0},
    {"startline", 0, 0, 0},
    {"split_01", 0, InVisual | InCollision, 0},
    {"split_1", 0, 0, 0},
    {"wall_lod2", KGO_FLAG_LOD, 0, 2},
    {"x#lod4", KGO_FLAG_LOD, 0, 4},
    {"wall_lod5", 0, 0, 0},
    {"wall#col3", IsCollisionModel, 0, 0},
    {"wall#col9", 0, 0, 0},
    {"wall#lod1#col2", KGO_FLAG_LOD, 0, 1},  // a LOD: the collision rule is not tried
    {"box_xref", 0, InVisual | InCollision, 0},
    {"box#xref_a", 0, InVisual | InCollision, 0},
    {"box_lod1_xref", 0, InVisual | InCollision, 0},  // "_lod1" counts only at the end
    {"rock#shadow2_lod1", KGO_FLAG_LOD | KGO_FLAG_SHADOW, 0, 1},
    {"tree#shadow4", KGO_FLAG_SHADOW, 0, 0},
    {"door_dam1", KGO_FLAG_DAMAGE, 0, 0},
    {"door#dam1_b", KGO_FLAG_DAMAGE, 0, 0},
    {"#dam1", 0, 0, 0},  // five characters: no rule of the long-name group applies
    {"#col1", 0, 0, 0},
};

class NameRules : public KgoTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameRules, GiveFlagsAndLodLevel)
{
    const NameCase& c = GetParam();
    Scene scene;
    Object o;
    o.header.name = c.name;
    scene.objects.push_back(o);
    auto imp = Load(scene);
    KgoObject* got = imp->mObjects[0];
    uint32_t expected = (kKgoInitialFlags | c.set) & ~c.clear;
    EXPECT_EQ(got->mFlags, expected) << c.name << std::hex << " got 0x" << got->mFlags << " want 0x" << expected;
    EXPECT_EQ(got->mLodLevel, c.lod) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, NameRules, ::testing::ValuesIn(kNameCases));

} // namespace
