// Writes the seed corpus of the whole build's fuzz target: the sample project's scene and car, each
// behind the mode byte that builds it as the sample build does.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: build_seeds <folder>\n");
        return 2;
    }
    const struct {
        const char* source;
        char mode;
        const char* seed;
    } seeds[] = {
        {"/data/scene/sample/sample.kgo3", 0, "/scene"},
        {"/data/vehicle/sample/sample.kgo3", 1, "/vehicle"},
    };
    for (const auto& s : seeds) {
        std::ifstream in(std::string(TESSMILL_SAMPLE_PROJECT) + s.source, std::ios::binary);
        std::vector<char> bytes{s.mode};
        bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::ofstream out(argv[1] + std::string(s.seed), std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        if (!in.is_open() || bytes.size() < 2 || !out) {
            std::fprintf(stderr, "build_seeds: cannot write the seed from %s\n", s.source);
            return 1;
        }
    }
    return 0;
}
