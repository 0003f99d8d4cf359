// Curve evaluation, the derived values and the default knots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "fixtures/assertcapture.h"
#include "kbag/kkcurve.h"
#include "kbag/kkdomain.h"
#include "kbag/kkexception.h"
#include "kbag/kksystem.h"
#include "testcatalogue.h"

using namespace testcat;

namespace {

// A record holding one curve block, its curve given knots and kinds.
class CurveFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        record = NewRecord(&exampleType);
        block = F<kkBlock>(&exampleType, record, "curve");
        curve = static_cast<kkCurve*>(block->address);
    }
    void TearDown() override { DeleteRecord(&exampleType, record); }

    // The curve block as a file holds it (writing updates the derived values first).
    std::vector<uint8_t> Write()
    {
        MemoryIo mem(KK_FILE_FORMAT_PLAIN);
        kkiAttributeWrite(block, Attribute(&exampleType, "curve"), mem.StartWrite());
        return mem.Finish();
    }
    void Read(const std::vector<uint8_t>& bytes)
    {
        kkiAttributeRelease(block, Attribute(&exampleType, "curve"));
        MemoryIo mem(KK_FILE_FORMAT_PLAIN);
        kkiAttributeRead(block, Attribute(&exampleType, "curve"), mem.StartRead(bytes));
        curve = static_cast<kkCurve*>(block->address);
    }

    void Knots(std::initializer_list<kkVector2> points)
    {
        kkBlockResize(&curve->knots, static_cast<int32_t>(points.size()), false);
        int i = 0;
        for (const kkVector2& p : points)
            kkBlockElement<kkCurveKnot>(&curve->knots, i++)->position = p;
        kkCurveUpdate(curve);
    }

    testsupport::AssertCapture capture;
    void* record = nullptr;
    kkBlock* block = nullptr;
    kkCurve* curve = nullptr;
};

} // namespace

TEST_F(CurveFixture, LinearWithTheFourContinuations)
{
    Knots({{0, 0}, {10, 20}});
    EXPECT_EQ(curve->widthOfCurve, 10.0f);
    EXPECT_EQ(curve->heightOfCurve, 20.0f);
    EXPECT_FLOAT_EQ(curve->pointJustAfterFirst.x, 0.001f);
    EXPECT_FLOAT_EQ(curve->pointJustAfterFirst.y, 0.002f);
    EXPECT_FLOAT_EQ(curve->pointJustBeforeLast.x, 9.999f);
    EXPECT_FLOAT_EQ(curve->pointJustBeforeLast.y, 19.998f);
    EXPECT_EQ(kkCurveEvaluate(curve, 5), 10.0f);
    const struct {
        int32_t before, after;
        float x, y;
    } cases[] = {
        {0, 0, -5, 0},  {1, 0, -5, -10}, {0, 0, 15, 20}, {0, 1, 15, 30},
        {0, 2, 15, 10}, {2, 0, -5, 10},  {3, 0, -5, -10}, {0, 3, 15, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " " << c.after << " x=" << c.x);
        curve->beforeInterp = c.before;
        curve->afterInterp = c.after;
        EXPECT_NEAR(kkCurveEvaluate(curve, c.x), c.y, 1e-3f);
    }
    EXPECT_EQ(capture.count(), 0u);
}

TEST_F(CurveFixture, BezierAndDegenerateSegments)
{
    Knots({{0, 0}, {10, 20}, {20, 5}});
    curve->type = 1;
    EXPECT_FLOAT_EQ(kkCurveEvaluate(curve, 10), 20.0f);  // at a knot: the knot's y
    EXPECT_FLOAT_EQ(kkCurveEvaluate(curve, 0), 0.0f);
    curve->type = 0;
    Knots({{0, 0}, {5, 1}, {5, 9}, {10, 10}});
    EXPECT_EQ(kkCurveEvaluate(curve, 5), 1.0f);  // the first segment reaches x 5
    Knots({{5, 1}, {5, 9}});
    EXPECT_EQ(kkCurveEvaluate(curve, 5), 9.0f);  // same x: the second knot's y
    curve->type = 1;
    EXPECT_EQ(kkCurveEvaluate(curve, 5), 9.0f);  // a Bezier segment without width does not divide by zero
    // Repeat on a curve without width has nothing to fold into: the end value.
    curve->beforeInterp = 2;
    curve->afterInterp = 2;
    EXPECT_EQ(kkCurveEvaluate(curve, 100), 9.0f);
    EXPECT_EQ(kkCurveEvaluate(curve, -100), 1.0f);
    EXPECT_EQ(capture.count(), 0u);

    curve->type = 7;
    Knots({{0, 0}, {1, 1}});
    EXPECT_EQ(kkCurveEvaluate(curve, 0.5f), 0.0f);
    EXPECT_TRUE(capture.saw("fatal", "Unknown kkCurve type: 7"));
}

TEST_F(CurveFixture, TooFewKnotsGiveADefinedValue)
{
    kkBlockResize(&curve->knots, 1, false);
    kkBlockElement<kkCurveKnot>(&curve->knots, 0)->position = {3, 4};
    EXPECT_EQ(kkCurveEvaluate(curve, 100), 4.0f);
    EXPECT_TRUE(capture.saw("eval.knotCount >= 2", "Invalid Curve: Curve must have at least two knots"));
    kkBlockResize(&curve->knots, 0, false);
    EXPECT_EQ(kkCurveEvaluate(curve, 1), 0.0f);
    capture.clear();
    kkCurveCheck(block);
    EXPECT_TRUE(capture.saw("kkBlockSize(&curve->knots) >= 2"));
}

TEST_F(CurveFixture, DefaultKnotsFromTheConstraint)
{
    kkBlockResize(&curve->knots, 0, false);
    const kkConstraintCurve c = {0, 0, 0, 0, 2, 3, 0};
    kkCurveBlockSetup(block, &c);
    ASSERT_EQ(curve->knots.count, 2);
    EXPECT_EQ(kkBlockElement<kkCurveKnot>(&curve->knots, 0)->position.y, 2.0f);
    EXPECT_EQ(kkBlockElement<kkCurveKnot>(&curve->knots, 1)->position.x, 1.0f);  // x_max not above x_min
    EXPECT_EQ(kkBlockElement<kkCurveKnot>(&curve->knots, 1)->position.y, 3.0f);
    const kkConstraintCurve other = {5, 6, 0, 0, 7, 8, 0};
    kkCurveBlockSetup(block, &other);  // two knots already: unchanged
    EXPECT_EQ(kkBlockElement<kkCurveKnot>(&curve->knots, 0)->position.y, 2.0f);

    // An empty curve block gets its curve when it is written.
    EXPECT_EQ(capture.count(), 0u);
    kkBlockResize(block, 0, false);
    EXPECT_TRUE(capture.saw("size >= block->heading->minCount"));
    kkCurveBlockUpdate(block);
    EXPECT_EQ(block->count, 1);
}

// Saving a loaded curve writes the bytes it was loaded from, also when the curve is narrower than the
// step to its derived points, which then lie beyond the other end and continue the curve through it.
TEST_F(CurveFixture, DerivedPointsSettleInOneUpdate)
{
    const struct {
        std::initializer_list<kkVector2> knots;
        int32_t before, after;
    } cases[] = {
        {{{0, 0}, {0.0005f, 1}}, 3, 3},
        {{{2, 5}, {2, 7}}, 3, 3},
        {{{-1, 3}, {-0.9995f, 2}, {-0.9992f, 8}}, 3, 1},
        {{{10, 1}, {10.0004f, -4}}, 2, 3},
        {{{0, 0}, {10, 20}}, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " " << c.after << " first knot x " << c.knots.begin()->x);
        curve->beforeInterp = c.before;
        curve->afterInterp = c.after;
        Knots(c.knots);
        const std::vector<uint8_t> first = Write();
        Read(first);
        EXPECT_EQ(Write(), first);
        EXPECT_TRUE(std::isfinite(curve->pointJustAfterFirst.y));
        EXPECT_TRUE(std::isfinite(curve->pointJustBeforeLast.y));
    }
    // Two knots 0.0005 apart rising by 1: both points continue that line.
    Knots({{0, 0}, {0.0005f, 1}});
    curve->beforeInterp = curve->afterInterp = 3;
    kkCurveUpdate(curve);
    EXPECT_NEAR(curve->pointJustAfterFirst.y, 2.0f, 1e-3f);
    EXPECT_NEAR(curve->pointJustBeforeLast.y, -1.0f, 1e-3f);
    EXPECT_NEAR(kkCurveEvaluate(curve, 0.002f), 4.0f, 1e-2f);
    EXPECT_EQ(capture.count(), 0u);
}

// A curve kind or end rule that names no known value is refused when the file is read.
TEST_F(CurveFixture, UnknownKindsAreRefusedOnRead)
{
    kkExceptionExpectScope expect;
    Knots({{0, 0}, {1, 1}});
    const std::vector<uint8_t> good = Write();
    const size_t kinds = 12 + 12 + 2 * sizeof(kkCurveKnot);  // the curve's heading, the knots' heading, knots
    const struct {
        size_t offset;
        int32_t value;
        const char* text;
    } cases[] = {
        {kinds, 2, "unknown type 2"},
        {kinds, -1, "unknown type -1"},
        {kinds + 4, 4, "unknown before interp 4"},
        {kinds + 8, 0x7fffffff, "unknown after interp 2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> bytes = good;
        std::memcpy(&bytes[c.offset], &c.value, 4);
        bool thrown = false;
        try {
            Read(bytes);
        } catch (const kkException& e) {
            thrown = true;
            EXPECT_NE(std::strstr(e.Text(), c.text), nullptr) << e.Text();
        }
        EXPECT_TRUE(thrown);
    }
    Read(good);
    EXPECT_EQ(curve->type, 0);
    EXPECT_EQ(capture.count(), 0u);
}
