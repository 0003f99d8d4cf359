// libFuzzer target of the source scene reader: any bytes either load or are refused with
// KgoFormatError; nothing may crash, hang, leak or read out of bounds, also when every assertion and
// fatal error on the way is answered "go on".
#include <cstdint>
#include <cstring>
#include <vector>

#include "kcore/file.h"
#include "kcore/kassert.h"
#include "kcore/memoryfilemanager.h"
#include "kscript/scripterror.h"
#include "ktoolcore/kgoimporter.h"

namespace {

// Gives each input to the importer as a memory file under one fixed path, then walks the loaded
// scene and folds values from it into a sum, so that a bad link or index turns into a faulty read.
// The callbacks and the file system are set up once, before the first input. Each input then adds,
// loads, touches and removes its file in that order, and a failed add traps.
const char* const kPath = "mem:/fuzz.kgo3";

// Reads everything the later build steps read, so that the importer's invariants are checked.
float Touch(KTC::KgoImporter& importer)
{
    float sum = 0;
    for (KTC::KgoObject* root : importer.mRoots) {
        // Walks depth first through the links, without recursion, so a deep hierarchy costs no
        // stack. A node without children climbs until an ancestor has a next sibling; the climb
        // stops at root, whose own siblings are left to the outer loop.
        for (KTC::KgoObject* o = root; o;) {
            sum += o->mWorldMatrix.m[12] + o->mNodeWorldMatrix.m[13];
            for (const KTC::KgoSample& s : o->mSamples)
                sum += s.transform.m[0];
            if (o->mpFirstChild) {
                o = o->mpFirstChild;
                continue;
            }
            while (o != root && !o->mpNextSibling)
                o = o->mpParent;
            o = o == root ? nullptr : o->mpNextSibling;
        }
    }
    for (KTC::KgoObject* o : importer.mObjects) {
        // Any object of that name will do, so duplicate names pass.
        if (importer.FindObject(o->mName.c_str()) == nullptr)
            __builtin_trap();
        if (o->mTypeCode != KTC::KGO_MESH)
            continue;
        auto* mesh = static_cast<KTC::KgoMesh*>(o);
        for (int c = 0; c < mesh->mNumFaces * 3; ++c) {
            const float* corner = mesh->Corner(c);
            // The corner's first float is a material index; nothing here checks its range, so the
            // importer must have done so.
            KTC::KgoMaterial* material = importer.mMaterials[size_t(int(corner[0]))];
            sum += corner[KTC::KgoMesh::CornerFloats(mesh->mNumChannels) - 1] + material->mGlossiness;
            if (mesh->mNumBones)
                sum += mesh->mSkinVertices[size_t(c)].weights[0];
        }
        for (const KCORE::String& bone : mesh->mBoneNames)
            sum += float(bone.size());
        mesh->BakeTransform();
    }
    for (KTC::KgoMaterial* m : importer.mMaterials)
        for (KTC::KgoTexture* t : m->mTextures)
            sum += float(t->mPath.size());
    for (KTC::KgoSpline* s : importer.mSplines)
        for (const KCORE::Vector3& p : s->mPoints)
            sum += p.x;
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KCORE::SetAssertCallback([](const char*, const char*, const char*, int, unsigned char*) { return false; });
    KCORE::SetFatalErrorCallback([](const char*, int, const char*) { return false; });
    KS::SetScriptErrorDialogHook([](const KS::ScriptErrorDialog&) { return 0; });
    KCORE::FileCodec::MountFileSystem();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    // An empty vector may have a null data pointer; this gives size 0 a real buffer and a capacity
    // above zero.
    bytes.reserve(1);
    KCORE::MemoryFileManager* files = KCORE::MemoryFileManager::GetInstance();
    if (!files->Add(kPath, bytes.data(), int64_t(size), int64_t(bytes.capacity())))
        __builtin_trap();
    {
        // The inner scope destroys the importer before its file is removed.
        KTC::KgoImporter importer(1);
        try {
            importer.LoadOrThrow(kPath);
            // The volatile store keeps the compiler from dropping the reads.
            volatile float sink = Touch(importer);
            (void)sink;
        } catch (const KTC::KgoFormatError&) {
        }
    }
    files->Remove(kPath);
    return 0;
}
