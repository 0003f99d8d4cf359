// Bodies holding debris (garbagebodies.h): the inverted-face check refuses a clump of faces lying
// across each other within a few grid steps by naming where it lies, and judges as before what is no
// such clump (a few loose triangles, loose triangles at the body's scale, a detail modelled finer
// than the grid).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fixtures/garbagebodies.h"
#include "kcollide/softbodydeformable.h"
#include "kcore/vector4.h"

namespace {

using KCORE::Vector3;
using testsupport::BoxWithClump;
using testsupport::BoxWithCubes;
using testsupport::BoxWithFins;
using testsupport::BoxWithLattice;
using testsupport::BoxWithSphere;
using testsupport::SphereLeft;
using testsupport::TriangleMesh;
using testsupport::WithFacesDoubled;

constexpr double kGrid = 1. / 4096.;
constexpr uint32_t kBoxFaces = 108; // the box's faces come first

struct Verdict {
    std::vector<uint32_t> named;
    bool closed = false;
    std::string refusal;
};

// The check on the mesh rounded to the grid; corners rounded onto one point are one vertex unless
// `loose`. Without `asked`, no refusal is handed in.
Verdict Judge(const TriangleMesh& mesh, bool loose = false, bool asked = true)
{
    std::map<std::array<float, 3>, uint32_t> welded;
    std::vector<KCORE::Vector4> vertices;
    std::vector<uint32_t> indices;
    for (const uint32_t i : mesh.indices) {
        std::array<float, 3> p{};
        for (int k = 0; k < 3; ++k)
            p[size_t(k)] = float(std::round(double(mesh.positions[i][k]) / kGrid) * kGrid);
        const auto found = welded.emplace(p, uint32_t(vertices.size()));
        if (found.second || loose) {
            indices.push_back(uint32_t(vertices.size()));
            vertices.push_back(KCORE::Vector4(p[0], p[1], p[2], 1.f));
        } else
            indices.push_back(found.first->second);
    }
    Verdict v;
    std::vector<uint32_t> closing, copies;
    v.refusal = "left from before";
    v.named =
        KC::FindInvertedFaces(vertices, indices, kGrid, &v.closed, &closing, &copies, asked ? &v.refusal : nullptr);
    return v;
}

struct Case {
    const char* what;
    TriangleMesh mesh;
    bool loose;
    bool closed;
    const char* refusal; // empty where the body is judged
};

// Clumps past the crowd a body may hold are refused, whatever their size and place, by the crowd
// lying across itself most: named whole up to a quarter of a metre wide, a wider one by the part one
// block holds. The rest (spheres, rows of fins, crates of walls, triangles at the box's scale) are
// judged: nothing of the box named.
TEST(DebrisBodies, ClumpsAreRefusedByWhereTheyLie)
{
    const Case cases[] = {
        {"a clump of 100 triangles", BoxWithClump(100), false, true, ""},
        {"a clump of 300 triangles", BoxWithClump(300), false, true, ""},
        {"a clump of 400 triangles", BoxWithClump(400), false, false,
         "400 faces of the solid body lie within 1.7 mm of (0.1000, 0.6000, 0.3000): remove the debris"},
        {"a clump of 1000 triangles", BoxWithClump(1000), false, false,
         "1000 faces of the solid body lie within 1.8 mm of (0.1000, 0.6000, 0.3000): remove the debris"},
        {"a clump of 4000 triangles", BoxWithClump(4000), false, false,
         "4000 faces of the solid body lie within 1.9 mm of (0.1000, 0.6000, 0.3000): remove the debris"},
        {"a clump of 1000 in a corner of the box", BoxWithClump(1000, 0.002f, Vector3(-0.9f, 1.1f, 1.9f), 3), false,
         false, "1000 faces of the solid body lie within 1.8 mm of (-0.9000, 1.1000, 1.9000): remove the debris"},
        {"a clump of 2000 within half a millimetre", BoxWithClump(2000, 0.0005f, Vector3(0.5f, 0.2f, -1.f), 5), false,
         false, "2000 faces of the solid body lie within 0.5 mm of (0.5000, 0.2000, -1.0000): remove the debris"},
        {"a clump of 1000 on the box's top", BoxWithClump(1000, 0.002f, Vector3(0.1f, 1.2f, 0.3f), 9), false, false,
         "1000 faces of the solid body lie within 1.8 mm of (0.1000, 1.2000, 0.3000): remove the debris"},
        {"a clump of 1000 within 3 mm", BoxWithClump(1000, 0.003f), false, false,
         "1000 faces of the solid body lie within 2.6 mm of (0.1000, 0.6000, 0.3000): remove the debris"},
        {"a clump of 4000 within 12 mm", BoxWithClump(4000, 0.012f), false, false,
         "4000 faces of the solid body lie within 10.4 mm of (0.1000, 0.6000, 0.3000): remove the debris"},
        {"a clump of 4000 within 20 mm", BoxWithClump(4000, 0.02f), false, false,
         "4000 faces of the solid body lie within 17.1 mm of (0.0999, 0.6000, 0.3000): remove the debris"},
        {"a clump of 20000 within 20 mm", BoxWithClump(20000, 0.02f), false, false,
         "20000 faces of the solid body lie within 17.2 mm of (0.1000, 0.6000, 0.3000): remove the debris"},
        {"a clump of 1000 within 5 cm", BoxWithClump(1000, 0.05f), false, false,
         "1000 faces of the solid body lie within 41.1 mm of (0.0999, 0.5998, 0.3002): remove the debris"},
        {"a clump of 1000 within 10 cm", BoxWithClump(1000, 0.1f), false, false,
         "1000 faces of the solid body lie within 82.2 mm of (0.0998, 0.5996, 0.3003): remove the debris"},
        {"a clump of 16000 within 10 cm", BoxWithClump(16000, 0.1f), false, false,
         "16000 faces of the solid body lie within 85.8 mm of (0.1000, 0.5999, 0.2999): remove the debris"},
        {"a clump of 2000 within 6 cm across cells", BoxWithClump(2000, 0.06f, Vector3(-0.5f, 0.25f, 1.f), 4), false,
         false, "2000 faces of the solid body lie within 51.1 mm of (-0.4996, 0.2499, 0.9998): remove the debris"},
        {"a clump of 2000 within 30 cm, named by the most of it one block holds", BoxWithClump(2000, 0.3f), false,
         false, "1567 faces of the solid body lie within 243.4 mm of (0.1008, 0.5978, 0.3028): remove the debris"},
        {"1000 loose triangles at the box's scale", BoxWithClump(1000, 1.f), false, false, ""},
        {"a closed 1 mm sphere of 4000 faces", BoxWithSphere(4000), false, true, ""},
        {"an open 1 mm sphere", BoxWithSphere(4000, 0.001f, SphereLeft::kOpen), false, true, ""},
        {"a partly flipped 1 mm sphere", BoxWithSphere(4000, 0.001f, SphereLeft::kPartlyFlipped), false, true, ""},
        {"an unwelded 1 mm sphere", BoxWithSphere(4000, 0.001f, SphereLeft::kUnwelded), true, false, ""},
        {"36 thin fins 1 mm apart", BoxWithFins(36, 0.001f), false, true, ""},
        {"36 thin fins half a millimetre apart", BoxWithFins(36, 0.0005f), false, true, ""},
        {"24 thin fins 2 mm apart, finely cut", BoxWithFins(24, 0.002f, 12), false, true, ""},
        {"40 thin fins 0.75 mm apart, finely cut", BoxWithFins(40, 0.00075f, 8), false, true, ""},
        {"100 thin fins half a millimetre apart", BoxWithFins(100, 0.0005f), false, true, ""},
        {"36 thin fins 1 mm apart at a slant", BoxWithFins(36, 0.001f, 4, Vector3(0.1f, 0.6f, 0.3f), true), false, true,
         ""},
        {"100 thin fins half a millimetre apart at a slant",
         BoxWithFins(100, 0.0005f, 4, Vector3(0.1f, 0.6f, 0.3f), true), false, true, ""},
        // Walls crossing in three directions face every way as loose triangles do, but each face
        // closes a wall with its neighbours: detail, judged as any other.
        {"a crate of 12 thin walls each way 5 mm apart", BoxWithLattice(12, 0.005f), false, true, ""},
        {"a crate of 16 thin walls each way 4 mm apart, finely cut", BoxWithLattice(16, 0.004f, 8), false, true, ""},
        {"a crate of 12 thin walls each way, unwelded", BoxWithLattice(12, 0.005f), true, false, ""},
        // Closed parts are detail only while they lie within one another a few times over at most.
        {"500 closed 2 mm cubes within 1 cm", BoxWithCubes(500, 0.002f, 0.01f), false, true, ""},
        {"2000 closed 1 mm cubes within 1 cm", BoxWithCubes(2000, 0.001f, 0.01f), false, true, ""},
        {"2000 closed 2 mm cubes within 1 cm", BoxWithCubes(2000, 0.002f, 0.01f), false, false,
         "10244 faces of the solid body lie within 7.8 mm of (0.1052, 0.6052, 0.3048): remove the debris"},
        {"500 closed 5 mm cubes within 12 mm", BoxWithCubes(500, 0.005f, 0.012f), false, false,
         "6000 faces of the solid body lie within 18.0 mm of (0.1059, 0.6057, 0.3060): remove the debris"},
        {"a two-sided clump of 1000 triangles", WithFacesDoubled(BoxWithClump(1000), kBoxFaces), false, false,
         "2000 faces of the solid body lie within 1.8 mm of (0.1000, 0.6000, 0.3000): remove the debris"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Verdict v = Judge(c.mesh, c.loose);
        EXPECT_EQ(v.refusal, c.refusal);
        EXPECT_EQ(v.closed, c.closed);
        if (*c.refusal) {
            EXPECT_TRUE(v.named.empty());
        }
        // Whatever the check makes of the loose triangles, it never blames the box.
        EXPECT_TRUE(std::all_of(v.named.begin(), v.named.end(), [](uint32_t f) { return f >= kBoxFaces; }));
    }
}

// Faces flipped one by one on solids lying flush on one another (six boxes of thin strips lying
// staggered on each other, a tenth or more of their faces flipped, 8k and 16k faces): the flipped
// faces are named, and nothing else. The rest of a box around many of them closes each one's edges
// when turned whole, and must not be turned in place of the faces themselves; two flipped faces
// running one edge the same way close it together, and turning either alone must not count against
// it.
TEST(DebrisBodies, FacesFlippedApartOnSolidsLyingFlushAreNamedAlone)
{
    struct Case {
        int n;
        double percent;
        uint32_t seed;
    };
    for (const Case& c : {Case{111, 10., 7}, Case{222, 10., 7}, Case{222, 10., 15}, Case{111, 30., 7}}) {
        SCOPED_TRACE(testing::Message() << c.n << " strips a face, " << c.percent << " % flipped, seed " << c.seed);
        const TriangleMesh asBuilt = testsupport::StaggeredStripBoxes(6, c.n);
        const TriangleMesh mesh = testsupport::WithFacesFlipped(asBuilt, c.percent, c.seed);
        std::vector<uint32_t> flipped;
        for (uint32_t f = 0; f < asBuilt.indices.size() / 3; ++f)
            if (mesh.indices[3 * size_t(f) + 1] != asBuilt.indices[3 * size_t(f) + 1])
                flipped.push_back(f);
        const Verdict v = Judge(mesh);
        EXPECT_EQ(v.refusal, "");
        EXPECT_FALSE(v.closed);
        EXPECT_EQ(v.named, flipped);
    }
}

// Faces flipped in many places among layers lying on one another (six boxes of thin strips lying
// staggered on each other, a tenth of their faces flipped) drive the sets of faces turned together
// past their budget: the body is refused by where the faces lying on faces turned the other way lie,
// and nothing is named.
TEST(DebrisBodies, FlipsPastTheirBudgetAreRefusedByWhereTheyLie)
{
    const Verdict v = Judge(testsupport::WithFacesFlipped(testsupport::StaggeredStripBoxes(6, 888), 10.));
    EXPECT_TRUE(v.named.empty());
    EXPECT_FALSE(v.closed);
    EXPECT_EQ(v.refusal, "31979 faces of the solid body lie on faces turned the other way within 2864.1 mm of (2.7832, "
                         "0.3965, -0.5464), too many to tell which are flipped: turn the flipped faces back, or remove "
                         "the parts lying on one another");
}

// Without a refusal to fill, a refused body reads as nothing named and not closed; a refusal handed
// in is emptied where the body is judged.
TEST(DebrisBodies, TheRefusalIsOptionalAndClearedWhereJudged)
{
    const Verdict refused = Judge(BoxWithClump(1000), false, false);
    EXPECT_TRUE(refused.named.empty());
    EXPECT_FALSE(refused.closed);
    EXPECT_EQ(refused.refusal, "left from before");

    const Verdict judged = Judge(BoxWithClump(0));
    EXPECT_TRUE(judged.named.empty());
    EXPECT_TRUE(judged.closed);
    EXPECT_EQ(judged.refusal, "");
}

} // namespace
