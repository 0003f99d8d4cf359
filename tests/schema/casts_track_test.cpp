// Conversion functions of the track records: track cameras and track data.
#include <gtest/gtest.h>

#include <cstdint>

#include "casttest.h"

using casttest::At;
using casttest::Lift;
using casttest::Record;

namespace {

// Follows track cameras from version 4 to the current one, then checks single steps of the track
// data. The camera steps build on each other: flags decide the type and the number of positions,
// positions are then paired with rotations, and the pairs grow into full entries. Each of these
// steps has its own test with counts of one or more, and the chain is run once as a whole.
// ExpectEq compares vectors exactly, which suits values that are copied and not computed.
class TrackCasts : public casttest::CastTest {};

void ExpectEq(const kkVector3& a, const kkVector3& b, const char* what)
{
    // The label names the vector in the message, since a component value alone would not tell
    // which one failed.
    EXPECT_EQ(a.x, b.x) << what;
    EXPECT_EQ(a.y, b.y) << what;
    EXPECT_EQ(a.z, b.z) << what;
}

TEST_F(TrackCasts, CameraFlagsGiveItsTypeAndPositions)
{
    // Bit 0x8 gives type 2 and a second position, bit 0x1 gives type 1, and neither gives 0. With
    // both set, as in 0xf, 0x8 wins. The two bits are then removed and the rest kept: 0xf leaves
    // 0x6, and 0x3 leaves 0x2.
    const struct {
        uint32_t flags;
        int32_t type;
        uint32_t newFlags;
        int32_t positions;
    } cases[] = {{0x9, 2, 0x0, 2}, {0x3, 1, 0x2, 1}, {0x4, 0, 0x4, 1}, {0xf, 2, 0x6, 2}, {0x0, 0, 0x0, 1}};
    const kkVector3 start{1, 2, 3};
    const kkVector3 end{4, 5, 6};
    const kkVector3 rotation{10, 20, 30};
    for (const auto& c : cases) {
        Record<kkTrackCamera4> old(kkTrackCamera4_type);
        old->flags = c.flags;
        old->position = start;
        // The end position is set in all cases, so a count of 1 shows that it is dropped when bit
        // 0x8 is missing.
        old->endPosition = end;
        old->fixedRotation = rotation;
        old->defaultFov = 70.0f;
        auto cam = Lift<kkTrackCamera5>(old, kkTrackCamera5_type);
        EXPECT_EQ(cam->type, c.type) << c.flags;
        EXPECT_EQ(cam->flags, c.newFlags) << c.flags;
        ExpectEq(cam->rotation, rotation, "rotation");
        EXPECT_EQ(cam->defaultFov, 70.0f);
        ASSERT_EQ(cam->position.count, c.positions) << c.flags;
        ExpectEq(At<kkVector3Box>(cam->position, 0).value, start, "start");
        // The second position exists in the two-position cases alone.
        if (c.positions == 2)
            ExpectEq(At<kkVector3Box>(cam->position, 1).value, end, "end");
    }
}

TEST_F(TrackCasts, CameraPositionsGetTheirRotations)
{
    const kkVector3 rotation{1, 1, 1};
    const kkVector3 endRotation{2, 2, 2};
    // One position is the special case, as it is first and last at once; three adds an entry
    // between the ends.
    for (int32_t n : {1, 2, 3}) {
        Record<kkTrackCamera5> old(kkTrackCamera5_type);
        kkBlockSetCount(&old->position, n);
        for (int32_t i = 0; i < n; ++i)
            At<kkVector3Box>(old->position, i).value = {static_cast<float>(i), 0, 0};
        old->rotation = rotation;
        old->endRotation = endRotation;
        auto cam = Lift<kkTrackCamera6>(old, kkTrackCamera6_type);
        ASSERT_EQ(cam->posAndRot.count, n);
        for (int32_t i = 0; i < n; ++i) {
            const kkTrackCameraPosRotEntry& e = At<kkTrackCameraPosRotEntry>(cam->posAndRot, i);
            EXPECT_EQ(e.position.x, static_cast<float>(i));
            // The last entry takes the end rotation unless it is also the first. One position
            // therefore keeps the start rotation, and three get start, start, end.
            ExpectEq(e.rotation, i == n - 1 && i > 0 ? endRotation : rotation, "rotation");
        }
    }

    // Stored without positions: the new block keeps its one default entry.
    auto raw = Record<kkTrackCamera5>::Raw(kkTrackCamera5_type);
    auto cam = Lift<kkTrackCamera6>(raw, kkTrackCamera6_type);
    ASSERT_EQ(cam->posAndRot.count, 1);
    ExpectEq(At<kkTrackCameraPosRotEntry>(cam->posAndRot, 0).position, {0, 0, 0}, "default position");
}

TEST_F(TrackCasts, CameraEntriesGainTheirDefaults)
{
    Record<kkTrackCamera6> old(kkTrackCamera6_type);
    kkBlockSetCount(&old->posAndRot, 3);
    // The index goes into the first component of the position and the last of the rotation, so a
    // swapped entry or a mixed-up pair is noticed.
    for (int32_t i = 0; i < 3; ++i)
        At<kkTrackCameraPosRotEntry>(old->posAndRot, i) = {{static_cast<float>(i), 1, 2}, {3, 4, static_cast<float>(i)}};
    auto cam = Lift<kkTrackCamera7>(old, kkTrackCamera7_type);
    ASSERT_EQ(cam->dataEntry.count, 3);
    for (int32_t i = 0; i < 3; ++i) {
        const kkTrackCameraEntry& e = At<kkTrackCameraEntry>(cam->dataEntry, i);
        ExpectEq(e.position, {static_cast<float>(i), 1, 2}, "position");
        ExpectEq(e.rotation, {3, 4, static_cast<float>(i)}, "rotation");
        // Field of view, screen position and smoothing have no source in the old entry and must
        // hold their defaults in all three entries.
        EXPECT_EQ(e.fieldOfView, 58.0f);
        EXPECT_EQ(e.screenPosition.x, 0.5f);
        EXPECT_EQ(e.smoothingVelPosPred.z, 1.0f);
    }

    auto raw = Record<kkTrackCamera6>::Raw(kkTrackCamera6_type);
    auto none = Lift<kkTrackCamera7>(raw, kkTrackCamera7_type);
    // Without stored entries the new block keeps one default entry and does not become empty.
    EXPECT_EQ(none->dataEntry.count, 1);
}

TEST_F(TrackCasts, CameraMovesBetweenTheSectorsItIsActiveIn)
{
    Record<kkTrackCamera10> old(kkTrackCamera10_type);
    old->activeBetweenSectors = {3, 7};
    auto cam = Lift<kkTrackCamera>(old, kkTrackCamera_type);
    // The new range starts as a copy of the active one, {3, 7}, and the active range itself must
    // survive.
    EXPECT_EQ(cam->moveBetweenSectors.x, 3);
    EXPECT_EQ(cam->moveBetweenSectors.y, 7);
    EXPECT_EQ(cam->activeBetweenSectors.y, 7);
}

// A version 4 camera passes all four camera functions on its way to the current version.
TEST_F(TrackCasts, OldCameraReachesTheCurrentVersion)
{
    Record<kkTrackCamera4> old(kkTrackCamera4_type);
    // Bit 0x8 selects type 2 with two positions and is then removed, which leaves 0x2. The count
    // of 2 has to last through the later steps.
    old->flags = 0x8 | 0x2;
    old->position = {1, 2, 3};
    old->endPosition = {4, 5, 6};
    old->fixedRotation = {7, 8, 9};
    old->activeBetweenSectors = {1, 2};
    auto cam = Lift<kkTrackCamera>(old, kkTrackCamera_type);
    EXPECT_EQ(cam->type, 2);
    EXPECT_EQ(cam->flags, 0x2u);
    ASSERT_EQ(cam->dataEntry.count, 2);
    ExpectEq(At<kkTrackCameraEntry>(cam->dataEntry, 0).position, {1, 2, 3}, "first position");
    ExpectEq(At<kkTrackCameraEntry>(cam->dataEntry, 1).position, {4, 5, 6}, "second position");
    // The end rotation of version 5 started at its default, so the last entry takes it.
    ExpectEq(At<kkTrackCameraEntry>(cam->dataEntry, 0).rotation, {7, 8, 9}, "first rotation");
    ExpectEq(At<kkTrackCameraEntry>(cam->dataEntry, 1).rotation, {0, 0, 0}, "last rotation");
    // The y of the old active range, 2, is copied by the last camera step.
    EXPECT_EQ(cam->moveBetweenSectors.y, 2);
}

TEST_F(TrackCasts, TrackDataKeepsTheFirstCameraSet)
{
    Record<kkTrackData1> old(kkTrackData1_type);
    // The sets hold two and three cameras, so the resulting count tells which was used: 2 is the
    // first set, 3 the second, and 5 would be both joined.
    kkTrackCameraList* sets = kkBlockAppend<kkTrackCameraList>(&old->cameraSets, 2);
    ASSERT_NE(sets, nullptr);
    kkTrackCamera* first = kkBlockAppend<kkTrackCamera>(&sets[0].cameras, 2);
    first[0].defaultFov = 40.0f;
    first[1].defaultFov = 41.0f;
    kkBlockAppend<kkTrackCamera>(&sets[1].cameras, 3);
    auto data = Lift<kkTrackData2>(old, kkTrackData2_type);
    ASSERT_EQ(data->cameras.count, 2);
    // Index 1 with 41 shows that the cameras themselves arrive in order, not just their number.
    EXPECT_EQ(At<kkTrackCamera>(data->cameras, 1).defaultFov, 41.0f);

    Record<kkTrackData1> empty(kkTrackData1_type);
    // Without a set there is no first one to read, and the camera list must stay empty.
    auto none = Lift<kkTrackData2>(empty, kkTrackData2_type);
    EXPECT_EQ(none->cameras.count, 0);
}

TEST_F(TrackCasts, TrackDataMinimapCentreAndFreeCamDistance)
{
    Record<kkTrackData3> three(kkTrackData3_type);
    // The second component becomes Z and not Y, as the names of the new fields show.
    three->minimapWorldCenter = {-120.5f, 33.0f};
    auto four = Lift<kkTrackData4>(three, kkTrackData4_type);
    EXPECT_EQ(four->minimapWorldCenterX, -120.5f);
    EXPECT_EQ(four->minimapWorldCenterZ, 33.0f);

    Record<kkTrackData14> fourteen(kkTrackData14_type);
    // One old limit serves both axes: 75 is expected for X and for Z.
    fourteen->freeCamMaxDistance = 75.0f;
    auto fifteen = Lift<kkTrackData15>(fourteen, kkTrackData15_type);
    EXPECT_EQ(fifteen->freeCamMaxDistanceX, 75.0f);
    EXPECT_EQ(fifteen->freeCamMaxDistanceZ, 75.0f);
}

} // namespace
