// Conversion functions of the player, dedicated-server and server-fleet records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "casttest.h"

using casttest::At;
using casttest::Lift;
using casttest::Record;
using casttest::Text;

namespace {

// Lifts old player, dedicated-user, server-fleet and state records to newer versions and compares
// the fields that come out. A test fills an old record, hands it to Lift with the target type and
// reads the result, sometimes through several nested blocks. Address builds the player addresses
// for the first test. AddSettings and ExpectVariants belong together: one writes a run of bot
// counts, the other expects the same run with one settings element per variant, so both must be
// given the same count and first value.
class NetworkCasts : public casttest::CastTest {};

// A 16-byte player address: a little-endian first word, then bytes 8 to 15.
void Address(uint8_t (&bytes)[16], uint32_t first, uint64_t id)
{
    // Bytes 4 to 7 are written by neither loop below and would otherwise be left undefined.
    std::memset(bytes, 0, sizeof bytes);
    // Shifting fixes the byte order whatever the host uses: 0x102 gives the bytes 02 01 00 00.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(first >> (8 * i));
    // The low byte of the id lands in byte 8, which is why address[8] is expected to be 0xef.
    for (int i = 0; i < 8; ++i)
        bytes[8 + i] = static_cast<uint8_t>(id >> (8 * i));
}

TEST_F(NetworkCasts, PlatformIdIsTakenFromAnAddressMarkedTwo)
{
    // The whole first word decides: 0x102 has 2 in its lowest byte and still gives the id 0, so a
    // test of that byte alone would fail here.
    const struct {
        uint32_t first;
        uint64_t expected;
    } cases[] = {{2, 0x0123456789abcdefull}, {1, 0}, {0x102, 0}};
    for (const auto& c : cases) {
        Record<kkBannedPlayer1> old(kkBannedPlayer1_type);
        kkStringSet(&old->forCachingNameWhenBanned, "griefer");
        // The same id is written in all three cases, so an expected 0 comes from the first word
        // and not from a missing id.
        Address(old->forSteamId, c.first, 0x0123456789abcdefull);
        old->timesBanned = 3;
        auto p = Lift<kkBannedPlayer2>(old, kkBannedPlayer2_type);
        EXPECT_EQ(p->platformId, c.expected) << c.first;
        EXPECT_EQ(Text(p->name), "griefer");
        EXPECT_EQ(p->address[0], static_cast<uint8_t>(c.first));  // renamed, carried as it was
        EXPECT_EQ(p->address[8], 0xef);
        EXPECT_EQ(p->timesBanned, 3);

        // The dedicated user follows the same rule under other field names: playerId is the source
        // and onlineId the result.
        Record<kkDedicatedUser0> user(kkDedicatedUser0_type);
        Address(user->playerId, c.first, 0x0123456789abcdefull);
        user->privileges = 7;
        auto u = Lift<kkDedicatedUser>(user, kkDedicatedUser_type);
        EXPECT_EQ(u->onlineId, c.expected) << c.first;
        EXPECT_EQ(u->privileges, 7);
    }
}

// Session settings told apart by their bot count.
void AddSettings(kkBlock* block, int32_t count, int32_t firstBots)
{
    // Zero leaves the block as it was and skips the append, whose result must not be null.
    if (count == 0)
        return;
    kkMsrGameSessionSettings* s = kkBlockAppend<kkMsrGameSessionSettings>(block, count);
    // A failed ASSERT returns from this helper alone; the calling test carries on.
    ASSERT_NE(s, nullptr);
    for (int32_t i = 0; i < count; ++i) {
        // Bot counts rise from firstBots, so 2 settings from 5 hold 5 and 6, and a lost or swapped
        // element shows up.
        s[i].botCount = firstBots + i;
        kkStringSet(&s[i].defaultConfig, "cfg");
    }
}

void ExpectVariants(const kkBlock& variants, int32_t count, int32_t firstBots)
{
    ASSERT_EQ(variants.count, count);
    for (int32_t i = 0; i < count; ++i) {
        const kkBlock& settings = At<kkMsrGameSessionSettingsVariants>(variants, i).settings;
        // Two settings must give two variants of one element, not one variant of two. The check
        // also has to pass before element 0 is read.
        ASSERT_EQ(settings.count, 1) << i;
        EXPECT_EQ(At<kkMsrGameSessionSettings>(settings, 0).botCount, firstBots + i);
        EXPECT_EQ(Text(At<kkMsrGameSessionSettings>(settings, 0).defaultConfig), "cfg");
    }
}

TEST_F(NetworkCasts, SessionSettingsBecomeVariantsOfOneElement)
{
    Record<kkMsrFleetGroup0> group(kkMsrFleetGroup0_type);
    AddSettings(&group->sessionSettings, 2, 5);
    kkStringSet(&group->fleetGroupTitle, "EU");
    auto g = Lift<kkMsrFleetGroup>(group, kkMsrFleetGroup_type);
    ExpectVariants(g->configVariants, 2, 5);
    EXPECT_EQ(Text(g->fleetGroupTitle), "EU");

    Record<kkMsrState14> state(kkMsrState14_type);
    // The state's default configuration is converted in the same way as the group's settings, here
    // with bot counts 0 to 9.
    AddSettings(&state->defaultFleetConfig, 10, 0);
    auto s = Lift<kkMsrState>(state, kkMsrState_type);
    ExpectVariants(s->defaultConfigVariants, 10, 0);

    Record<kkMsrState14> empty(kkMsrState14_type);
    auto e = Lift<kkMsrState>(empty, kkMsrState_type);
    EXPECT_EQ(e->defaultConfigVariants.count, 0);
}

TEST_F(NetworkCasts, EachServerFleetBecomesAFleetGroup)
{
    // The old fleet is split in two: changelist, settings and allocation go to the group, while
    // names, key, servers, scaling values and registration time go to the single fleet inside it.
    Record<kkMsrState12> old(kkMsrState12_type);
    kkMsrServerFleet2* fleets = kkBlockAppend<kkMsrServerFleet2>(&old->serverFleetList, 2);
    ASSERT_NE(fleets, nullptr);
    for (int f = 0; f < 2; ++f) {
        kkMsrServerFleet2& fleet = fleets[f];
        kkStringSet(&fleet.fleetAliasId, f ? "alias-b" : "alias-a");
        kkStringSet(&fleet.registrationKey, "key");
        kkStringSet(&fleet.fleetTitle, f ? "B" : "A");
        fleet.gameChangelist = 1000 + f;
        // The value needs more than 32 bits, so a narrowed copy would lose its upper part and
        // fail.
        fleet.registrationTime = 0x100000000ull + static_cast<uint64_t>(f);
        // The first fleet gets no settings and the second gets three, with bot counts 10 to 12,
        // which covers the empty list beside a filled one.
        AddSettings(&fleet.sessionSettings, f ? 3 : 0, 10 * f);
        At<kkMsrGameSessionAllocation>(fleet.sessionAllocation, 0).minPlayerSpots = 4 + f;
        At<kkMsrAutoScalingValues>(fleet.autoScalingValues, 0).maxServerInstances = 20 + f;
        // Fleet f has f + 1 servers and the name goes to the last, so reading it back at index f
        // checks both count and order.
        kkMsrDediServerInternal* servers = kkBlockAppend<kkMsrDediServerInternal>(&fleet.serverList, f + 1);
        kkStringSet(&servers[f].serverName, "dedi");
    }
    auto s = Lift<kkMsrState13>(old, kkMsrState13_type);
    ASSERT_EQ(s->fleetGroupList.count, 2);
    for (int f = 0; f < 2; ++f) {
        const kkMsrFleetGroup& g = At<kkMsrFleetGroup>(s->fleetGroupList, f);
        EXPECT_EQ(g.gameChangelist, 1000 + f);
        // The old title belongs to the inner fleet; the group's title and queue list have no
        // source and stay empty.
        EXPECT_EQ(Text(g.fleetGroupTitle), "");
        EXPECT_EQ(g.queueList.count, 0);
        ExpectVariants(g.configVariants, f ? 3 : 0, 10 * f);
        EXPECT_EQ(At<kkMsrGameSessionAllocation>(g.sessionAllocation, 0).minPlayerSpots, 4 + f);
        ASSERT_EQ(g.fleetList.count, 1);
        const kkMsrServerFleet& n = At<kkMsrServerFleet>(g.fleetList, 0);
        EXPECT_EQ(Text(n.fleetAliasId), f ? "alias-b" : "alias-a");
        EXPECT_EQ(Text(n.registrationKey), "key");
        EXPECT_EQ(Text(n.fleetTitle), f ? "B" : "A");
        EXPECT_EQ(Text(n.fleetType), "");
        ASSERT_EQ(n.serverList.count, f + 1);
        EXPECT_EQ(Text(At<kkMsrDediServerInternal>(n.serverList, f).serverName), "dedi");
        EXPECT_EQ(At<kkMsrAutoScalingValues>(n.autoScalingValues, 0).maxServerInstances, 20 + f);
        EXPECT_EQ(n.registrationTime, 0x100000000ull + static_cast<uint64_t>(f));
    }

    Record<kkMsrState12> empty(kkMsrState12_type);
    auto e = Lift<kkMsrState13>(empty, kkMsrState13_type);
    EXPECT_EQ(e->fleetGroupList.count, 0);
}

// A fleet stored without its allocation and scaling values keeps the defaults of the new ones.
TEST_F(NetworkCasts, FleetStoredWithoutSingleElementsKeepsDefaults)
{
    Record<kkMsrState12> old(kkMsrState12_type);
    kkMsrServerFleet2* fleet = kkBlockAppend<kkMsrServerFleet2>(&old->serverFleetList, 1);
    ASSERT_NE(fleet, nullptr);
    kkBlockResize(&fleet->sessionAllocation, 0, false);  // as a file may store it
    kkBlockResize(&fleet->autoScalingValues, 0, false);
    capture.clear();  // the resize reports the count below the minimum
    // Shows that the fleet is still converted although two of its blocks are empty.
    fleet->gameChangelist = 7;
    auto s = Lift<kkMsrState13>(old, kkMsrState13_type);
    ASSERT_EQ(s->fleetGroupList.count, 1);
    const kkMsrFleetGroup& g = At<kkMsrFleetGroup>(s->fleetGroupList, 0);
    EXPECT_EQ(g.gameChangelist, 7);
    // The old count of 0 must not replace the one element the new block starts with.
    EXPECT_EQ(g.sessionAllocation.count, 1);
    ASSERT_EQ(g.fleetList.count, 1);
    EXPECT_EQ(At<kkMsrServerFleet>(g.fleetList, 0).autoScalingValues.count, 1);
}

} // namespace
