// Filling a dynamic AABB tree through the inserter, alone or with helper threads walking descents ahead,
// must give exactly the tree that inserting the leaves one by one gives.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kcollide/kpdbvtree.h"
#include "kcollide/kpdbvtreeinserter.h"

namespace {

using KC::kpDbvTree;
using KC::kpDbvTreeInserter;
using KCORE::Vector4;

// Three parallel arrays with one entry per leaf, so index i names the same leaf in each and their
// data() pointers can go straight to InsertAll. Add must grow all three together, since Count
// looks at users alone.
struct Leaves {
    std::vector<Vector4> mins, maxs;
    std::vector<void*> users;
    void Add(const Vector4& mn, const Vector4& mx)
    {
        mins.push_back(mn);
        maxs.push_back(mx);
        // Ids start at 1, so no leaf carries a null user pointer. They are only tags that make
        // each leaf distinct; nothing here dereferences them.
        users.push_back(reinterpret_cast<void*>(uintptr_t(users.size() + 1)));
    }
    int Count() const { return int(users.size()); }
};

// Boxes scattered at random, with repeats (ties between children), and the triangles of a surface
// swept row by row, which grows a tree hundreds of levels deep.
Leaves Scattered()
{
    Leaves l;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-50.f, 50.f), size(0.f, 2.f);
    for (int i = 0; i < 6000; ++i) {
        const Vector4 mn(u(rng), u(rng), u(rng), 0.f);
        l.Add(mn, mn + Vector4(size(rng), size(rng), size(rng), 0.f));
        // At i = 0, 50, ..., 5950 a unit box joins the random one at the same min corner: 120
        // extra leaves, 6120 in all.
        if (i % 50 == 0)
            l.Add(mn, mn + Vector4(1, 1, 1, 0));
    }
    return l;
}

Leaves Swept()
{
    Leaves l;
    for (int i = 0; i < 120; ++i) {
        for (int j = 0; j < 60; ++j) {
            // 120 rows of 60 cells with two boxes each give 14400 leaves. Both boxes of a cell
            // share their min corner and differ only in height: the top is y + 0.1 for t = 0 and y
            // + 0.2 for t = 1.
            const float x = float(i) * 0.5f, z = float(j) * 0.5f, y = std::sin(x * 0.2f) * std::cos(z * 0.3f);
            for (int t = 0; t < 2; ++t)
                l.Add(Vector4(x, y - 0.1f, z, 0.f), Vector4(x + 0.5f, y + 0.1f * float(t + 1), z + 0.5f, 0.f));
        }
    }
    return l;
}

struct Tree {
    kpDbvTree* tree = nullptr;
    std::vector<kpDbvTree::Handle> handles;
    Tree() { kpDbvTree::Create(&tree); }
    ~Tree() { kpDbvTree::Destroy(tree); }
};

// Compares the counts before the memory, so the memcmp length, taken from want, also fits got. The
// comparison is bytewise: links, bounds and user pointers must match exactly, with no float
// tolerance, while nodes beyond taken are ignored.
void ExpectSameTree(const Tree& want, const Tree& got, const char* what)
{
    ASSERT_EQ(got.tree->root, want.tree->root) << what;
    ASSERT_EQ(got.tree->taken, want.tree->taken) << what;
    ASSERT_EQ(got.tree->leafCount, want.tree->leafCount) << what;
    ASSERT_EQ(got.handles, want.handles) << what;
    ASSERT_EQ(std::memcmp(got.tree->nodes, want.tree->nodes, sizeof(kpDbvTree::Node) * size_t(want.tree->taken)), 0)
        << what;
}

TEST(DbvTreeInserter, SameTreeAsOneByOne)
{
    for (const Leaves& leaves : {Scattered(), Swept()}) {
        const int n = leaves.Count();
        Tree want;
        for (int i = 0; i < n; ++i)
            want.handles.push_back(kpDbvTree::InsertLeaf(want.tree, leaves.mins[size_t(i)], leaves.maxs[size_t(i)],
                                                         leaves.users[size_t(i)]));
        {
            Tree got;
            // Declared after the tree, so it is destroyed before the tree it was given.
            kpDbvTreeInserter inserter(got.tree);
            for (int i = 0; i < n; ++i)
                got.handles.push_back(
                    inserter.Insert(leaves.mins[size_t(i)], leaves.maxs[size_t(i)], leaves.users[size_t(i)]));
            ExpectSameTree(want, got, "one by one");
        }
        for (int helpers : {0, 1, 3, 7}) {
            Tree got;
            // InsertAll writes handles through a raw pointer, so the vector needs its full size
            // beforehand.
            got.handles.resize(size_t(n));
            kpDbvTreeInserter inserter(got.tree);
            EXPECT_EQ(inserter.InsertAll(n, leaves.mins.data(), leaves.maxs.data(), leaves.users.data(),
                                         got.handles.data(), helpers, nullptr),
                      n);
            ExpectSameTree(want, got, helpers ? "with helpers" : "all, alone");
        }
        // A tree already holding the first half, then the rest.
        {
            Tree got;
            for (int i = 0; i < n / 2; ++i)
                got.handles.push_back(kpDbvTree::InsertLeaf(got.tree, leaves.mins[size_t(i)], leaves.maxs[size_t(i)],
                                                            leaves.users[size_t(i)]));
            // Resizing keeps the handles of the first half and makes room for the rest, which
            // InsertAll writes from index n / 2 on. For the swept leaves that is 7200 on each
            // side.
            got.handles.resize(size_t(n));
            kpDbvTreeInserter inserter(got.tree);
            inserter.InsertAll(n - n / 2, &leaves.mins[size_t(n / 2)], &leaves.maxs[size_t(n / 2)],
                               &leaves.users[size_t(n / 2)], &got.handles[size_t(n / 2)], 2, nullptr);
            ExpectSameTree(want, got, "continued");
        }
    }
}

TEST(DbvTreeInserter, StopsBetweenLeaves)
{
    const Leaves leaves = Swept();
    Tree got;
    got.handles.resize(size_t(leaves.Count()));
    // The flag is already set before the call, so even with three helpers no leaf may go in: the
    // result and the leaf count must both be 0.
    std::atomic<bool> stop{true};
    kpDbvTreeInserter inserter(got.tree);
    EXPECT_EQ(inserter.InsertAll(leaves.Count(), leaves.mins.data(), leaves.maxs.data(), leaves.users.data(),
                                 got.handles.data(), 3, &stop),
              0);
    EXPECT_EQ(got.tree->leafCount, 0);
}

} // namespace
