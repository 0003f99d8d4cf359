// KCORE::Random: one MT19937 generator per thread, made ready on the thread's first draw and seeded
// with 5489 unless the thread seeds it.
#pragma once

#include <cstdint>

namespace KCORE {

class Random {
public:
    static constexpr int kWords = 624;

    struct State {
        bool seeded;
        int32_t RandLeft; // numbers left in the current block
        uint32_t* next;   // next word of the block to hand out
        uint32_t words[kWords];
        uint32_t spare;
    };

    // Restarts the calling thread's sequence; the next draw regenerates the block.
    static void Seed(uint32_t seed);
    // Seeds with 5489 when never seeded, then computes the next block of 624 words.
    static void Regenerate();
    // The calling thread's next number as a float in [0, 1]: the tempered word times 2^-32.
    static float GetFloat();

    static State& ThreadState();
};

} // namespace KCORE
