// Box against box: a separating-axis search over the 15 candidate axes, then either one edge-edge
// contact or the incident face clipped against the reference face.
#include <cfloat>
#include <cmath>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "kcollide/kpcontactcheck.h"
#include "kcollide/kpintersect.h"
#include "kcore/kassert.h"

namespace KC {

using KCORE::Matrix4;
using KCORE::Vector3;

namespace {

struct Box {
    Vector3 center;  // world
    Vector3 axis[3]; // rows of the world frame
    float half[3];

    // The centre is mapped by the frame, summed as Matrix4::TransformPoint sums it.
    Box(const float c[3], const float halfExtents[3], const Matrix4& frame)
        : center(c[0] * frame.m[0] + c[1] * frame.m[4] + c[2] * frame.m[8] + frame.m[12],
                 c[0] * frame.m[1] + c[1] * frame.m[5] + c[2] * frame.m[9] + frame.m[13],
                 c[0] * frame.m[2] + c[1] * frame.m[6] + c[2] * frame.m[10] + frame.m[14]),
          axis{Vector3(frame.m[0], frame.m[1], frame.m[2]), Vector3(frame.m[4], frame.m[5], frame.m[6]),
               Vector3(frame.m[8], frame.m[9], frame.m[10])},
          half{halfExtents[0], halfExtents[1], halfExtents[2]}
    {
    }
};

// The data a box test reads: centre, half extents, the frame's axes and translation.
bool BoxIsFinite(const float center[3], const float halfExtents[3], const Matrix4& frame)
{
    return kpAllFinite(center[0], center[1], center[2], halfExtents[0], halfExtents[1], halfExtents[2]) &&
           kpFrameIsFinite(frame);
}

// The IEEE square root without the library call that only sets errno for negative input.
inline float Sqrt(float x)
{
#if defined(__SSE__)
    return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x)));
#else
    return std::sqrt(x);
#endif
}

// One pass of the rectangle clipping against the boundary `axis` = bound, keeping the side towards
// zero (x < w for sign +1, x > -w for sign -1). Returns the count; stops at 8 emitted points (the
// caller then takes them as the result).
template <int axis, int sign>
int ClipPass(const float* in, int count, float* out, float bound)
{
    constexpr int other = 1 - axis;
    auto inside = [bound](float x) { return sign > 0 ? x < bound : x > bound; };
    int emitted = 0;
    if (count <= 0)
        return 0;
    const float* r = in + 2 * (count - 1);
    bool rIn = inside(r[axis]);
    for (int i = 0; i < count; ++i) {
        const float* p = in + 2 * i;
        const bool pIn = inside(p[axis]);
        if (rIn) {
            out[2 * emitted] = r[0];
            out[2 * emitted + 1] = r[1];
            if (++emitted == 8)
                return emitted;
        }
        if (rIn != pIn) {
            out[2 * emitted + axis] = bound;
            out[2 * emitted + other] = r[other] + (bound - r[axis]) * (p[other] - r[other]) / (p[axis] - r[axis]);
            if (++emitted == 8)
                return emitted;
        }
        r = p;
        rIn = pIn;
    }
    return emitted;
}

// The best axis so far: its value s, code, inversion flag, and for an edge axis its direction in
// A's axes with its length; T is the value an edge axis has to beat.
struct BestAxis {
    float s;
    float T;
    int code = 0;
    bool invert = false;
    float n[3] = {0.f, 0.f, 0.f};
    float nLength = 0.f;
};

// Face axis k (a_0..a_2, then b_0..b_2); true when it separates the boxes. A later axis must beat
// the best strictly, so earlier axes keep ties.
template <int k>
inline bool FaceAxis(BestAxis& best, const float e1[6], const float Q[3][3], const float* hA, const float* hB)
{
    float e2;
    if (k < 3)
        e2 = hA[k] + hB[0] * Q[k][0] + hB[1] * Q[k][1] + hB[2] * Q[k][2];
    else
        e2 = hB[k - 3] + hA[0] * Q[0][k - 3] + hA[1] * Q[1][k - 3] + hA[2] * Q[2][k - 3];
    const float s2 = std::fabs(e1[k]) - e2;
    if (s2 > 0.f)
        return true;
    if (s2 > best.s) {
        best.s = s2;
        best.invert = e1[k] < 0.f;
        best.code = k + 1;
    }
    return false;
}

// Edge axis a_i x b_j (code 8 + 4i + j); true when it separates the boxes. (i1, i2) and (j1, j2)
// are the cyclic successors of i and j; the half-extent terms are summed in increasing index, A's
// before B's, so every axis adds its terms in one fixed order.
template <int i, int j>
inline bool EdgeAxis(BestAxis& best, const float pp[3], const float c[3][3], const float Q[3][3], const float* hA,
                     const float* hB)
{
    constexpr int i1 = (i + 1) % 3, i2 = (i + 2) % 3;
    constexpr int j1 = (j + 1) % 3, j2 = (j + 2) % 3;
    constexpr int ia = i1 < i2 ? i1 : i2, ib = i1 < i2 ? i2 : i1;
    constexpr int ja = j1 < j2 ? j1 : j2, jb = j1 < j2 ? j2 : j1;
    const float e1 = pp[i2] * c[i1][j] - pp[i1] * c[i2][j];
    const float e2 =
        hA[ia] * Q[3 - i - ia][j] + hA[ib] * Q[3 - i - ib][j] + hB[ja] * Q[i][3 - j - ja] + hB[jb] * Q[i][3 - j - jb];
    const float s2 = std::fabs(e1) - e2;
    if (s2 > 0.f)
        return true;
    float en[3];
    en[i] = 0.f;
    en[i1] = -c[i2][j];
    en[i2] = c[i1][j];
    const float l = Sqrt(en[0] * en[0] + en[1] * en[1] + en[2] * en[2]);
    if (l <= 1e-19f)
        return false;
    if (s2 / l > best.T) {
        best.s = s2 / l;
        best.T = s2 / l;
        best.n[0] = en[0];
        best.n[1] = en[1];
        best.n[2] = en[2];
        best.nLength = l;
        best.invert = e1 < 0.f;
        best.code = 8 + 4 * i + j;
    }
    return false;
}

} // namespace

int kpClipQuadToRect(const float halfSizes[2], const float quad[8], float out[16])
{
    // Four passes, x < w, x > -w, y < h, y > -h; a pass that reaches 8 points ends the clipping.
    float a[16], b[16];
    int count = ClipPass<0, 1>(quad, 4, a, halfSizes[0]);
    if (count < 8) {
        count = ClipPass<0, -1>(a, count, b, -halfSizes[0]);
        if (count < 8) {
            count = ClipPass<1, 1>(b, count, a, halfSizes[1]);
            if (count < 8)
                return ClipPass<1, -1>(a, count, out, -halfSizes[1]);
            for (int i = 0; i < 16; ++i)
                out[i] = a[i];
            return 8;
        }
        for (int i = 0; i < 16; ++i)
            out[i] = b[i];
        return 8;
    }
    for (int i = 0; i < 16; ++i)
        out[i] = a[i];
    return 8;
}

void kpBoxBoxReduceContacts(int n, const float* points, int m, int i0, int* outIndices)
{
    K_ASSERT(n > 0 && n <= 8);
    K_ASSERT(i0 >= 0 && i0 < n);
    K_ASSERT(m > 0 && m <= n);
    if (n < 1 || n > 8 || i0 < 0 || i0 >= n || m < 1 || m > n)
        return; // only reached past an ignored assertion: nothing sound to choose
    if (n == 1) {
        outIndices[0] = 0;
        return;
    }
    float cx, cy;
    if (n == 2) {
        cx = 0.5f * (points[0] + points[2]);
        cy = 0.5f * (points[1] + points[3]);
    } else {
        float area = 0.f;
        cx = 0.f;
        cy = 0.f;
        for (int k = 0; k < n; ++k) {
            const float* p = points + 2 * k;
            const float* q = points + 2 * ((k + 1) % n);
            const float qk = p[0] * q[1] - q[0] * p[1];
            area += qk;
            cx += qk * (p[0] + q[0]);
            cy += qk * (p[1] + q[1]);
        }
        const float f = 0.33333334f / area;
        cx *= f;
        cy *= f;
        // A collinear set (an edge-on flat box) has no area and its centroid no value; its mean
        // keeps the spread well defined instead of collapsing every pick onto index 0.
        if (!std::isfinite(cx) || !std::isfinite(cy)) {
            cx = 0.f;
            cy = 0.f;
            for (int k = 0; k < n; ++k) {
                cx += points[2 * k];
                cy += points[2 * k + 1];
            }
            cx /= static_cast<float>(n);
            cy /= static_cast<float>(n);
        }
    }
    float angle[8];
    for (int k = 0; k < n; ++k)
        angle[k] = std::atan2(points[2 * k + 1] - cy, points[2 * k] - cx);

    const float pi = 3.14159265f;
    bool available[8];
    for (int k = 0; k < n; ++k)
        available[k] = true;
    available[i0] = false;
    outIndices[0] = i0;
    for (int j = 1; j < m; ++j) {
        float target = angle[i0] + static_cast<float>(j) * (2.f * pi / static_cast<float>(m));
        if (target > pi)
            target -= 2.f * pi;
        float best = FLT_MAX;
        int chosen = 0;
        for (int k = 0; k < n; ++k) {
            if (!available[k])
                continue;
            float d = std::fabs(angle[k] - target);
            if (d > pi)
                d = 2.f * pi - d;
            if (d <= best) { // equal distances: the later point wins
                best = d;
                chosen = k;
            }
        }
        outIndices[j] = chosen;
        available[chosen] = false;
    }
}

int kpIntersectBoxBox(const float centerA[3], const float halfExtentsA[3], const Matrix4& frameA,
                      const float centerB[3], const float halfExtentsB[3], const Matrix4& frameB, kpContact* contacts,
                      int limit)
{
    if (limit < 1)
        return 0; // no room for a contact
    const Box A(centerA, halfExtentsA, frameA);
    const Box B(centerB, halfExtentsB, frameB);
    // Checked only where contacts are written. A world centre sums each local centre coordinate times
    // a frame entry, over every entry but the fourth column: it is finite only when all of them are
    // (a NaN spreads, an infinity stays or meets a zero or its opposite and becomes NaN).
    const auto inputFinite = [&] {
        return kpAllFinite(A.center.x, A.center.y, A.center.z, B.center.x, B.center.y, B.center.z, A.half[0], A.half[1],
                           A.half[2], B.half[0], B.half[1], B.half[2]);
    };
    const Vector3* a = A.axis;
    const Vector3* b = B.axis;
    const float* hA = A.half;
    const float* hB = B.half;

    const Vector3 p = B.center - A.center;
    const float pp[3] = {p.Dot(a[0]), p.Dot(a[1]), p.Dot(a[2])};
    // The relative rotation c_ij = a_i . b_j (A's rotation times B's transposed).
    float c[3][3], Q[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            c[i][j] = a[i].Dot(b[j]);
            Q[i][j] = std::fabs(c[i][j]);
        }

    BestAxis best;
    best.s = -FLT_MAX;
    const float faceE1[6] = {pp[0], pp[1], pp[2], p.Dot(b[0]), p.Dot(b[1]), p.Dot(b[2])};
    if (FaceAxis<0>(best, faceE1, Q, hA, hB) || FaceAxis<1>(best, faceE1, Q, hA, hB) ||
        FaceAxis<2>(best, faceE1, Q, hA, hB) || FaceAxis<3>(best, faceE1, Q, hA, hB) ||
        FaceAxis<4>(best, faceE1, Q, hA, hB) || FaceAxis<5>(best, faceE1, Q, hA, hB))
        return 0;
    best.T = 0.99f * best.s;
    if (EdgeAxis<0, 0>(best, pp, c, Q, hA, hB) || EdgeAxis<0, 1>(best, pp, c, Q, hA, hB) ||
        EdgeAxis<0, 2>(best, pp, c, Q, hA, hB) || EdgeAxis<1, 0>(best, pp, c, Q, hA, hB) ||
        EdgeAxis<1, 1>(best, pp, c, Q, hA, hB) || EdgeAxis<1, 2>(best, pp, c, Q, hA, hB) ||
        EdgeAxis<2, 0>(best, pp, c, Q, hA, hB) || EdgeAxis<2, 1>(best, pp, c, Q, hA, hB) ||
        EdgeAxis<2, 2>(best, pp, c, Q, hA, hB))
        return 0;
    const int code = best.code;
    const float s = best.s;
    const bool invert = best.invert;
    const float* n = best.n;
    const float nLength = best.nLength;

    if (code == 0) {
        // No axis could be measured. Finite sizes whose sums or products overflow get here too: such
        // boxes have no defined overlap, and only non-finite input is a fault of the caller.
        if (!BoxIsFinite(centerA, halfExtentsA, frameA) || !BoxIsFinite(centerB, halfExtentsB, frameB))
            K_ASSERT(code != 0);
        return 0;
    }

    Vector3 N = code < 8 ? (code <= 3 ? a[code - 1] : b[code - 4]) : Vector3();
    if (code >= 8) {
        N = a[0] * n[0] + a[1] * n[1] + a[2] * n[2];
        N = Vector3(N.x / nLength, N.y / nLength, N.z / nLength);
    }
    if (invert)
        N = -N;
    const float depth = -s;

    if (code >= 8) {
        const int i = (code - 8) / 4, j = code % 4;
        Vector3 pa = A.center, pb = B.center;
        for (int k = 0; k < 3; ++k) {
            pa += a[k] * (N.Dot(a[k]) > 0.f ? hA[k] : -hA[k]);
            pb += b[k] * (N.Dot(b[k]) >= 0.f ? -hB[k] : hB[k]);
        }
        const Vector3& ua = a[i];
        const Vector3& ub = b[j];
        const Vector3 d = pb - pa;
        const float k = ua.Dot(ub);
        const float q1 = ua.Dot(d);
        const float q2 = -ub.Dot(d);
        const float den = 1.f - k * k;
        float alpha = 0.f, beta = 0.f;
        if (den > 1e-4f) {
            alpha = (q1 + k * q2) / den;
            beta = (k * q1 + q2) / den;
        }
        const Vector3 pos = ((pa + ua * alpha) + (pb + ub * beta)) * 0.5f;
        kpSetContact(contacts[0], pos, -N, depth);
        return kpContactIsFinite(contacts[0]) && inputFinite() ? 1 : 0;
    }

    // Face case: R is the reference box whose face carries the normal, I the incident box.
    const bool refIsA = code <= 3;
    const Box& R = refIsA ? A : B;
    const Box& I = refIsA ? B : A;
    const Vector3 N2 = refIsA ? N : -N;
    const int codeN = refIsA ? code - 1 : code - 4;
    const Vector3* ra = R.axis;
    const Vector3* rb = I.axis;
    const float* Sa = R.half;
    const float* Sb = I.half;

    const float nr[3] = {N2.Dot(rb[0]), N2.Dot(rb[1]), N2.Dot(rb[2])};
    const float anr[3] = {std::fabs(nr[0]), std::fabs(nr[1]), std::fabs(nr[2])};
    int L, e, f;
    if (anr[1] > anr[0]) {
        if (anr[1] > anr[2]) {
            L = 1;
            e = 0;
            f = 2;
        } else {
            L = 2;
            e = 0;
            f = 1;
        }
    } else if (anr[0] > anr[2]) {
        L = 0;
        e = 1;
        f = 2;
    } else {
        L = 2;
        e = 0;
        f = 1;
    }

    const Vector3 toI = I.center - R.center;
    const Vector3 centre = nr[L] < 0.f ? toI + rb[L] * Sb[L] : toI - rb[L] * Sb[L];
    static const int inPlane[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    const int u = inPlane[codeN][0], v = inPlane[codeN][1];

    const float c1 = centre.Dot(ra[u]), c2 = centre.Dot(ra[v]);
    const float m11 = ra[u].Dot(rb[e]), m12 = ra[u].Dot(rb[f]);
    const float m21 = ra[v].Dot(rb[e]), m22 = ra[v].Dot(rb[f]);
    const float k1 = m11 * Sb[e], k2 = m21 * Sb[e], k3 = m12 * Sb[f], k4 = m22 * Sb[f];
    const float quad[8] = {c1 - k1 - k3, c2 - k2 - k4, c1 - k1 + k3, c2 - k2 + k4,
                           c1 + k1 + k3, c2 + k2 + k4, c1 + k1 - k3, c2 + k2 - k4};
    const float rect[2] = {Sa[u], Sa[v]};
    float clipped[16];
    const int nClipped = kpClipQuadToRect(rect, quad, clipped);
    if (nClipped < 1)
        return 0;

    const float g = 1.f / (m11 * m22 - m12 * m21);
    float plane[16];
    float q[8][3];
    float dep[8];
    int K = 0;
    for (int k = 0; k < nClipped; ++k) {
        const float x = clipped[2 * k], y = clipped[2 * k + 1];
        const float t1 = (m22 * (x - c1) - m12 * (y - c2)) * g;
        const float t2 = (m11 * (y - c2) - m21 * (x - c1)) * g;
        const Vector3 point = centre + rb[e] * t1 + rb[f] * t2;
        const float d = Sa[codeN] - N2.Dot(point);
        if (d >= 0.f) {
            plane[2 * K] = x;
            plane[2 * K + 1] = y;
            q[K][0] = point.x;
            q[K][1] = point.y;
            q[K][2] = point.z;
            dep[K] = d;
            ++K;
        }
    }
    if (K == 0 || !inputFinite())
        return 0; // a box with a NaN or infinite size, centre or frame has no defined overlap

    int order[8];
    int count = K;
    if (K <= limit) {
        for (int k = 0; k < K; ++k)
            order[k] = k;
    } else {
        int deepest = 0;
        for (int k = 1; k < K; ++k)
            if (dep[k] > dep[deepest])
                deepest = k;
        kpBoxBoxReduceContacts(K, plane, limit, deepest, order);
        count = limit;
    }
    for (int k = 0; k < count; ++k) {
        const float* qk = q[order[k]];
        kpSetContact(contacts[k], R.center + Vector3(qk[0], qk[1], qk[2]), -N, dep[order[k]]);
    }
    for (int k = 0; k < count; ++k)
        if (!kpContactIsFinite(contacts[k]))
            return 0; // overflowing input: report no contact rather than a broken one
    return count;
}

} // namespace KC
