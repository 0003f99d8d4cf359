// Writes the seed corpus of the whole build's fuzz target: the sample project's scene and car, and small
// sources of the kinds whose values are measured or moved rather than drawn (checkpoints, trigger
// volumes, a vehicle's measuring meshes, collision-only meshes, an animation, a skin), each behind the
// mode byte that builds it as a scene or a vehicle.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/animatedsources.h"
#include "fixtures/sourcekinds.h"

namespace {

bool WriteSeed(const std::string& path, char mode, const std::vector<uint8_t>& source)
{
    std::vector<char> bytes{mode};
    bytes.insert(bytes.end(), source.begin(), source.end());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return source.size() >= 1 && bool(out);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: build_seeds <folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    const struct {
        const char* source;
        char mode;
        const char* seed;
    } samples[] = {
        {"/data/scene/sample/sample.kgo3", 0, "/scene"},
        {"/data/vehicle/sample/sample.kgo3", 1, "/vehicle"},
    };
    for (const auto& s : samples) {
        std::ifstream in(std::string(TESSMILL_SAMPLE_PROJECT) + s.source, std::ios::binary);
        const std::vector<uint8_t> source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.is_open() || !WriteSeed(folder + s.seed, s.mode, source)) {
            std::fprintf(stderr, "build_seeds: cannot write the seed from %s\n", s.source);
            return 1;
        }
    }
    const struct {
        kgofixture::Scene source;
        char mode;
        const char* seed;
    } kinds[] = {
        {sourcekinds::AiRouteScene(), 0, "/checkpoints"},
        {sourcekinds::TriggerVolumeScene(), 0, "/volumes"},
        {sourcekinds::MeasuredVehicle(), 1, "/measuring"},
        {sourcekinds::CollisionOnlyScene(), 0, "/collision"},
        {animatedsources::AnimatedScene(), 0, "/animation"},
        {animatedsources::SkinnedScene(), 0, "/skin"},
    };
    for (const auto& k : kinds) {
        if (!WriteSeed(folder + k.seed, k.mode, k.source.Build())) {
            std::fprintf(stderr, "build_seeds: cannot write the seed %s\n", k.seed);
            return 1;
        }
    }
    return 0;
}
