// CRC-32C: known values, the start-up check, and the hardware and table paths agreeing everywhere.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixtures/assertcapture.h"
#include "kbag/kkbuffer.h"
#include "kbag/kkcrc.h"

namespace {

// Works out the CRC one bit at a time with the reflected polynomial and no table, so it can check
// the two faster paths independently. The register starts as all ones and is inverted at the end,
// which makes the result for no bytes 0.
uint32_t Bitwise(const uint8_t* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return ~c;
}

} // namespace

TEST(KkCrc, KnownValuesAndSelfTest)
{
    testsupport::AssertCapture capture;
    char digits[] = "123456789";
    kkBuffer buf = {0, 9, 9, digits};
    EXPECT_EQ(kkCrc32c(&buf), 0xE3069283u);
    buf.start = buf.end = 4;
    EXPECT_EQ(kkCrc32c(&buf), 0u);
    buf = {2, 9, 9, digits};  // only the unread bytes count
    EXPECT_EQ(kkCrc32c(&buf), kkCrc32cTable(0, digits + 2, 7));
    for (auto path : {kkCrc32cHardware, kkCrc32cTable}) {
        EXPECT_EQ(path(0, digits, 9), 0xE3069283u);
        EXPECT_EQ(path(0, digits, 0), 0u);
        // The result for the first 4 bytes serves as the start value for the other 5, so a CRC can
        // be built up over several pieces.
        EXPECT_EQ(path(path(0, digits, 4), digits + 4, 5), 0xE3069283u);  // continued
    }
    kkCrcSelfTest();
    EXPECT_EQ(capture.count(), 0u);
}

// Lengths around every stripe boundary of the hardware path, at each alignment.
TEST(KkCrc, PathsAgreeOnEveryLengthAndAlignment)
{
    // The longest read is 3 * 24576 + 3 * 768 + 15 bytes from offset 7, which the 64 spare bytes
    // cover.
    std::vector<uint8_t> data(3 * 24576 + 3 * 768 + 64);
    uint32_t x = 12345;
    for (uint8_t& b : data) {
        // The fixed start value makes a failure repeatable. The byte is taken from higher bits
        // because the low bits of such a generator repeat quickly.
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 23);
    }
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 1600; ++n)
        lengths.push_back(n);
    for (size_t base : {size_t(24576), size_t(24576 + 768), size_t(2 * 24576 + 2 * 768)})
        for (size_t d = 0; d < 40; ++d)
            lengths.push_back(base - 20 + d);
    lengths.push_back(24576 + 768 + 15);
    lengths.push_back(3 * 24576 + 3 * 768 + 15);
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t n : lengths) {
            const uint8_t* p = data.data() + offset;
            const uint32_t table = kkCrc32cTable(0, p, n);
            ASSERT_EQ(kkCrc32cHardware(0, p, n), table) << "offset " << offset << " length " << n;
            // The slow reference checks every 97th short length and each length above 1600.
            if (n % 97 == 0 || n > 1600) {
                ASSERT_EQ(table, Bitwise(p, n)) << "offset " << offset << " length " << n;
            }
        }
}
