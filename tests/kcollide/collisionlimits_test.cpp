// Meshes at the edge of what the collision blob can address: the largest ones build and read back
// whole; one triangle or vertex more is refused with a clear error instead of a blob with cut fields.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "collisionblobreader.h"
#include "fixtures/assertcapture.h"

namespace {

using namespace collidetest;

// count separate small triangles on a 1000-wide grid of unit cells; none shares a vertex with another.
void AddSeparateTriangles(CollisionDataBuilder& builder, uint32_t count, int hasUV)
{
    const Vector3 up(0, 0, 1);
    const Vector3 normals[3] = {up, up, up};
    const float uvs[3][2] = {{0.f, 0.f}, {0.5f, 0.f}, {0.f, 0.5f}};
    for (uint32_t i = 0; i < count; ++i) {
        const float x = float(i % 1000), y = float(i / 1000);
        const Vector3 p[3] = {Vector3(x, y, 0), Vector3(x + 0.5f, y, 0), Vector3(x, y + 0.5f, 0)};
        builder.AddTriangle(p, normals, uvs, i % 64, i % 16, hasUV);
    }
}

std::vector<uint8_t> BuildBlob(CollisionDataBuilder& builder)
{
    builder.Build();
    KCORE::Array<uint8_t> bytes;
    builder.WriteBlob(bytes);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// 699050 triangles with texture coordinates need 2097150 vertex records of 32 bytes: the last one
// starts just below 64 MiB, the most a 24-bit offset in units of 4 bytes reaches. One triangle more and
// a record would start at 64 MiB.
TEST(CollisionLimits, VertexAreaUpTo64MiB)
{
    testsupport::AssertCapture capture;
    {
        CollisionDataBuilder builder(false);
        builder.ResetBounds();
        AddSeparateTriangles(builder, 699050, 1);
        const Blob b = ReadBlob(BuildBlob(builder));
        EXPECT_EQ(capture.count(), 0u);
        ASSERT_EQ(b.error, "");
        EXPECT_EQ(b.records.size(), 699050u);
        EXPECT_EQ(b.vertexAreaSize, 699050u * 3 * 32);
    }
    CollisionDataBuilder builder(false);
    builder.ResetBounds();
    AddSeparateTriangles(builder, 699051, 1);
    EXPECT_TRUE(BuildBlob(builder).empty()) << "no blob with cut vertex offsets";
    EXPECT_TRUE(capture.saw("vertexOffset < (1 << 26)", "Collision mesh too large"));
}

// A leaf word holds its first record's offset in 23 bits. With at most 127 triangles in the last
// leaf, 762729 triangles certainly put a leaf beyond 8 MiB, and are refused before the tree is built.
TEST(CollisionLimits, TriangleRecordsUpTo8MiB)
{
    testsupport::AssertCapture capture;
    CollisionDataBuilder builder(false);
    builder.ResetBounds();
    AddSeparateTriangles(builder, 762729, 0);
    EXPECT_TRUE(BuildBlob(builder).empty());
    EXPECT_TRUE(capture.saw("primitiveOffset < (1 << 23)", "762729 triangles"));
}

// Under the tool's console callbacks a leaf the format cannot hold ends the build with exit code 1.
TEST(CollisionLimits, OversizedLeafEndsTheBuild)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        KCORE::SetAssertCallback(KCORE::DefaultAssertCallback);
        KCORE::SetFatalErrorCallback(KCORE::DefaultFatalErrorCallback);
        const InputTriangle t = Tri(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0));
        Compile(std::vector<InputTriangle>(200, t));
        _exit(0);
    }
    close(fds[1]);
    std::string err;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        err.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(err.find("Assert failed! library/klib/src/kcollide/collisiontreebuilder("), std::string::npos) << err;
    EXPECT_NE(err.find("\"rNode.mPrimCount < 128\""), std::string::npos) << err;
}

} // namespace
