#include "kcollide/kpdbvtreeinserter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "kcore/runsignals.h"

namespace KC {

namespace {

using DbvDetail::Contains;
using DbvDetail::SetUnion;

// Entries are written by the inserting thread while helpers read them; every access of a shared field
// is a relaxed atomic one (a plain move on the machines we build for).
template <typename T>
inline T Load(const T* p)
{
    T v;
    __atomic_load(p, &v, __ATOMIC_RELAXED);
    return v;
}
template <typename T>
inline void Store(T* p, T v)
{
    __atomic_store(p, &v, __ATOMIC_RELAXED);
}

// An entry's version is odd while it is being written, so this never matches a finished one.
const uint32_t kTorn = 1;
// A path longer than this is left to the inserting thread.
const int kMaxPath = 4096;
// Leaves the helpers may run ahead of the one being inserted, per helper.
const int kAheadPerHelper = 32;

} // namespace

// One helper's descent of a leaf still to come: the nodes from the root to a leaf.
struct kpDbvTreeInserter::Lookahead {
    std::atomic<int64_t> leaf{-1}; // the leaf whose path is ready here (release), or -1
    int length = 0;                // 0: no path
    uint32_t path[kMaxPath];
    uint32_t version[kMaxPath]; // of each node's entry as read, or kTorn
};

// The descent's choice at one inner node (InsertNode's: twice the L1 distance between the centres,
// |dx| + |dy| then + |dz|, ties to child 0), with the child's leaf mark.
template <typename Entry>
inline bool SecondNearer(const Entry& e, const float* l)
{
    const float d0 = std::fabs(l[0] - Load(&e.sum[0][0])) + std::fabs(l[1] - Load(&e.sum[1][0])) +
                     std::fabs(l[2] - Load(&e.sum[2][0]));
    const float d1 = std::fabs(l[0] - Load(&e.sum[0][1])) + std::fabs(l[1] - Load(&e.sum[1][1])) +
                     std::fabs(l[2] - Load(&e.sum[2][1]));
    return d1 < d0;
}
template <typename Entry>
inline uint32_t Choose(const Entry& e, const float* l)
{
    return SecondNearer(e, l) ? Load(&e.child[1]) : Load(&e.child[0]);
}
// The same without a branch on the choice, for checking a path whose next step is already known.
template <typename Entry>
inline uint32_t ChooseWithoutBranch(const Entry& e, const float* l)
{
    const uint32_t c0 = Load(&e.child[0]), c1 = Load(&e.child[1]);
    return c0 ^ ((c0 ^ c1) & (0u - uint32_t(SecondNearer(e, l))));
}

kpDbvTreeInserter::kpDbvTreeInserter(kpDbvTree* tree) : mTree(tree), mRoot(tree->root)
{
    Reserve(size_t(tree->taken));
    for (int32_t h = 0; h < tree->taken; ++h) {
        const kpDbvTree::Handle handle = tree->handles[h];
        if (tree->nodes[handle].parent != kpDbvTree::INVALID_NODEHANDLE)
            Publish(handle);
    }
}

kpDbvTreeInserter::~kpDbvTreeInserter() = default;

void kpDbvTreeInserter::Reserve(size_t count)
{
    if (count <= mCapacity)
        return;
    count = std::max({count, mCapacity + mCapacity / 2, size_t(64)});
    std::unique_ptr<Entry[]> entries(new Entry[count]());
    std::unique_ptr<uint32_t[]> versions(new uint32_t[count]());
    if (mCapacity) {
        std::memcpy(entries.get(), mEntries.get(), mCapacity * sizeof(Entry));
        std::memcpy(versions.get(), mVersions.get(), mCapacity * sizeof(uint32_t));
    }
    mEntries = std::move(entries);
    mVersions = std::move(versions);
    mCapacity = count;
}

void kpDbvTreeInserter::Publish(kpDbvTree::Handle h)
{
    const kpDbvTree::Node& n = mTree->nodes[h];
    const kpDbvTree::Node& p = mTree->nodes[n.parent];
    const int slot = p.children[1] == h ? 1 : 0;
    Entry& e = mEntries[n.parent];
    // A sequence lock: the version is odd while the entry changes.
    uint32_t* version = &mVersions[n.parent];
    const uint32_t before = *version;
    Store(version, before + 1);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    for (int a = 0; a < 3; ++a)
        Store(&e.sum[a][slot], n.min[a] + n.max[a]);
    Store(&e.child[slot], h | (n.leaf ? kLeafChild : 0u));
    __atomic_store_n(version, before + 2, __ATOMIC_RELEASE);
}

kpDbvTree::Handle kpDbvTreeInserter::Descend(kpDbvTree::Handle from, const float* leafSums) const
{
    for (;;) {
        const uint32_t next = Choose(mEntries[from], leafSums);
        from = next & ~kLeafChild;
        if (next & kLeafChild)
            return from;
    }
}

kpDbvTree::Handle kpDbvTreeInserter::FollowPath(const uint32_t* path, const uint32_t* versions, int length,
                                                const float* leafSums) const
{
    kpDbvTree::Handle h = mTree->root;
    if (length < 2 || path[0] != h)
        return h;
    for (int k = 0; k + 1 < length; ++k) {
        if (mVersions[path[k]] == versions[k])
            continue; // the entry as the helper read it: the same step
        const uint32_t next = ChooseWithoutBranch(mEntries[path[k]], leafSums);
        if ((next & ~kLeafChild) != path[k + 1])
            return path[k];
        if (next & kLeafChild)
            return path[k + 1];
    }
    return path[length - 1];
}

kpDbvTree::Handle kpDbvTreeInserter::AddLeaf(const KCORE::Vector4& min, const KCORE::Vector4& max, void* user)
{
    kpDbvTree* tree = mTree;
    // The leaf, as InsertLeaf sets it up.
    const kpDbvTree::Handle leaf = kpDbvTree::AllocNode(tree);
    kpDbvTree::Node& n = tree->nodes[leaf];
    n.min[0] = min.x;
    n.min[1] = min.y;
    n.min[2] = min.z;
    n.leaf = 1;
    n.max[0] = max.x;
    n.max[1] = max.y;
    n.max[2] = max.z;
    n.parent = kpDbvTree::INVALID_NODEHANDLE;
    n.children[0] = n.children[1] = kpDbvTree::INVALID_NODEHANDLE;
    n.user = user;
    ++tree->leafCount;
    return leaf;
}

kpDbvTree::Handle kpDbvTreeInserter::Link(kpDbvTree::Handle leaf, kpDbvTree::Handle inner, kpDbvTree::Handle sibling)
{
    kpDbvTree* tree = mTree;
    kpDbvTree::Node* nodes = tree->nodes;
    kpDbvTree::Node& b = nodes[sibling];
    kpDbvTree::Node& n = nodes[inner];
    SetUnion(n, nodes[leaf], b);
    n.leaf = 0;
    n.parent = b.parent;
    n.children[0] = sibling;
    n.children[1] = leaf;
    n.user = nullptr;
    const kpDbvTree::Handle parent = b.parent;
    b.parent = inner;
    nodes[leaf].parent = inner;
    Publish(sibling);
    Publish(leaf);
    if (parent == kpDbvTree::INVALID_NODEHANDLE) {
        tree->root = inner;
        Store(&mRoot, inner);
        return leaf;
    }
    kpDbvTree::Node& p = nodes[parent];
    p.children[p.children[1] == sibling ? 1 : 0] = inner;
    Publish(inner);

    // Refit the ancestors until one already holds the grown box.
    kpDbvTree::Handle q = inner;
    kpDbvTree::Handle a = parent;
    do {
        kpDbvTree::Node& an = nodes[a];
        if (Contains(an, nodes[q]))
            break;
        SetUnion(an, nodes[an.children[0]], nodes[an.children[1]]);
        if (an.parent != kpDbvTree::INVALID_NODEHANDLE)
            Publish(a);
        q = a;
        a = an.parent;
    } while (a != kpDbvTree::INVALID_NODEHANDLE);
    return leaf;
}

kpDbvTree::Handle kpDbvTreeInserter::Insert(const KCORE::Vector4& min, const KCORE::Vector4& max, void* user)
{
    const kpDbvTree::Handle leaf = AddLeaf(min, max, user);
    if (mTree->root == kpDbvTree::INVALID_NODEHANDLE) {
        mTree->root = leaf;
        Store(&mRoot, leaf);
        Reserve(size_t(mTree->taken));
        return leaf;
    }
    const kpDbvTree::Handle inner = kpDbvTree::AllocNode(mTree);
    Reserve(size_t(mTree->taken));
    const float sums[3] = {min.x + max.x, min.y + max.y, min.z + max.z};
    const kpDbvTree::Handle root = mTree->root;
    return Link(leaf, inner, mTree->nodes[root].leaf ? root : Descend(root, sums));
}

int kpDbvTreeInserter::InsertAll(int count, const KCORE::Vector4* mins, const KCORE::Vector4* maxs, void* const* users,
                                 kpDbvTree::Handle* handles, int helpers, const std::atomic<bool>* stop)
{
    // Every 1024 leaves: whether to stop, and an ending signal that no thread takes is taken (a deep
    // tree takes long to fill, and a run left with no other thread fills it on its only one).
    auto stopped = [stop](int i) {
        if ((i & 1023) != 0)
            return false;
        KCORE::RunSignals::StopIfPending();
        return stop && stop->load(std::memory_order_relaxed);
    };
    if (helpers <= 0 || count < 1024) {
        int i = 0;
        for (; i < count && !stopped(i); ++i)
            handles[i] = Insert(mins[i], maxs[i], users[i]);
        return i;
    }

    // Every handle to come has its entry already, so helpers never see the table move.
    Reserve(size_t(mTree->taken) + 2 * size_t(count) + 2);
    const int ahead = kAheadPerHelper * helpers;
    std::vector<Lookahead> slots(static_cast<size_t>(ahead));
    std::atomic<int64_t> committed{0};
    std::atomic<bool> finished{false};

    auto help = [&](int first) {
        for (int64_t j = first; j < count; j += helpers) {
            // Far enough ahead: wait for the inserting thread without taking a core from others (it
            // has a whole window of leaves to insert before this one's path is wanted).
            while (j >= committed.load(std::memory_order_acquire) + ahead) {
                if (finished.load(std::memory_order_relaxed))
                    return;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (finished.load(std::memory_order_relaxed))
                return;
            if (j < committed.load(std::memory_order_relaxed))
                continue; // already inserted
            // Leaf j's descent through the tree as it stands now (a single leaf: no inner node yet).
            Lookahead& slot = slots[size_t(j % ahead)];
            const float sums[3] = {mins[j].x + maxs[j].x, mins[j].y + maxs[j].y, mins[j].z + maxs[j].z};
            int length = 0;
            uint32_t h = Load(&mRoot);
            if (h != kpDbvTree::INVALID_NODEHANDLE && h < mCapacity) {
                slot.path[length++] = h;
                while (length < kMaxPath) {
                    const uint32_t* version = &mVersions[h];
                    const uint32_t before = __atomic_load_n(version, __ATOMIC_ACQUIRE);
                    const uint32_t next = Choose(mEntries[h], sums);
                    __atomic_thread_fence(__ATOMIC_ACQUIRE);
                    const uint32_t after = __atomic_load_n(version, __ATOMIC_RELAXED);
                    slot.version[length - 1] = before == after && !(before & 1) ? before : kTorn;
                    h = next & ~kLeafChild;
                    if (h >= mCapacity)
                        break; // an entry not yet written
                    slot.path[length++] = h;
                    if (next & kLeafChild)
                        break;
                }
                if (length == kMaxPath || h >= mCapacity)
                    length = 0;
            }
            slot.length = length;
            slot.leaf.store(j, std::memory_order_release);
        }
    };
    std::vector<std::thread> threads;
    try {
        for (int h = 0; h < helpers; ++h)
            threads.emplace_back(help, h);
    } catch (const std::system_error&) {
        // No more threads to be had: the leaves no helper walks ahead for are found by descending.
    }

    int i = 0;
    for (; i < count && !stopped(i); ++i) {
        const kpDbvTree::Handle leaf = AddLeaf(mins[i], maxs[i], users[i]);
        handles[i] = leaf;
        if (mTree->root == kpDbvTree::INVALID_NODEHANDLE) {
            mTree->root = leaf;
            Store(&mRoot, leaf);
        } else {
            const kpDbvTree::Handle inner = kpDbvTree::AllocNode(mTree);
            const float sums[3] = {mins[i].x + maxs[i].x, mins[i].y + maxs[i].y, mins[i].z + maxs[i].z};
            const kpDbvTree::Handle root = mTree->root;
            kpDbvTree::Handle sibling = root;
            if (!mTree->nodes[root].leaf) {
                const Lookahead& slot = slots[size_t(i % ahead)];
                kpDbvTree::Handle from = root;
                if (slot.leaf.load(std::memory_order_acquire) == i)
                    from = FollowPath(slot.path, slot.version, slot.length, sums);
                sibling = mTree->nodes[from].leaf ? from : Descend(from, sums);
            }
            Link(leaf, inner, sibling);
        }
        committed.store(i + 1, std::memory_order_release);
    }
    finished.store(true);
    for (std::thread& t : threads)
        t.join();
    return i;
}

} // namespace KC
