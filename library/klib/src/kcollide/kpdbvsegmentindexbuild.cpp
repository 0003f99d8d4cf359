// Building the segment index: its copy of the tree's leaf boxes and the four-way hierarchy over them.
#include "kcollide/kpdbvsegmentindex.h"

#include <algorithm>
#include <cmath>

#include "kcollide/kpdbvsegmentindexdepth.h"
#include "kcore/floattoint.h"
#include "kcore/runsignals.h"

namespace KC {

namespace {
// Boxes below an index node from which its build looks for an ending signal.
const uint32_t kSignalLookBoxes = 4096;
} // namespace

// Works through the leaves with an explicit stack, then hands the copies to BuildOverBoxes, which
// reorders them. Each copy therefore carries its own handle and rank, since its position in mBoxes
// says nothing about the tree afterwards. The caller owns the result and frees it with Destroy.
kpDbvSegmentIndex* kpDbvSegmentIndex::Create(const kpDbvTree* tree)
{
    if (!tree || tree->root == kpDbvTree::INVALID_NODEHANDLE)
        return nullptr;
    kpDbvSegmentIndex* index = new kpDbvSegmentIndex;
    index->mTree = tree;

    // The leaves in the tree's depth-first order, child 0 first.
    std::vector<kpDbvTree::Handle> todo{tree->root};
    uint32_t rank = 0;
    index->mBoxes.reserve(size_t(tree->leafCount));
    while (!todo.empty()) {
        const kpDbvTree::Handle h = todo.back();
        todo.pop_back();
        const kpDbvTree::Node& n = tree->nodes[h];
        if (!n.leaf) {
            // The stack is last in, first out: pushing child 1 first means child 0's whole subtree
            // is ranked before child 1 is popped. RankBoxes must walk in the same order, or the
            // two ways of making an index would cap results differently.
            todo.push_back(n.children[1]);
            todo.push_back(n.children[0]);
            continue;
        }
        Box b;
        for (int a = 0; a < 3; ++a) {
            b.min[a] = n.min[a];
            b.max[a] = n.max[a];
        }
        b.user = n.user;
        // This is the depth-first position, not an insertion index. Only AttachTree reads leaf,
        // and it returns early for an index made here.
        b.leaf = rank;
        b.handle = h;
        b.rank = rank++;
        index->mBoxes.push_back(b);
    }
    if (!index->BuildOverBoxes()) {
        delete index;
        return nullptr;
    }
    return index;
}

kpDbvSegmentIndex* kpDbvSegmentIndex::CreateDeferred(int count, const KCORE::Vector4* mins, const KCORE::Vector4* maxs,
                                                     void* const* users, const kpDbvTreeWait* wait)
{
    if (count <= 0 || !wait)
        return nullptr;
    kpDbvSegmentIndex* index = new kpDbvSegmentIndex;
    // The index only borrows wait, and a query may call it at any time, so the object has to
    // outlive the index.
    index->mWait = wait;
    index->mBoxes.resize(size_t(count));
    for (int i = 0; i < count; ++i) {
        Box& b = index->mBoxes[size_t(i)];
        for (int a = 0; a < 3; ++a) {
            b.min[a] = mins[i][a];
            b.max[a] = maxs[i][a];
        }
        b.user = users[i];
        b.leaf = uint32_t(i);
        // Handle and rank are placeholders until the tree is finished: Tree() fills the handles
        // and Ranks() the ranks, so code reading either must call the matching one first.
        b.handle = kpDbvTree::INVALID_NODEHANDLE;
        b.rank = 0;
    }
    if (!index->BuildOverBoxes()) {
        delete index;
        return nullptr;
    }
    return index;
}

bool kpDbvSegmentIndex::BuildOverBoxes()
{
    for (const Box& b : mBoxes) {
        for (int a = 0; a < 3; ++a) {
            if (!Finite(b.min[a]) || !Finite(b.max[a]))
                return false;
            // Magnitudes, not widths, are kept because the queries' rounding bounds grow with
            // distance from the origin: a box from -7 to 3 gives 7.
            float& e = mAxisExtent[a];
            e = std::max(e, std::max(std::fabs(b.min[a]), std::fabs(b.max[a])));
        }
    }
    for (float e : mAxisExtent)
        mExtent = std::max(mExtent, e);

    const uint32_t count = uint32_t(mBoxes.size());
    mNodes.reserve(count / 12 + 1);
    mCount.reserve(count / 12 + 1);
    mBlocks.reserve(count / 3 + 1);
    // Searches start at node 0 and take mCount[0] as the total, so even one box needs an inner
    // node above its block. Build cannot supply it, as it expects more than four boxes.
    if (count <= 4) {
        // A root over a single block, its lane as wide as can be.
        mNodes.push_back(Node());
        mCount.push_back(count);
        const uint32_t block = MakeBlock(0, count);
        Node& root = mNodes[0];
        for (int k = 0; k < 4; ++k) {
            for (int a = 0; a < 3; ++a) {
                root.bounds[a][k] = k == 0 ? -INFINITY : INFINITY;
                root.bounds[3 + a][k] = k == 0 ? INFINITY : -INFINITY;
            }
            root.child[k] = k == 0 ? (kBlock | block) : kEmpty;
        }
        // The split axes only decide the order in which lanes are visited, so with a single lane
        // in use any axis will do.
        root.splitAxis[0] = root.splitAxis[1] = root.splitAxis[2] = 0;
    } else {
        Build(0, count, 0);
    }
    mScratch.results.resize(64);
    return true;
}

// May block while a deferred tree is being built. The cast lets a const query fill in the tree and
// handles, and call_once keeps concurrent queries from doing so twice or reading them half
// written.
const kpDbvTree* kpDbvSegmentIndex::Tree() const
{
    // Every thread that needs the tree waits here until one of them has attached it.
    std::call_once(mTreeReady, [this] { const_cast<kpDbvSegmentIndex*>(this)->AttachTree(); });
    return mTree;
}

void kpDbvSegmentIndex::AttachTree()
{
    if (!mWait)
        return;
    const kpDbvTree::Handle* handles = nullptr;
    mTree = mWait->Wait(&handles);
    // Build has shuffled mBoxes, so the insertion index stored in the box is used, not its
    // position: the third leaf inserted looks up handles[2] wherever its box now lies.
    for (Box& b : mBoxes)
        b.handle = handles[b.leaf];
}

void kpDbvSegmentIndex::Ranks() const
{
    // RankBoxes reads mTree and the handles, so the tree has to be attached first.
    Tree();
    std::call_once(mRanksReady, [this] { const_cast<kpDbvSegmentIndex*>(this)->RankBoxes(); });
}

void kpDbvSegmentIndex::RankBoxes()
{
    if (!mWait)
        return; // ranked when the index was made
    // Inverse of the handles: for each tree node, the box copied from it, or kEmpty.
    std::vector<uint32_t> boxOf(size_t(mTree->capacity), kEmpty);
    for (uint32_t b = 0; b < uint32_t(mBoxes.size()); ++b)
        boxOf[mBoxes[b].handle] = b;
    std::vector<kpDbvTree::Handle> todo{mTree->root};
    uint32_t rank = 0;
    while (!todo.empty()) {
        const kpDbvTree::Handle h = todo.back();
        todo.pop_back();
        const kpDbvTree::Node& n = mTree->nodes[h];
        if (!n.leaf) {
            todo.push_back(n.children[1]);
            todo.push_back(n.children[0]);
        } else if (boxOf[h] != kEmpty) {
            mBoxes[boxOf[h]].rank = rank++;
        }
    }
}

void kpDbvSegmentIndex::Destroy(kpDbvSegmentIndex* index) { delete index; }

// Reorders mBoxes within the range, so it must run before any block records indices into that
// range. Two or more boxes are parted with at least one on each side.
uint32_t kpDbvSegmentIndex::Split(uint32_t begin, uint32_t end, bool halve, uint8_t* splitAxis)
{
    *splitAxis = 0;
    if (end - begin < 2)
        return end;
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (uint32_t i = begin; i < end; ++i) {
        for (int a = 0; a < 3; ++a) {
            // Twice the centre. The halving is left out since only order and proportions matter,
            // and binOf and the median comparison use the same doubled value.
            const float c = mBoxes[i].min[a] + mBoxes[i].max[a];
            lo[a] = std::min(lo[a], c);
            hi[a] = std::max(hi[a], c);
        }
    }

    if (halve) {
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (hi[a] - lo[a] > hi[axis] - lo[axis])
                axis = a;
        *splitAxis = uint8_t(axis);
        const uint32_t mid = begin + (end - begin) / 2;
        std::nth_element(
            mBoxes.begin() + begin, mBoxes.begin() + mid, mBoxes.begin() + end,
            [axis](const Box& l, const Box& r) { return l.min[axis] + l.max[axis] < r.min[axis] + r.max[axis]; });
        return mid;
    }

    // Surface area heuristic over bins of box centres: the cut that minimises the summed area of
    // each side's bounds times its box count.
    const int kBins = 16;
    struct Bin {
        float min[3] = {INFINITY, INFINITY, INFINITY};
        float max[3] = {-INFINITY, -INFINITY, -INFINITY};
        uint32_t count = 0;
        void Add(const float* mn, const float* mx)
        {
            for (int a = 0; a < 3; ++a) {
                min[a] = std::min(min[a], mn[a]);
                max[a] = std::max(max[a], mx[a]);
            }
        }
        // Half the surface area, which ranks cuts just as the whole would. An empty bin's inverted
        // bounds give infinity, so the count is checked before the area is used.
        float Area() const
        {
            const float dx = max[0] - min[0], dy = max[1] - min[1], dz = max[2] - min[2];
            return dx * dy + dy * dz + dz * dx;
        }
    };
    // Maps the spread of centres onto the bins. With doubled centres from 2 to 10 the scale is 16
    // / 8 = 2, so 6 falls in bin 8, while 10 gives 16, one past the last bin, which is why the
    // index is clamped.
    auto binOf = [&](const Box& b, int axis) {
        const float scale = float(kBins) / (hi[axis] - lo[axis]);
        return KCORE::ClampToIndex((b.min[axis] + b.max[axis] - lo[axis]) * scale, kBins);
    };
    float bestCost = INFINITY;
    int bestAxis = -1, bestCut = 0;
    for (int axis = 0; axis < 3; ++axis) {
        // A spread so small that the scale overflows tells the centres apart no better than none.
        if (!(hi[axis] > lo[axis]) || !std::isfinite(float(kBins) / (hi[axis] - lo[axis])))
            continue;
        Bin bins[kBins];
        for (uint32_t i = begin; i < end; ++i) {
            Bin& bin = bins[binOf(mBoxes[i], axis)];
            bin.Add(mBoxes[i].min, mBoxes[i].max);
            ++bin.count;
        }
        // Costs of the right side for every cut, summed from the last bin down, so the sweep from
        // the left can price each cut without adding up the bins again. Entry 0 stays unset
        // because cuts run from 1 to 15.
        float rightCost[kBins];
        Bin right;
        for (int cut = kBins - 1; cut > 0; --cut) {
            right.Add(bins[cut].min, bins[cut].max);
            right.count += bins[cut].count;
            rightCost[cut] = right.count ? right.Area() * float(right.count) : 0.f;
        }
        Bin left;
        for (int cut = 1; cut < kBins; ++cut) {
            left.Add(bins[cut - 1].min, bins[cut - 1].max);
            left.count += bins[cut - 1].count;
            // A cut with every box on one side separates nothing.
            if (left.count == 0 || left.count == end - begin)
                continue;
            const float cost = left.Area() * float(left.count) + rightCost[cut];
            // An infinite or NaN cost never compares less, so if no cut has a finite cost,
            // bestAxis stays -1 and the range is halved below.
            if (cost < bestCost) {
                bestCost = cost;
                bestAxis = axis;
                bestCut = cut;
            }
        }
    }
    if (bestAxis < 0) {
        // All centres alike: halve the range as it is.
        return begin + (end - begin) / 2;
    }
    *splitAxis = uint8_t(bestAxis);
    // Uses the same binOf as the counting did, so the sides get the counts that were priced: a cut
    // of 5 sends bins 0 to 4 left.
    const auto mid = std::partition(mBoxes.begin() + begin, mBoxes.begin() + end,
                                    [&](const Box& b) { return binOf(b, bestAxis) < bestCut; });
    return uint32_t(mid - mBoxes.begin());
}

// Takes at most four boxes, whose order in mBoxes must be final, as the block stores their
// indices. Unused lanes get inverted bounds, which fail the overlap check in TestBlock.
uint32_t kpDbvSegmentIndex::MakeBlock(uint32_t begin, uint32_t end)
{
    Block block;
    for (int k = 0; k < 4; ++k) {
        const bool used = begin + uint32_t(k) < end;
        for (int a = 0; a < 3; ++a) {
            block.bounds[a][k] = used ? mBoxes[begin + k].min[a] : INFINITY;
            block.bounds[3 + a][k] = used ? mBoxes[begin + k].max[a] : -INFINITY;
        }
        block.box[k] = used ? begin + uint32_t(k) : kEmpty;
        block.user[k] = used ? mBoxes[begin + k].user : nullptr;
    }
    mBlocks.push_back(block);
    return uint32_t(mBlocks.size() - 1);
}

// A range of more than four boxes: an inner node over its four parts. Deep down the ranges are halved,
// which bounds the depth and with it the query's stack.
uint32_t kpDbvSegmentIndex::Build(uint32_t begin, uint32_t end, int depth)
{
    // A large mesh's index takes long to build: an ending signal that no thread takes is taken at each
    // node over many boxes (few nodes, each a short stretch of work apart).
    if (end - begin >= kSignalLookBoxes)
        KCORE::RunSignals::StopIfPending();
    const bool halve = depth >= kFreeDepth;
    uint8_t axes[3];
    const uint32_t mid = Split(begin, end, halve, &axes[0]);
    // Both halves are split before any child is built, so the indices stored in blocks stay valid.
    // Halving 100 boxes from 0 gives 0, 25, 50, 75, 100. A half holding a single box leaves its
    // second lane empty.
    const uint32_t cuts[5] = {begin, Split(begin, mid, halve, &axes[1]), mid, Split(mid, end, halve, &axes[2]), end};
    // The slot is taken before the children are built, which puts the root at index 0, where
    // searches start, and keeps mCount in step with mNodes.
    const uint32_t self = uint32_t(mNodes.size());
    mNodes.push_back(Node());
    mCount.push_back(end - begin);
    float bounds[6][4];
    uint32_t child[4];
    for (int k = 0; k < 4; ++k) {
        const uint32_t b = cuts[k], e = cuts[k + 1];
        for (int a = 0; a < 3; ++a) {
            bounds[a][k] = INFINITY;
            bounds[3 + a][k] = -INFINITY;
        }
        for (uint32_t i = b; i < e; ++i) {
            for (int a = 0; a < 3; ++a) {
                bounds[a][k] = std::min(bounds[a][k], mBoxes[i].min[a]);
                bounds[3 + a][k] = std::max(bounds[3 + a][k], mBoxes[i].max[a]);
            }
        }
        // kEmpty also has the kBlock bit set, so a search would take it for a block index; the
        // lane's inverted bounds are what keep searches from following it.
        child[k] = e == b ? kEmpty : (e - b <= 4 ? (kBlock | MakeBlock(b, e)) : Build(b, e, depth + 1));
    }
    // The reference is taken only now because building the children appends to mNodes and may move
    // its storage; until then the bounds and children are held in locals.
    Node& n = mNodes[self];
    for (int r = 0; r < 6; ++r)
        for (int k = 0; k < 4; ++k)
            n.bounds[r][k] = bounds[r][k];
    for (int k = 0; k < 4; ++k)
        n.child[k] = child[k];
    for (int i = 0; i < 3; ++i)
        n.splitAxis[i] = axes[i];
    return self;
}

} // namespace KC
