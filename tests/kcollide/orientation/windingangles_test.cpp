// The sum of many angles read as the argument of one product: it must equal the sum of the angles
// one by one, to rounding, whatever turns the product passes and however large or small the factors.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kcollide/orientation/windingangles.h"

namespace {

using Factors = std::vector<std::pair<double, double>>; // (x, y) of atan2(y, x)

Factors Repeated(double x, double y, int count) { return Factors(size_t(count), {x, y}); }

Factors Joined(Factors a, const Factors& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Factors over every quarter, with sizes from 2^-40 to 2^40 (a face's corners seen from near and far).
Factors Random(unsigned seed, int count, double spread)
{
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(-1., 1.);
    Factors out;
    for (int i = 0; i < count; ++i) {
        const double scale = std::ldexp(1., int(std::lround(spread * unit(random))));
        double y = unit(random);
        if (y == 0.)
            y = 0.5;
        out.push_back({scale * unit(random), scale * y});
    }
    return out;
}

TEST(WindingAngles, SumsAsTheAnglesOneByOne)
{
    const double tiny = 1e-300;
    const struct {
        std::string name;
        Factors factors;
    } cases[] = {
        {"none", {}},
        {"one in each quarter", {{1., 0.5}, {-1., 0.5}, {-1., -0.5}, {1., -0.5}}},
        // Each a hair from atan2's branch cut, on the side the sign of y says: a turn counted on the
        // wrong side is a whole winding number.
        {"just above the cut, many times", Repeated(-1., tiny, 41)},
        {"just below the cut, many times", Repeated(-1., -tiny, 41)},
        {"either side of the cut in turn", Joined(Repeated(-1., tiny, 3), Repeated(-1., -tiny, 5))},
        {"eighths summing onto the cut", Repeated(1., 1., 4)},
        {"eighths summing to whole turns", Repeated(1., 1., 24)},
        {"eighths the other way to whole turns", Repeated(1., -1., 24)},
        {"quarters, the product on the axes", Repeated(0., 1., 10)},
        {"factors near the quarters' edges", Joined(Repeated(1., 1. + 1e-16, 7), Repeated(-1e-17, 1., 9))},
        {"small angles winding slowly", Repeated(1., 0.01, 2000)},
        {"huge factors", Repeated(0x1p900, 0x1p899, 60)},
        {"tiny factors", Repeated(0x1p-900, -0x1p-901, 60)},
        {"huge then tiny", Joined(Repeated(0x1p700, 0x1p700, 30), Repeated(-0x1p-700, 0x1p-701, 30))},
        {"random", Random(1, 500, 40.)},
        {"random, far apart in size", Random(2, 500, 600.)},
    };
    for (const auto& c : cases) {
        KC::winding::AngleSum sum;
        long double expected = 0.;
        for (const auto& f : c.factors) {
            sum.Add(f.first, f.second);
            expected += std::atan2((long double)f.second, (long double)f.first);
        }
        EXPECT_NEAR(sum.Value(), double(expected), 1e-14 * (1. + double(c.factors.size()))) << c.name;
    }
}

} // namespace
