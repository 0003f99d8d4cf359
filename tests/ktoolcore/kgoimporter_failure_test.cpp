// Broken and hostile source files: every refusal in process, the console road in a child process, and
// truncations and bit flips that must end with an error, never a crash.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "kgotestsupport.h"
#include "kscript/scripterror.h"

namespace {

using namespace kgofixture;
using kgotest::KgoTest;
using testsupport::RunChild;

// Wraps hand-written chunks in a MAIN chunk, for files whose content or chunk order is given by
// the test itself. The body must close the chunks it begins, or the End here would close the wrong
// one.
std::vector<uint8_t> Main(const std::function<void(ChunkWriter&)>& body)
{
    ChunkWriter w;
    w.Begin("MAIN");
    body(w);
    w.End();
    return w.Data();
}

// Offset of the chunk whose tag is the n-th occurrence of `tag`.
size_t ChunkAt(const std::vector<uint8_t>& bytes, const char* tag, int nth = 0)
{
    // A chunk is its size in 4 bytes, its tag in 4 bytes, then its body, so the chunk starts 4
    // bytes before the tag found. nth counts down only on a match. This is a plain byte search: a
    // name or value spelling the tag earlier in the file would be found first.
    for (size_t i = 4; i + 4 <= bytes.size(); ++i)
        if (std::memcmp(&bytes[i], tag, 4) == 0 && nth-- == 0)
            return i - 4;
    ADD_FAILURE() << "no chunk " << tag;
    return 0;
}

// Overwrites four bytes in place and leaves the enclosing sizes alone. With a chunk's offset, +0
// is its size, +8 the first field of its body and +12 the second. The four bytes must lie within
// the data.
void PutInt(std::vector<uint8_t>& bytes, size_t at, int32_t v)
{
    std::memcpy(&bytes[at], &v, 4);
}

// Parents are counted from 1 in file order, and 0 means a root. In a scene of two objects, parent
// 2 on the second one is therefore the object itself, and parent 3 is past the end.
Object Named(const std::string& name, int parent = 0)
{
    Object o;
    o.header.name = name;
    o.header.parent = parent;
    return o;
}

// Two triangles make six face corners, a number the skin cases depend on. The material index is a
// float in the file, which is why a NaN can be tried; index 0 with one material is the valid
// default.
Scene OneMesh(float material = 0, int materials = 1)
{
    Scene s;
    s.materials.resize(size_t(materials));
    s.objects.push_back(MakeMesh("m", 2, material));
    return s;
}

// Offset of the first field after the object header of the object chunk at `chunk` (version 258+,
// names and custom data of the given lengths).
size_t AfterHeader(size_t chunk, const std::string& name, const std::string& custom = "")
{
    // After the 8 bytes of size and tag come two 4-byte fields, two matrices of 64 bytes, two more
    // 4-byte fields, and the two texts with one ending byte each. For the name "a" and no custom
    // data that is 155 bytes from the chunk's start.
    return chunk + 8 + 4 + 4 + 64 + 64 + 4 + 4 + name.size() + 1 + custom.size() + 1;
}

// One damaged file and the refusal it must meet. make is a function, so the bytes are built when
// the test runs and not while the table is initialised. A null assertion means that none may be
// raised.
struct BrokenCase {
    const char* what;
    std::function<std::vector<uint8_t>()> make;
    const char* message;    // part of the error text
    const char* assertion;  // an assertion raised on the way, or null
};

// The first chunk inside MAIN starts at offset 8, so PutInt(b, 8, ...) rewrites the size of XTRA.
// With two bytes of body its true size is 10, and 11 is the smallest size that leaves its parent.
// Counts are mostly damaged just past what the bytes hold, or so far that a multiplication in 32
// bits would wrap.
const BrokenCase kBroken[] = {
    {"not a scene", [] { ChunkWriter w; w.Begin("MAIX"); w.End(); return w.Data(); }, "has unknown file format", nullptr},
    {"shorter than a header", [] { return std::vector<uint8_t>{'M', 'A', 'I'}; }, "has unknown file format", nullptr},
    {"empty file", [] { return std::vector<uint8_t>{}; }, "has unknown file format", nullptr},
    {"MAIN past the file",
     [] { auto b = Scene().Build(); PutInt(b, 0, int32_t(b.size() + 1)); return b; }, "has size", nullptr},
    {"chunk below 8 bytes",
     [] { auto b = Main([](ChunkWriter& w) { w.Chunk("XTRA", {}); }); PutInt(b, 8, 4); return b; },
     "chunk XTRA at offset 8 has size 4", nullptr},
    {"chunk size 0 would loop",
     [] { auto b = Main([](ChunkWriter& w) { w.Chunk("XTRA", {}); }); PutInt(b, 8, 0); return b; }, "has size 0",
     nullptr},
    {"chunk past its parent",
     [] { auto b = Main([](ChunkWriter& w) { w.Chunk("XTRA", {1, 2}); }); PutInt(b, 8, 11); return b; },
     "has size 11", nullptr},
    {"MLST holds another chunk",
     [] { return Main([](ChunkWriter& w) { w.Begin("MLST"); w.Int(1); w.Chunk("TEXC", {}); w.End(); }); },
     "ERROR! Unexpected chunk(1129858388). Expected material chunk(1129595213)", nullptr},
    {"material holds another chunk",
     [] {
         Scene s;
         s.materials.resize(1);
         s.materials[0].textures.resize(1);
         auto b = s.Build();
         // Only the tag changes, so the sizes still fit and the reader gets as far as comparing
         // tags. The message shows tags as integers with the first letter in the lowest byte:
         // "MATC" is 0x4354414D, or 1129595213.
         std::memcpy(&b[ChunkAt(b, "TEXC") + 4], "MATC", 4);
         return b;
     },
     "ERROR! Unexpected chunk(1129595213). Expected texture chunk(1129858388)", nullptr},
    {"negative object count",
     [] { return Main([](ChunkWriter& w) { w.Begin("HIER"); w.Int(-1); w.End(); }); }, "object count -1", nullptr},
    {"object count past the bytes",
     [] { return Main([](ChunkWriter& w) { w.Begin("HIER"); w.Int(1000000); w.End(); }); },
     "object count 1000000", nullptr},
    {"negative material count",
     [] { return Main([](ChunkWriter& w) { w.Begin("MLST"); w.Int(-5); w.End(); }); }, "material count -5", nullptr},
    {"parent index past the objects",
     [] { Scene s; s.objects = {Named("a"), Named("b", 3)}; return s.Build(); }, "\"b\" names parent 3 of 2",
     nullptr},
    {"negative parent index",
     [] { Scene s; s.objects = {Named("a", -1)}; return s.Build(); }, "\"a\" names parent -1 of 1", nullptr},
    {"object its own parent",
     [] { Scene s; s.objects = {Named("r"), Named("a", 2)}; return s.Build(); }, "\"a\" is its own ancestor",
     nullptr},
    {"cycle of parents",
     [] { Scene s; s.objects = {Named("a", 3), Named("b", 1), Named("c", 2), Named("d", 1)}; return s.Build(); },
     "is its own ancestor", nullptr},
    {"animation of object 0",
     [] {
         Scene s;
         s.objects = {Named("a")};
         s.writeAnimation = true;
         // Tracks count objects from 1 as parents do, so 0 names none. The assertion is raised
         // first; under the capture the reader goes on and then refuses the file with the error.
         s.animation.tracks.push_back({0, {{0, Identity()}}});
         return s.Build();
     },
     "names object 0 of 1", "objectIndex > 0"},
    {"animation past the objects",
     [] {
         Scene s;
         s.objects = {Named("a")};
         s.writeAnimation = true;
         s.animation.tracks.push_back({2, {}});
         return s.Build();
     },
     "names object 2 of 1", nullptr},
    {"animation before the hierarchy",
     [] {
         // Tracks are checked against the objects read so far. HIER comes second here, so the
         // count in the message is 0 although the file does hold the object.
         return Main([](ChunkWriter& w) {
             Animation a;
             a.tracks.push_back({1, {}});
             WriteAnimation(w, a);
             WriteHierarchy(w, {Named("a")}, 777);
         });
     },
     "names object 1 of 0", nullptr},
    {"sample count past the bytes",
     [] {
         Scene s;
         s.objects = {Named("a")};
         s.writeAnimation = true;
         s.animation.tracks.push_back({1, {{0, Identity()}}});
         auto b = s.Build();
         // One sample was written and the count now claims two, so the second would start where
         // the data has ended.
         PutInt(b, ChunkAt(b, "ASMP") + 8, 2);
         return b;
     },
     "sample count 2", nullptr},
    {"shader index 31",
     [] { Scene s; s.materials.resize(1); s.materials[0].shader = 31; s.materials[0].name = "m"; return s.Build(); },
     "material \"m\" has shader index 31", nullptr},
    {"negative shader index",
     [] { Scene s; s.materials.resize(1); s.materials[0].shader = -1; return s.Build(); }, "has shader index -1",
     nullptr},
    {"no faces in GMSH",
     [] { auto b = OneMesh().Build(); PutInt(b, ChunkAt(b, "GMSH") + 8, 0); return b; },
     "Invalid face count in \"m\"", "numFaces > 0"},
    {"faces past the bytes",
     [] { auto b = OneMesh().Build(); PutInt(b, ChunkAt(b, "GMSH") + 8, 3); return b; }, "3 faces of 1 channels",
     nullptr},
    {"huge channel count",
     [] { auto b = OneMesh().Build(); PutInt(b, ChunkAt(b, "GMSH") + 12, 0x7fffffff); return b; },
     "2 faces of 2147483647 channels", nullptr},
    {"negative channel count",
     [] { auto b = OneMesh().Build(); PutInt(b, ChunkAt(b, "GMSH") + 12, -1); return b; }, "2 faces of -1 channels",
     nullptr},
    {"material past the list", [] { return OneMesh(1).Build(); }, "mesh \"m\" uses material 1.000000 of 1", nullptr},
    {"negative material", [] { return OneMesh(-1).Build(); }, "uses material -1.000000 of 1", nullptr},
    {"material NaN", [] { return OneMesh(std::nanf("")).Build(); }, "mesh \"m\" uses material", nullptr},
    {"faces without materials", [] { return OneMesh(0, 0).Build(); }, "uses material 0.000000 of 0", nullptr},
    {"fewer skin vertices than corners",
     [] {
         Scene s = OneMesh();
         s.objects[0].kind = Kind::SkinnedMesh;
         s.objects[0].skin.boneNames = {"b"};
         // Two faces have six corners, and each needs a skin vertex; five is one too few.
         s.objects[0].skin.vertices.resize(5);
         return s.Build();
     },
     "skinned mesh \"m\" has 5 skin vertices for 6 face corners", nullptr},
    {"skin counts past the bytes",
     [] {
         Scene s = OneMesh();
         s.objects[0].kind = Kind::SkinnedMesh;
         s.objects[0].skin.boneNames = {"b"};
         // Six vertices satisfy the corner check, so it is the bone count patched below that gets
         // the file refused.
         s.objects[0].skin.vertices.resize(6);
         auto b = s.Build();
         PutInt(b, ChunkAt(b, "SKIN") + 8, 0x7fffffff);
         return b;
     },
     "with 2147483647 bones and 6 vertices does not fit", nullptr},
    {"legacy vertex count past the bytes",
     [] {
         Scene s = OneMesh();
         // 771 is the last version with the legacy lists; from 772 on no vertex list would be
         // written and there would be no VLST to damage.
         s.version = 771;
         s.objects[0].vertices = {1, 2, 3};
         auto b = s.Build();
         PutInt(b, ChunkAt(b, "VLST") + 8, 2);
         return b;
     },
     "vertex count 2", nullptr},
    {"legacy polygons past the bytes",
     [] {
         Scene s = OneMesh();
         s.version = 700;
         s.objects[0].polygons.resize(1);
         auto b = s.Build();
         // A polygon record takes 20 + 12 x channels bytes, a multiple of 4. Times 0x40000000 this
         // wraps to 0 in 32 bits, so a size check done in 32 bits would let the count through.
         PutInt(b, ChunkAt(b, "PLST") + 8, 0x40000000);
         return b;
     },
     "polygon count 1073741824", nullptr},
    {"negative polygon channels",
     [] {
         Scene s = OneMesh();
         s.version = 700;
         auto b = s.Build();
         // With -3 channels the record size 20 + 12 x channels would be -16, so the channel count
         // must be refused before it is used for a size.
         PutInt(b, ChunkAt(b, "PLST") + 12, -3);
         return b;
     },
     "has -3 polygon channels", nullptr},
    {"UV coordinates past the bytes",
     [] {
         Scene s = OneMesh();
         s.version = 700;
         s.objects[0].uvChannels = {{1, {0, 0, 0}}};
         auto b = s.Build();
         PutInt(b, ChunkAt(b, "UVCH") + 12, 100);
         return b;
     },
     "UV coordinate count 100", nullptr},
    {"text not ended in its chunk",
     [] {
         return Main([](ChunkWriter& w) {
             // MAIN's header takes 8 bytes, INFO's another 8 and the version 4, so the text starts
             // at offset 20. Its three letters fill the chunk without an ending zero.
             w.Begin("INFO");
             w.Int(777);
             w.Bytes("abc", 3);
             w.End();
         });
     },
     "the text at offset 20 does not end inside its chunk", nullptr},
    {"object body past its chunk",
     [] {
         Scene s;
         s.objects = {Named("a")};
         auto b = s.Build();
         size_t at = ChunkAt(b, "OBJD");
         // The header of "a" ends 155 bytes into the chunk, and the size is set to 143. The chunk
         // thus ends 12 bytes before its header does, while the chunks around it keep their sizes.
         PutInt(b, at, int32_t(AfterHeader(at, "a") - at - 12));
         return b;
     },
     "runs past the end of its chunk", nullptr},
};

class BrokenFiles : public KgoTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenFiles, AreRefusedWithAClearMessage)
{
    const BrokenCase& c = GetParam();
    // The capture must exist before the load: it records assertions and lets the reader go on to
    // its error. It also makes an unexpected assertion visible, since rows without one require a
    // count of 0.
    testsupport::AssertCapture capture;
    std::string error = LoadError(c.make());
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    if (c.assertion)
        EXPECT_TRUE(capture.saw(c.assertion)) << c.what;
    else
        EXPECT_EQ(capture.count(), 0u) << c.what << ": " << (capture.count() ? capture.raised()[0].expression : "");
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenFiles, ::testing::ValuesIn(kBroken));

// Under the console callbacks a broken file ends the run: the error-log record at the reader, the same
// text on stderr, exit code 1.
using ConsoleRoad = KgoTest;

TEST_F(ConsoleRoad, BrokenFileEndsWithRecordStderrAndExitCodeOne)
{
    std::vector<uint8_t> bad = Main([](ChunkWriter& w) { w.Begin("MLST"); w.Int(1); w.Chunk("ABCD", {}); w.End(); });
    std::string path = Save(bad);
    testsupport::ChildResult r = RunChild([&] {
        testsupport::InstallConsoleCallbacks();
        KTC::KgoImporter importer(1);
        importer.Load(path.c_str());
    });
    EXPECT_EQ(r.exitCode, 1);
    // 1145258561 is 0x44434241, the letters "ABCD" with the first in the lowest byte.
    const std::string text = "ERROR! Unexpected chunk(1145258561). Expected material chunk(1129595213)";
    // The comparison is exact, so additional output from the child on stderr fails the test too.
    EXPECT_EQ(r.err, text + "\n");
    std::string log = testsupport::ReadFile("Error.log");
    EXPECT_NE(log.find("library/klib/src/ktoolcore/kgoimporter("), std::string::npos) << log;
    EXPECT_NE(log.find(") ERROR : " + text + "\n"), std::string::npos) << log;
}

TEST_F(ConsoleRoad, AssertionsAndTheSplineErrorEndThroughTheCallbacks)
{
    struct Case {
        std::vector<uint8_t> bytes;
        std::string stderrText;
    };
    Scene splines;
    Object spline;
    spline.kind = Kind::Spline;
    splines.objects = {spline};
    auto noFaces = OneMesh().Build();
    PutInt(noFaces, ChunkAt(noFaces, "GMSH") + 8, 0);
    Scene flatRow;
    flatRow.objects = {Named("flat")};
    // A scale of 0 in x turns the first row of the matrix into zeros, an axis with no length.
    flatRow.objects[0].header.matrix = Scaling(0, 1, 1);
    const Case cases[] = {
        {flatRow.Build(), "object \"flat\": its local transform has an axis of no length"},
        {{}, "\"File::Exist(pFileName)\" File: 'missing.kgo3' not found."},
        {splines.Build(), "contains splines. Spline importing doesn't work at the moment, please remove the splines or "
                          "fix the importer if necessary."},
        {noFaces, "\"numFaces > 0\" Invalid face count in \"m\""},
    };
    for (const Case& c : cases) {
        // The row with empty bytes stands for a file that does not exist, so nothing is saved for
        // it and the bare name is loaded.
        std::string path = c.bytes.empty() ? "missing.kgo3" : Save(c.bytes);
        testsupport::ChildResult r = RunChild([&] {
            testsupport::InstallConsoleCallbacks();
            KTC::KgoImporter importer(1);
            importer.Load(path.c_str());
        });
        EXPECT_EQ(r.exitCode, 1) << c.stderrText;
        EXPECT_NE(r.err.find(c.stderrText), std::string::npos) << r.err;
    }
}

using DamagedFiles = KgoTest;

// Every truncation is refused in process (the file's MAIN chunk then runs past its end).
TEST_F(DamagedFiles, EveryTruncationIsRefused)
{
    // 257 has the older object header, 771 the newer header with the legacy lists, and 777 the
    // newer header without them, so the cuts pass through the different layouts.
    for (int version : {257, 771, 777}) {
        std::vector<uint8_t> bytes = SampleScene(version).Build();
        // LoadError returns an empty text when the load succeeds. The whole file must load first,
        // or the refusals of its cuts would show nothing about the cutting.
        ASSERT_EQ(LoadError(bytes), "") << version;
        for (size_t len = 0; len < bytes.size(); ++len) {
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long(len));
            testsupport::AssertCapture capture;
            EXPECT_NE(LoadError(cut), "") << "version " << version << " cut at " << len;
        }
    }
}

// Bit flips either still make a readable scene or are refused; in a child process under the console
// callbacks a refusal is exit code 1 with a message, never a signal.
TEST_F(DamagedFiles, BitFlipsEndInALoadOrAnError)
{
    // Flips in the custom data make script errors; in process they are answered "go on" quietly.
    KS::ScriptErrorDialogHook oldHook = KS::SetScriptErrorDialogHook([](const KS::ScriptErrorDialog&) { return 0; });
    // The fixed seed gives the same flips on each run, so a failure can be repeated from the
    // offset it reports.
    std::mt19937 random(7);
    for (int version : {257, 771, 777}) {
        const std::vector<uint8_t> bytes = SampleScene(version).Build();
        // Every byte in process, one bit each.
        for (size_t at = 0; at < bytes.size(); ++at) {
            std::vector<uint8_t> flipped = bytes;
            flipped[at] ^= uint8_t(1u << (random() % 8));
            // Either outcome is accepted here; what counts is that the load returns. The capture
            // keeps assertions raised by damaged counts from ending the test process.
            testsupport::AssertCapture capture;
            (void)LoadError(flipped);
        }
        // A sample through the console road.
        for (int i = 0; i < 40; ++i) {
            // A child process for each flip costs far more than a load in process, so this part
            // takes 40 random offsets per version instead of the whole file.
            std::vector<uint8_t> flipped = bytes;
            size_t at = random() % bytes.size();
            flipped[at] ^= uint8_t(1u << (random() % 8));
            std::string path = Save(flipped);
            testsupport::ChildResult r = RunChild([&] {
                testsupport::InstallConsoleCallbacks();
                KTC::KgoImporter importer(1);
                importer.Load(path.c_str());
            });
            // A child ended by a signal has neither of these exit codes, and the message then
            // gives the signal and the offset.
            EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << "flip at " << at << " signal " << r.signal;
            if (r.exitCode == 1) {
                EXPECT_FALSE(r.err.empty()) << "flip at " << at;
            }
        }
    }
    // The checks above should stay EXPECT: a failing ASSERT would return from the test before this
    // line and leave the quiet hook in place for later tests.
    KS::SetScriptErrorDialogHook(oldHook);
}

} // namespace
