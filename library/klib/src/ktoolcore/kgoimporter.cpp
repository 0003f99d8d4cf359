/*
 * Reads a chunked binary scene file into lists of objects, materials and splines. Read checks the
 * MAIN chunk, hands its child chunks to the readers of hierarchy, materials and animation, then
 * checks and links what they gathered. Those readers share mPos, the position in the file, and
 * mLimit, the end of the innermost chunk opened, which bounds their reads. A failed check throws
 * KgoFormatError, which Load turns into the end of the run and LoadOrThrow passes on. The chunk
 * with the file version must precede those whose layout depends on it.
 */
#include "ktoolcore/kgoimporter.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "kbag/kkstr.h"
#include "kcore/endrun.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "ktoolcore/reportmessage.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file's numbers are read as they lie in memory");
static_assert(sizeof(KCORE::Vector3) == 12 && sizeof(KCORE::Matrix4) == 64, "vectors and matrices are read whole");
static_assert(sizeof(KTC::KgoSample) == 68, "samples are read whole");

namespace KTC {

namespace {

const char* const kSource = "library/klib/src/ktoolcore/kgoimporter";

// The first letter goes into the lowest byte, so a tag equals the file's four bytes read as a
// little-endian number: "MAIN" gives 0x4E49414D.
constexpr uint32_t MakeTag(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

constexpr uint32_t kTagMAIN = MakeTag("MAIN");
constexpr uint32_t kTagINFO = MakeTag("INFO");
constexpr uint32_t kTagHIER = MakeTag("HIER");
constexpr uint32_t kTagMLST = MakeTag("MLST");
constexpr uint32_t kTagANFO = MakeTag("ANFO");
constexpr uint32_t kTagANIM = MakeTag("ANIM");
constexpr uint32_t kTagASMP = MakeTag("ASMP");
constexpr uint32_t kTagMATC = MakeTag("MATC");
constexpr uint32_t kTagTEXC = MakeTag("TEXC");
constexpr uint32_t kTagOBJD = MakeTag("OBJD");
constexpr uint32_t kTagOBJM = MakeTag("OBJM");
constexpr uint32_t kTagOSKN = MakeTag("OSKN");
constexpr uint32_t kTagOBJC = MakeTag("OBJC");
constexpr uint32_t kTagOBJL = MakeTag("OBJL");
constexpr uint32_t kTagOBJX = MakeTag("OBJX");
constexpr uint32_t kTagOBJS = MakeTag("OBJS");
constexpr uint32_t kTagUVCH = MakeTag("UVCH");
constexpr uint32_t kTagVLST = MakeTag("VLST");
constexpr uint32_t kTagPLST = MakeTag("PLST");
constexpr uint32_t kTagSKIN = MakeTag("SKIN");
constexpr uint32_t kTagGMSH = MakeTag("GMSH");

// Source shader index to game shader index.
const int32_t kShaderRemap[31] = {0,  1,  2,  3, 4, 5, 6, 7, 8, 9,  10, 11, 12, 13, 36, 34,
                                  35, 40, 41, 4, 4, 3, 4, 3, 4, 41, 43, 44, 45, 48, 49};

// The tag as printable text for messages.
struct TagText {
    // Takes the bytes from the lowest up, as MakeTag placed them. A byte outside printable ASCII
    // becomes '?', so a broken tag puts no control characters into a message.
    explicit TagText(uint32_t tag)
    {
        for (int i = 0; i < 4; ++i) {
            char c = char(tag >> (8 * i));
            text[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
        }
        text[4] = 0;
    }
    char text[5];
};

void LowerAscii(KCORE::String& s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
}

} // namespace

KgoFormatError::KgoFormatError(int line, const char* text) : mLine(line)
{
    // The text is an argument, not the format, since names from the file may contain percent
    // signs. Text longer than mText is cut off.
    std::snprintf(mText, sizeof mText, "%s", text);
}

// Narrows mLimit to the chunk's end, header included: a chunk at 100 with size 40 ends at 140.
// mSaved keeps the enclosing limit. Call CheckChunk first, as the size is taken here unchecked.
KgoImporter::ChunkScope::ChunkScope(KgoImporter& importer, const ChunkHeader& chunk)
    : mImporter(importer), mSaved(importer.mLimit)
{
    importer.mLimit = chunk.start + chunk.size;
}

KgoImporter::KgoImporter(int32_t keepFullTexturePaths) : mKeepFullTexturePaths(keepFullTexturePaths) {}

// The lists hold owning plain pointers, so their elements are freed here, also after a load that
// threw halfway.
KgoImporter::~KgoImporter()
{
    for (KgoMaterial* m : mMaterials)
        delete m;
    for (KgoObject* o : mObjects)
        delete o;
    for (KgoSpline* s : mSplines)
        delete s;
}

void KgoImporter::Load(const char* path)
{
    try {
        Read(path);
    } catch (const KgoFormatError& e) {
        // A broken file ends the run at once: nothing after the reader may see a half-read scene.
        KCORE::SetErrorLogLocation(kSource, e.Line());
        KCORE::ErrorLog("%s", e.what());
        std::fprintf(stderr, "%s\n", kkStrControlsEscaped(e.what()).c_str()); // names from the file, as in the log
        KCORE::EndRun(1);
    }
}

void KgoImporter::LoadOrThrow(const char* path) { Read(path); }

// Compares with exact case. Of several objects with the same name the first in list order is
// returned; null when none matches.
KgoObject* KgoImporter::FindObject(const char* name) const
{
    for (KgoObject* o : mObjects)
        if (std::strcmp(o->mName.c_str(), name) == 0)
            return o;
    return nullptr;
}

// Never returns. The readers rely on this: they use a checked value right after the call, without
// a return of their own.
void KgoImporter::Fail(int line, const char* format, ...) const
{
    char text[1024];
    va_list args;
    va_start(args, format);
    KCORE::VSPrintf(text, format, args);
    va_end(args);
    throw KgoFormatError(line, text);
}

// ---- bounded reads ----

void KgoImporter::Need(int64_t bytes, const char* what)
{
    // Comparing with the bytes left, rather than adding to mPos, keeps a huge count from
    // overflowing. With mPos 96 and mLimit 100, 4 bytes pass and 5 fail.
    if (bytes < 0 || bytes > mLimit - mPos)
        Fail(__LINE__, "ERROR! %s: %s at offset %i runs past the end of its chunk at offset %i", mpPath, what,
             int(mPos), int(mLimit));
}

void KgoImporter::ReadBytes(void* out, int64_t count)
{
    Need(count, "data");
    // An empty list ends here, as its vector may have no storage to read into.
    if (count == 0)
        return;
    if (mFile.Read(out, uint64_t(count)) != uint64_t(count))
        Fail(__LINE__, "ERROR! %s: the file ends early at offset %i", mpPath, int(mPos));
    mPos += count;
}

int32_t KgoImporter::ReadInt()
{
    Need(4, "a number");
    int32_t v;
    ReadBytes(&v, 4);
    return v;
}

float KgoImporter::ReadFloat()
{
    Need(4, "a number");
    float v;
    ReadBytes(&v, 4);
    return v;
}

void KgoImporter::ReadFloats(float* out, int64_t count)
{
    if (count > (INT64_MAX / 4))
        Need(-1, "floats");
    Need(count * 4, "floats");
    ReadBytes(out, count * 4);
}

void KgoImporter::ReadVector(KCORE::Vector3& out) { ReadFloats(&out.x, 3); }

// Reads up to the zero byte, which is consumed but not stored; an immediate zero gives an empty
// text.
KCORE::String KgoImporter::ReadText()
{
    int64_t start = mPos;
    KCORE::String text;
    for (;;) {
        // Tested before each byte, so a text without a terminator stops at the chunk's end instead
        // of running into the next chunk.
        if (mPos >= mLimit)
            Fail(__LINE__, "ERROR! %s: the text at offset %i does not end inside its chunk", mpPath, int(start));
        char c;
        ReadBytes(&c, 1);
        if (c == 0)
            return text;
        text.push_back(c);
    }
}

// bytesEach is the least an entry can take. The check comes before callers allocate or loop, so a
// broken count cannot demand huge storage: with 100 bytes left and 12 per entry, 8 entries pass
// and 9 fail.
int32_t KgoImporter::ReadCount(int64_t bytesEach, const char* what)
{
    int64_t at = mPos;
    int32_t count = ReadInt();
    if (count < 0 || int64_t(count) * bytesEach > mLimit - mPos)
        Fail(__LINE__, "ERROR! %s: %s %i at offset %i does not fit the %i bytes left in its chunk", mpPath, what, count,
             int(at), int(mLimit - mPos));
    return count;
}

KgoImporter::ChunkHeader KgoImporter::ReadChunkHeader()
{
    ChunkHeader h;
    // Taken before the size is read, so start + size is the chunk's end. The size stays unchecked
    // here, because lists read by count do not use theirs.
    h.start = mPos;
    Need(8, "a chunk header");
    h.size = ReadInt();
    h.tag = ReadU32();
    return h;
}

void KgoImporter::CheckChunk(const ChunkHeader& chunk)
{
    // The minimum of 8 makes every skip move forward; without it a loop over chunks could stand
    // still. The end is measured against the enclosing limit, so this must run before a ChunkScope
    // narrows it.
    if (chunk.size < 8 || chunk.size > mLimit - chunk.start)
        Fail(__LINE__,
             "ERROR! %s: chunk %s at offset %i has size %i; a chunk holds 8 bytes or more and ends by offset %i",
             mpPath, TagText(chunk.tag).text, int(chunk.start), chunk.size, int(mLimit));
}

void KgoImporter::SkipChunk(const ChunkHeader& chunk)
{
    CheckChunk(chunk);
    SeekTo(chunk.start + chunk.size);
}

// Sets mPos together with the file position; the two must stay equal, as the bounds checks look at
// mPos alone. Callers check the target.
void KgoImporter::SeekTo(int64_t position)
{
    mFile.Seek(position, KCORE::seek_mode::start);
    mPos = position;
}

// ---- the file ----

void KgoImporter::Read(const char* path)
{
    // Kept as a pointer for the messages, so the caller's text must last until reading ends. The
    // lists are not cleared here: use one importer per file.
    mpPath = path;
    K_ASSERT_AT(kSource, __LINE__, KCORE::File::Exist(path), "File::Exist(pFileName)", "File: '%s' not found.", path);
    if (!mFile.Open(path, KCORE::File::in | KCORE::File::binary))
        Fail(__LINE__, "Cannot open file: %s", path);
    mPos = 0;
    mLimit = mFile.GetSize();

    int32_t mainSize = 0;
    uint32_t tag = 0;
    // A file shorter than a header leaves the tag at zero and is refused below as an unknown
    // format.
    if (mLimit >= 8) {
        mainSize = ReadInt();
        tag = ReadU32();
    }
    if (tag != kTagMAIN)
        Fail(__LINE__, "ERROR! %s has unknown file format", path);
    CheckChunk({0, mainSize, tag});
    mLimit = mainSize;

    // After a chunk is read, nothing jumps to its end: the next header is taken where the reader
    // stopped, so a reader must consume its chunk exactly.
    while (mPos < mainSize) {
        ChunkHeader h = ReadChunkHeader();
        if (h.tag == kTagANFO) {
            CheckChunk(h);
            ChunkScope scope(*this, h);
            ReadAnimation(h);
        } else if (h.tag == kTagINFO) {
            CheckChunk(h);
            ChunkScope scope(*this, h);
            // Decides the layout of later chunks, so INFO has to come before HIER and MLST in the
            // file. The two texts are read only to move past them.
            mFileVersion = ReadInt();
            ReadText();
            ReadText();
        } else if (h.tag == kTagHIER) {
            // Lists are read by their counts; their own sizes play no part.
            ReadHierarchy();
        } else if (h.tag == kTagMLST) {
            ReadMaterialList();
        } else {
            SkipChunk(h);
        }
    }
    mFile.Close();

    // These steps wait for the end of the loop, when the object and material lists are complete
    // whatever order their chunks came in.
    CheckReferences();
    LinkHierarchy();
    ComputeWorldMatrices();
    CheckFiniteValues();
}

void KgoImporter::ReadHierarchy()
{
    // Skipped entries count too, as each takes one turn of the loop. A bare chunk header, 8 bytes,
    // is the least an entry takes.
    int32_t count = ReadCount(8, "object count");
    for (int32_t i = 0; i < count; ++i) {
        ChunkHeader h = ReadChunkHeader();
        std::unique_ptr<KgoObject> object;
        if (h.tag == kTagOBJM || h.tag == kTagOSKN) {
            CheckChunk(h);
            ChunkScope scope(*this, h);
            ReadMesh(h, h.tag == kTagOSKN);
            continue;
        }
        if (h.tag == kTagOBJS) {
            K_FATAL_AT(kSource, __LINE__,
                       "File '%s' contains splines. Spline importing doesn't work at the moment, please remove the "
                       "splines or fix the importer if necessary.",
                       mpPath);
            CheckChunk(h);
            ChunkScope scope(*this, h);
            ReadSpline();
            continue;
        }
        if (h.tag != kTagOBJD && h.tag != kTagOBJC && h.tag != kTagOBJL && h.tag != kTagOBJX) {
            SkipChunk(h);
            continue;
        }
        CheckChunk(h);
        ChunkScope scope(*this, h);
        if (h.tag == kTagOBJD) {
            object.reset(new KgoObject(KGO_OBJECT));
            ReadObjectHeader(object.get(), this, mFileVersion);
        } else if (h.tag == kTagOBJC) {
            KgoCamera* camera = new KgoCamera();
            // Handed to its owner before reading starts, so that a throw in the reads below frees
            // it.
            object.reset(camera);
            ReadObjectHeader(camera, this, mFileVersion);
            ReadFloats(camera->mValues, 6);
        } else if (h.tag == kTagOBJL) {
            KgoLight* light = new KgoLight();
            object.reset(light);
            ReadObjectHeader(light, this, mFileVersion);
            ReadLight(light);
        } else {
            KgoXref* xref = new KgoXref();
            object.reset(xref);
            ReadObjectHeader(xref, this, mFileVersion);
            xref->mFileName = ReadText();
        }
        // Added before the owner lets go, so the object is still freed if growing the list throws.
        // Its position matters: animation chunks name objects by it.
        mObjects.PushBack(object.get());
        object.release();
    }
}

void KgoImporter::ReadLight(KgoLight* light)
{
    // The fields carry no tags, so the order of these reads is the format. The unused ones must be
    // read too, or the fields after them would shift.
    light->mType = ReadInt();
    ReadVector(light->mColour);
    light->mIntensity = ReadFloat();
    light->mAttenuationStart = ReadFloat();
    light->mAttenuationEnd = ReadFloat();
    light->mUnusedFloat = ReadFloat();
    light->mUnusedInt = ReadInt();
    light->mAspect = ReadFloat();
    light->mOvershoot = ReadInt();
    light->mHotspotSize = ReadFloat();
}

// ---- meshes ----

void KgoImporter::ReadMesh(const ChunkHeader& chunk, bool skinned)
{
    // The parts come in a fixed order: header, a number that is dropped, the lists of versions
    // below 772, the skin of a skinned mesh, then the faces if the chunk has bytes left.
    std::unique_ptr<KgoMesh> mesh(new KgoMesh(skinned));
    ReadObjectHeader(mesh.get(), this, mFileVersion);
    ReadInt();
    if (mFileVersion < 772)
        ReadLegacyLists(mesh.get());
    if (skinned) {
        ChunkHeader h = ReadChunkHeader();
        if (h.tag == kTagSKIN) {
            CheckChunk(h);
            ChunkScope scope(*this, h);
            ReadSkin(mesh.get());
        } else {
            SkipChunk(h);
        }
    }
    if (mPos - chunk.start != chunk.size) {
        ChunkHeader h = ReadChunkHeader();
        if (h.tag == kTagGMSH) {
            CheckChunk(h);
            ChunkScope scope(*this, h);
            ReadFaces(mesh.get());
        } else {
            SkipChunk(h);
        }
    }
    // The mesh build reads one skin vertex per face corner.
    if (mesh->mNumBones != 0 && int64_t(mesh->mNumSkinVertices) < int64_t(mesh->mNumFaces) * 3)
        Fail(__LINE__, "ERROR! %s: skinned mesh \"%s\" has %i skin vertices for %i face corners", mpPath,
             mesh->mName.c_str(), int(mesh->mNumSkinVertices), mesh->mNumFaces * 3);

    // The smoothing group lies at byte 16 of each legacy polygon record, and 0 is replaced by 1.
    // Records of two channels are 44 bytes long, so the groups lie at 16, 60, 104. Without
    // polygons the loop is not entered and the stride is not used.
    int changed = 0;
    for (size_t at = 16; at + 4 <= mesh->mPolygons.size(); at += size_t(mesh->mPolygonSize)) {
        int32_t group;
        std::memcpy(&group, &mesh->mPolygons[at], 4);
        if (group == 0) {
            group = 1;
            std::memcpy(&mesh->mPolygons[at], &group, 4);
            ++changed;
        }
    }
    if (changed && mMessageLevel > 1)
        ReportMessage("ERROR: Mesh(%s) has %i triangles without smoothing group", mesh->mName.c_str(), changed);

    mObjects.PushBack(mesh.get());
    mesh.release();
}

void KgoImporter::ReadLegacyLists(KgoMesh* mesh)
{
    // Channels, vertices and polygons follow one another. A chunk with an unexpected tag is
    // skipped but still uses up its place.
    int32_t channels = ReadCount(8, "UV channel count");
    for (int32_t i = 0; i < channels; ++i) {
        ChunkHeader h = ReadChunkHeader();
        if (h.tag != kTagUVCH) {
            SkipChunk(h);
            continue;
        }
        CheckChunk(h);
        ChunkScope scope(*this, h);
        int32_t number = ReadInt();
        int32_t count = ReadCount(12, "UV coordinate count");
        std::vector<KCORE::Vector3> coords(static_cast<size_t>(count));
        ReadBytes(coords.data(), int64_t(count) * 12);
        mesh->mUvChannelNumbers.push_back(number);
        mesh->mUvChannels.push_back(std::move(coords));
    }

    ChunkHeader h = ReadChunkHeader();
    if (h.tag == kTagVLST) {
        CheckChunk(h);
        ChunkScope scope(*this, h);
        int32_t count = ReadCount(12, "vertex count");
        mesh->mNumVertices = count;
        mesh->mVertices.assign(size_t(count), KCORE::Vector3());
        ReadBytes(mesh->mVertices.data(), int64_t(count) * 12);
    } else {
        SkipChunk(h);
    }

    h = ReadChunkHeader();
    if (h.tag == kTagPLST) {
        CheckChunk(h);
        ChunkScope scope(*this, h);
        int32_t count = ReadInt();
        int32_t polygonChannels = ReadInt();
        // A polygon has 20 fixed bytes and 12 per channel: 44 with two channels. Computed in 64
        // bits, as the channel count is not yet checked.
        int64_t recordSize = 20 + 12 * int64_t(polygonChannels);
        if (polygonChannels < 0)
            Fail(__LINE__, "ERROR! %s: mesh \"%s\" has %i polygon channels", mpPath, mesh->mName.c_str(),
                 polygonChannels);
        // Dividing the bytes left avoids count * recordSize, which could overflow even 64 bits.
        // The count > 0 test prevents a division by zero.
        if (count < 0 || (count > 0 && recordSize > (mLimit - mPos) / count))
            Fail(__LINE__, "ERROR! %s: polygon count %i of mesh \"%s\" does not fit the %i bytes left in its chunk",
                 mpPath, count, mesh->mName.c_str(), int(mLimit - mPos));
        mesh->mNumPolygons = count;
        mesh->mPolygonChannels = polygonChannels;
        mesh->mPolygonSize = int32_t(recordSize);
        mesh->mPolygons.resize(size_t(int64_t(count) * recordSize));
        ReadBytes(mesh->mPolygons.data(), int64_t(mesh->mPolygons.size()));
    } else {
        SkipChunk(h);
    }
}

void KgoImporter::ReadSkin(KgoMesh* mesh)
{
    int64_t at = mPos;
    uint32_t bones = ReadU32();
    uint32_t vertices = ReadU32();
    // Each bone takes a matrix and a text of at least its terminator.
    if (uint64_t(vertices) * sizeof(KgoSkinVertex) + uint64_t(bones) * 65 > uint64_t(mLimit - mPos))
        Fail(__LINE__,
             "ERROR! %s: skin of mesh \"%s\" at offset %i with %u bones and %u vertices does not fit the %i "
             "bytes left in its chunk",
             mpPath, mesh->mName.c_str(), int(at), bones, vertices, int(mLimit - mPos));
    mesh->mNumBones = bones;
    mesh->mNumSkinVertices = vertices;
    mesh->mSkinVertices.resize(vertices);
    ReadBytes(mesh->mSkinVertices.data(), int64_t(vertices) * int64_t(sizeof(KgoSkinVertex)));
    mesh->mBoneMatrices.resize(bones);
    ReadBytes(mesh->mBoneMatrices.data(), int64_t(bones) * 64);
    mesh->mBoneNames.reserve(bones);
    // The names come in the order of the matrices, so a bone's name and matrix share an index.
    for (uint32_t i = 0; i < bones; ++i) {
        mesh->mBoneNames.push_back(ReadText());
        LowerAscii(mesh->mBoneNames.back());
    }
}

void KgoImporter::ReadFaces(KgoMesh* mesh)
{
    int32_t faces = ReadInt();
    int32_t channels = ReadInt();
    K_ASSERT_AT(kSource, __LINE__, faces > 0, "numFaces > 0", "Invalid face count in \"%s\"", mesh->mName.c_str());
    // Throws on its own account, so the sizes below never see a count under 1, whatever the
    // assertion does.
    if (faces < 1)
        Fail(__LINE__, "Invalid face count in \"%s\"", mesh->mName.c_str());
    // Three corners of 4 + 11 * channels floats, 4 bytes each: one channel makes 180 bytes a face,
    // two make 312.
    const int64_t faceBytes = 3 * 4 * (4 + 11 * int64_t(channels));
    // The channel test comes first, so a negative count never reaches the division, whose divisor
    // is then at least 48.
    if (channels < 0 || faces > (mLimit - mPos) / faceBytes)
        Fail(__LINE__, "ERROR! %s: %i faces of %i channels in mesh \"%s\" do not fit the %i bytes left in its chunk",
             mpPath, faces, channels, mesh->mName.c_str(), int(mLimit - mPos));
    mesh->mNumFaces = faces;
    mesh->mNumChannels = channels;
    const int64_t floats = int64_t(faces) * faceBytes / 4;
    mesh->mCorners.resize(size_t(floats));
    ReadFloats(mesh->mCorners.data(), floats);
}

// ---- materials ----

void KgoImporter::ReadMaterialList()
{
    int32_t count = ReadCount(8, "material count");
    for (int32_t i = 0; i < count; ++i) {
        ChunkHeader h = ReadChunkHeader();
        if (h.tag != kTagMATC)
            Fail(__LINE__, "ERROR! Unexpected chunk(%i). Expected material chunk(%i)", int32_t(h.tag),
                 int32_t(kTagMATC));
        CheckChunk(h);
        ChunkScope scope(*this, h);
        ReadMaterial();
    }
}

void KgoImporter::ReadMaterial()
{
    std::unique_ptr<KgoMaterial> m(new KgoMaterial());
    m->mId = ReadInt();
    m->mSecond = ReadInt();
    m->mThird = ReadInt();
    // Kept for the message: the shader is checked only after the name has been read, so that the
    // error can name the material.
    int64_t shaderAt = mPos;
    int32_t shader = ReadInt();
    m->mFifth = ReadInt();
    for (int i = 0; i < 3; ++i)
        ReadInt();
    for (KCORE::Vector3& v : m->mColours)
        ReadVector(v);
    m->mGlossiness = ReadFloat();
    m->mSpecularLevel = ReadFloat();
    m->mFloat0 = ReadFloat();
    m->mInt0 = ReadInt();
    m->mFloat1 = ReadFloat();
    m->mInt1 = ReadInt();
    m->mInt2 = ReadInt();
    m->mName = ReadText();
    LowerAscii(m->mName);
    if (shader < 0 || shader > 30)
        Fail(__LINE__, "ERROR! %s: material \"%s\" has shader index %i at offset %i; shader indices run from 0 to 30",
             mpPath, m->mName.c_str(), shader, int(shaderAt));
    // The range check above keeps the lookup inside the table's 31 entries. Source shader 14
    // becomes 36; sources 1, 2 and 30 become 1, 2 and 49 and count as terrain.
    m->mShader = kShaderRemap[shader];
    m->mTerrain = (m->mShader == 1 || m->mShader == 2 || m->mShader == 49) ? 1 : 0;

    int32_t textures = ReadCount(8, "texture count");
    for (int32_t i = 0; i < textures; ++i) {
        ChunkHeader h = ReadChunkHeader();
        if (h.tag != kTagTEXC)
            Fail(__LINE__, "ERROR! Unexpected chunk(%i). Expected texture chunk(%i)", int32_t(h.tag),
                 int32_t(kTagTEXC));
        CheckChunk(h);
        ChunkScope scope(*this, h);
        std::unique_ptr<KgoTexture> t(ReadTexture());
        m->mTextures.PushBack(t.get());
        t.release();
    }
    for (KgoTexture* t : m->mTextures) {
        // The bit is the type modulo 32: type 6 sets bit 6, type 200 sets bit 8. If one of the
        // types with a pointer occurs twice, the last texture stays.
        m->mTextureMask |= 1u << (uint32_t(t->mType) & 31);
        if (t->mType == 6)
            m->mHasType6 = 1;
        else if (t->mType == 200)
            m->mpTexture200 = t;
        else if (t->mType == 201)
            m->mpTexture201 = t;
        else if (t->mType == 1)
            m->mpTexture1 = t;
    }
    // Counts the kinds present, not the textures, so the result runs from 0 to 3.
    m->mSpecialTextureCount = (m->mpTexture1 != nullptr) + (m->mpTexture200 != nullptr) + (m->mpTexture201 != nullptr);
    mMaterials.PushBack(m.get());
    m.release();
}

KgoTexture* KgoImporter::ReadTexture()
{
    std::unique_ptr<KgoTexture> t(new KgoTexture());
    t->mType = ReadInt();
    t->mValues[0] = ReadInt();
    t->mValues[1] = ReadInt();
    if (mFileVersion >= 771)
        ReadMatrix(t->mUvTransform);
    t->mPath = ReadText();
    if (!mKeepFullTexturePaths) {
        // Either separator counts: "tex/wood.dds" is cut at index 3 and leaves "wood.dds". A path
        // without one stays whole.
        size_t cut = t->mPath.find_last_of("\\/");
        if (cut != KCORE::String::npos)
            t->mPath.erase(0, cut + 1);
    }
    return t.release();
}

// ---- animation and splines ----

void KgoImporter::ReadAnimation(const ChunkHeader& chunk)
{
    for (int32_t& v : mAnimInfo)
        v = ReadInt();
    // SeekTo checks no bounds, so the 32 skipped bytes are checked first.
    Need(32, "animation information");
    SeekTo(mPos + 32);
    while (mPos < chunk.start + chunk.size) {
        ChunkHeader h = ReadChunkHeader();
        if (h.tag != kTagANIM) {
            SkipChunk(h);
            continue;
        }
        int32_t objectIndex = ReadInt();
        K_ASSERT_AT(kSource, __LINE__, objectIndex > 0, "objectIndex > 0");
        // Indices in the file start at 1 and follow the order in which the hierarchy filled
        // mObjects, so HIER must come before this chunk; with an empty list any index is refused.
        if (objectIndex < 1 || size_t(objectIndex) > mObjects.Count())
            Fail(__LINE__, "ERROR! %s: animation at offset %i names object %i of %i", mpPath, int(h.start), objectIndex,
                 int(mObjects.Count()));
        KgoObject* object = mObjects[size_t(objectIndex) - 1];
        ChunkHeader samples = ReadChunkHeader();
        if (samples.tag != kTagASMP)
            continue; // reading goes on right after that header
        CheckChunk(samples);
        ChunkScope scope(*this, samples);
        int32_t count = ReadCount(int64_t(sizeof(KgoSample)), "sample count");
        // Replaces earlier samples, so a second animation of the same object wins.
        object->mSamples.assign(size_t(count), KgoSample{0, KCORE::Matrix4()});
        ReadBytes(object->mSamples.data(), int64_t(count) * int64_t(sizeof(KgoSample)));
    }
}

void KgoImporter::ReadSpline()
{
    std::unique_ptr<KgoSpline> s(new KgoSpline());
    ReadInt();
    ReadInt();
    ReadMatrix(s->mRotation);
    ReadVector(s->mPosition);
    ReadVector(s->mPivot);
    ReadVector(s->mScale);
    ReadInt();
    ReadInt();
    s->mName = ReadText();
    s->mSecond = ReadText();
    KCORE::Printf("name = %s\n", s->mName.c_str());
    s->mWorldMatrix = ComposeLegacyMatrix(s->mRotation, s->mPosition, s->mPivot, s->mScale);

    ChunkHeader h = ReadChunkHeader();
    if (h.tag != kTagVLST) {
        // Without a point list the spline is dropped: it never reaches mSplines and is freed on
        // return.
        SkipChunk(h);
        return;
    }
    CheckChunk(h);
    ChunkScope scope(*this, h);
    int32_t count = ReadCount(12, "spline point count");
    s->mNumPoints = count;
    s->mPoints.assign(size_t(count), KCORE::Vector3());
    ReadBytes(s->mPoints.data(), int64_t(count) * 12);
    // The matrix is applied once, here, so mPoints holds world positions from now on.
    for (KCORE::Vector3& p : s->mPoints)
        p = s->mWorldMatrix.TransformPoint(p);
    mSplines.PushBack(s.get());
    s.release();
}

} // namespace KTC
