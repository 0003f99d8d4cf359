// The refusals of a solid body's deformation build: a body too small for its grid is told its size;
// every other refusal reads the same whatever the body measures.
#include <gtest/gtest.h>

#include <string>

#include "ktoolcore/deformationrefusal.h"

namespace {

using Fault = KTC::DeformationFault;

std::string Refusal(Fault fault, float across, bool closed, bool originOutside)
{
    return KTC::DeformationRefusal(fault, closed, originOutside, across, [] { return Fault::kNone; });
}

// The longest side of its vertices' box in millimetres: tenths from 0.1 mm, one significant figure
// below, and never rounded up to the 1 cm it is under; the same closed or open, its origin within
// that box or not.
TEST(DeformationRefusal, ABodyTooSmallForItsGridIsToldItsSize)
{
    const struct {
        float across; // metres
        const char* told;
    } cases[] = {
        {0.002f, "2.0 mm"},   {0.009f, "9.0 mm"},  {0.0087891f, "8.8 mm"}, {0.0065f, "6.5 mm"},
        {0.00996f, "9.9 mm"}, {0.0001f, "0.1 mm"}, {0.00005f, "0.05 mm"},  {0.0000002f, "0.0002 mm"},
        {0.00099f, "1.0 mm"}, {0.0003f, "0.3 mm"},
    };
    for (const auto& c : cases)
        for (bool closed : {true, false})
            for (bool originOutside : {false, true}) {
                SCOPED_TRACE(std::string(c.told) + (closed ? ", closed" : ", open") +
                             (originOutside ? ", origin outside" : ""));
                EXPECT_EQ(Refusal(Fault::kTooSmall, c.across, closed, originOutside),
                          std::string("Solid body \"%s\": it is ") + c.told +
                              " across, under 1 cm, too small for its deformation grid: settling the grid would draw "
                              "all its outer points onto one point (bodies a few centimetres across and larger "
                              "build); one unit is one metre: check the body's units, or scale it up");
            }
}

TEST(DeformationRefusal, OtherRefusalsDoNotTellTheSize)
{
    for (Fault fault : {Fault::kNone, Fault::kCollapsed, Fault::kGridRoundsApart, Fault::kGridTooFine,
                        Fault::kNothingInside, Fault::kTooManyCells, Fault::kNodesMeet})
        for (bool closed : {true, false})
            for (bool originOutside : {false, true}) {
                SCOPED_TRACE(int(fault));
                const std::string refusal = Refusal(fault, 0.002f, closed, originOutside);
                EXPECT_EQ(refusal, Refusal(fault, 40.f, closed, originOutside));
                EXPECT_EQ(refusal.find(" mm"), std::string::npos) << refusal;
                EXPECT_EQ(refusal.find('<'), std::string::npos) << refusal;
            }
}

} // namespace
