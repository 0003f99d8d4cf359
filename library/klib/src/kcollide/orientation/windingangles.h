// A sum of many angles, each given as atan2(y, x), read with one atan2: the argument of the product
// of the complex numbers x + iy, with the quarter turns counted on the side.
// - Each factor is first turned by a whole quarter turn (exact: a swap and a sign) into the right
//   half-plane, and the product after each step to within an eighth of a turn of the real axis. The
//   two sum to within three eighths of a turn of it, far from atan2's branch cut, so no turn is ever
//   read from the sign of a rounded product there; which quarter a product near an eighth is put in
//   only moves the count and the angle left alike.
// - A factor across the cut (x < 0, y near 0) goes on the side the sign of y says, as atan2 puts it.
// - Each factor and the product are kept between 1 / kBig and kBig by exact powers of two, which move
//   no angle: the product of many faces' terms would leave the range of a double.
#pragma once

#include <cmath>

namespace KC {
namespace winding {

class AngleSum {
public:
    // Adds atan2(y, x), where y is not zero.
    void Add(double x, double y)
    {
        // The factor turned back by a quarter into the right half-plane, on the side of the cut
        // the sign of y says (rare: a face seen from close to its plane, past more than a quarter
        // of the sphere).
        if (x < 0.) {
            const double t = x;
            x = std::fabs(y);
            y = std::copysign(t, y);
            mQuarters += std::copysign(1., y);
        }
        InRange(x, y, std::fabs(y) > x ? std::fabs(y) : x);
        const double re = mRe * x - mIm * y, im = mRe * y + mIm * x;
        // The product within three eighths of a turn of the real axis: turned back to within an
        // eighth.
        if (std::fabs(im) > re) {
            const double up = std::copysign(1., im);
            mRe = std::fabs(im);
            mIm = -up * re;
            mQuarters += up;
        } else {
            mRe = re;
            mIm = im;
        }
        mAdded = true;
        // The real part is now the larger, within a factor of the root of two of the size.
        InRange(mRe, mIm, mRe);
    }

    // The sum of the angles added.
    double Value() const { return mAdded ? std::atan2(mIm, mRe) + mQuarters * kQuarter : 0.; }

private:
    // Scales a complex number of the given size into [1 / kBig, kBig] by exact powers of two.
    static void InRange(double& re, double& im, double size)
    {
        for (; size > kBig; size *= 1. / kBig) {
            re *= 1. / kBig;
            im *= 1. / kBig;
        }
        for (; size < 1. / kBig && size > 0.; size *= kBig) {
            re *= kBig;
            im *= kBig;
        }
    }

    static constexpr double kQuarter = 1.57079632679489661923;
    // The product of two numbers within it stays far within the range of a double.
    static constexpr double kBig = 0x1p256;

    double mRe = 1., mIm = 0.;
    double mQuarters = 0.; // a whole number
    bool mAdded = false;
};

} // namespace winding
} // namespace KC
