// The vehicle's collision offset, read from the custom data of the meshes named "solidbody".
#include <cctype>

#include "kgotestsupport.h"
#include "ktoolcore/kgo2scne.h"

namespace {

using namespace kgofixture;

// One object of the scene. Case does not matter in the mesh name "solidbody", but it does in the
// key inside customData.
struct Body {
    Kind kind;
    std::string name;
    std::string customData;
};

// The objects stand in file order, which decides the result when several solid bodies carry the
// key.
struct OffsetCase {
    const char* what;
    std::vector<Body> objects;
    float offset;
};

const std::vector<OffsetCase> kCases = {
    {"no solid body", {{Kind::Mesh, "Chassis", "CollisionYOffset = 0.5"}}, 0.0f},
    {"a number", {{Kind::Mesh, "SolidBody", "CollisionYOffset = 0.25"}}, 0.25f},
    {"a numeric text", {{Kind::Mesh, "solidbody", "CollisionYOffset = '0.25'"}}, 0.25f},
    {"a text that is no number", {{Kind::Mesh, "SOLIDBODY", "CollisionYOffset = 'high'"}}, 0.0f},
    {"the key spelt otherwise", {{Kind::Mesh, "SolidBody", "collisionyoffset = 0.5"}}, 0.0f},
    {"the later mesh wins",
     {{Kind::Mesh, "SolidBody", "CollisionYOffset = 0.5"}, {Kind::Mesh, "solidbody", "CollisionYOffset = -0.75"}},
     -0.75f},
    {"a later mesh without the key keeps it",
     {{Kind::Mesh, "SolidBody", "CollisionYOffset = 0.5"}, {Kind::Mesh, "SolidBody", "Dynamic = true"}}, 0.5f},
    {"only meshes become models", {{Kind::Dummy, "SolidBody", "CollisionYOffset = 0.5"}}, 0.0f},
};

// Takes the parameter from WithParamInterface, because KgoTest already brings in the test base
// class and TestWithParam would add it a second time.
class CollisionOffset : public kgotest::KgoTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(CollisionOffset, FromTheSolidBodyCustomData)
{
    Scene scene;
    Material paint;
    paint.name = "paint";
    scene.materials.push_back(paint);
    for (const Body& body : GetParam().objects) {
        // Whatever is not a mesh becomes a default Object, which serves the Dummy row. A further
        // kind in the table would need its own branch.
        Object o = body.kind == Kind::Mesh ? MakeMesh(body.name, 1) : Object();
        o.header.name = body.name;
        o.header.customData = body.customData;
        scene.objects.push_back(o);
    }
    testsupport::AssertCapture capture;  // unknown custom-data keys are only logged
    const auto importer = Load(scene);
    EXPECT_FLOAT_EQ(KTC::ReadCollisionYOffset(*importer), GetParam().offset);
}

INSTANTIATE_TEST_SUITE_P(Table, CollisionOffset, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OffsetCase>& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // differ within the suite, so "a number" becomes "a_number". Two
                             // descriptions that differ only in punctuation would clash.
                             std::string name;
                             // The cast below matters for bytes above 0x7f, since isalnum is
                             // undefined for negative values other than EOF.
                             for (const char* c = info.param.what; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

} // namespace
