// What the parts of the cycle winding's tree share: the constants more than one part reads, and the
// directions square to a normal that frames and rays are turned by.
#pragma once

#include <cstdint>

namespace KC {
namespace cyclewinding {

// Faces' lengths are told apart by binary scale, from 2^-40 (the first) to 2^23.
constexpr uint32_t kScales = 64;
constexpr int kFinestScale = 127 - 40;
// Faces a leaf holds at most.
constexpr uint32_t kLeaf = 4;
// A box lies along the faces' plane when their summed area vector, or else the sum with each turned
// to agree with the largest face's, is at least this share of their summed areas.
constexpr double kAlong = 0.5;

// Two unit directions square to unit `w` and to each other, the first along `hint` where it can be.
void Square(const double* w, const double* hint, double* u, double* v);

} // namespace cyclewinding
} // namespace KC
