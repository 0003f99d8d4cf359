// The winding field's tree: the surface's faces (thin ones cut to pieces) in small buckets, each
// subtree keeping its faces' summed area vector at their centroid with its first moment, and the
// walk that sums it around the faces wanted, far subtrees from afar.
#pragma once

#include <cstdint>
#include <vector>

#include "kcollide/orientation/windingcut.h"
#include "kcollide/orientation/windingsheets.h"

namespace KC {
namespace winding {

// A subtree seen from afar: its faces' area vector N (half the corners' cross products) at their
// area-weighted centroid P, the moment M[i][j] = sum of N_i (c - P)_j over its faces' centroids c,
// and a radius around P that holds every corner.
struct Cluster {
    double centre[3];
    double normal[3];
    double moment[3][3];
    double trace; // of the moment
    double radius;
    double area;
    uint32_t first, count; // its faces in the tree's order
    uint32_t child[2];     // none on a bucket
    // When every corner and every centroid measured here lie in one plane: its unit normal.
    bool flat;
    double plane[3];
    bool fan; // holds a fan over a flat sheet
};

// The far clusters' sum about a subtree's centre, to second order: moved to a child's centre
// exactly, and read at each face of a bucket.
struct Local {
    double value = 0.;
    double slope[3] = {0., 0., 0.};
    double bend[6] = {0., 0., 0., 0., 0., 0.}; // xx yy zz xy yz zx

    double At(const double* d) const
    {
        return value + slope[0] * d[0] + slope[1] * d[1] + slope[2] * d[2] +
               0.5 * (bend[0] * d[0] * d[0] + bend[1] * d[1] * d[1] + bend[2] * d[2] * d[2]) + bend[3] * d[0] * d[1] +
               bend[4] * d[1] * d[2] + bend[5] * d[2] * d[0];
    }

    Local Moved(const double* d) const
    {
        Local out = *this;
        out.value = At(d);
        out.slope[0] += bend[0] * d[0] + bend[3] * d[1] + bend[5] * d[2];
        out.slope[1] += bend[3] * d[0] + bend[1] * d[1] + bend[4] * d[2];
        out.slope[2] += bend[5] * d[0] + bend[4] * d[1] + bend[2] * d[2];
        return out;
    }
};

class WindingTree : public FaceReader {
public:
    // Each face goes in as `role` says (all on the surface when it is empty): kTarget is measured
    // but adds nothing.
    enum Role : uint8_t {
        kOut,
        kSurface,
        kTarget
    };
    // Faces from `firstFan` on are fans over flat sheets (TakeSheets): never cut, and read from afar
    // only at kFanOpening.
    WindingTree(const std::vector<KCORE::Vector4>& vertices, const std::vector<uint32_t>& indices,
                const std::vector<uint8_t>& role, double opening, uint32_t firstFan = UINT32_MAX);

    // The sums of the solid angles around the wanted faces (all when empty) over 4 pi, far clusters
    // summed at `opening`; 0 for the other faces.
    std::vector<double> Walk(const std::vector<uint8_t>& wanted, double opening);

    double Opening() const { return mOpening; }
    // The sheets the fans span, whose own faces are only measured: read from within a sheet's slab,
    // its faces near the point are read instead of its fans.
    void TakeSheets(const FlatSheets* sheets) { mSheets = sheets; }
    // The sheet a fan face spans, kNoFace for other faces.
    uint32_t SheetOfFan(uint32_t f) const
    {
        return mSheets && f >= mFirstFan && f != kNoFace ? mSheets->fanOf[f - mFirstFan] : kNoFace;
    }
    const FlatSheets* Sheets() const { return mSheets; }
    // The surface's faces, by where they lie, and whether each is only measured.
    const KCORE::LargeVector<uint32_t>& WholeFaces() const { return mWholeFace; }
    const KCORE::LargeVector<uint8_t>& TargetOnly() const { return mTargetOnly; }
    const double* Centroid(uint32_t f) const { return &mCentroids[3 * size_t(f)]; }

private:
    struct Scratch;
    struct Task;
    // A piece's centroid while the tree is split.
    struct Point {
        double at[3];
        uint32_t piece;
    };

    void TakeFaces(const std::vector<uint8_t>& role);
    void Build(KCORE::LargeVector<Point>& points);
    static void Halve(Point* points, uint32_t count);
    uint32_t Split(Point* points, uint32_t first, uint32_t count, uint32_t index);
    void Sum(Cluster& c) const;
    void Summarise(Cluster& c) const;
    void Descend(uint32_t node, const std::vector<uint32_t>& sources, Local local, std::vector<Task>* tasks,
                 Scratch* scratch, const std::vector<uint8_t>& wanted, std::vector<double>& mean,
                 size_t depth = 0) const;
    void Leaf(const Cluster& bucket, const std::vector<uint32_t>& sources, Local local, Scratch& scratch,
              const std::vector<uint8_t>& wanted, std::vector<double>& mean) const;
    void Near(const Cluster& c, Scratch& scratch) const;

    double mOpening;
    const FlatSheets* mSheets = nullptr;
    uint32_t mFirstFan;
    KCORE::LargeVector<double> mCentroids;   // three a face
    KCORE::LargeVector<uint32_t> mWholeFace; // the surface's faces, by where they lie
    KCORE::LargeVector<uint8_t> mTargetOnly; // by face there: measured, adding nothing
    Pieces mPieces;                          // the faces, thin ones cut to pieces of the tree's scale
    KCORE::LargeVector<uint32_t> mOrder;     // pieces, bucket by bucket
    KCORE::LargeVector<Face> mFaces;         // pieces in the tree's order
    KCORE::LargeVector<uint32_t> mPieceFace; // and their faces
    KCORE::LargeVector<uint32_t> mHome;      // and the faces at home there
    KCORE::LargeVector<uint8_t> mPoint;      // and whether their corners lie in one place
    KCORE::LargeVector<Cluster> mClusters;   // the root first
    KCORE::LargeVector<uint8_t> mLive;       // by cluster: whether it measures a face wanted now
};

} // namespace winding
} // namespace KC
