// KTC::KgoImporter: reads one source scene file (.kgo3) into memory: objects with their hierarchy and
// world matrices, materials with their textures, animation samples and legacy splines.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>

#include "kcore/array.h"
#include "kcore/file.h"
#include "ktoolcore/kgoobject.h"

namespace KTC {

// A structurally broken or hostile source file. Load turns it into an error-log record, the same text
// on stderr and exit code 1; LoadOrThrow hands it to the caller.
class KgoFormatError : public std::exception {
public:
    KgoFormatError(int line, const char* text);
    const char* what() const noexcept override { return mText; }
    int Line() const { return mLine; }

private:
    int mLine;
    char mText[1024];
};

class KgoImporter {
public:
    explicit KgoImporter(int32_t keepFullTexturePaths);
    ~KgoImporter();
    KgoImporter(const KgoImporter&) = delete;
    KgoImporter& operator=(const KgoImporter&) = delete;

    // Reads the whole file; a broken file ends the process.
    void Load(const char* path);
    // The same reading; a broken file throws KgoFormatError and leaves what was read so far, which
    // the destructor frees.
    void LoadOrThrow(const char* path);

    // The first object in file order whose name is exactly `name`; null when there is none.
    KgoObject* FindObject(const char* name) const;

    // Reads the object header at the file's position, evaluates the custom data and applies the name
    // rules (kgoobjectheader.cpp).
    static void ReadObjectHeader(KgoObject* object, KgoImporter* importer, int32_t fileVersion);

    KCORE::File mFile;
    KCORE::Array<KgoMaterial*> mMaterials; // "MLST" order
    KCORE::Array<KgoObject*> mObjects;     // file order; parent and animation indices count here
    KCORE::Array<KgoObject*> mRoots;
    int32_t mAnimInfo[5] = {0, 0, 0, 0, 0}; // [0] is the time base
    KCORE::Array<KgoSpline*> mSplines;
    int32_t mFileVersion = 0;
    int32_t mKeepFullTexturePaths;
    int32_t mMessageLevel = 2;

private:
    struct ChunkHeader {
        int64_t start;
        int32_t size;
        uint32_t tag;
    };
    // Narrows the readable range to one chunk's body for its lifetime.
    class ChunkScope {
    public:
        ChunkScope(KgoImporter& importer, const ChunkHeader& chunk);
        ~ChunkScope() { mImporter.mLimit = mSaved; }
        ChunkScope(const ChunkScope&) = delete;
        ChunkScope& operator=(const ChunkScope&) = delete;

    private:
        KgoImporter& mImporter;
        int64_t mSaved;
    };

    void Read(const char* path);
    [[noreturn]] void Fail(int line, const char* format, ...) const;

    // Bounded reads: each fails unless its bytes lie inside the innermost chunk being read.
    void Need(int64_t bytes, const char* what);
    int32_t ReadInt();
    uint32_t ReadU32() { return uint32_t(ReadInt()); }
    float ReadFloat();
    void ReadFloats(float* out, int64_t count);
    void ReadMatrix(KCORE::Matrix4& out) { ReadFloats(out.m, 16); }
    void ReadVector(KCORE::Vector3& out);
    void ReadBytes(void* out, int64_t count);
    KCORE::String ReadText();
    // A count of items of at least bytesEach bytes each that must fit the bytes left.
    int32_t ReadCount(int64_t bytesEach, const char* what);
    ChunkHeader ReadChunkHeader();
    void CheckChunk(const ChunkHeader& chunk);
    void SkipChunk(const ChunkHeader& chunk);
    void SeekTo(int64_t position);

    void ReadHierarchy();
    void ReadMaterialList();
    void ReadMaterial();
    KgoTexture* ReadTexture();
    void ReadAnimation(const ChunkHeader& chunk);
    void ReadMesh(const ChunkHeader& chunk, bool skinned);
    void ReadLegacyLists(KgoMesh* mesh);
    void ReadSkin(KgoMesh* mesh);
    void ReadFaces(KgoMesh* mesh);
    void ReadSpline();
    void ReadLight(KgoLight* light);
    void CheckReferences();
    void LinkHierarchy();
    void ComputeWorldMatrices();
    // Floats read together, named as reports name them.
    struct FloatField {
        const char* name;
        const float* values;
        size_t count;
    };
    void CheckFiniteValues() const;
    // Fails naming the owner (kind and name) and the field when one of the fields' floats is not finite.
    void CheckFinite(const char* kind, const KCORE::String& owner, std::initializer_list<FloatField> fields) const;

    const char* mpPath = "";
    int64_t mPos = 0;
    int64_t mLimit = 0;
};

} // namespace KTC
