// Collision shapes of models: the compiled triangles of the first collision mesh, tagged with each
// material's surface physics index and collision flags, and the boxes of dynamic models.
#include "modeltestsupport.h"

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "kcollide/collisionblobreader.h"
#include "kcore/matrix4.h"
#include "ktoolcore/collisionshape.h"
#include "ktoolcore/modelassembly.h"
#include "ktoolcore/modelwriter.h"

namespace {

using namespace KTC;
using KCORE::Matrix4;
using KCORE::Vector3;
using modeltest::At;
using modeltest::CornerData;

// Surface physics index and collision flags by material name, as the project's settings would give.
std::map<std::string, CollisionSurface>& Surfaces()
{
    // Static because LookUp is a free function and cannot reach the fixture. SetUp assigns the
    // whole map again, so a change made by one test does not reach the next.
    static std::map<std::string, CollisionSurface> surfaces;
    return surfaces;
}

// Names passed to LookUp in call order. Tests read it to see which materials were asked for and
// how often; SetUp empties it.
std::vector<std::string>& LookedUp()
{
    static std::vector<std::string> names;
    return names;
}

// Logs the name before searching, so a miss is recorded as well. An unknown name gives 63 and 0xF,
// which no entry of the table uses, so a wrong name shows in the compiled triangles.
CollisionSurface LookUp(const char* materialName)
{
    LookedUp().push_back(materialName);
    const auto it = Surfaces().find(materialName);
    return it != Surfaces().end() ? it->second : CollisionSurface{63, 0xF};
}

// Holds a scene with three materials and one model record with one shape element. Write() fills
// that element from the given meshes and Data() reads the resulting bytes back.
class CollisionShape : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Built on the scene's importer, so the tuple must not outlive mScene.
        mTuple.reset(new modeltest::SceneTuple(&mScene.importer()));
        Surfaces() = {{"asphalt", {3, 0x1}}, {"grass", {5, 0x3}}, {"glass", {9, 0x2}}};
        LookedUp().clear();
        // The order counts: corners name their material by number, so 0 is asphalt, 1 grass and 2
        // glass. CompileDirect repeats this order.
        mScene.Material("asphalt");
        mScene.Material("grass");
        mScene.Material("glass");
        // One model record whose "shape" element the tests fill.
        kkBlockSetCount(mTuple->models(), 1);
        // Taken after the count is set, since the record does not exist before. It points into the
        // tuple and is invalid once the tuple is gone.
        mModel = At<kkModel>(mTuple->models(), 0);
        kkBlockSetCount(&mModel->shape, 1);
    }
    void TearDown() override
    {
        // Releases the tuple while the scene it was built on still exists.
        mTuple.reset();
    }

    kkShape* Shape() { return At<kkShape>(&mModel->shape, 0); }

    // Returns a copy of the bytes, so the result does not depend on the shape being written again.
    std::vector<uint8_t> Data()
    {
        const uint8_t* p = static_cast<const uint8_t*>(kkBlobAddress(&Shape()->data));
        return std::vector<uint8_t>(p, p + Shape()->data.size);
    }

    // With no collision meshes given, the main mesh takes their place and is its own collision
    // mesh. Repeated calls write the same shape element, so a test can compare results before and
    // after a change.
    kkShape* Write(KgoMesh* main, std::vector<KgoMesh*> collision = {})
    {
        mSource.mBase.mpMesh = main;
        mSource.mBase.mCollisionMeshes = collision.empty() ? std::vector<KgoMesh*>{main} : collision;
        WriteCollisionShape(Shape(), mSource, LookUp);
        return Shape();
    }

    modeltest::Scene mScene;
    std::unique_ptr<modeltest::SceneTuple> mTuple;
    kkModel* mModel = nullptr;
    ModelSource mSource;
};

// Five small triangles in a column at x0, all of one material.
std::vector<CornerData> Cluster(float x0, float material)
{
    // The triangles start at y = 0, 3, 6, 9 and 12 and are 2 high, so they do not touch. The third
    // corner's z of 1 tilts them, which gives the column some depth.
    std::vector<CornerData> corners;
    for (int i = 0; i < 5; ++i) {
        const float y = float(3 * i);
        const auto t = modeltest::Triangle({x0, y, 0}, {x0 + 2, y, 0}, {x0, y + 2, 1}, material);
        corners.insert(corners.end(), t.begin(), t.end());
    }
    return corners;
}

// The triangles as the compiler is given them directly: positions after pivot and scale, the
// corners' normal, the expected material and flags.
std::vector<uint8_t> CompileDirect(const std::vector<CornerData>& corners, const Vector3& pivot, const Vector3& scale)
{
    // The reference for the writer's result: the same triangles handed to the compiler without a
    // mesh or a shape in between. Corners come in threes, without an index list.
    std::vector<collidetest::InputTriangle> tris;
    for (size_t c = 0; c < corners.size(); c += 3) {
        collidetest::InputTriangle t{};
        for (int i = 0; i < 3; ++i) {
            const Vector3& p = corners[c + size_t(i)].position;
            // The pivot is added before scaling. With pivot 1 and scale 2, x = -200 becomes -398;
            // scaling first would give -399.
            t.p[i] = Vector3((p.x + pivot.x) * scale.x, (p.y + pivot.y) * scale.y, (p.z + pivot.z) * scale.z);
            t.n[i] = corners[c + size_t(i)].normal;
        }
        const char* names[] = {"asphalt", "grass", "glass"};
        // The corner's material is a float that holds a whole number, so 1.0 leads to "grass" and
        // thus to index 5 and flags 0x3. The first corner speaks for the whole triangle. The three
        // names must be in the map, because operator[] would add an empty entry for a missing one.
        const CollisionSurface s = Surfaces()[names[int(corners[c].material)]];
        t.material = s.index;
        t.surface = s.flags;
        tris.push_back(t);
    }
    return collidetest::Compile(tris);
}

// Checks the blob twice: its bytes against CompileDirect, then its decoded triangles against the
// material table. The second check would catch an error that both ways of compiling had in common.
TEST_F(CollisionShape, ModelInCollisionGetsItsTrianglesCompiledWithMaterialAndSurface)
{
    std::vector<CornerData> corners = Cluster(-200, 0);
    const std::vector<CornerData> right = Cluster(180, 1);
    corners.insert(corners.end(), right.begin(), right.end());
    KgoMesh* wall = mScene.Mesh("wall", InCollision, corners);
    wall->mPivot = Vector3(1, 0, -2);
    wall->mScale = Vector3(2, 1, 0.5f);

    kkShape* shape = Write(wall);
    EXPECT_EQ(shape->type, kShapeTypeTriangleMesh);
    EXPECT_EQ(kkBlockSize(&shape->boxes), 0);
    const std::vector<uint8_t> data = Data();
    // The next check reads four bytes.
    ASSERT_GE(data.size(), 4u);
    EXPECT_EQ(collidetest::Le32(data.data()), 0x98717621u);
    // Both pivot and scale differ from their neutral values, so leaving out either one, or
    // swapping their order, changes the bytes.
    EXPECT_EQ(data, CompileDirect(corners, wall->mPivot, wall->mScale));

    const collidetest::Blob blob = collidetest::ReadBlob(data);
    ASSERT_EQ(blob.error, "");
    ASSERT_EQ(blob.records.size(), 10u);
    // The two columns fall into two leaves, each carrying its material's index and flags.
    std::map<uint32_t, int> byMaterial;
    for (const collidetest::Record& r : blob.records) {
        ++byMaterial[r.material];
        // Only the materials 3 (asphalt, 0x1) and 5 (grass, 0x3) can occur; the count per material
        // below confirms that.
        EXPECT_EQ(r.surface, r.material == 3 ? 0x1u : 0x3u) << r.material;
    }
    EXPECT_EQ(byMaterial, (std::map<uint32_t, int>{{3, 5}, {5, 5}}));
    // Each material is looked up once per shape.
    EXPECT_EQ(LookedUp(), (std::vector<std::string>{"asphalt", "grass"}));
}

// The two collision meshes differ in size and material, so the blob shows which one was used. That
// glass is the only name looked up shows that the second mesh's grass was not asked for either.
TEST_F(CollisionShape, OnlyTheFirstCollisionMeshMakesATriangleShape)
{
    KgoMesh* wall = mScene.Mesh("wall", InCollision, modeltest::Grid(2));
    const std::vector<CornerData> first = modeltest::Grid(3, 1.f, 2);
    KgoMesh* col1 = mScene.Mesh("wall#col1", IsCollisionModel, first);
    KgoMesh* col2 = mScene.Mesh("wall#col2", IsCollisionModel, modeltest::Grid(4, 1.f, 1));

    kkShape* shape = Write(wall, {col1, col2});
    EXPECT_EQ(shape->type, kShapeTypeTriangleMesh);
    EXPECT_EQ(Data(), CompileDirect(first, Vector3(), Vector3(1, 1, 1)));
    EXPECT_EQ(LookedUp(), std::vector<std::string>{"glass"});
}

TEST_F(CollisionShape, MeshesWithoutOrWithOnlyDegenerateFacesStillGetABlob)
{
    // Made without corners, so there is no triangle to compile. The shape still gets a blob that
    // can be read, equal to that of an empty triangle list.
    KgoMesh* empty = mScene.Mesh("empty", InCollision);
    Write(empty);
    EXPECT_EQ(Shape()->type, kShapeTypeTriangleMesh);
    EXPECT_EQ(Data(), collidetest::Compile({}));
    EXPECT_EQ(collidetest::ReadBlob(Data()).error, "");

    // Three points on the x axis span no area, so the triangle is dropped and one empty leaf
    // remains.
    mScene.SetCorners(empty, modeltest::Triangle({0, 0, 0}, {1, 0, 0}, {2, 0, 0}));
    Write(empty);
    const collidetest::Blob blob = collidetest::ReadBlob(Data());
    ASSERT_EQ(blob.error, "");
    EXPECT_EQ(blob.records.size(), 0u);
    EXPECT_EQ(blob.emptyLeaves, 1u);
}

// The scene has materials 0 to 2 and the triangle names 3, the first number past the end. The
// empty log shows that no lookup was made with it.
TEST_F(CollisionShape, MaterialIndexOutsideTheListIsAnError)
{
    testsupport::AssertCapture capture;
    KgoMesh* wall = mScene.Mesh("wall", InCollision, modeltest::Triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 3));
    Write(wall);
    EXPECT_TRUE(capture.saw("fatal", "Mesh \"wall\" uses material 3 of 3"));
    EXPECT_TRUE(LookedUp().empty());
}

// An axis-aligned box of 12 triangles around the origin.
std::vector<CornerData> BoxCorners(const Vector3& half)
{
    std::vector<CornerData> corners;
    // Sides come in the order -x, +x, -y, +y, -z, +z with six corners each. The box axes tests
    // below cut the list at these places, so a change of order would break them.
    for (int axis = 0; axis < 3; ++axis) {
        for (float side : {-1.f, 1.f}) {
            // The other two axes in cyclic order: for axis 1 they are 2 and 0. Both sides of an
            // axis run round their corners the same way, so their computed normals are equal, not
            // opposite.
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            Vector3 q[4];
            const float su[4] = {-1, 1, 1, -1}, sv[4] = {-1, -1, 1, 1};
            for (int k = 0; k < 4; ++k) {
                q[k][axis] = side * half[axis];
                q[k][u] = su[k] * half[u];
                q[k][v] = sv[k] * half[v];
            }
            // Splits the side along q[0] to q[2]: 6 sides of 2 triangles make 12.
            for (const auto& t : {modeltest::Triangle(q[0], q[1], q[2]), modeltest::Triangle(q[0], q[2], q[3])})
                corners.insert(corners.end(), t.begin(), t.end());
        }
    }
    return corners;
}

Matrix4 RotationY(float degrees, const Vector3& translation)
{
    // Rows 0 and 2 below are the turned x and z axes. Row 1 keeps what the constructor gave it, so
    // this relies on a default Matrix4 being the identity.
    const float a = degrees * 3.14159265f / 180.f;
    Matrix4 m;
    m.SetRow(0, KCORE::Vector4(std::cos(a), 0, -std::sin(a), 0));
    m.SetRow(2, KCORE::Vector4(std::sin(a), 0, std::cos(a), 0));
    m.SetTranslation(translation);
    return m;
}

// Lays a box out as 22 floats: 0 to 15 the matrix row by row, with the translation at 12 to 14,
// then the centre at 16 to 18 and the half extents at 19 to 21.
std::vector<float> Floats(const kkShapeBox* box)
{
    std::vector<float> f(22);
    std::memcpy(f.data(), &box->transformation, 64);
    std::memcpy(f.data() + 16, &box->aabb, 24);
    return f;
}

const std::vector<float> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// What a box without orientation must look like: its place is in the centre and the matrix stays
// the identity. An oriented box has it the other way round.
std::vector<float> IdentityWithBox(const Vector3& centre, const Vector3& half)
{
    std::vector<float> f = kIdentity;
    f.insert(f.end(), {centre.x, centre.y, centre.z, half.x, half.y, half.z});
    return f;
}

TEST_F(CollisionShape, DynamicModelGetsOneLocalBoxPerCollisionMesh)
{
    KgoMesh* car = mScene.Mesh("car", InVisual | KGO_FLAG_DYNAMIC, modeltest::Grid(2));
    KgoMesh* col1 = mScene.Mesh("car#col1", IsCollisionModel, modeltest::Triangle({0, 0, 0}, {4, 0, 0}, {0, 2, 6}));
    // Shifts the corners to x 1..5, y 1..3 and z 1..7, hence the centre (3, 2, 4) and the half
    // extents (2, 1, 3) expected below.
    col1->mPivot = Vector3(1, 1, 1);
    // Lies flat in z, so its half extent there is 0; such a box is still written.
    KgoMesh* col2 = mScene.Mesh("car#col2", IsCollisionModel, modeltest::Triangle({-1, 0, 0}, {1, 0, 0}, {0, 1, 0}));

    kkShape* shape = Write(car, {col1, col2});
    EXPECT_EQ(shape->type, kShapeTypeBox);
    ASSERT_EQ(kkBlockSize(&shape->boxes), 2);
    EXPECT_EQ(Floats(At<kkShapeBox>(&shape->boxes, 0)), IdentityWithBox({3, 2, 4}, {2, 1, 3}));
    EXPECT_EQ(Floats(At<kkShapeBox>(&shape->boxes, 1)), IdentityWithBox({0, 0.5f, 0}, {1, 0.5f, 0}));
    // "data": the local box of the first collision mesh.
    const std::vector<uint8_t> data = Data();
    ASSERT_EQ(data.size(), 24u);
    float f[6];
    std::memcpy(f, data.data(), 24);
    EXPECT_EQ(std::vector<float>(f, f + 6), (std::vector<float>{3, 2, 4, 2, 1, 3}));
    // Boxes carry no surface data, so no material is looked up.
    EXPECT_TRUE(LookedUp().empty());
}

TEST_F(CollisionShape, DynamicBoxWithoutCollisionMeshesIsItsOwnLocalBox)
{
    // Twelve faces of a version-777 file, yet not oriented: the collision mesh is the model itself.
    KgoMesh* crate = mScene.Mesh("crate", KGO_FLAG_DYNAMIC, BoxCorners({1, 2, 3}));
    // The turn and the shift must leave no trace in the result, since the box is expressed in the
    // model's own space.
    crate->mWorldMatrix = RotationY(30, {4, 0, 0});
    kkShape* shape = Write(crate);
    ASSERT_EQ(kkBlockSize(&shape->boxes), 1);
    EXPECT_EQ(Floats(At<kkShapeBox>(&shape->boxes, 0)), IdentityWithBox({0, 0, 0}, {1, 2, 3}));
}

// Writes the same scene twice with only the file version changed. At 776 the box is the plain
// local one and its own world matrix is ignored; at 777 its turn and place relative to the car go
// into the matrix.
TEST_F(CollisionShape, TwelveFaceBoxIsOrientedFromVersion777RelativeToTheMainObject)
{
    const Vector3 half(1, 2, 3);
    KgoMesh* car = mScene.Mesh("car", KGO_FLAG_DYNAMIC, modeltest::Grid(1));
    // The car is turned by 10 degrees and the box by 40, which leaves the 30 degrees used for the
    // comparison.
    car->mWorldMatrix = RotationY(10, {1, 0, 0});
    KgoMesh* box = mScene.Mesh("car#col1", IsCollisionModel, BoxCorners(half));
    box->mWorldMatrix = RotationY(40, {5, 1, 2});

    mScene.importer().mFileVersion = 776;
    Write(car, {box});
    EXPECT_EQ(Floats(At<kkShapeBox>(&Shape()->boxes, 0)), IdentityWithBox({0, 0, 0}, half));

    mScene.importer().mFileVersion = 777;
    Write(car, {box});
    const std::vector<float> f = Floats(At<kkShapeBox>(&Shape()->boxes, 0));
    // The box's axes seen from the main object: turned 30 degrees about y.
    const Matrix4 relative = RotationY(30, {});
    // The order and the signs of the axes are left open, so each row is matched to whichever axis
    // it is parallel to.
    Vector3 rows[3];
    for (int r = 0; r < 3; ++r) {
        rows[r] = Vector3(f[size_t(4 * r)], f[size_t(4 * r + 1)], f[size_t(4 * r + 2)]);
        EXPECT_NEAR(rows[r].Length(), 1.f, 1e-5f);
        EXPECT_EQ(f[size_t(4 * r + 3)], 0.f);
        // Parallel to one axis of the turned box, with the box's half extent along that axis.
        int matched = -1;
        for (int a = 0; a < 3; ++a) {
            const Vector3 axis(relative.m[4 * a], relative.m[4 * a + 1], relative.m[4 * a + 2]);
            if (std::fabs(std::fabs(rows[r].Dot(axis)) - 1.f) < 1e-5f)
                matched = a;
        }
        ASSERT_NE(matched, -1) << "row " << r;
        // The extents must follow the order of the rows: a row along the box's z axis needs 3 in
        // its place.
        EXPECT_NEAR(f[size_t(19 + r)], half[matched], 1e-5f);
        // The aabb centre stays 0, because the place of an oriented box is held by the matrix
        // alone.
        EXPECT_EQ(f[size_t(16 + r)], 0.f);
    }
    // A mirrored frame would give -1.
    EXPECT_NEAR(rows[2].Dot(rows[0].Cross(rows[1])), 1.f, 1e-5f);  // right-handed
    // Last row: the box centre in the main object's frame.
    const Matrix4 main = car->mWorldMatrix;
    // The difference (4, 1, 2) is in world axes. Taking its dot product with each row of the car's
    // matrix turns it into the car's frame, as the rows are orthonormal: x becomes 4 cos 10° - 2
    // sin 10°, about 3.59.
    const Vector3 offset = Vector3(5, 1, 2) - Vector3(1, 0, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(f[size_t(12 + i)], offset.Dot(Vector3(main.m[4 * i], main.m[4 * i + 1], main.m[4 * i + 2])), 1e-5f);
    EXPECT_EQ(f[15], 1.f);
}

TEST(CollisionBoxAxes, OneNormalPerPairOfOppositeFacesTheLastMet)
{
    const std::vector<CornerData> corners = BoxCorners({1, 2, 3});
    std::vector<Vector3> points;
    for (const CornerData& c : corners)
        points.push_back(c.position);
    Vector3 axes[3];
    // The count passed is in triangles, 12, whereas GetOrientedExtents below takes the 36 points.
    EXPECT_EQ(GetBoxAxes(points.data(), 12, axes), 3);
    // (p2 - p0) x (p1 - p0) of the +x, +y and +z sides, then the frame made right-handed.
    const Vector3 expected[3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
    // The three cross products point to -x, -y and -z, which is a left-handed frame; turning the
    // third to +z makes it right-handed.
    for (int a = 0; a < 3; ++a)
        EXPECT_EQ(axes[a], expected[a]) << a;

    const std::array<float, 6> extents = GetOrientedExtents(points.data(), 36, axes);
    EXPECT_EQ(extents, (std::array<float, 6>{0, 0, 0, 1, 2, 3}));
    // Moves the box to the centre (1, 2, 3). Measured along the axes -x, -y and +z this reads (-1,
    // -2, 3), while the half extents stay as they were.
    for (Vector3& p : points)
        p += Vector3(1, 2, 3);
    EXPECT_EQ(GetOrientedExtents(points.data(), 36, axes), (std::array<float, 6>{-1, -2, 3, 1, 2, 3}));
}

// The result is the number of distinct face directions, so anything but 3 tells the caller that
// the mesh is no box.
TEST(CollisionBoxAxes, MeshesThatAreNoBoxAreCounted)
{
    testsupport::AssertCapture capture;
    std::vector<Vector3> points;
    for (const CornerData& c : BoxCorners({1, 2, 3}))
        points.push_back(c.position);
    Vector3 axes[3];

    std::vector<Vector3> flat = points;
    flat[2] = flat[1];  // a face of zero area
    GetBoxAxes(flat.data(), 12, axes);
    EXPECT_TRUE(capture.saw("len > 0.f"));

    // Twisting one side gives a fourth direction.
    std::vector<Vector3> twisted = points;
    // The first six points are the -x side. Shearing x by half of y tilts its normal away from the
    // +x side's, so x, y, z and the tilted direction make four.
    for (int k = 0; k < 6; ++k)
        twisted[size_t(k)] = Vector3(twisted[size_t(k)].x + 0.5f * twisted[size_t(k)].y, twisted[size_t(k)].y,
                                     twisted[size_t(k)].z);
    EXPECT_EQ(GetBoxAxes(twisted.data(), 12, axes), 4);

    // Only two directions.
    std::vector<Vector3> slab(points.begin(), points.begin() + 24);
    // The first 24 points are the x and y sides. Adding the x sides again restores the 12
    // triangles without bringing in a z direction.
    slab.insert(slab.end(), points.begin(), points.begin() + 12);
    EXPECT_EQ(GetBoxAxes(slab.data(), 12, axes), 2);
}

// Through the model writer: a shape for models in collision or dynamic, none for the others.
TEST_F(CollisionShape, ModelWriterWritesShapesOnlyForCollisionAndDynamicModels)
{
    mScene.Mesh("deco", InVisual, modeltest::Grid(1));
    mScene.Mesh("wall", InVisual | InCollision, modeltest::Grid(2, 1.f, 1));
    mScene.Mesh("crate", InVisual | KGO_FLAG_DYNAMIC, BoxCorners({1, 1, 1}));
    // Runs the real chain: the lists feed the assembly, and the model writer calls back to have a
    // shape filled in.
    const SceneObjectLists lists = ClassifyObjects(mScene.importer());
    const std::vector<ModelSource> models = AssembleModels(lists);
    WriteModels(mTuple->models(), models, [](kkShape* shape, const ModelSource& source) {
        WriteCollisionShape(shape, source, LookUp);
    });

    ASSERT_EQ(kkBlockSize(mTuple->models()), 3);  // crate (dynamic) first, then deco and wall
    kkModel* crate = At<kkModel>(mTuple->models(), 0);
    ASSERT_EQ(kkBlockSize(&crate->shape), 1);
    EXPECT_EQ(At<kkShape>(&crate->shape, 0)->type, kShapeTypeBox);
    EXPECT_EQ(kkBlockSize(&At<kkModel>(mTuple->models(), 1)->shape), 0);
    kkModel* wall = At<kkModel>(mTuple->models(), 2);
    ASSERT_EQ(kkBlockSize(&wall->shape), 1);
    kkShape* shape = At<kkShape>(&wall->shape, 0);
    EXPECT_EQ(shape->type, kShapeTypeTriangleMesh);
    const uint8_t* p = static_cast<const uint8_t*>(kkBlobAddress(&shape->data));
    const collidetest::Blob blob = collidetest::ReadBlob(std::vector<uint8_t>(p, p + shape->data.size));
    ASSERT_EQ(blob.error, "");
    // A grid of 2 by 2 quads has 8 triangles; its material 1 is grass, hence 5 and 0x3.
    EXPECT_EQ(blob.records.size(), 8u);
    for (const collidetest::Record& r : blob.records) {
        EXPECT_EQ(r.material, 5u);
        EXPECT_EQ(r.surface, 0x3u);
    }
}

} // namespace
