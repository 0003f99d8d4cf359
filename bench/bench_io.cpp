// Saving and loading a 20 MB record in the plain, compressed, checked and encrypted formats, in
// memory and through the disk with the temporary file, against memcpy of the same bytes; CRC-32C by
// the processor's instruction and by tables; AES-128-GCM alone. The lz4 command-line tool is the
// reference for the compressed formats: with TESSMILL_BENCH_IO_SAMPLE=<path> the record's plain body
// is written there, to be measured with `lz4 -b12 -B4 -BD <path>` (format 4) and `lz4 -b9 <path>`
// (format 7). The tool's benchmark compresses its blocks independently (its ratios match
// BM_Lz4Library's "independent" rows), while both formats link each block to its history. The
// reference for the cipher is `openssl speed -evp aes-128-gcm -bytes 65536`.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <lz4.h>
#include <lz4hc.h>
#include <openssl/evp.h>

#include "kbag/kkbuffer.h"
#include "kbag/kkcrc.h"
#include "kbag/kkexception.h"
#include "kbag/kkio2.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kbag/testcatalogue.h"
#include "kcore/parallel.h"

using namespace testcat;

namespace {

constexpr size_t kRecordBytes = 20u * 1000u * 1000u;

// Mesh-like content: vertices on a rolling surface (position, normal, texture coordinates as floats)
// followed by triangle indices, as the build tool's model records hold them.
std::vector<uint8_t> MeshBytes(size_t total)
{
    std::vector<uint8_t> out;
    out.reserve(total);
    const size_t vertexBytes = total * 3 / 4;
    const int side = int(std::sqrt(double(vertexBytes / 32)));
    for (int y = 0; y < side && out.size() + 32 <= vertexBytes; ++y)
        for (int x = 0; x < side && out.size() + 32 <= vertexBytes; ++x) {
            const float h = 3.0f * std::sin(x * 0.05f) * std::cos(y * 0.07f) + 0.001f * float((x * 7919 + y * 104729) % 97);
            const float v[8] = {x * 0.5f, h, y * 0.5f, 0.0f, 1.0f, 0.0f, x / float(side), y / float(side)};
            const uint8_t* p = reinterpret_cast<const uint8_t*>(v);
            out.insert(out.end(), p, p + sizeof v);
        }
    for (uint32_t i = 0; out.size() + 12 <= total; ++i) {
        const uint32_t a = i / 2 + (i / 2) / uint32_t(side), tri[3] = {a, a + 1, a + uint32_t(side)};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(tri);
        out.insert(out.end(), p, p + sizeof tri);
    }
    out.resize(total, 0);
    return out;
}

struct Sample {
    void* record = nullptr;
    std::vector<uint8_t> plain;  // the record's body as format 1 writes it
    std::string dir;

    Sample()
    {
        kkIoSystemInit();
        const std::vector<uint8_t> mesh = MeshBytes(kRecordBytes);
        record = NewRecord(&exampleType);
        kkBlob* blob = F<kkBlob>(&exampleType, record, "blob");
        kkBlobResize(blob, int32_t(mesh.size()));
        kkBlobCopy(blob, mesh.data(), int32_t(mesh.size()));
        MemoryIo mem(KK_FILE_FORMAT_PLAIN, int(kRecordBytes + (1 << 20)));
        kkTypeWrite(record, &exampleType, mem.StartWrite());
        plain = mem.Finish();
        if (const char* path = std::getenv("TESSMILL_BENCH_IO_SAMPLE")) {
            FILE* f = std::fopen(path, "wb");
            if (f) {
                std::fwrite(plain.data(), 1, plain.size(), f);
                std::fclose(f);
            }
        }
        char pattern[] = "/tmp/tessmill-bench-io-XXXXXX";
        if (!mkdtemp(pattern) || chdir(pattern) != 0)
            std::abort();
        dir = pattern;
        std::filesystem::create_directories("data");
    }
    ~Sample()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Sample& TheSample()
{
    static Sample sample;
    return sample;
}

const int kCapacity = int(kRecordBytes + (1 << 20));

void BM_Memcpy(benchmark::State& state)
{
    const Sample& s = TheSample();
    std::vector<uint8_t> to(s.plain.size());
    for (auto _ : state) {
        std::memcpy(to.data(), s.plain.data(), s.plain.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * s.plain.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// In memory: the buffer back end over storage reused between runs, so only the format's work counts.
// The second argument is the worker thread count (0: one per hardware thread): the compressed
// formats' long saves compress their blocks side by side.
void BM_SaveMemory(benchmark::State& state)
{
    KCORE::SetWorkerThreadCount(int(state.range(1)));
    const Sample& s = TheSample();
    std::vector<char> storage(size_t(kCapacity), 1);
    kkBuffer buffer = {};
    const kkIoParams params = {kkIoBufferBackEnd, &buffer, uint32_t(state.range(0)), 0};
    kkIo io = {};
    for (auto _ : state) {
        buffer = kkBuffer{0, 0, kCapacity, storage.data()};
        kkIoInit(&io, &params);
        kkIoOpenWrite(&io, "bench");
        kkIoWriteHeader(&io, uint32_t(exampleType.groupTag), 0);
        kkTypeWrite(s.record, &exampleType, &io);
        kkIoClose(&io, 1);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * s.plain.size()));
    state.counters["ratio"] = double(s.plain.size()) / double(kkBufferUsed(&buffer));
    KCORE::SetWorkerThreadCount(0);
}
BENCHMARK(BM_SaveMemory)
    ->Args({KK_FILE_FORMAT_PLAIN, 0})
    ->Args({KK_FILE_FORMAT_LZ4, 1})
    ->Args({KK_FILE_FORMAT_LZ4, 0})
    ->Args({KK_FILE_FORMAT_LZ4_CRC, 1})
    ->Args({KK_FILE_FORMAT_LZ4_CRC, 0})
    ->Args({KK_FILE_FORMAT_ENCRYPTED, 1})
    ->Args({KK_FILE_FORMAT_ENCRYPTED, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The sample record saved in the format, header included, as a file holds it.
std::vector<uint8_t> SampleFile(uint32_t format)
{
    MemoryIo mem(format, kCapacity);
    kkIo* io = mem.StartWrite();
    kkIoWriteHeader(io, uint32_t(exampleType.groupTag), 0);
    kkTypeWrite(TheSample().record, &exampleType, io);
    return mem.Finish();
}

void BM_LoadMemory(benchmark::State& state)
{
    const Sample& s = TheSample();
    const uint32_t format = uint32_t(state.range(0));
    std::vector<uint8_t> file = SampleFile(format);
    // The buffer back end reads the file where it stands, so only the format's work counts.
    kkBuffer buffer = {};
    const kkIoParams params = {kkIoBufferBackEnd, &buffer, format, 0};
    kkIo in = {};
    for (auto _ : state) {
        void* back = nullptr;
        kkTypeAllocate(&back, &exampleType);
        buffer = kkBuffer{0, int32_t(file.size()), int32_t(file.size()), reinterpret_cast<char*>(file.data())};
        kkIoInit(&in, &params);
        kkIoOpenRead(&in, "bench");
        kkIoReadHeader(&in);
        kkTypeRead(back, &exampleType, &in);
        kkIoClose(&in, 1);
        DeleteRecord(&exampleType, back);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * s.plain.size()));
}
BENCHMARK(BM_LoadMemory)->Arg(KK_FILE_FORMAT_PLAIN)->Arg(KK_FILE_FORMAT_LZ4)->Arg(KK_FILE_FORMAT_LZ4_CRC)->Arg(KK_FILE_FORMAT_ENCRYPTED)->Unit(benchmark::kMillisecond);

// Through the disk: the default io, the temporary file and its move over the target.
void BM_SaveFile(benchmark::State& state)
{
    const Sample& s = TheSample();
    const kkIoParams params = {nullptr, nullptr, uint32_t(state.range(0)), 1};
    for (auto _ : state) {
        kkState* lock = kkStateLock();
        kkIoHandle io(kkIoDefaultAcquire(lock, &params));
        kkIoOpenWrite(io.Get(), "data/bench.exam");
        kkIoWriteHeader(io.Get(), uint32_t(exampleType.groupTag), 0);
        kkTypeWrite(s.record, &exampleType, io.Get());
        io.Release();
        kkStateUnlock(lock);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * s.plain.size()));
}
BENCHMARK(BM_SaveFile)->Arg(KK_FILE_FORMAT_PLAIN)->Arg(KK_FILE_FORMAT_LZ4)->Arg(KK_FILE_FORMAT_LZ4_CRC)->Arg(KK_FILE_FORMAT_ENCRYPTED)->Unit(benchmark::kMillisecond);

void BM_LoadFile(benchmark::State& state)
{
    const Sample& s = TheSample();
    const kkIoParams params = {nullptr, nullptr, uint32_t(state.range(0)), 1};
    const std::string path = "data/load" + std::to_string(state.range(0)) + ".exam";
    {
        kkState* lock = kkStateLock();
        kkIoHandle io(kkIoDefaultAcquire(lock, &params));
        kkIoOpenWrite(io.Get(), path.c_str());
        kkIoWriteHeader(io.Get(), uint32_t(exampleType.groupTag), 0);
        kkTypeWrite(s.record, &exampleType, io.Get());
        io.Release();
        kkStateUnlock(lock);
    }
    for (auto _ : state) {
        void* back = nullptr;
        kkTypeAllocate(&back, &exampleType);
        kkState* lock = kkStateLock();
        {
            kkIoHandle io(kkIoDefaultAcquire(lock, nullptr));
            kkIoOpenRead(io.Get(), path.c_str());
            kkIoReadHeader(io.Get());
            kkTypeRead(back, &exampleType, io.Get());
        }
        kkStateUnlock(lock);
        DeleteRecord(&exampleType, back);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * s.plain.size()));
}
BENCHMARK(BM_LoadFile)->Arg(KK_FILE_FORMAT_PLAIN)->Arg(KK_FILE_FORMAT_LZ4)->Arg(KK_FILE_FORMAT_LZ4_CRC)->Arg(KK_FILE_FORMAT_ENCRYPTED)->Unit(benchmark::kMillisecond);

// The LZ4 library alone on the same bytes in 64 KiB blocks, as the lz4 tool's benchmark runs it
// (independent blocks) and as the formats run it (blocks linked to their history).
void BM_Lz4Library(benchmark::State& state)
{
    const Sample& s = TheSample();
    const int level = int(state.range(0));
    const bool linked = state.range(1) != 0;
    static LZ4_streamHC_t stream;
    std::vector<char> out(size_t(LZ4_compressBound(65536)));
    size_t stored = 0;
    for (auto _ : state) {
        stored = 0;
        LZ4_initStreamHC(&stream, sizeof stream);
        LZ4_resetStreamHC_fast(&stream, level);
        for (size_t at = 0; at < s.plain.size(); at += 65536) {
            if (!linked)
                LZ4_resetStreamHC_fast(&stream, level);
            const int n = int(std::min<size_t>(65536, s.plain.size() - at));
            stored += size_t(LZ4_compress_HC_continue(&stream, reinterpret_cast<const char*>(&s.plain[at]), out.data(), n,
                                                      int(out.size())));
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * s.plain.size()));
    state.counters["ratio"] = double(s.plain.size()) / double(stored);
    state.SetLabel(linked ? "linked" : "independent");
}
BENCHMARK(BM_Lz4Library)->Args({12, 0})->Args({12, 1})->Args({9, 0})->Args({9, 1})->Unit(benchmark::kMillisecond);

// The LZ4 library compressing the same 64 KiB blocks side by side, each primed with the plain block
// before it, as the formats compress a long stream: the reference for the saves on many threads. The
// second argument is the thread count (0: one per hardware thread); each thread keeps its stream.
void BM_Lz4LibraryPrimed(benchmark::State& state)
{
    const Sample& s = TheSample();
    const int level = int(state.range(0));
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const int threads = state.range(1) > 0 ? int(state.range(1)) : int(hardware);
    const size_t blocks = (s.plain.size() + 65535) / 65536;
    std::vector<LZ4_streamHC_t*> streams(static_cast<size_t>(threads), nullptr);
    for (LZ4_streamHC_t*& stream : streams)
        stream = LZ4_createStreamHC();
    std::vector<std::vector<char>> out(blocks, std::vector<char>(size_t(LZ4_compressBound(65536))));
    std::vector<size_t> sizes(blocks);
    for (auto _ : state) {
        std::atomic<size_t> next{0};
        auto work = [&](LZ4_streamHC_t* stream) {
            for (size_t b; (b = next.fetch_add(1)) < blocks;) {
                const char* plain = reinterpret_cast<const char*>(s.plain.data()) + b * 65536;
                const int n = int(std::min<size_t>(65536, s.plain.size() - b * 65536));
                LZ4_resetStreamHC_fast(stream, level);
                if (b > 0)
                    LZ4_loadDictHC(stream, plain - 65536, 65536);
                sizes[b] = size_t(LZ4_compress_HC_continue(stream, plain, out[b].data(), n, int(out[b].size())));
            }
        };
        std::vector<std::thread> helpers;
        for (int t = 1; t < threads; ++t)
            helpers.emplace_back(work, streams[size_t(t)]);
        work(streams[0]);
        for (std::thread& t : helpers)
            t.join();
    }
    size_t stored = 0;
    for (size_t n : sizes)
        stored += n;
    for (LZ4_streamHC_t* stream : streams)
        LZ4_freeStreamHC(stream);
    state.SetBytesProcessed(int64_t(state.iterations() * s.plain.size()));
    state.counters["ratio"] = double(s.plain.size()) / double(stored);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_Lz4LibraryPrimed)->Args({12, 1})->Args({12, 0})->Args({9, 1})->Args({9, 0})->UseRealTime()->Unit(benchmark::kMillisecond);

// The LZ4 library decoding the very blocks a format-4 or format-7 save wrote, on one thread, into one
// output of the record's size: format 4's blocks with everything decoded before them in reach, format
// 7's with the block before as dictionary. The reference for the compressed loads (which also copy the
// bytes out of their block buffers, and for format 7 check each block's CRC-32C).
void BM_Lz4LibraryDecode(benchmark::State& state)
{
    const Sample& s = TheSample();
    const uint32_t format = uint32_t(state.range(0));
    const std::vector<uint8_t> file = SampleFile(format);
    const size_t words = format == KK_FILE_FORMAT_LZ4 ? 4 : 8;
    std::vector<char> plain(s.plain.size());
    static LZ4_streamDecode_t decode;
    size_t decoded = 0;
    for (auto _ : state) {
        LZ4_setStreamDecode(&decode, nullptr, 0);
        decoded = 0;
        char* prev = nullptr;
        for (size_t at = 12; at + words <= file.size();) {
            uint32_t size = 0;
            std::memcpy(&size, &file[at], 4);
            const char* packed = reinterpret_cast<const char*>(&file[at + words]);
            char* to = plain.data() + decoded;
            const int capacity = int(std::min<size_t>(65536, plain.size() - decoded));
            const int n = format == KK_FILE_FORMAT_LZ4
                              ? LZ4_decompress_safe_continue(&decode, packed, to, int(size), capacity)
                              : LZ4_decompress_safe_usingDict(packed, to, int(size), capacity, prev, prev ? 65536 : 0);
            if (n < 1)
                std::abort();
            prev = to;
            decoded += size_t(n);
            at += words + size;
        }
        benchmark::DoNotOptimize(plain.data());
    }
    if (decoded != s.plain.size() || std::memcmp(plain.data(), s.plain.data(), decoded) != 0)
        state.SkipWithError("the blocks did not decode to the record's body");
    state.SetBytesProcessed(int64_t(state.iterations() * s.plain.size()));
}
BENCHMARK(BM_Lz4LibraryDecode)->Arg(KK_FILE_FORMAT_LZ4)->Arg(KK_FILE_FORMAT_LZ4_CRC)->Unit(benchmark::kMillisecond);

// The cipher alone on the same bytes in 64 KiB pieces, as the encrypted format feeds it (there it
// only sees the compressed stream, a fraction of these bytes).
void BM_AesGcmLibrary(benchmark::State& state)
{
    const Sample& s = TheSample();
    const bool encrypt = state.range(0) != 0;
    const unsigned char key[16] = {1, 2, 3}, iv[20] = {4, 5, 6};
    std::vector<unsigned char> out(65536 + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, encrypt);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 20, nullptr);
        EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, encrypt);
        int n = 0;
        for (size_t at = 0; at < s.plain.size(); at += 65536)
            EVP_CipherUpdate(ctx, out.data(), &n, &s.plain[at], int(std::min<size_t>(65536, s.plain.size() - at)));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations() * s.plain.size()));
    state.SetLabel(encrypt ? "encrypt" : "decrypt");
}
BENCHMARK(BM_AesGcmLibrary)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Crc32c(benchmark::State& state)
{
    const Sample& s = TheSample();
    const auto path = state.range(0) ? kkCrc32cHardware : kkCrc32cTable;
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = path(0, s.plain.data(), s.plain.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * s.plain.size()));
    state.SetLabel(state.range(0) ? "hardware" : "table");
}
BENCHMARK(BM_Crc32c)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
