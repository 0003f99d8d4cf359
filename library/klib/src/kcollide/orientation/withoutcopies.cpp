// The body judged again without the faces listed again over a layer, and the copies named of stacks listed more than
// once that the run again reads turned (see orientation/invertedfaces.h).
// - A face listed again over a layer is judged as if it were not there: the check runs again without it, before the
//   surface is closed, and it is named where the face it copies is named.
// - Where a layer named is listed three times or more, the check runs again with that copy turned, and the copies named
//   of stacks listed twice turned too: the field counts every face as listed.
// - Elsewhere a stack listed twice turned so cancels, and one listed once turns whole: both are read turned as they
//   are.
#include <algorithm>
#include <vector>

#include "kcollide/orientation/invertedfaces.h"

namespace KC {
namespace orientation {

// One copy of a stack listed k times turned leaves it run k - 2 times, which the field, counting
// each face as listed, reads only once the copy is turned in the body (a face flipped onto a part
// listed twice): then the copies named of stacks listed twice are turned in it too, so that the
// check run again reads the whole flipped face turned back, not its cells listed more often alone.
// Elsewhere a stack listed twice turned so cancels, and one listed once turns whole: both are read
// turned as they are.
std::vector<uint32_t> InvertedFaceCheck::NamedCopiesToTurn() const
{
    std::vector<uint32_t> turned;
    if (std::none_of(mStacks.begin(), mStacks.end(),
                     [&](uint32_t s) { return mLikeLayer[s] == kNamedLayer && std::abs(mNet[s]) >= 3; }))
        return turned; // most bodies
    std::vector<uint8_t> done(mFaceCount, 0);
    for (uint32_t f = 0; f < mFaceCount; ++f) {
        const uint32_t s = mStackOf[f];
        if (s != UINT32_MAX && !done[s] && mLikeLayer[s] == kNamedLayer && std::abs(mNet[s]) >= 2 &&
            (mNet[s] > 0) == (mFaceSense[f] > 0)) {
            done[s] = 1;
            turned.push_back(f);
        }
    }
    return turned;
}

// A face listed again over a layer is judged as if it were not there; named where the face it
// copies is named (they are the same face).
std::vector<uint32_t> InvertedFaceCheck::RunWithoutCopies(bool* closedAndOutward, std::vector<uint32_t>* closingOut,
                                                          std::vector<uint32_t>* copiesOut)
{
    std::vector<uint32_t> kept, indices;
    kept.reserve(mFaceCount);
    indices.reserve(3 * mFaceCount);
    {
        std::vector<uint8_t> dropped(mFaceCount, 0);
        for (uint32_t f : mCopies)
            dropped[f] = 1;
        for (uint32_t f = 0; f < mFaceCount; ++f)
            if (!dropped[f]) {
                kept.push_back(f);
                indices.insert(indices.end(), mIndices.begin() + std::ptrdiff_t(3 * size_t(f)),
                               mIndices.begin() + std::ptrdiff_t(3 * size_t(f) + 3));
            }
    }
    // Of this run's arrays only the copies and each face's stack and sense are read after the run again.
    const std::vector<uint32_t> copies = std::move(mCopies);
    const KCORE::LargeVector<uint32_t> stackOf = std::move(mStackOf);
    const KCORE::LargeVector<int8_t> faceSense = std::move(mFaceSense);
    GiveBackArrays();
    InvertedFaceCheck without(mVertices, indices, mGrid);
    without.mCopiesDropped = true;
    const std::vector<uint32_t> namedWithout = without.Run(closedAndOutward, closingOut);
    if (copiesOut) {
        *copiesOut = copies;
        std::sort(copiesOut->begin(), copiesOut->end());
    }
    std::vector<uint8_t> named(mFaceCount, 0), namedSense(mFaceCount, 0); // by stack: bit 0 one way, 1 the other
    for (uint32_t f : namedWithout) {
        named[kept[f]] = 1;
        if (stackOf[kept[f]] != UINT32_MAX)
            namedSense[stackOf[kept[f]]] |= uint8_t(faceSense[kept[f]] > 0 ? 1 : 2);
    }
    for (uint32_t f : copies)
        if (namedSense[stackOf[f]] & (faceSense[f] > 0 ? 1 : 2))
            named[f] = 1;
    std::vector<uint32_t> out;
    for (uint32_t f = 0; f < mFaceCount; ++f)
        if (named[f])
            out.push_back(f);
    return out;
}

} // namespace orientation
} // namespace KC
