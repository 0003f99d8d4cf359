// Writes the seed corpus of the data loader's fuzz target: every group's default record (in formats 1,
// 4, 7 and 8 by turns, some in the network format), every older version of a grouped type (so that its
// casts run), packs in each format, a pack list, a pack holding a pack list that names the pack, and
// reference chains and loops.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kbag/kkio2.h"
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kcore/file.h"
#include "kcore/kassert.h"
#include "kcore/memoryfilemanager.h"
#include "kkfuzzinput.h"
#include "kschema/kkschema.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Records = std::vector<std::pair<const kkType*, const void*>>;

const uint32_t kFormats[] = {KK_FILE_FORMAT_PLAIN, KK_FILE_FORMAT_LZ4, KK_FILE_FORMAT_LZ4_CRC,
                             KK_FILE_FORMAT_ENCRYPTED};

// The records one behind the other as the file at path (the encrypted format's key depends on it): a
// pack's header turns the rest into packed files.
Bytes Write(const std::string& path, uint32_t format, const Records& records)
{
    KCORE::MemoryFileManager* files = KCORE::MemoryFileManager::GetInstance();
    Bytes buffer(16 << 20);
    files->Add(path.c_str(), buffer.data(), 0, int64_t(buffer.size()));
    {
        kkState* held = kkStateLock();
        kkStateUnlockGuard guard(&held);
        const kkIoParams params = {nullptr, nullptr, format, 0};
        kkIoHandle io(kkIoDefaultAcquire(held, &params));
        if (kkIoOpenWrite(io.Get(), path.c_str())) {
            for (const auto& [type, record] : records) {
                kkIoWriteHeader(io.Get(), uint32_t(type->groupTag), uint32_t(type->version));
                kkTypeWrite(record, type, io.Get());
            }
        }
        io.Release();
    }
    const int64_t size = files->Size(path.c_str());
    files->Remove(path.c_str());
    buffer.resize(size > 0 ? size_t(size) : 0);
    return buffer;
}

void* Record(int32_t index, int32_t tag) { return kkTupleAddress(index, tag); }

class Seeds {
public:
    explicit Seeds(std::string dir) : mDir(std::move(dir)) {}
    void Add(const std::string& name, uint8_t mode, int32_t networkTag, const std::vector<Bytes>& files)
    {
        const Bytes input = kkfuzz::Serialize(mode, networkTag, files);
        std::ofstream out(mDir + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
        mOk &= bool(out);
    }
    bool ok() const { return mOk; }

private:
    std::string mDir;
    bool mOk = true;
};

void Groups(Seeds& seeds)
{
    kkState* state = kkiState();
    for (int32_t i = 0; i < state->numGroupHeadings; ++i) {
        const kkType* type = state->groupHeadings[i]->type;
        const int32_t tag = type->groupTag;
        const std::string name = kkfuzz::TagText(tag);
        const int32_t index = kkTupleCreate(("mem:/seed." + name).c_str(), tag);
        if (index <= 0)
            continue;
        const uint32_t format = kFormats[i % 4];
        seeds.Add("group_" + std::to_string(i), i % 3 == 0 ? kkfuzz::kFollowReferences : 0, 0,
                  {Write(kkfuzz::PathOf(0, tag), format, {{type, Record(index, tag)}})});
        if (i % 16 == 0)
            seeds.Add("network_" + std::to_string(i), kkfuzz::kNetwork, tag,
                      {Write(kkfuzz::PathOf(0, tag), KK_FILE_FORMAT_NETWORK, {{type, Record(index, tag)}})});
        kkTupleRelease(index, tag);
    }
}

// Records of older versions as a file of that version holds them: defaults, blocks left empty.
void OlderVersions(Seeds& seeds)
{
    kkState* state = kkiState();
    for (int32_t i = 0; i < state->numTypeHeadings; ++i) {
        const kkType* type = state->typeHeadings[i];
        if (!kkGroupExists(type->groupTag) || kkGroupFind(type->groupTag)->type == type)
            continue;
        void* record = nullptr;
        kkTypeAllocate(&record, type);
        kkTypeInit(record, type, 0);
        seeds.Add("version_" + std::to_string(i), i % 2 ? kkfuzz::kFollowReferences : 0, 0,
                  {Write(kkfuzz::PathOf(0, type->groupTag), kFormats[i % 4], {{type, record}})});
        kkiTypeRelease(record, type);
        kkTypeFree(&record, type);
    }
}

void PacksAndReferences(Seeds& seeds)
{
    const int32_t a = kkTupleCreate("mem:/a.exam", kkExample_tag);
    auto* example = static_cast<kkExample*>(Record(a, kkExample_tag));
    example->intNormal = 7;
    kkStringSet(&example->string, "packed");
    kkReferenceSet(&example->ref, "mem:/f1.empt");
    const int32_t e = kkTupleCreate("mem:/e.empt", kkEmpty_tag);
    const int32_t p = kkTupleCreate("mem:/p.pckd", kkPackData_tag);
    auto* pack = static_cast<kkPackData*>(Record(p, kkPackData_tag));
    kkBlockSetCount(&pack->files, 2);
    kkStringSet(&kkBlockElement<kkPackDataFileInfo>(&pack->files, 0)->path, "a.exam");
    kkStringSet(&kkBlockElement<kkPackDataFileInfo>(&pack->files, 1)->path, "sub/e.empt");
    const Records packed = {{&kkPackData_type, pack}, {&kkExample_type, example}, {&kkEmpty_type, Record(e, kkEmpty_tag)}};
    const Bytes empty = Write(kkfuzz::PathOf(1, kkEmpty_tag), KK_FILE_FORMAT_PLAIN, {{&kkEmpty_type, Record(e, kkEmpty_tag)}});
    for (uint32_t format : kFormats)
        seeds.Add("pack_" + std::to_string(format), kkfuzz::kFollowReferences, 0,
                  {Write(kkfuzz::PathOf(0, kkPackData_tag), format, packed), empty});

    // A pack list naming the pack in the next file.
    const int32_t l = kkTupleCreate("mem:/l.pckl", kkPackList_tag);
    auto* list = static_cast<kkPackList*>(Record(l, kkPackList_tag));
    kkBlockSetCount(&list->refs, 1);
    kkReferenceSet(&kkBlockElement<kkPackListRef>(&list->refs, 0)->ref, kkfuzz::PathOf(1, kkPackData_tag).c_str());
    seeds.Add("pack_list", kkfuzz::kFollowReferences, 0,
              {Write(kkfuzz::PathOf(0, kkPackList_tag), KK_FILE_FORMAT_LZ4, {{&kkPackList_type, list}}),
               Write(kkfuzz::PathOf(1, kkPackData_tag), KK_FILE_FORMAT_LZ4_CRC, packed)});

    // A pack holding a pack list that names the pack.
    kkReferenceSet(&kkBlockElement<kkPackListRef>(&list->refs, 0)->ref, kkfuzz::PathOf(0, kkPackData_tag).c_str());
    kkBlockSetCount(&pack->files, 1);
    kkStringSet(&kkBlockElement<kkPackDataFileInfo>(&pack->files, 0)->path, "l.pckl");
    seeds.Add("pack_loop", kkfuzz::kFollowReferences, 0,
              {Write(kkfuzz::PathOf(0, kkPackData_tag), KK_FILE_FORMAT_LZ4,
                     {{&kkPackData_type, pack}, {&kkPackList_type, list}})});

    // Reference chains and loops: file i refers to file next[i].
    const std::vector<std::pair<const char*, std::vector<int>>> chains = {
        {"chain", {1, 2, -1}}, {"self", {0}}, {"pair", {1, 0}}, {"triangle", {1, 2, 0}}};
    const int32_t m = kkTupleCreate("mem:/m.fxpm", kkEffectParticleMesh_tag);
    auto* mesh = static_cast<kkEffectParticleMesh*>(Record(m, kkEffectParticleMesh_tag));
    for (const auto& [name, next] : chains) {
        std::vector<Bytes> files;
        for (size_t i = 0; i < next.size(); ++i) {
            if (next[i] < 0)
                kkReferenceSetSubstitute(&mesh->lodEffect);
            else
                kkReferenceSet(&mesh->lodEffect, kkfuzz::PathOf(size_t(next[i]), kkEffectParticleMesh_tag).c_str());
            files.push_back(Write(kkfuzz::PathOf(i, kkEffectParticleMesh_tag), kFormats[i % 4],
                                  {{&kkEffectParticleMesh_type, mesh}}));
        }
        seeds.Add(std::string("references_") + name, kkfuzz::kFollowReferences, 0, files);
        seeds.Add(std::string("reload_") + name, kkfuzz::kFollowReferences | kkfuzz::kReload, 0, files);
    }
    kkTupleRelease(a, kkExample_tag);
    kkTupleRelease(e, kkEmpty_tag);
    kkTupleRelease(p, kkPackData_tag);
    kkTupleRelease(l, kkPackList_tag);
    kkTupleRelease(m, kkEffectParticleMesh_tag);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: kkload_seeds <folder>\n");
        return 2;
    }
    // Default records of some groups do not pass their own checks; they are seeds all the same.
    KCORE::SetAssertCallback([](const char*, const char*, const char*, int, unsigned char*) { return false; });
    KCORE::SetFatalErrorCallback([](const char*, int, const char*) { return false; });
    KCORE::FileCodec::MountFileSystem();
    kkInit();
    const kkConfig noDependencies = {0};  // the seeds' references are written, not followed
    kkSetConfig(&noDependencies);
    Seeds seeds(argv[1]);
    Groups(seeds);
    OlderVersions(seeds);
    PacksAndReferences(seeds);
    return seeds.ok() ? 0 : 1;
}
