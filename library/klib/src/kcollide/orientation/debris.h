// Debris in a body handed to the inverted-face check: many faces crowded within a few grid steps or
// a few centimetres, lying across each other many times over (leftover loose triangles, a detail
// collapsed onto the grid). The grid rounds their corners into tangles whose searches grow faster
// than the faces, and no side of them can be told, so the check refuses such a body by naming the
// crowd.
// - A crowd is the faces no larger than a cell, their middles in a block of two cells a side, at
//   cells of 8 grid steps and each doubling up to 1024; the one with the most area for its block is
//   each size's crowd.
// - It is debris where it holds at least kDebrisFaces faces and the area facing its least way is
//   kDebrisSheets times the square of its extent: far past any surface a body bounds (a closed box
//   is 2, a sphere pi/3), and sheets side by side face one way only, so a detail modelled finer than
//   the grid, however many faces or fins, is read as before.
// - Closed parts lying within one another no more than a few times over (a crate of thin walls
//   passing through each other) are detail: a crowd is read again without their faces.
// - A search passing its budget (PastBudget) refuses the body by its densest crowd too; the sealed
//   flips' sets, by the faces they weighed.
// - A search's work budget (WorkBudget) is 4 M + 1024 a face, counted over the whole check; a pass
//   whose workers run at once counts it together (SharedWorkBudget).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kcore/vector4.h"

namespace KC {
namespace orientation {

// The work a search of the check may do for `faces` faces: 4 M + 1024 a face.
constexpr uint64_t WorkLimit(size_t faces) { return (uint64_t(1) << 22) + 1024 * uint64_t(faces); }

// The work a search of the check may do, set by the face count like the sharing of cuts along
// lines (4 M + 1024 a face): bodies without garbage ask a small part of it, debris wider than the
// crowds read up front asks without bound. Counted over the whole check; past it, PastBudget.
class WorkBudget {
public:
    explicit WorkBudget(size_t faces) : mLimit(WorkLimit(faces)) {}
    WorkBudget(const WorkBudget&) = delete;
    WorkBudget& operator=(const WorkBudget&) = delete;
    // Counts the work; false once the whole passes the budget.
    bool Afford(uint64_t work)
    {
        mSpent += work;
        return mSpent <= mLimit;
    }
    void Spend(uint64_t work);

private:
    uint64_t mLimit;
    uint64_t mSpent = 0;
};

struct Crowd {
    size_t faces = 0; // the faces of the crowd
    double centre[3] = {0., 0., 0.};
    double radius = 0.; // from the centre to the farthest corner of its faces
    // Its area facing its least way (the least eigenvalue of its faces' areas times the squares of
    // their normals) over the square of its extent (0 for the whole body).
    double sheets = 0.;
    int steps = 0; // the cell it was found at, in grid steps (0 for the whole body)
};

// Thrown by a search of the check passing its budget. Debris drives the searches over tangles past
// theirs; the check's entry refuses the body by its densest crowd. Faces flipped in many places
// among layers lying on one another drive the sealed flips' sets past theirs: those carry the faces
// asked (`flipped`), and the body is refused by them.
struct PastBudget {
    Crowd flipped;
};

inline void WorkBudget::Spend(uint64_t work)
{
    if (!Afford(work))
        throw PastBudget{};
}

// The same budget for a pass whose workers run at once (the lookups of faces near points): each adds
// what it read, a few points at a time, and stops once the whole has passed it; the pass then throws
// PastBudget. Whether it throws hangs on the whole alone, not on the order the workers added in.
class SharedWorkBudget {
public:
    explicit SharedWorkBudget(size_t faces) : mLimit(WorkLimit(faces)) {}
    SharedWorkBudget(const SharedWorkBudget&) = delete;
    SharedWorkBudget& operator=(const SharedWorkBudget&) = delete;
    // Counts the work; false once the whole has passed the budget.
    bool Afford(uint64_t work) { return mSpent.fetch_add(work, std::memory_order_relaxed) + work <= mLimit; }
    bool Past() const { return mSpent.load(std::memory_order_relaxed) > mLimit; }
    void ThrowIfPast() const
    {
        if (Past())
            throw PastBudget{};
    }

private:
    uint64_t mLimit;
    std::atomic<uint64_t> mSpent{0};
};

// The densest crowd of faces on a grid of `step`, at cells of 8 steps and twice that up to `widest`
// (the whole body where no face is as small as a cell): of the sizes' crowds, debris first, then the
// one lying across itself most.
Crowd DensestCrowd(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices, double step,
                   int widest = 1024);

// Whether a crowd is debris no body without garbage holds.
bool IsDebris(const Crowd& crowd);

// What the tool says of the crowd: "N faces of the solid body lie within X mm of (x, y, z): remove
// the debris".
std::string Refusal(const Crowd& crowd);

// What the tool says of the faces the sealed flips weighed past their budget: "N faces of the solid
// body lie on faces turned the other way within X mm of (x, y, z), too many to tell which are
// flipped: turn the flipped faces back, or remove the parts lying on one another".
std::string FlippedRefusal(const Crowd& flipped);

} // namespace orientation
} // namespace KC
