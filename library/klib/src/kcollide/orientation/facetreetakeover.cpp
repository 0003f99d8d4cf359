// The face tree taken over from the run before, whose faces are the same but for some turned over (facelookup.h).
// - A face turned keeps its middle, its box and its longest edge's length; its normal is turned round exactly.
// - A node's build reads a face's normal only turned alike with its first face's: turning another face, whose
//   normal lies clear of square to that one's, changes nothing there. Nor does it read a face's corners, but for
//   the longest face's (its frame) and for placing its faces in a frame turned to their plane, where a face turned
//   is placed the same unless the sum of its corners' places rounds otherwise.
// - So a node holding no face turned since but as such is built as before, from the same faces in the same order,
//   and its halves hold its faces in the order they did: it is copied, with its record. Any other node is built
//   again from the order its faces had there (the record holds each node's faces' order once halved), and so is
//   its branch; so is a branch left unhalved before. The tree is then the one the whole build gives.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "kcollide/orientation/facelookup.h"

namespace KC {
namespace orientation {
namespace facelookup {

namespace {

// A normal this close to square to the first face's is read as if it might be square to it (the
// build's sums may round it to naught where these do not).
constexpr float kSquare = 1e-6f;

bool SameBits(const double* a, const double* b, size_t count) { return std::memcmp(a, b, count * sizeof(double)) == 0; }

} // namespace

bool FaceTree::MayTakeOver(const TreeRecord& earlier, const KCORE::LargeVector<uint8_t>& held,
                           const KCORE::LargeVector<std::array<double, 9>>& corners,
                           const KCORE::LargeVector<std::array<double, 9>>& earlierCorners)
{
    return !earlier.nodes.empty() && earlier.notes.size() == earlier.nodes.size() &&
           earlier.held.size() == held.size() && corners.size() == held.size() &&
           earlierCorners.size() == held.size() && std::equal(held.begin(), held.end(), earlier.held.begin());
}

std::shared_ptr<TreeRecord> FaceTree::HandOn()
{
    if (!mRecord)
        return nullptr;
    std::shared_ptr<TreeRecord> record(std::move(mRecord));
    record->nodes = std::move(mNodes);
    record->order = std::move(mOrder);
    record->inLeaf = std::move(mInLeaf);
    mNodes.clear();
    mOrder.clear();
    mInLeaf.clear();
    mGroups.clear();
    return record;
}

bool FaceTree::SameAs(const FaceTree& other) const
{
    auto same = [](const auto& a, const auto& b) {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
    };
    // Nodes field by field: their padding holds nothing.
    auto sameNode = [](const Node& a, const Node& b) {
        return SameBits(&a.axis[0][0], &b.axis[0][0], 9) && SameBits(a.lo, b.lo, 3) && SameBits(a.hi, b.hi, 3) &&
               a.first == b.first && a.count == b.count && a.child == b.child && a.turned == b.turned;
    };
    return mNodes.size() == other.mNodes.size() &&
           std::equal(mNodes.begin(), mNodes.end(), other.mNodes.begin(), sameNode) && same(mOrder, other.mOrder) &&
           same(mBoxes, other.mBoxes) && same(mInLeaf, other.mInLeaf) && same(mGroups, other.mGroups) &&
           same(mTurns, other.mTurns);
}

std::vector<uint8_t> FaceTree::Changes(const TreeRecord& earlier,
                                       const KCORE::LargeVector<std::array<double, 9>>& earlierCorners) const
{
    const size_t nodes = earlier.nodes.size();
    std::vector<uint8_t> changes(nodes, 0);
    // A branch left unhalved is built now.
    for (size_t v = 0; v < nodes; ++v)
        changes[v] = earlier.nodes[v].child == 0 && earlier.nodes[v].count > kLeaf;
    std::vector<uint32_t> place(mFaces.size(), UINT32_MAX);
    for (uint32_t i = 0; i < earlier.order.size(); ++i)
        place[earlier.order[i]] = i;
    // A face's middle placed in a frame, as Place finds it.
    auto middle = [](const double(&axes)[3][3], const double* c, int k) {
        double lo, hi, at;
        Along(axes[k], c, lo, hi, at);
        return at;
    };
    // The nodes halved at the median of places some face turned has moved: asked again below.
    std::vector<uint32_t> medians;
    for (uint32_t f = 0; f < mFaces.size(); ++f) {
        if (place[f] == UINT32_MAX || SameBits(mCorners[f].data(), earlierCorners[f].data(), 9))
            continue;
        const Held now(mFaces[f], f), was(FaceOf(earlierCorners[f].data()), f);
        bool turned = SameBits(now.middle, was.middle, 3) && SameBits(now.lo, was.lo, 3) &&
                      SameBits(now.hi, was.hi, 3) && now.longest2 == was.longest2;
        // Along an axis its normal is naught either way round: turned alike with the others', it adds
        // naught of the other sign, which changes no sum (the sums start at naught, never one of the
        // other sign).
        for (int k = 0; k < 3; ++k)
            turned = turned && ((now.n[k] == 0.f && was.n[k] == 0.f) ||
                                (std::memcmp(&now.n[k], &was.n[k], sizeof(float)) != 0 && now.n[k] == -was.n[k]));
        for (uint32_t v = 0;;) {
            const Node& node = earlier.nodes[v];
            const TreeRecord::Note& note = earlier.notes[v];
            bool changed = !turned || changes[v] || note.turn == f || note.longest == f;
            if (!changed) {
                const Held first(mFaces[note.turn], note.turn);
                const float* t = first.n;
                changed = !(std::fabs(was.n[0] * t[0] + was.n[1] * t[1] + was.n[2] * t[2]) > kSquare);
            }
            // Placed in a frame, its middle may round otherwise: that changes the halving only where
            // it is one of the middles' bounds, or falls in another bin, or crosses the median.
            for (int k = 0; k < 3 && !changed && note.plane && !note.across && (note.binned || note.median); ++k) {
                const double a = middle(note.axes, mCorners[f].data(), k);
                const double b = middle(note.axes, earlierCorners[f].data(), k);
                if (SameBits(&a, &b, 1))
                    continue;
                const double lo = note.mlo[k], hi = note.mhi[k];
                changed = !(a > lo && a < hi && b > lo && b < hi);
                if (!changed && note.binned) {
                    const double scale = BinScale(lo, hi);
                    changed = BinOf(a, lo, scale) != BinOf(b, lo, scale);
                }
                if (!changed && note.median && k == note.widest)
                    medians.push_back(v);
            }
            if (changed) {
                changes[v] = 1;
                break;
            }
            if (node.child == 0)
                break;
            const Node& first = earlier.nodes[node.child];
            v = place[f] < first.first + first.count ? node.child : node.child + 1;
        }
    }
    // Halved at the median: changed where the faces below it are not the ones they were.
    std::sort(medians.begin(), medians.end());
    medians.erase(std::unique(medians.begin(), medians.end()), medians.end());
    std::vector<Key> keys;
    std::vector<uint8_t> below(mFaces.size(), 0);
    for (uint32_t v : medians) {
        if (changes[v])
            continue;
        const Node& node = earlier.nodes[v];
        const TreeRecord::Note& note = earlier.notes[v];
        const uint32_t* halved = earlier.halved.data() + note.halved;
        const uint32_t half = node.count / 2;
        keys.clear();
        for (uint32_t i = 0; i < node.count; ++i) {
            const uint32_t g = halved[i];
            keys.push_back({middle(note.axes, mCorners[g].data(), note.widest), g, i});
        }
        std::nth_element(keys.begin(), keys.begin() + half, keys.end());
        for (uint32_t j = 0; j < half; ++j)
            below[keys[j].number] = 1;
        for (uint32_t j = 0; j < half; ++j)
            changes[v] |= below[halved[j]] ? 0 : 1;
        for (uint32_t j = 0; j < half; ++j)
            below[keys[j].number] = 0;
    }
    return changes;
}

size_t FaceTree::Rebuilt(const TreeRecord& earlier, const std::vector<uint8_t>& changes)
{
    size_t faces = 0;
    std::vector<uint32_t> stack = {0};
    while (!stack.empty()) {
        const uint32_t v = stack.back();
        stack.pop_back();
        if (changes[v])
            faces += earlier.nodes[v].count;
        else if (earlier.nodes[v].child != 0)
            stack.insert(stack.end(), {earlier.nodes[v].child, earlier.nodes[v].child + 1});
    }
    return faces;
}

void FaceTree::TakeOver(const TreeRecord& earlier, const std::vector<uint8_t>& changes)
{
    mBuilt.assign(mHeld.size(), 0);
    if (mRecord)
        mRecord->halved.reserve(earlier.halved.size());
    TakeOver(earlier, 0, 0, changes, nullptr);
}

void FaceTree::TakeOver(const TreeRecord& earlier, uint32_t index, uint32_t was, const std::vector<uint8_t>& changes,
                        const Node* parent)
{
    const Node& old = earlier.nodes[was];
    const TreeRecord::Note& note = earlier.notes[was];
    if (changes[was]) {
        // Its faces lie in mHeld as its parent halved them, placed in the frame it passed on, if any.
        for (uint32_t i = old.first; parent && i < old.first + old.count; ++i)
            Place(*parent, i);
        Build(index, old.first, old.count, parent);
        std::fill(mBuilt.begin() + old.first, mBuilt.begin() + old.first + old.count, uint8_t(1));
        return;
    }
    mNodes[index] = old;
    mNodes[index].child = 0;
    if (mRecord) {
        if (mRecord->notes.size() < mNodes.size())
            mRecord->notes.resize(mNodes.size());
        mRecord->notes[index] = note;
    }
    if (old.child == 0)
        return;
    // A half built again starts from its faces in the order this node halved them.
    const uint32_t* halved = earlier.halved.data() + note.halved;
    for (uint32_t c = old.child; c < old.child + 2; ++c)
        if (changes[c])
            for (uint32_t i = earlier.nodes[c].first; i < earlier.nodes[c].first + earlier.nodes[c].count; ++i)
                mHeld[i] = Held(mFaces[halved[i - old.first]], halved[i - old.first]);
    if (mRecord) {
        mRecord->notes[index].halved = uint32_t(mRecord->halved.size());
        mRecord->halved.insert(mRecord->halved.end(), halved, halved + old.count);
    }
    const uint32_t child = uint32_t(mNodes.size());
    mNodes.resize(mNodes.size() + 2);
    mNodes[index].child = child;
    Node frame{};
    if (note.passes) {
        std::copy(&note.axes[0][0], &note.axes[0][0] + 9, &frame.axis[0][0]);
        frame.turned = true;
    }
    TakeOver(earlier, child, old.child, changes, note.passes ? &frame : nullptr);
    TakeOver(earlier, child + 1, old.child + 1, changes, note.passes ? &frame : nullptr);
}

} // namespace facelookup
} // namespace orientation
} // namespace KC
