// Reading a 200 MB file through KCORE::File (page cache with read-ahead) in 4-byte values and in
// 64 KiB blocks, against the platform's read() and the C library's fread().
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchsmoke.h"
#include "kcore/file.h"

namespace {

// A check run reads 8 MB, as much as the read() of single values measures.
const size_t kFileSize = benchsmoke::Active() ? 8u * 1000u * 1000u : 200u * 1000u * 1000u;
// Size of the pattern block written to the file and of the buffer in the 64K reads.
constexpr size_t kBlock = 64 * 1024;

// Owns a private temporary directory with one file in it: the constructor writes both, the
// destructor deletes both.
struct TestFile {
    std::string dir;
    std::string path;
    TestFile()
    {
        // Has to be a writable array, because mkdtemp replaces the X's in place; the final name is
        // read back from it.
        char pattern[] = "/tmp/tessmill-bench-XXXXXX";
        if (!mkdtemp(pattern))
            std::abort();
        dir = pattern;
        path = dir + "/read.bin";
        std::vector<char> block(kBlock);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char(i * 31);
        FILE* f = std::fopen(path.c_str(), "wb");
        // The last write is cut to what is left. 200,000,000 bytes are 3051 full blocks and 49,664
        // bytes, so done ends past kFileSize while the file has the exact size.
        for (size_t done = 0; done < kFileSize; done += block.size())
            std::fwrite(block.data(), 1, std::min(block.size(), kFileSize - done), f);
        std::fclose(f);
    }
    ~TestFile()
    {
        // The file goes first, since rmdir only removes an empty directory.
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
};

const TestFile& File200()
{
    // Written on the first call, shared by all cases, and deleted when the program's statics are
    // destroyed.
    static TestFile file;
    return file;
}

// Consuming the sum keeps the reads from being optimised away. The byte count assumes that each
// iteration read the whole file.
void Finish(benchmark::State& state, uint64_t sum)
{
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}

void BM_KFile_Values4(benchmark::State& state)
{
    uint64_t sum = 0;
    for (auto _ : state) {
        KCORE::File f;
        if (!f.Open(File200().path.c_str(), KCORE::File::in | KCORE::File::binary))
            state.SkipWithError("open");
        uint32_t v;
        // Both file sizes divide by 4, so this loop stops exactly at the end: 50,000,000 reads for
        // 200 MB.
        for (size_t i = 0; i < kFileSize / 4; ++i) {
            f.Read(&v, 4);
            sum += v;
        }
    }
    Finish(state, sum);
}

void BM_KFile_Blocks64K(benchmark::State& state)
{
    std::vector<char> block(kBlock);
    uint64_t sum = 0;
    for (auto _ : state) {
        KCORE::File f;
        if (!f.Open(File200().path.c_str(), KCORE::File::in | KCORE::File::binary | KCORE::File::partial))
            state.SkipWithError("open");
        // Runs until Read returns 0, so it meets the short final block; this open passes partial,
        // which the value loop does without. One byte per block is summed, so the loop adds little
        // to the cost of reading.
        while (uint64_t n = f.Read(block.data(), block.size()))
            sum += uint8_t(block[n - 1]);
    }
    Finish(state, sum);
}

void BM_Fread_Values4(benchmark::State& state)
{
    uint64_t sum = 0;
    for (auto _ : state) {
        FILE* f = std::fopen(File200().path.c_str(), "rb");
        uint32_t v;
        // One item of 4 bytes: the result is 1 for a whole value and 0 at the end.
        while (std::fread(&v, 4, 1, f) == 1)
            sum += v;
        std::fclose(f);
    }
    Finish(state, sum);
}

void BM_Fread_Blocks64K(benchmark::State& state)
{
    std::vector<char> block(kBlock);
    uint64_t sum = 0;
    for (auto _ : state) {
        FILE* f = std::fopen(File200().path.c_str(), "rb");
        // With an item size of 1 the result is a byte count, so the short last block is counted
        // too and n - 1 is its last byte.
        while (size_t n = std::fread(block.data(), 1, block.size(), f))
            sum += uint8_t(block[n - 1]);
        std::fclose(f);
    }
    Finish(state, sum);
}

void BM_Read_Blocks64K(benchmark::State& state)
{
    std::vector<char> block(kBlock);
    uint64_t sum = 0;
    for (auto _ : state) {
        int fd = open(File200().path.c_str(), O_RDONLY);
        // Signed, because read returns -1 on failure; the test > 0 ends the loop on an error as
        // well as at the end of the file.
        ssize_t n;
        while ((n = read(fd, block.data(), block.size())) > 0)
            sum += uint8_t(block[size_t(n) - 1]);
        close(fd);
    }
    Finish(state, sum);
}

// read() of single 4-byte values is one system call each; it runs over the first 8 MB only and is
// reported per byte like the others.
void BM_Read_Values4_First8MB(benchmark::State& state)
{
    // Equals the file size of a check run, so the 2,000,000 reads fit in either file.
    const size_t part = 8u * 1000u * 1000u;
    uint64_t sum = 0;
    for (auto _ : state) {
        int fd = open(File200().path.c_str(), O_RDONLY);
        uint32_t v;
        for (size_t i = 0; i < part / 4 && read(fd, &v, 4) == 4; ++i)
            sum += v;
        close(fd);
    }
    benchmark::DoNotOptimize(sum);
    // Counts part, not kFileSize, which is why Finish is not used here.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(part));
}

// Two seconds a case, but a check run stops after one pass.
void Timing(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMillisecond);
    // A minimum time set on a benchmark overrides the one from the command line, so a check run
    // must leave it unset.
    if (!benchsmoke::Active())
        b->MinTime(2.0);
}

BENCHMARK(BM_KFile_Values4)->Apply(Timing);
BENCHMARK(BM_Fread_Values4)->Apply(Timing);
BENCHMARK(BM_Read_Values4_First8MB)->Apply(Timing);
BENCHMARK(BM_KFile_Blocks64K)->Apply(Timing);
BENCHMARK(BM_Fread_Blocks64K)->Apply(Timing);
BENCHMARK(BM_Read_Blocks64K)->Apply(Timing);

} // namespace
