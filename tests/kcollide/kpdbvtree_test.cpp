// The dynamic AABB tree: its shape under insertion and its segment query against a brute-force slab test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kcollide/kpdbvtree.h"

namespace {

using KC::kpDbvTree;
using KCORE::Vector4;
using Handle = kpDbvTree::Handle;

struct Box {
    int min[3];
    int max[3];
};

struct Segment {
    int p0[3];
    int p1[3];
};

Vector4 V(int x, int y, int z) { return Vector4(float(x), float(y), float(z), 0.f); }
Vector4 V(const int* p) { return V(p[0], p[1], p[2]); }

// Owns a tree; leaves carry pointers into boxes, so results map back to box indices.
struct Tree {
    kpDbvTree* tree = nullptr;
    std::vector<Box> boxes;

    Tree() { kpDbvTree::Create(&tree); }
    ~Tree() { kpDbvTree::Destroy(tree); }

    void Reserve(size_t n) { boxes.reserve(n); }
    Handle Insert(const Box& b)
    {
        boxes.push_back(b);
        return kpDbvTree::InsertLeaf(tree, V(b.min), V(b.max), &boxes.back());
    }
    Handle Insert(Vector4 mn, Vector4 mx, void* user) { return kpDbvTree::InsertLeaf(tree, mn, mx, user); }

    std::vector<int> Query(const Segment& s, int maxResults = 1 << 20) const
    {
        std::vector<void*> out(size_t(maxResults) + 1, nullptr);
        int n = kpDbvTree::QuerySegment(tree, V(s.p0), V(s.p1), out.data(), maxResults);
        std::vector<int> ids;
        for (int i = 0; i < n; ++i)
            ids.push_back(int(static_cast<const Box*>(out[size_t(i)]) - boxes.data()));
        EXPECT_EQ(out[size_t(n)], nullptr) << "query wrote past its count";
        return ids;
    }
};

// Exact segment-box test by clipping the parameter range axis by axis (slabs), in rational arithmetic:
// t lies in [0, 1] as a fraction num/den with den > 0.
bool SlabHit(const Box& b, const Segment& s)
{
    // Current range [loN/loD, hiN/hiD].
    int64_t loN = 0, loD = 1, hiN = 1, hiD = 1;
    for (int a = 0; a < 3; ++a) {
        int64_t p = s.p0[a], d = int64_t(s.p1[a]) - s.p0[a];
        if (d == 0) {
            if (p < b.min[a] || p > b.max[a])
                return false;
            continue;
        }
        int64_t n0 = b.min[a] - p, n1 = b.max[a] - p, den = d;
        if (den < 0) {
            den = -den;
            n0 = -n0;
            n1 = -n1;
            std::swap(n0, n1);
        }
        if (n0 * loD > loN * den) {   // n0/den > lo
            loN = n0;
            loD = den;
        }
        if (n1 * hiD < hiN * den) {   // n1/den < hi
            hiN = n1;
            hiD = den;
        }
    }
    return loN * hiD <= hiN * loD;
}

// Every inner node holds both children's boxes, links agree both ways, and every leaf is reachable.
void CheckShape(const kpDbvTree* t)
{
    ASSERT_NE(t->root, kpDbvTree::INVALID_NODEHANDLE);
    ASSERT_EQ(t->nodes[t->root].parent, kpDbvTree::INVALID_NODEHANDLE);
    for (int i = 0; i < t->capacity; ++i)
        ASSERT_EQ(t->handles[i], Handle(i));
    int leaves = 0;
    std::vector<Handle> todo{t->root};
    while (!todo.empty()) {
        Handle h = todo.back();
        todo.pop_back();
        const kpDbvTree::Node& n = t->nodes[h];
        if (n.leaf) {
            ++leaves;
            continue;
        }
        for (Handle c : n.children) {
            const kpDbvTree::Node& cn = t->nodes[c];
            ASSERT_EQ(cn.parent, h);
            for (int a = 0; a < 3; ++a) {
                ASSERT_LE(n.min[a], cn.min[a]);
                ASSERT_GE(n.max[a], cn.max[a]);
            }
            todo.push_back(c);
        }
    }
    EXPECT_EQ(leaves, t->leafCount);
    EXPECT_EQ(t->taken, 2 * t->leafCount - 1);
}

TEST(DbvTree, HandlesAndShapeFollowInsertionOrder)
{
    Tree t;
    Segment s{{-5, 0, 0}, {5, 0, 0}};
    EXPECT_TRUE(t.Query(s).empty());
    EXPECT_EQ(t.tree->root, kpDbvTree::INVALID_NODEHANDLE);

    t.Reserve(3);
    EXPECT_EQ(t.Insert(Box{{0, 0, 0}, {1, 1, 1}}), 0u);
    EXPECT_EQ(t.tree->root, 0u);
    EXPECT_EQ(t.tree->nodes[0].parent, kpDbvTree::INVALID_NODEHANDLE);
    EXPECT_EQ(t.tree->capacity, 8192);

    EXPECT_EQ(t.Insert(Box{{4, -1, 2}, {6, 3, 5}}), 1u);
    const kpDbvTree::Node& root = t.tree->nodes[2];
    EXPECT_EQ(t.tree->root, 2u);
    EXPECT_EQ(root.leaf, 0u);
    EXPECT_EQ(root.children[0], 0u);
    EXPECT_EQ(root.children[1], 1u);
    EXPECT_EQ(t.tree->nodes[0].parent, 2u);
    EXPECT_EQ(t.tree->nodes[1].parent, 2u);
    EXPECT_EQ(std::vector<float>(root.min, root.min + 3), (std::vector<float>{0, -1, 0}));
    EXPECT_EQ(std::vector<float>(root.max, root.max + 3), (std::vector<float>{6, 3, 5}));

    // Nearer to leaf 1: it pairs with leaf 1 under inner node 4, which takes leaf 1's slot; the root grows.
    EXPECT_EQ(t.Insert(Box{{7, 0, 0}, {9, 9, 1}}), 3u);
    EXPECT_EQ(t.tree->root, 2u);
    EXPECT_EQ(t.tree->nodes[2].children[1], 4u);
    EXPECT_EQ(t.tree->nodes[4].children[0], 1u);
    EXPECT_EQ(t.tree->nodes[4].children[1], 3u);
    EXPECT_EQ(t.tree->nodes[4].parent, 2u);
    EXPECT_EQ(t.tree->nodes[2].max[1], 9.f);
    EXPECT_EQ(t.tree->leafCount, 3);
    CheckShape(t.tree);
}

TEST(DbvTree, InclusiveAndSeparatingAxisCases)
{
    Tree t;
    t.Reserve(1);
    t.Insert(Box{{0, 0, 0}, {4, 4, 4}});
    struct Case {
        Segment s;
        bool hit;
        const char* what;
    } cases[] = {
        {{{-1, 4, 1}, {5, 4, 1}}, true, "along the top face"},
        {{{4, 4, 4}, {7, 7, 7}}, true, "starting at a corner"},
        {{{2, 2, 2}, {2, 2, 2}}, true, "a point inside"},
        {{{-1, 5, 1}, {5, 5, 1}}, false, "bounding boxes apart on y"},
        {{{-1, 10, 1}, {10, -1, 1}}, false, "across the corner's diagonal, missing it"},
        {{{-1, 9, 1}, {9, -1, 1}}, true, "through the corner edge"},
        {{{3, 7, 0}, {7, 3, 4}}, false, "skew past an edge"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(t.Query(c.s).size(), c.hit ? 1u : 0u) << c.what;
}

TEST(DbvTree, QueryMatchesSlabTestAsTheTreeGrows)
{
    std::mt19937 rng(20240613);
    auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto randomBox = [&] {
        Box b;
        for (int a = 0; a < 3; ++a) {
            b.min[a] = uni(0, 250);
            b.max[a] = b.min[a] + uni(0, 16);
        }
        return b;
    };
    std::vector<Segment> segments(300);
    for (Segment& s : segments) {
        for (int a = 0; a < 3; ++a) {
            s.p0[a] = uni(-10, 260);
            s.p1[a] = uni(0, 5) == 0 ? s.p0[a] : s.p0[a] + uni(-150, 150);
        }
    }

    Tree t;
    const int stages[] = {1, 2, 17, 600, 5000, 40000};   // past the first pool block and 65535 nodes
    t.Reserve(size_t(stages[5]));
    size_t reported = 0;
    for (int stage : stages) {
        while (int(t.boxes.size()) < stage)
            t.Insert(randomBox());
        CheckShape(t.tree);
        for (const Segment& s : segments) {
            std::vector<int> got = t.Query(s);
            std::vector<int> want;
            for (size_t i = 0; i < t.boxes.size(); ++i)
                if (SlabHit(t.boxes[i], s))
                    want.push_back(int(i));
            std::vector<int> sorted = got;
            std::sort(sorted.begin(), sorted.end());
            ASSERT_EQ(sorted, want) << "stage " << stage;
            reported += got.size();
            // A capped query yields the first results of the full one.
            if (got.size() > 2) {
                std::vector<int> capped = t.Query(s, 2);
                ASSERT_EQ(capped, std::vector<int>(got.begin(), got.begin() + 2));
            }
        }
    }
    EXPECT_GT(t.tree->capacity, 65536);
    EXPECT_GT(reported, 3000u);   // the property is not satisfied by empty answers
    EXPECT_EQ(t.Query(segments[0], 0).size(), 0u);
}

TEST(DbvTree, ChainDeeperThanTheFirstStackBlock)
{
    // Equal boxes always descend to child 0, so each insertion lengthens one chain; the query pushes
    // every child 1 on the way down.
    const int n = 3 * kpDbvTree::NODESTACK_SIZE;
    std::vector<int> ids(n);
    Tree t;
    for (int i = 0; i < n; ++i) {
        ids[size_t(i)] = i;
        t.Insert(V(0, 0, 0), V(1, 1, 1), &ids[size_t(i)]);
    }
    std::vector<void*> out(static_cast<size_t>(n));
    ASSERT_EQ(kpDbvTree::QuerySegment(t.tree, V(-1, 0, 0), V(2, 1, 1), out.data(), n), n);
    // Depth first, child 0 first: the first leaf at the bottom, then the chain's right leaves upwards.
    EXPECT_EQ(*static_cast<int*>(out[0]), 0);
    for (int i = 1; i < n; ++i)
        ASSERT_EQ(*static_cast<int*>(out[size_t(i)]), n - i);
}

} // namespace
