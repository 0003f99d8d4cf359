// Adaptive-precision orientation test on floating-point expansions: a fast evaluation with an error
// bound, then progressively more exact stages (estimate of the exact expansion, first-order tail
// correction, full exact expansion) only when the earlier stage cannot decide the sign.
// Correctness needs IEEE double arithmetic with round-to-nearest and no contraction into FMA.
#include "kcore/predicates.h"

#include <cmath>

namespace KCORE {

namespace {

// Half the gap between 1 and the next larger double, so one correctly rounded operation errs by at
// most this fraction of its result. The error bounds below are multiples of it.
constexpr double kEpsilon = 1.0 / 9007199254740992.0; // 2^-53
// Multiplying by 2^27 + 1 lets Split cut a 53-bit significand into two halves short enough that
// products of halves are exact.
constexpr double kSplitter = 134217729.0;             // 2^27 + 1
// kResultErrBound covers the rounding inside Estimate. Bounds A, B and C belong to the plain
// determinant, the estimate that ignores difference tails, and the first-order corrected value;
// those three are scaled by the permanent.
constexpr double kResultErrBound = (3.0 + 8.0 * kEpsilon) * kEpsilon;
constexpr double kO3dErrBoundA = (7.0 + 56.0 * kEpsilon) * kEpsilon;
constexpr double kO3dErrBoundB = (3.0 + 28.0 * kEpsilon) * kEpsilon;
constexpr double kO3dErrBoundC = (26.0 + 288.0 * kEpsilon) * kEpsilon * kEpsilon;

// ---- exact two-term operations: x is the rounded result, y its exact rounding error ----

inline void FastTwoSum(double a, double b, double& x, double& y)
{
    // Precondition: |a| >= |b|, or a is 0; otherwise y may not be the exact error. With a = 1 and
    // b = 2^-60, x is 1, bvirt is 0 and y is 2^-60.
    x = a + b;
    double bvirt = x - a;
    y = b - bvirt;
}

// Needs no ordering of a and b, at the price of three more operations than FastTwoSum. With a =
// 2^-60 and b = 1, x and bvirt are 1, avirt and bround are 0, and around carries the lost 2^-60
// into y.
inline void TwoSum(double a, double b, double& x, double& y)
{
    x = a + b;
    double bvirt = x - a;
    double avirt = x - bvirt;
    double bround = b - bvirt;
    double around = a - avirt;
    y = around + bround;
}

// x must be the rounded a - b from earlier. Keeping this apart from TwoDiff lets Orient3dAdapt
// postpone the tails until its second stage has failed to decide.
inline double TwoDiffTail(double a, double b, double x)
{
    double bvirt = a - x;
    double avirt = x + bvirt;
    double bround = bvirt - b;
    double around = a - avirt;
    return around + bround;
}

inline void TwoDiff(double a, double b, double& x, double& y)
{
    x = a - b;
    y = TwoDiffTail(a, b, x);
}

// hi + lo equals a exactly, unless kSplitter * a overflows. For a = 2^30 + 1, c rounds to 2^57 +
// 2^30 + 2^27 and abig to 2^57 + 2^27, leaving hi = 2^30 and lo = 1.
inline void Split(double a, double& hi, double& lo)
{
    double c = kSplitter * a;
    double abig = c - a;
    hi = c - abig;
    lo = a - hi;
}

// bhi and blo must come from Split(b); callers multiplying several values by the same b split it
// once. The partial products are taken from x in decreasing size, which keeps the subtractions
// exact, so the order and grouping must stay.
inline void TwoProductPresplit(double a, double b, double bhi, double blo, double& x, double& y)
{
    x = a * b;
    double ahi, alo;
    Split(a, ahi, alo);
    double err1 = x - ahi * bhi;
    double err2 = err1 - alo * bhi;
    double err3 = err2 - ahi * blo;
    y = alo * blo - err3;
}

inline void TwoProduct(double a, double b, double& x, double& y)
{
    double bhi, blo;
    Split(b, bhi, blo);
    TwoProductPresplit(a, b, bhi, blo, x, y);
}

// (a1 + a0) - b as the three-term expansion x2 x1 x0.
inline void TwoOneDiff(double a1, double a0, double b, double& x2, double& x1, double& x0)
{
    // The low component goes first, so that its rounded result i can carry into a1; x0 ends up
    // smallest and x2 largest.
    double i;
    TwoDiff(a0, b, i, x0);
    TwoSum(a1, i, x2, x1);
}

// (a1 + a0) - (b1 + b0) as the four-term expansion x[3..0].
inline void TwoTwoDiff(double a1, double a0, double b1, double b0, double* x)
{
    double j, z;
    TwoOneDiff(a1, a0, b0, j, z, x[0]);
    TwoOneDiff(j, z, b1, x[3], x[2], x[1]);
}

// (a1 + a0) * b as the four-term expansion x[3..0].
inline void TwoOneProduct(double a1, double a0, double b, double* x)
{
    double bhi, blo, i, j, z, k;
    Split(b, bhi, blo);
    TwoProductPresplit(a0, b, bhi, blo, i, x[0]);
    TwoProductPresplit(a1, b, bhi, blo, j, z);
    TwoSum(i, z, k, x[1]);
    // FastTwoSum is enough here because j, the product with the leading component a1, is no
    // smaller than the carry k built from the lower parts.
    FastTwoSum(j, k, x[3], x[2]);
}

// h = e + f for nonoverlapping expansions (components in increasing magnitude), zero components
// dropped. h holds at most elen + flen components and must not alias e or f.
int FastExpansionSumZeroElim(int elen, const double* e, int flen, const double* f, double* h)
{
    // Both first components are read unconditionally, so elen and flen must be at least 1; a zero
    // expansion is passed as a single 0.0.
    double enow = e[0], fnow = f[0];
    int eindex = 0, findex = 0;
    double q, qnew, hh;
    // Reads past the last component are never made: the next value is fetched only when it exists.
    auto nextE = [&] { enow = (++eindex < elen) ? e[eindex] : 0.0; };
    auto nextF = [&] { fnow = (++findex < flen) ? f[findex] : 0.0; };
    // True when f is the larger in magnitude, found without fabs, so the smaller component is
    // consumed first. For e = 3, f = -5 both comparisons are false and e is taken; for e = 3, f =
    // 2 they differ and f is taken.
    if ((fnow > enow) == (fnow > -enow)) {
        q = enow;
        nextE();
    } else {
        q = fnow;
        nextF();
    }
    int hindex = 0;
    // The second component merged is at least as large as q, which meets FastTwoSum's
    // precondition. Later sums have no such guarantee and use TwoSum.
    if (eindex < elen && findex < flen) {
        if ((fnow > enow) == (fnow > -enow)) {
            FastTwoSum(enow, q, qnew, hh);
            nextE();
        } else {
            FastTwoSum(fnow, q, qnew, hh);
            nextF();
        }
        q = qnew;
        if (hh != 0.0)
            h[hindex++] = hh;
        while (eindex < elen && findex < flen) {
            if ((fnow > enow) == (fnow > -enow)) {
                TwoSum(q, enow, qnew, hh);
                nextE();
            } else {
                TwoSum(q, fnow, qnew, hh);
                nextF();
            }
            q = qnew;
            if (hh != 0.0)
                h[hindex++] = hh;
        }
    }
    // At most one of the two remaining loops runs, since the merge above ends when either input is
    // used up.
    while (eindex < elen) {
        TwoSum(q, enow, qnew, hh);
        nextE();
        q = qnew;
        if (hh != 0.0)
            h[hindex++] = hh;
    }
    while (findex < flen) {
        TwoSum(q, fnow, qnew, hh);
        nextF();
        q = qnew;
        if (hh != 0.0)
            h[hindex++] = hh;
    }
    // A zero sum still yields one component, so the result can be fed back in as an input and
    // h[hindex - 1] exists.
    if (q != 0.0 || hindex == 0)
        h[hindex++] = q;
    return hindex;
}

// h = e * b, zero components dropped; h holds at most 2 elen components and must not alias e.
int ScaleExpansionZeroElim(int elen, const double* e, double b, double* h)
{
    double bhi, blo, q, hh, product1, product0, sum;
    Split(b, bhi, blo);
    TwoProductPresplit(e[0], b, bhi, blo, q, hh);
    int hindex = 0;
    if (hh != 0.0)
        h[hindex++] = hh;
    // Two rounding errors come out per further component, plus one from the first product and the
    // final q: at most 1 + 2(elen - 1) + 1 = 2 elen.
    for (int eindex = 1; eindex < elen; ++eindex) {
        TwoProductPresplit(e[eindex], b, bhi, blo, product1, product0);
        TwoSum(q, product0, sum, hh);
        if (hh != 0.0)
            h[hindex++] = hh;
        FastTwoSum(product1, sum, q, hh);
        if (hh != 0.0)
            h[hindex++] = hh;
    }
    if (q != 0.0 || hindex == 0)
        h[hindex++] = q;
    return hindex;
}

// Adds from the smallest component to the largest. The result is rounded, which is why the third
// stage adds kResultErrBound * |det| to its bound.
double Estimate(int elen, const double* e)
{
    double q = e[0];
    for (int i = 1; i < elen; ++i)
        q += e[i];
    return q;
}

// The running sum of the exact stage: fin = fin + (len, x), swapping between two buffers.
class Accumulator {
public:
    // The pointers refer to the object's own arrays, so helpers take an Accumulator by reference;
    // a memberwise copy would still point into the source.
    Accumulator(int len, const double* src)
    {
        for (int i = 0; i < len; ++i)
            mA[i] = src[i];
        mLen = len;
        mNow = mA;
        mOther = mB;
    }
    // The sum cannot be written over its own input, so it goes to the idle buffer and the two swap
    // roles. x must lie outside both buffers.
    void Add(int len, const double* x)
    {
        mLen = FastExpansionSumZeroElim(mLen, mNow, len, x, mOther);
        double* t = mNow;
        mNow = mOther;
        mOther = t;
    }
    // Components grow in magnitude and zeros are dropped, so the last one carries the sign of the
    // whole sum; it is 0 only when the sum is exactly 0.
    double MostSignificant() const { return mNow[mLen - 1]; }

private:
    // 24 terms of the determinant, 3 x 16 + 3 x 8 + 12 x 4 + 3 x 16 of the corrections.
    double mA[192], mB[192];
    double* mNow;
    double* mOther;
    int mLen;
};

// One corner's cross terms of the tails: for corner a with neighbours b and c, the expansions
// (adxtail * bdy - adytail * bdx) into xb and (adytail * cdx - adxtail * cdy) into xc.
void TailCross(double xtail, double ytail, double bdx, double bdy, double cdx, double cdy, double* xb, int& xblen,
               double* xc, int& xclen)
{
    // A zero tail removes a product, so the expansions shrink to two terms, or to a single 0.0
    // because the summing routine needs a component to read. Negating a factor is exact and
    // supplies the minus sign.
    if (xtail == 0.0) {
        if (ytail == 0.0) {
            xb[0] = 0.0;
            xblen = 1;
            xc[0] = 0.0;
            xclen = 1;
        } else {
            TwoProduct(-ytail, bdx, xb[1], xb[0]);
            xblen = 2;
            TwoProduct(ytail, cdx, xc[1], xc[0]);
            xclen = 2;
        }
    } else if (ytail == 0.0) {
        TwoProduct(xtail, bdy, xb[1], xb[0]);
        xblen = 2;
        TwoProduct(-xtail, cdy, xc[1], xc[0]);
        xclen = 2;
    } else {
        double p1, p0, q1, q0;
        TwoProduct(xtail, bdy, p1, p0);
        TwoProduct(ytail, bdx, q1, q0);
        TwoTwoDiff(p1, p0, q1, q0, xb);
        xblen = 4;
        TwoProduct(ytail, cdx, p1, p0);
        TwoProduct(xtail, cdy, q1, q0);
        TwoTwoDiff(p1, p0, q1, q0, xc);
        xclen = 4;
    }
}

// Products of two tails with a z value (and its tail): s * ptail * qtail * (z + ztail).
void AddTailTailTerms(Accumulator& fin, double ptail, double qtail, double z, double ztail)
{
    // Callers fold the sign s into ptail. u may contain zeros; the accumulator drops them while
    // merging.
    double t1, t0, u[4];
    TwoProduct(ptail, qtail, t1, t0);
    TwoOneProduct(t1, t0, z, u);
    fin.Add(4, u);
    if (ztail != 0.0) {
        TwoOneProduct(t1, t0, ztail, u);
        fin.Add(4, u);
    }
}

// The sign of the result is what the stages establish; its magnitude is approximate. permanent
// must be computed from these same four points, as both later error bounds scale with it.
double Orient3dAdapt(const double* pa, const double* pb, const double* pc, const double* pd, double permanent)
{
    const double adx = pa[0] - pd[0], bdx = pb[0] - pd[0], cdx = pc[0] - pd[0];
    const double ady = pa[1] - pd[1], bdy = pb[1] - pd[1], cdy = pc[1] - pd[1];
    const double adz = pa[2] - pd[2], bdz = pb[2] - pd[2], cdz = pc[2] - pd[2];

    // bc, ca and ab become the exact 2x2 minors of the rounded differences; what the differences
    // themselves lost is handled later through the tails.
    double p1, p0, q1, q0;
    double bc[4], ca[4], ab[4];
    TwoProduct(bdx, cdy, p1, p0);
    TwoProduct(cdx, bdy, q1, q0);
    TwoTwoDiff(p1, p0, q1, q0, bc);
    TwoProduct(cdx, ady, p1, p0);
    TwoProduct(adx, cdy, q1, q0);
    TwoTwoDiff(p1, p0, q1, q0, ca);
    TwoProduct(adx, bdy, p1, p0);
    TwoProduct(bdx, ady, q1, q0);
    TwoTwoDiff(p1, p0, q1, q0, ab);

    double adet[8], bdet[8], cdet[8], abdet[16], fin1[24];
    // Scaling doubles the length and summing adds lengths, hence the buffers: 4 terms become 8 per
    // corner, 16 for two corners and 24 for all three.
    const int alen = ScaleExpansionZeroElim(4, bc, adz, adet);
    const int blen = ScaleExpansionZeroElim(4, ca, bdz, bdet);
    const int clen = ScaleExpansionZeroElim(4, ab, cdz, cdet);
    const int ablen = FastExpansionSumZeroElim(alen, adet, blen, bdet, abdet);
    const int finlength = FastExpansionSumZeroElim(ablen, abdet, clen, cdet, fin1);

    double det = Estimate(finlength, fin1);
    // fin1 is exact for the rounded differences, so this bound accounts for their ignored tails
    // and for the rounding in Estimate. A permanent of 0 gives det = 0 and errbound = 0, and >=
    // then returns at once.
    double errbound = kO3dErrBoundB * permanent;
    if (det >= errbound || -det >= errbound)
        return det;

    // Recovers what each coordinate difference lost. For pa[0] = 1 and pd[0] = 2^-60, adx is 1 and
    // adxtail is -2^-60.
    const double adxtail = TwoDiffTail(pa[0], pd[0], adx);
    const double bdxtail = TwoDiffTail(pb[0], pd[0], bdx);
    const double cdxtail = TwoDiffTail(pc[0], pd[0], cdx);
    const double adytail = TwoDiffTail(pa[1], pd[1], ady);
    const double bdytail = TwoDiffTail(pb[1], pd[1], bdy);
    const double cdytail = TwoDiffTail(pc[1], pd[1], cdy);
    const double adztail = TwoDiffTail(pa[2], pd[2], adz);
    const double bdztail = TwoDiffTail(pb[2], pd[2], bdz);
    const double cdztail = TwoDiffTail(pc[2], pd[2], cdz);

    // With no tails the differences were exact, so fin1 is already the true determinant and
    // further stages would add nothing.
    if (adxtail == 0.0 && bdxtail == 0.0 && cdxtail == 0.0 && adytail == 0.0 && bdytail == 0.0 && cdytail == 0.0 &&
        adztail == 0.0 && bdztail == 0.0 && cdztail == 0.0)
        return det;

    errbound = kO3dErrBoundC * permanent + kResultErrBound * std::fabs(det);
    // Adds the products that contain exactly one tail, in ordinary arithmetic. Products of two or
    // three tails are left out and covered by errbound.
    det +=
        (adz * ((bdx * cdytail + cdy * bdxtail) - (bdy * cdxtail + cdx * bdytail)) +
         adztail * (bdx * cdy - bdy * cdx)) +
        (bdz * ((cdx * adytail + ady * cdxtail) - (cdy * adxtail + adx * cdytail)) +
         bdztail * (cdx * ady - cdy * adx)) +
        (cdz * ((adx * bdytail + bdy * adxtail) - (ady * bdxtail + bdx * adytail)) + cdztail * (adx * bdy - ady * bdx));
    if (det >= errbound || -det >= errbound)
        return det;

    // Exact stage: add every remaining term of the expanded determinant.
    double atB[4], atC[4], btC[4], btA[4], ctA[4], ctB[4];
    int atBlen, atClen, btClen, btAlen, ctAlen, ctBlen;
    // Neighbours are passed in cyclic order (a: b, c; b: c, a; c: a, b), which gives the cross
    // terms the signs their minors need.
    TailCross(adxtail, adytail, bdx, bdy, cdx, cdy, atB, atBlen, atC, atClen);
    TailCross(bdxtail, bdytail, cdx, cdy, adx, ady, btC, btClen, btA, btAlen);
    TailCross(cdxtail, cdytail, adx, ady, bdx, bdy, ctA, ctAlen, ctB, ctBlen);

    Accumulator fin(finlength, fin1);
    double bct[8], cat[8], abt[8], w[16], v[8];
    // btC + ctB is the part of the bc minor that is linear in the tails; cat and abt are the same
    // for ca and ab. They are kept because the z tails multiply them again below.
    const int bctlen = FastExpansionSumZeroElim(btClen, btC, ctBlen, ctB, bct);
    // The scaling call fills w before Add's body reads it, and Add copies the terms into its own
    // buffer, so w can be reused straight away.
    fin.Add(ScaleExpansionZeroElim(bctlen, bct, adz, w), w);
    const int catlen = FastExpansionSumZeroElim(ctAlen, ctA, atClen, atC, cat);
    fin.Add(ScaleExpansionZeroElim(catlen, cat, bdz, w), w);
    const int abtlen = FastExpansionSumZeroElim(atBlen, atB, btAlen, btA, abt);
    fin.Add(ScaleExpansionZeroElim(abtlen, abt, cdz, w), w);

    if (adztail != 0.0)
        fin.Add(ScaleExpansionZeroElim(4, bc, adztail, v), v);
    if (bdztail != 0.0)
        fin.Add(ScaleExpansionZeroElim(4, ca, bdztail, v), v);
    if (cdztail != 0.0)
        fin.Add(ScaleExpansionZeroElim(4, ab, cdztail, v), v);

    // Products of an x tail with a y tail. The sign follows the minor: adx * bdy is positive in
    // ab, scaled by cdz, while adx * cdy is negative in ca, scaled by bdz.
    if (adxtail != 0.0) {
        if (bdytail != 0.0)
            AddTailTailTerms(fin, adxtail, bdytail, cdz, cdztail);
        if (cdytail != 0.0)
            AddTailTailTerms(fin, -adxtail, cdytail, bdz, bdztail);
    }
    if (bdxtail != 0.0) {
        if (cdytail != 0.0)
            AddTailTailTerms(fin, bdxtail, cdytail, adz, adztail);
        if (adytail != 0.0)
            AddTailTailTerms(fin, -bdxtail, adytail, cdz, cdztail);
    }
    if (cdxtail != 0.0) {
        if (adytail != 0.0)
            AddTailTailTerms(fin, cdxtail, adytail, bdz, bdztail);
        if (bdytail != 0.0)
            AddTailTailTerms(fin, -cdxtail, bdytail, adz, adztail);
    }

    if (adztail != 0.0)
        fin.Add(ScaleExpansionZeroElim(bctlen, bct, adztail, w), w);
    if (bdztail != 0.0)
        fin.Add(ScaleExpansionZeroElim(catlen, cat, bdztail, w), w);
    if (cdztail != 0.0)
        fin.Add(ScaleExpansionZeroElim(abtlen, abt, cdztail, w), w);

    // The largest component gives the exact sign, but it only approximates the determinant's size.
    return fin.MostSignificant();
}

} // namespace

// Plain evaluation with no error check, so the sign can be wrong for nearly coplanar points. For
// a, b, c on the unit x, y and z axes and d at the origin the result is +1; swapping two points
// flips the sign.
double Orient3dFast(const double* a, const double* b, const double* c, const double* d)
{
    const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
    const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
    const double adz = a[2] - d[2], bdz = b[2] - d[2], cdz = c[2] - d[2];
    return adz * (bdx * cdy - cdx * bdy) + bdz * (cdx * ady - adx * cdy) + cdz * (adx * bdy - bdx * ady);
}

double Orient3d(const double* a, const double* b, const double* c, const double* d)
{
    const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
    const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
    const double adz = a[2] - d[2], bdz = b[2] - d[2], cdz = c[2] - d[2];

    const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
    const double cdxady = cdx * ady, adxcdy = adx * cdy;
    const double adxbdy = adx * bdy, bdxady = bdx * ady;

    const double det = adz * (bdxcdy - cdxbdy) + bdz * (cdxady - adxcdy) + cdz * (adxbdy - bdxady);
    // The determinant with absolute values in place of signed products: it measures how large the
    // cancelling terms were, and so how much rounding error det may hold.
    const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * std::fabs(adz) +
                             (std::fabs(cdxady) + std::fabs(adxcdy)) * std::fabs(bdz) +
                             (std::fabs(adxbdy) + std::fabs(bdxady)) * std::fabs(cdz);
    const double errbound = kO3dErrBoundA * permanent;
    // For the unit-axis points det and permanent are both 1 and errbound is about 7.8e-16, so det
    // returns here. The strict comparison sends an all-zero case on to Orient3dAdapt.
    if (det > errbound || -det > errbound)
        return det;
    return Orient3dAdapt(a, b, c, d, permanent);
}

} // namespace KCORE
