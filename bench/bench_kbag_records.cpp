// Record throughput of the data library: writing and reading whole records through a memory stream,
// the save's finiteness guard over a record, and reading a block whose elements are stored in an older
// version (each element cast on the way).
#include <benchmark/benchmark.h>

#include <vector>

#include "kbag/kkexception.h"
#include "kbag/kkfinite.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kbag/testcatalogue.h"

using namespace testcat;

namespace {

std::vector<uint8_t> ExampleBytes(void* record)
{
    MemoryIo mem(KK_FILE_FORMAT_PLAIN, 1 << 20);
    kkTypeWrite(record, &exampleType, mem.StartWrite());
    return mem.Finish();
}

void* ExampleRecord()
{
    void* rec = NewRecord(&exampleType);
    kkBlock* nested = F<kkBlock>(&exampleType, rec, "Example Block");
    kkBlockSetCount(nested, 8);
    for (int i = 0; i < 8; ++i)
        kkStringPrintf(F<kkString>(&exampleType, static_cast<char*>(nested->address) + i * exampleType.size, "string"),
                       "nested element %i", i);
    return rec;
}

void BM_WriteExample(benchmark::State& state)
{
    void* rec = ExampleRecord();
    MemoryIo mem(KK_FILE_FORMAT_PLAIN, 1 << 20);
    size_t bytes = 0;
    for (auto _ : state) {
        kkTypeWrite(rec, &exampleType, mem.StartWrite());
        bytes += mem.Finish().size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    DeleteRecord(&exampleType, rec);
}
BENCHMARK(BM_WriteExample);

// The save's finiteness guard over the same record, beside its write: the guard is run once a save.
void BM_AllFiniteExample(benchmark::State& state)
{
    void* rec = ExampleRecord();
    for (auto _ : state)
        benchmark::DoNotOptimize(kkTypeAllFinite(rec, &exampleType, nullptr));
    DeleteRecord(&exampleType, rec);
}
BENCHMARK(BM_AllFiniteExample);

void BM_ReadExample(benchmark::State& state)
{
    void* rec = ExampleRecord();
    const std::vector<uint8_t> bytes = ExampleBytes(rec);
    DeleteRecord(&exampleType, rec);
    MemoryIo mem(KK_FILE_FORMAT_PLAIN, 1 << 20);
    for (auto _ : state) {
        void* back = nullptr;
        kkTypeAllocate(&back, &exampleType);
        kkTypeRead(back, &exampleType, mem.StartRead(bytes));
        DeleteRecord(&exampleType, back);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadExample);

// "pairs" holds up to 8 elements; a block of 8 "abcd" version 2 elements is cast element by element.
void BM_ReadOldElements(benchmark::State& state)
{
    std::vector<uint8_t> bytes = {0x64, 0x63, 0x62, 0x61, 2, 0, 0, 0, 8, 0, 0, 0};
    for (int i = 0; i < 8; ++i)
        bytes.insert(bytes.end(), {uint8_t(i), 0, 0, 0});
    const kkAttribute* pairs = nullptr;
    for (const kkAttribute* a = holderType.attribute; a->domain != KK_DOMAIN_END; ++a)
        if (a->domain == KK_DOMAIN_BLOCK)
            pairs = a;
    MemoryIo mem(KK_FILE_FORMAT_PLAIN);
    for (auto _ : state) {
        kkBlock block = {};
        kkiAttributeRead(&block, pairs, mem.StartRead(bytes));
        kkiAttributeRelease(&block, pairs);
    }
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_ReadOldElements);

} // namespace
