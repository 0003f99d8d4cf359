// The eight-lane scans of sourcemesh/wide.h. Only these functions are built for 256-bit
// vectors; the caller asks Available() first.
#include "kcollide/sourcemesh/wide.h"

#include <immintrin.h>

#include <atomic>
#include <limits>

// The helpers need this as well as ReachBlocks, since 256-bit intrinsics cannot be inlined into a
// function built without the target.
#define KC_WIDE __attribute__((target("avx2")))

namespace KC {
namespace wide {

namespace {

bool Supported()
{
    // Needed because sEnabled's initialiser calls this during static initialisation, perhaps
    // before the processor data is set up.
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

} // namespace

bool Available() { return sEnabled.load(std::memory_order_relaxed); }

// Relaxed order is enough: the flag guards no other data.
void SetEnabled(bool enabled) { sEnabled.store(enabled && Supported(), std::memory_order_relaxed); }

KC_WIDE void ReachBlocks(const SourceMesh::SegmentLanes* segments, size_t count, const float p[3], float* reach)
{
    const Lane3 lp = Splat(p);
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.f);
    const __m256 noBound = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    // An odd count would read and write one block past the end; ReachRange rounds down and does
    // the last block itself.
    for (size_t block = 0; block < count; block += 2) {
        const SourceMesh::SegmentLanes& s0 = segments[block];
        const SourceMesh::SegmentLanes& s1 = segments[block + 1];
        const Lane3 sp = Sub(lp, Pair(s0.s0, s1.s0)), e = Pair(s0.e, s1.e);
        // The nearest point's place along the edge, clamped to its ends. With e = (2,0,0),
        // invLength2 = 0.25 and sp = (3,1,0), 6 * 0.25 = 1.5 becomes 1, leaving r = (1,1,0).
        const __m256 t =
            _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(Dot(sp, e), Pair(s0.invLength2, s1.invLength2)), zero), one);
        const Lane3 r = Sub(sp, {_mm256_mul_ps(e.x, t), _mm256_mul_ps(e.y, t), _mm256_mul_ps(e.z, t)});
        __m256 lanes = _mm256_sub_ps(_mm256_sqrt_ps(Dot(r, r)), Pair(s0.pad, s1.pad));
        // This must precede the minimum, which returns its second operand when either is NaN and
        // could lose the lane; minus infinity makes the caller measure the block.
        lanes = _mm256_blendv_ps(noBound, lanes, _mm256_cmp_ps(lanes, lanes, _CMP_ORD_Q));
        // The least within each block, by the four-lane form's steps.
        lanes = _mm256_min_ps(lanes, _mm256_shuffle_ps(lanes, lanes, _MM_SHUFFLE(2, 3, 0, 1)));
        // Shuffles stay within each 128-bit half, so the blocks never mix: {5,3,8,1} becomes
        // {3,3,1,1}, then 1 throughout.
        lanes = _mm256_min_ps(lanes, _mm256_shuffle_ps(lanes, lanes, _MM_SHUFFLE(1, 0, 3, 2)));
        const float least[2] = {_mm256_cvtss_f32(lanes), _mm_cvtss_f32(_mm256_extractf128_ps(lanes, 1))};
        reach[block] = least[0];
        reach[block + 1] = least[1];
    }
}

} // namespace wide
} // namespace KC
