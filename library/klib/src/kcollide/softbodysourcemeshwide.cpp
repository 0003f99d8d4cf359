// The eight-lane scans of softbodysourcemeshwide.h. Only these functions are built for 256-bit
// vectors; the caller asks Available() first.
#include "kcollide/softbodysourcemeshwide.h"

#include <immintrin.h>

#include <atomic>
#include <limits>

// Measures one point against line segments and triangles eight lanes at a time, by joining two
// neighbouring four-lane blocks into one 256-bit vector, the first block in the low half. Both
// scans split their result by block again at the end, so a caller still gets one answer for each
// four-lane block. Available() reads a flag that starts as the processor's own support and that
// SetEnabled() can change. The scans don't read that flag themselves, and on a processor without
// AVX2 they would stop on an illegal instruction.
#define KC_WIDE __attribute__((target("avx2")))

namespace KC {
namespace wide {

namespace {

bool Supported()
{
    // sEnabled calls this during static initialisation, so the processor data that the next line
    // reads is filled in here first.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

std::atomic<bool> sEnabled{Supported()};

struct Lane3 {
    __m256 x, y, z;
};

// Lanes 0-3 from the first block's four, lanes 4-7 from the second's.
KC_WIDE inline __m256 Pair(const float (&lo)[4], const float (&hi)[4])
{
    // The high half is the first argument. The aligned loads need both arrays on 16-byte
    // boundaries.
    return _mm256_set_m128(_mm_load_ps(hi), _mm_load_ps(lo));
}
KC_WIDE inline Lane3 Pair(const float (&lo)[3][4], const float (&hi)[3][4])
{
    return {Pair(lo[0], hi[0]), Pair(lo[1], hi[1]), Pair(lo[2], hi[2])};
}
KC_WIDE inline Lane3 Sub(const Lane3& a, const Lane3& b)
{
    return {_mm256_sub_ps(a.x, b.x), _mm256_sub_ps(a.y, b.y), _mm256_sub_ps(a.z, b.z)};
}
// Summed left to right, as the four-lane Dot.
KC_WIDE inline __m256 Dot(const Lane3& a, const Lane3& b)
{
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a.x, b.x), _mm256_mul_ps(a.y, b.y)), _mm256_mul_ps(a.z, b.z));
}
KC_WIDE inline Lane3 Splat(const float p[3])
{
    return {_mm256_set1_ps(p[0]), _mm256_set1_ps(p[1]), _mm256_set1_ps(p[2])};
}
// An ordered compare: a lane with a NaN on either side gives false, which MayStrayPair relies on.
KC_WIDE inline __m256 Le(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_LE_OS); }

} // namespace

bool Available() { return sEnabled.load(std::memory_order_relaxed); }

// Asking for the wide form on a processor without it leaves the flag false.
void SetEnabled(bool enabled) { sEnabled.store(enabled && Supported(), std::memory_order_relaxed); }

// Blocks go in twos, so an odd count needs one more readable block and one more slot in reach:
// count 3 also reads segments[3] and writes reach[3]. Returns the block with the least reach, or 0
// when count is 0.
KC_WIDE size_t ReachBlocks(const SourceMesh::SegmentLanes* segments, size_t count, const float p[3], float* reach)
{
    const Lane3 lp = Splat(p);
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.f);
    const __m256 noBound = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    size_t nearest = 0;
    float nearestReach = std::numeric_limits<float>::infinity();
    for (size_t block = 0; block < count; block += 2) {
        const SourceMesh::SegmentLanes& s0 = segments[block];
        const SourceMesh::SegmentLanes& s1 = segments[block + 1];
        const Lane3 sp = Sub(lp, Pair(s0.s0, s1.s0)), e = Pair(s0.e, s1.e);
        // Place along the segment, clamped to its ends: sp (3,1,0), e (2,0,0) and invLength2 0.25
        // give 1.5, so t is 1 and r is (1,1,0). The maximum returns its second operand for a NaN,
        // so a NaN product becomes 0.
        const __m256 t =
            _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(Dot(sp, e), Pair(s0.invLength2, s1.invLength2)), zero), one);
        const Lane3 r = Sub(sp, {_mm256_mul_ps(e.x, t), _mm256_mul_ps(e.y, t), _mm256_mul_ps(e.z, t)});
        __m256 lanes = _mm256_sub_ps(_mm256_sqrt_ps(Dot(r, r)), Pair(s0.pad, s1.pad));
        // A NaN lane becomes minus infinity, the least bound there is, instead of being kept or
        // dropped by the minimums according to operand order.
        lanes = _mm256_blendv_ps(noBound, lanes, _mm256_cmp_ps(lanes, lanes, _CMP_ORD_Q));
        // The least within each block, by the four-lane form's steps.
        lanes = _mm256_min_ps(lanes, _mm256_shuffle_ps(lanes, lanes, _MM_SHUFFLE(2, 3, 0, 1)));
        // Shuffles stay inside each 128-bit half, so the blocks never mix: 4,1,3,2 becomes 1,1,2,2
        // and then 1,1,1,1.
        lanes = _mm256_min_ps(lanes, _mm256_shuffle_ps(lanes, lanes, _MM_SHUFFLE(1, 0, 3, 2)));
        const float least[2] = {_mm256_cvtss_f32(lanes), _mm_cvtss_f32(_mm256_extractf128_ps(lanes, 1))};
        for (int k = 0; k < 2; ++k) {
            reach[block + size_t(k)] = least[k];
            // Strictly less, so the earlier block wins a tie.
            if (least[k] < nearestReach) {
                nearestReach = least[k];
                nearest = block + size_t(k);
            }
        }
    }
    return nearest;
}

// Bit 0 answers for blocks[0] and bit 1 for blocks[1], set when at least one of the block's four
// lanes passes none of the region tests. NaN fails them all, so such a lane sets its block's bit.
KC_WIDE int MayStrayPair(const SourceMesh::TriangleLanes* blocks, const float p[3])
{
    const SourceMesh::TriangleLanes& t0 = blocks[0];
    const SourceMesh::TriangleLanes& t1 = blocks[1];
    const __m256 zero = _mm256_setzero_ps();
    const Lane3 lp = Splat(p);
    const Lane3 a = Pair(t0.a, t1.a), b = Pair(t0.b, t1.b), c = Pair(t0.c, t1.c);
    const Lane3 ab = Pair(t0.ab, t1.ab), ac = Pair(t0.ac, t1.ac);
    const Lane3 ap = Sub(lp, a), bp = Sub(lp, b), cp = Sub(lp, c);
    const __m256 d1 = Dot(ab, ap), d2 = Dot(ac, ap), d3 = Dot(ab, bp);
    const __m256 d4 = Dot(ac, bp), d5 = Dot(ab, cp), d6 = Dot(ac, cp);
    const __m256 vc = _mm256_sub_ps(_mm256_mul_ps(d1, d4), _mm256_mul_ps(d3, d2));
    const __m256 vb = _mm256_sub_ps(_mm256_mul_ps(d5, d2), _mm256_mul_ps(d1, d6));
    const __m256 va = _mm256_sub_ps(_mm256_mul_ps(d3, d6), _mm256_mul_ps(d5, d4));
    const __m256 d43 = _mm256_sub_ps(d4, d3), d56 = _mm256_sub_ps(d5, d6);
    // The region tests of ClosestPointOnTriangle; a point of the triangle comes from any of them, or
    // from the face when va, vb and vc are all at least zero.
    const __m256 atA = _mm256_and_ps(Le(d1, zero), Le(d2, zero));
    const __m256 atB = _mm256_and_ps(Le(zero, d3), Le(d4, d3));
    const __m256 onAB = _mm256_and_ps(Le(vc, zero), _mm256_and_ps(Le(zero, d1), Le(d3, zero)));
    const __m256 atC = _mm256_and_ps(Le(zero, d6), Le(d5, d6));
    const __m256 onAC = _mm256_and_ps(Le(vb, zero), _mm256_and_ps(Le(zero, d2), Le(d6, zero)));
    const __m256 onBC = _mm256_and_ps(Le(va, zero), _mm256_and_ps(Le(zero, d43), Le(zero, d56)));
    const __m256 inFace = _mm256_and_ps(Le(zero, va), _mm256_and_ps(Le(zero, vb), Le(zero, vc)));
    const __m256 stays = _mm256_or_ps(
        _mm256_or_ps(_mm256_or_ps(_mm256_or_ps(atA, atB), _mm256_or_ps(onAB, atC)), _mm256_or_ps(onAC, onBC)), inFace);
    const int mask = _mm256_movemask_ps(stays);
    // A mask of 0xBF has its low four lanes full and one high lane missing, giving 2.
    return ((mask & 0xf) != 0xf ? 1 : 0) | ((mask >> 4) != 0xf ? 2 : 0);
}

} // namespace wide
} // namespace KC
