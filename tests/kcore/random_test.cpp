// The per-thread MT19937 generator against the standard library's reference engine.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "kcore/random.h"

namespace {

// The conversion to float rounds y to 24 significant bits, and the multiplication by 2^-32 changes
// just the exponent. The one rounding step makes exact comparison with the generator possible.
float Expected(uint32_t y) { return float(y) * (1.0f / 4294967296.0f); }

TEST(Random, SeedZeroFollowsTheReferenceAcrossBlocks)
{
    KCORE::Random::Seed(0);
    std::mt19937 ref(0);
    uint32_t first = ref();
    // The literal pins the reference engine's own first output, so a mistake in seeding it cannot
    // pass unnoticed.
    EXPECT_EQ(first, 2357136044u);
    EXPECT_EQ(KCORE::Random::GetFloat(), Expected(first));
    // MT19937 regenerates its state in blocks of 624 words. These 1877 draws cross three block
    // boundaries, and i starts at 1 because draw 0 was checked above.
    for (int i = 1; i < 3 * 624 + 5; ++i)
        ASSERT_EQ(KCORE::Random::GetFloat(), Expected(ref())) << i;
}

TEST(Random, UnseededThreadDrawsTheDefaultSequence)
{
    std::vector<float> got;
    std::thread t([&] {
        // 700 draws go past the first block of 624. The values are stored here and compared after
        // join(), when the vector has one user again.
        for (int i = 0; i < 700; ++i)
            got.push_back(KCORE::Random::GetFloat());
    });
    t.join();
    std::mt19937 ref;   // default seed 5489
    uint32_t first = ref();
    EXPECT_EQ(first, 3499211612u);
    EXPECT_EQ(got[0], Expected(first));
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_EQ(got[i], Expected(ref())) << i;
}

TEST(Random, ThreadsDoNotShareSequences)
{
    KCORE::Random::Seed(7);
    KCORE::Random::GetFloat();
    float otherFirst = 0;
    std::thread t([&] {
        KCORE::Random::Seed(7);
        otherFirst = KCORE::Random::GetFloat();
    });
    t.join();
    std::mt19937 ref(7);
    uint32_t a = ref(), b = ref();
    EXPECT_EQ(otherFirst, Expected(a));
    EXPECT_EQ(KCORE::Random::GetFloat(), Expected(b));
}

TEST(Random, TopValuesRoundToOne)
{
    // Floats just below 2^32 are 256 apart, so 4294967168 = 2^32 - 128 is a tie and goes to the
    // even neighbour, 2^32. One less rounds down to 2^32 - 256, which gives 1 - 2^-24.
    EXPECT_EQ(Expected(4294967168u), 1.0f);
    EXPECT_LT(Expected(4294967167u), 1.0f);
    // Reseeding restarts the sequence at once.
    KCORE::Random::Seed(0);
    KCORE::Random::GetFloat();
    KCORE::Random::Seed(0);
    EXPECT_EQ(KCORE::Random::GetFloat(), Expected(2357136044u));
}

} // namespace
