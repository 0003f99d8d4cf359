/*
 * Computes the checksum by one of two routes that must agree bit for bit: table lookups of 16
 * bytes a step, or the SSE4.2 instruction run over three lanes at once. The tables are built at
 * compile time and serve both, as the lanes are joined by lookups too. The processor is asked once
 * during start-up, and kkCrc32c picks the route from that answer for each buffer. Both routes
 * invert the register on entry and exit, so the result of one call can be passed as crc to the
 * next to go on over further data.
 */
#include "kbag/kkcrc.h"

#include <cstring>

#include "kbag/kkbuffer.h"
#include "kcore/initorder.h"
#include "kcore/kassert.h"

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define KK_CRC_HAS_X86 1
#endif

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;
// Both lane lengths must be multiples of 8, the step of Stripe, and match the count their shift
// table is filled with.
constexpr int kLongStripe = 8192; // bytes per lane of the long stripes
constexpr int kShortStripe = 256; // bytes per lane of the short stripes

// Everything follows from the polynomial: slice[k][b] is the register contribution of byte b followed
// by k zero bytes; shiftN[k][b] is the register after N zero bytes were fed into b << 8k.
struct CrcTables {
    uint32_t slice[16][256];
    uint32_t shift8192[4][256];
    uint32_t shift256[4][256];
};

constexpr uint32_t AfterZeroBytes(const uint32_t (&t0)[256], uint32_t reg, int count)
{
    for (int i = 0; i < count; ++i)
        reg = (reg >> 8) ^ t0[reg & 0xFF];
    return reg;
}

// The zero-byte shift is linear over GF(2), so the image of each of the 32 register bits is enough.
constexpr void FillShift(const uint32_t (&t0)[256], uint32_t (&shift)[4][256], int count)
{
    uint32_t basis[32] = {};
    for (int bit = 0; bit < 32; ++bit)
        basis[bit] = AfterZeroBytes(t0, 1u << bit, count);
    for (int k = 0; k < 4; ++k)
        for (int b = 0; b < 256; ++b) {
            // For k = 1 and b = 5 the entry is basis[8] ^ basis[10], the images of the two bits
            // set in 5 << 8.
            uint32_t v = 0;
            for (int j = 0; j < 8; ++j)
                if (b & (1 << j))
                    v ^= basis[8 * k + j];
            shift[k][b] = v;
        }
}

constexpr CrcTables MakeTables()
{
    CrcTables t = {};
    for (uint32_t b = 0; b < 256; ++b) {
        // Feeds one byte through the register bit by bit, lowest first. For b = 128 seven plain
        // shifts leave 1, and the eighth step gives kPolynomial itself.
        uint32_t c = b;
        for (int i = 0; i < 8; ++i)
            c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        t.slice[0][b] = c;
    }
    for (int k = 1; k < 16; ++k)
        for (int b = 0; b < 256; ++b) {
            const uint32_t prev = t.slice[k - 1][b];
            // One more zero byte after the entry of the table before, so slice[0] must be complete
            // first and k must rise.
            t.slice[k][b] = (prev >> 8) ^ t.slice[0][prev & 0xFF];
        }
    FillShift(t.slice[0], t.shift8192, kLongStripe);
    FillShift(t.slice[0], t.shift256, kShortStripe);
    return t;
}

constexpr CrcTables kTables = MakeTables();

inline uint64_t Load64(const uint8_t* p)
{
    // The copy allows any address. Callers take the low byte as the first in memory, which is
    // little-endian order.
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t Shift(const uint32_t (&t)[4][256], uint32_t x)
{
    return t[0][x & 0xFF] ^ t[1][(x >> 8) & 0xFF] ^ t[2][(x >> 16) & 0xFF] ^ t[3][x >> 24];
}

bool DetectHardware()
{
#if KK_CRC_HAS_X86
    __builtin_cpu_init(); // this may run before the compiler's own start-up code has asked the processor
    return __builtin_cpu_supports("sse4.2");
#else
    return false;
#endif
}

struct CrcFeature {
    const bool hardware = DetectHardware();
};
// Before this is constructed, hardware reads as false from zero initialisation, so an earlier
// kkCrc32c takes the table route and gets the same value.
const CrcFeature sFeature K_INIT_PRIORITY(KINIT_CRC_FEATURE);

#if KK_CRC_HAS_X86
// Three independent chains over consecutive thirds of a stripe keep the CRC unit busy; the first chain
// starts from the running register, the others from 0, and the zero-byte shifts join them.
template <int Lane>
__attribute__((target("sse4.2"))) inline uint32_t Stripe(const uint8_t* p, uint32_t c, const uint32_t (&shift)[4][256])
{
    uint64_t c1 = c, c2 = 0, c3 = 0;
    for (int i = 0; i < Lane; i += 8) {
        c1 = _mm_crc32_u64(c1, Load64(p + i));
        c2 = _mm_crc32_u64(c2, Load64(p + Lane + i));
        c3 = _mm_crc32_u64(c3, Load64(p + 2 * Lane + i));
    }
    // The first lane has two lanes after it and is shifted twice, the second once, the third not
    // at all. The shift table must be the one for Lane zero bytes, or the joined value is wrong.
    return Shift(shift, Shift(shift, uint32_t(c1)) ^ uint32_t(c2)) ^ uint32_t(c3);
}
#endif

} // namespace

bool kkCrc32cHasHardware() { return sFeature.hardware; }

uint32_t kkCrc32cTable(uint32_t crc, const void* data, uint64_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const auto& s = kTables.slice;
    // Undoes the final inversion of the previous call; a crc of 0 gives the all-ones starting
    // register.
    uint32_t c = ~crc;
    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        c = (c >> 8) ^ s[0][(c ^ *p++) & 0xFF];
        --length;
    }
    while (length >= 16) {
        // The register is 32 bits wide, so it only affects the first four bytes. Each byte then
        // uses the table for the number of bytes behind it in the block: 15 for the first, 0 for
        // the last.
        const uint64_t a = Load64(p) ^ c;
        const uint64_t b = Load64(p + 8);
        c = s[15][a & 0xFF] ^ s[14][(a >> 8) & 0xFF] ^ s[13][(a >> 16) & 0xFF] ^ s[12][(a >> 24) & 0xFF] ^
            s[11][(a >> 32) & 0xFF] ^ s[10][(a >> 40) & 0xFF] ^ s[9][(a >> 48) & 0xFF] ^ s[8][a >> 56] ^
            s[7][b & 0xFF] ^ s[6][(b >> 8) & 0xFF] ^ s[5][(b >> 16) & 0xFF] ^ s[4][(b >> 24) & 0xFF] ^
            s[3][(b >> 32) & 0xFF] ^ s[2][(b >> 40) & 0xFF] ^ s[1][(b >> 48) & 0xFF] ^ s[0][b >> 56];
        p += 16;
        length -= 16;
    }
    while (length > 0) {
        c = (c >> 8) ^ s[0][(c ^ *p++) & 0xFF];
        --length;
    }
    return ~c;
}

#if KK_CRC_HAS_X86
// On x86, call this only where kkCrc32cHasHardware is true: without SSE4.2 the instruction is
// illegal and ends the process.
__attribute__((target("sse4.2"))) uint32_t kkCrc32cHardware(uint32_t crc, const void* data, uint64_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t c = ~crc;
    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        c = _mm_crc32_u8(c, *p++);
        --length;
    }
    // From an aligned start, 30000 bytes take one long stripe of 24576, seven short ones of 768
    // and six 8-byte words, with no single bytes left.
    while (length >= 3 * kLongStripe) {
        c = Stripe<kLongStripe>(p, c, kTables.shift8192);
        p += 3 * kLongStripe;
        length -= 3 * kLongStripe;
    }
    while (length >= 3 * kShortStripe) {
        c = Stripe<kShortStripe>(p, c, kTables.shift256);
        p += 3 * kShortStripe;
        length -= 3 * kShortStripe;
    }
    uint64_t c64 = c;
    while (length >= 8) {
        c64 = _mm_crc32_u64(c64, Load64(p));
        p += 8;
        length -= 8;
    }
    c = uint32_t(c64);
    while (length > 0) {
        c = _mm_crc32_u8(c, *p++);
        --length;
    }
    return ~c;
}
#else
uint32_t kkCrc32cHardware(uint32_t crc, const void* data, uint64_t length) { return kkCrc32cTable(crc, data, length); }
#endif

uint32_t kkCrc32c(const kkBuffer* buf)
{
    const int used = kkBufferUsed(buf);
    // Matches the value either route gives for zero bytes, where the two inversions cancel out.
    if (used <= 0)
        return 0;
    const char* data = buf->data + buf->start;
    return sFeature.hardware ? kkCrc32cHardware(0, data, uint64_t(used)) : kkCrc32cTable(0, data, uint64_t(used));
}

void kkCrcSelfTest()
{
    // Large enough for two long and 21 short stripes on the hardware route, whatever the alignment
    // of data. Only the route chosen for this processor is checked.
    const int kSize = 65536;
    kkBuffer* buf = kkBufferAllocate(kSize);
    for (int i = 0; i < kSize; ++i)
        buf->data[i] = char(i & 0xFF);
    buf->end = kSize;
    const uint32_t crc = kkCrc32c(buf);
    kkBufferFree(buf);
    K_ASSERT_AT("library/klib/src/kbag/kkcrc", __LINE__, crc == 2720313149u, "crc == 2720313149",
                "Unexpected CRC value: %u", crc);
}
