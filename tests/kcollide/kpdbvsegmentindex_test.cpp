// The segment index beside a dynamic AABB tree must return exactly the tree's own query results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kcollide/kpdbvsegmentindex.h"
#include "kcollide/kpdbvtree.h"

namespace {

using KC::kpDbvSegmentIndex;
using KC::kpDbvTree;
using KCORE::Vector4;

struct Fixture {
    kpDbvTree* tree = nullptr;
    kpDbvSegmentIndex* index = nullptr;
    std::vector<int> ids;

    explicit Fixture(const std::vector<std::pair<Vector4, Vector4>>& boxes) : ids(boxes.size())
    {
        kpDbvTree::Create(&tree);
        for (size_t i = 0; i < boxes.size(); ++i) {
            ids[i] = int(i);
            kpDbvTree::InsertLeaf(tree, boxes[i].first, boxes[i].second, &ids[i]);
        }
        index = kpDbvSegmentIndex::Create(tree);
    }
    ~Fixture()
    {
        kpDbvSegmentIndex::Destroy(index);
        kpDbvTree::Destroy(tree);
    }

    std::vector<int> FromTree(const Vector4& p0, const Vector4& p1, int cap) const
    {
        std::vector<void*> out(static_cast<size_t>(cap));
        const int n = kpDbvTree::QuerySegment(tree, p0, p1, out.data(), cap);
        return Sorted(out, n);
    }
    std::vector<int> FromIndex(const Vector4& p0, const Vector4& p1, int cap) const
    {
        std::vector<void*> out(static_cast<size_t>(cap));
        const int n = index->QuerySegment(p0, p1, out.data(), cap);
        return Sorted(out, n);
    }
    static std::vector<int> Sorted(const std::vector<void*>& out, int n)
    {
        std::vector<int> ids;
        for (int i = 0; i < n; ++i)
            ids.push_back(*static_cast<int*>(out[size_t(i)]));
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Both answers for the caps that matter: everything, a few, one.
    void ExpectSame(const Vector4& p0, const Vector4& p1, size_t* hits = nullptr) const
    {
        for (int cap : {1 << 16, 5, 1}) {
            const std::vector<int> want = FromTree(p0, p1, cap);
            ASSERT_EQ(FromIndex(p0, p1, cap), want)
                << "cap " << cap << " segment (" << p0.x << " " << p0.y << " " << p0.z << ") - (" << p1.x << " "
                << p1.y << " " << p1.z << ")";
            if (hits && cap == 1 << 16)
                *hits += want.size();
        }
    }
};

Vector4 V(float x, float y, float z) { return Vector4(x, y, z, 0.f); }

bool isMultipleOf(void* user, const void* arg) { return *static_cast<int*>(user) % *static_cast<const int*>(arg) == 0; }

TEST(DbvSegmentIndex, SameLeavesOnRandomBoxes)
{
    std::mt19937 rng(77);
    auto uni = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    auto grid = [&](int lo, int hi) { return float(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    // Boxes on an integer grid make the tests meet faces, edges and corners exactly; the others bring
    // rounding in.
    for (bool onGrid : {true, false}) {
        std::vector<std::pair<Vector4, Vector4>> boxes;
        for (int i = 0; i < 3000; ++i) {
            Vector4 mn = onGrid ? V(grid(0, 60), grid(0, 60), grid(0, 60)) : V(uni(-20, 20), uni(-20, 20), uni(-20, 20));
            Vector4 size = onGrid ? V(grid(0, 4), grid(0, 4), grid(0, 4)) : V(uni(0, 3), uni(0, 3), uni(0, 3));
            boxes.push_back({mn, mn + size});
        }
        Fixture f(boxes);
        ASSERT_NE(f.index, nullptr);
        size_t hits = 0;
        for (int s = 0; s < 400; ++s) {
            Vector4 p0 = onGrid ? V(grid(-2, 62), grid(-2, 62), grid(-2, 62)) : V(uni(-22, 22), uni(-22, 22), uni(-22, 22));
            Vector4 d = onGrid ? V(grid(-20, 20), grid(-20, 20), grid(-20, 20)) : V(uni(-20, 20), uni(-20, 20), uni(-20, 20));
            if (s % 7 == 0)
                d = V(0, 0, d.z);   // along an axis
            f.ExpectSame(p0, p0 + d, &hits);
        }
        EXPECT_GT(hits, 500u);
    }
}

// Rays as the occlusion pass casts them: from just above the vertices of a bumpy surface, or from the
// vertices themselves, grazing the boxes of the triangles around them.
TEST(DbvSegmentIndex, SameLeavesForRaysFromASurface)
{
    const int n = 40;
    auto at = [](int i, int j) {
        return V(float(i) * 0.1f, 0.3f * std::sin(float(i) * 0.4f) * std::cos(float(j) * 0.3f), float(j) * 0.1f);
    };
    std::vector<std::pair<Vector4, Vector4>> boxes;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const Vector4 q[4] = {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)};
            for (const int* t : {(const int[]){0, 3, 2}, (const int[]){0, 2, 1}}) {
                Vector4 mn = KCORE::Min(KCORE::Min(q[t[0]], q[t[1]]), q[t[2]]);
                Vector4 mx = KCORE::Max(KCORE::Max(q[t[0]], q[t[1]]), q[t[2]]);
                boxes.push_back({mn, mx});
            }
        }
    }
    Fixture f(boxes);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    for (int s = 0; s < 300; ++s) {
        const Vector4 p = at(1 + s * 7 % (n - 1), 1 + s * 13 % (n - 1));
        const Vector4 o = s % 2 ? p : p + V(0.f, 0.005f, 0.f);
        for (int k = 0; k < 40; ++k) {
            Vector4 d(u(rng), u(rng), u(rng), 0.f);
            f.ExpectSame(o, o + d * 2.f);
        }
    }
}

// Accepting a leaf is trusted only for leaves among the tree's first results.
TEST(DbvSegmentIndex, FindsLeavesAsTheCappedQueryWould)
{
    std::vector<std::pair<Vector4, Vector4>> boxes;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.f, 20.f);
    for (int i = 0; i < 2000; ++i) {
        const Vector4 mn = V(u(rng), u(rng) * 0.1f, u(rng));
        boxes.push_back({mn, mn + V(1.5f, 0.5f, 1.5f)});
    }
    // Equal boxes make a chain far deeper than the index and many results for one segment.
    for (int i = 0; i < 600; ++i)
        boxes.push_back({V(9, 0, 9), V(10, 1, 10)});
    Fixture f(boxes);
    int found = 0;
    for (int s = 0; s < 300; ++s) {
        const Vector4 p0 = V(u(rng), u(rng) * 0.05f, u(rng));
        const Vector4 p1 = s % 3 ? V(u(rng), 1.f, u(rng)) : V(9.5f, 0.5f, 9.5f);
        for (int cap : {4096, 40, 3}) {
            for (int m : {1, 13, 701}) {
                std::vector<void*> out(static_cast<size_t>(cap));
                const int n = kpDbvTree::QuerySegment(f.tree, p0, p1, out.data(), cap);
                bool want = false;
                for (int i = 0; i < n; ++i)
                    want = want || isMultipleOf(out[size_t(i)], &m);
                ASSERT_EQ(f.index->FindSegmentLeaf(p0, p1, cap, isMultipleOf, &m), want) << s << " " << cap << " " << m;
                found += want;
            }
        }
    }
    EXPECT_GT(found, 100);
}

// Segments from one point, gathered once: the gathered leaves the index confirms are exactly the tree's
// results for every segment of the fan, and a fan with more leaves than allowed is refused. Searched one
// by one from the fan's cut instead, each segment finds a leaf exactly when the tree's capped query
// holds one.
TEST(DbvSegmentIndex, FansGatherEveryLeafTheTreeReturns)
{
    std::mt19937 rng(19);
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    for (bool onGrid : {true, false}) {
        std::vector<std::pair<Vector4, Vector4>> boxes;
        for (int i = 0; i < 40; ++i) {
            for (int j = 0; j < 40; ++j) {
                const float x = float(i) * 0.25f, z = float(j) * 0.25f;
                const float y = onGrid ? 0.f : 0.2f * std::sin(x) * std::cos(z);
                boxes.push_back({V(x, y - 0.05f, z), V(x + 0.25f, y + (onGrid ? 0.f : 0.05f), z + 0.25f)});
            }
        }
        Fixture f(boxes);
        size_t hits = 0;
        for (int s = 0; s < 200; ++s) {
            const Vector4 p0 = V(1.f + float(s % 13) * 0.5f, onGrid ? 0.f : 0.1f, 1.f + float(s % 7) * 0.9f);
            const Vector4 axis = V(0.f, 1.f, 0.f);
            std::vector<Vector4> ends;
            Vector4 lo = p0, hi = p0;
            for (int k = 0; k < 60; ++k) {
                Vector4 d(u(rng), std::fabs(u(rng)) * (k % 4 ? 1.f : 0.f), u(rng), 0.f);
                ends.push_back(p0 + d * 2.f);
                lo = KCORE::Min(lo, ends.back());
                hi = KCORE::Max(hi, ends.back());
            }
            std::vector<kpDbvSegmentIndex::FanLeaf> fan;
            ASSERT_TRUE(f.index->GatherFan(p0, lo, hi, axis, 0.f, 4096, fan));
            kpDbvSegmentIndex::Scratch scratch;
            ASSERT_TRUE(f.index->CutFan(p0, lo, hi, axis, 0.f, scratch));
            for (const Vector4& e : ends) {
                for (int cap : {4096, 3}) {
                    for (int m : {1, 5}) {
                        bool want = false;
                        for (int id : f.FromTree(p0, e, cap))
                            want = want || id % m == 0;
                        const auto answer = f.index->FindFanLeaf(p0, e, cap, isMultipleOf, &m, true, false, scratch);
                        ASSERT_EQ(answer, want ? kpDbvSegmentIndex::Answer::Yes : kpDbvSegmentIndex::Answer::No)
                            << s << " " << cap << " " << m;
                    }
                }
                std::vector<int> got;
                for (const kpDbvSegmentIndex::FanLeaf& leaf : fan)
                    if (f.index->IsSegmentLeaf(p0, e, leaf.slot, true) == kpDbvSegmentIndex::Answer::Yes)
                        got.push_back(*static_cast<int*>(leaf.user));
                std::sort(got.begin(), got.end());
                const std::vector<int> want = f.FromTree(p0, e, 1 << 16);
                ASSERT_EQ(got, want) << s;
                hits += want.size();
            }
            if (s == 0 && fan.size() > 1) {
                EXPECT_FALSE(f.index->GatherFan(p0, lo, hi, axis, 0.f, int(fan.size()) - 1, fan));
            }
        }
        EXPECT_GT(hits, 1000u);
    }
}

TEST(DbvSegmentIndex, EdgeCases)
{
    // One box; a segment with a NaN end point; non-finite boxes leave no index.
    Fixture one({{V(0, 0, 0), V(1, 1, 1)}});
    one.ExpectSame(V(-1, 0.5f, 0.5f), V(2, 0.5f, 0.5f));
    one.ExpectSame(V(-1, 0.5f, 0.5f), V(NAN, 0.5f, 0.5f));
    one.ExpectSame(V(0.5f, 0.5f, 0.5f), V(0.5f, 0.5f, 0.5f));
    EXPECT_EQ(one.FromIndex(V(-1, 0.5f, 0.5f), V(2, 0.5f, 0.5f), 1).size(), 1u);

    Fixture infinite({{V(0, 0, 0), V(1, 1, 1)}, {V(0, 0, 0), V(INFINITY, 1, 1)}});
    EXPECT_EQ(infinite.index, nullptr);

    kpDbvTree* empty = nullptr;
    kpDbvTree::Create(&empty);
    EXPECT_EQ(kpDbvSegmentIndex::Create(empty), nullptr);
    kpDbvTree::Destroy(empty);
}

// Centres that differ by a subnormal step (the scale of the bins overflows) or span more than the float
// range (it underflows): the index still forms and answers as the tree does.
TEST(DbvSegmentIndex, CentresSpreadBeyondTheBinScale)
{
    struct Case {
        const char* what;
        float spread;  // y of the lifted corner of every other box
    };
    const Case cases[] = {{"subnormal", 1.8e-43f}, {"smallest normal", 1.2e-38f}, {"near the float limit", 3e38f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<Vector4, Vector4>> boxes;
        for (int i = 0; i < 64; ++i) {
            const float x = float(i % 8), z = float(i / 8);
            const float top = i % 2 ? c.spread : 0.f;
            const float bottom = c.spread > 1.f && i % 4 == 0 ? -c.spread : 0.f;
            boxes.push_back({V(x, bottom, z), V(x + 1, top, z + 1)});
        }
        Fixture f(boxes);
        ASSERT_NE(f.index, nullptr);
        for (int s = 0; s < 8; ++s)
            f.ExpectSame(V(float(s) + 0.5f, 1, -1), V(float(s) + 0.5f, -1, 9));
        f.ExpectSame(V(-1, 0, 3.5f), V(9, 0, 3.5f));
    }
}

} // namespace
