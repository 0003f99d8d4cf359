// Writes the seed corpus of the scene reader's fuzz target: sample scenes of every layout version.
#include <cstdio>
#include <string>

#include "fixtures/kgowriter.h"

using namespace kgofixture;

// Builds small scenes with the fixture writer and saves them into the folder given as the only
// argument. A failed save does not stop the later ones; it only turns the exit code to 1, while a
// wrong argument count gives 2.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kgo_seeds <folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    for (int version : {0, 257, 258, 770, 771, 772, 777})
        ok &= SaveFile(dir + "/sample_" + std::to_string(version) + ".kgo3", SampleScene(version).Build());

    Scene splines;
    Object spline;
    spline.kind = Kind::Spline;
    spline.spline.name = "road";
    spline.spline.points = {0, 0, 0, 1, 0, 0};
    Object after;
    after.header.name = "after";
    splines.objects = {spline, after};
    ok &= SaveFile(dir + "/spline.kgo3", splines.Build());

    // Here the hierarchy precedes the info chunk, so a front-to-back reader meets the object
    // first.
    ChunkWriter late;
    late.Begin("MAIN");
    Object o;
    o.header.name = "early";
    WriteHierarchy(late, {o}, 0);
    WriteInfo(late, 777, "a", "b");
    late.Chunk("XTRA", {1, 2, 3, 4});
    late.End();
    ok &= SaveFile(dir + "/late_info.kgo3", late.Data());
    return ok ? 0 : 1;
}
