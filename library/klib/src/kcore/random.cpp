/*
 * Draws MT19937 numbers from a block of words kept per thread, so no locking is needed. GetFloat
 * counts RandLeft down and calls Regenerate at zero; the initial state and Seed both leave it at
 * 1, so the next draw builds a fresh block.
 */
#include "kcore/random.h"

#include "kcore/kassert.h"

namespace KCORE {

namespace {
thread_local Random::State tState = {false, 1, nullptr, {}, 0};

void SeedWords(Random::State& s, uint32_t seed)
{
    s.words[0] = seed;
    for (int i = 1; i < Random::kWords; ++i)
        s.words[i] = 1812433253u * (s.words[i - 1] ^ (s.words[i - 1] >> 30)) + uint32_t(i);
    s.seeded = true;
    s.spare = 0;
}
} // namespace

Random::State& Random::ThreadState() { return tState; }

void Random::Seed(uint32_t seed)
{
    SeedWords(tState, seed);
    tState.RandLeft = 1;
}

void Random::Regenerate()
{
    State& s = tState;
    if (!s.seeded)
        SeedWords(s, 5489u);
    s.RandLeft = kWords;
    s.next = s.words;
    const int kM = 397;
    // Works in place and in ascending order: from i = 227 on, the word kM ahead wraps round to one
    // already renewed in this pass.
    for (int i = 0; i < kWords; ++i) {
        uint32_t y = (s.words[i] & 0x80000000u) | (s.words[(i + 1) % kWords] & 0x7FFFFFFFu);
        s.words[i] = s.words[(i + kM) % kWords] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
    }
}

float Random::GetFloat()
{
    State& s = tState;
    K_ASSERT_AT("library/klib/src/kcore/random", 202, s.RandLeft > 0, "State.RandLeft > 0");
    if (--s.RandLeft <= 0)
        Regenerate();
    uint32_t y = *s.next++;
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    // Converting to float rounds to 24 bits, so words from 0xFFFFFF80 up become 2^32 and give
    // exactly 1.
    return float(y) * (1.0f / 4294967296.0f);
}

} // namespace KCORE
