/*
 * Reads integers, floats, vectors and matrices from a file as raw 4-byte words. Each read fetches
 * its bytes in one call and passes them through SwapWords, which reverses them in place when the
 * shared flag is set. The Matrix4 and Vector3 overloads go through the float pointer ones.
 */
#include "kcore/binaryread.h"

namespace KCORE {

namespace {
unsigned char sByteSwapped = 0;
}

bool IsByteSwapped() { return sByteSwapped != 0; }

void SetByteSwapped(bool swapped) { sByteSwapped = swapped ? 1 : 0; }

} // namespace KCORE

#include "kcore/file.h"
#include "kcore/matrix4.h"

namespace KCORE {

namespace {

void SwapWords(void* data, int words)
{
    if (!sByteSwapped)
        return;
    unsigned char* p = static_cast<unsigned char*>(data);
    // Reverses each word by swapping its outer and inner byte pairs: 11 22 33 44 becomes 44 33 22
    // 11.
    for (int i = 0; i < words; ++i, p += 4) {
        unsigned char t = p[0];
        p[0] = p[3];
        p[3] = t;
        t = p[1];
        p[1] = p[2];
        p[2] = t;
    }
}

} // namespace

int32_t ReadInt32(File& file)
{
    int32_t v = 0;
    file.Read(&v, 4);
    SwapWords(&v, 1);
    return v;
}

float ReadFloat(File& file)
{
    float v = 0.f;
    file.Read(&v, 4);
    SwapWords(&v, 1);
    return v;
}

float* ReadMatrix4(float* out, File& file)
{
    file.Read(out, 64);
    SwapWords(out, 16);
    return out;
}

float* ReadVector3(float* out, File& file)
{
    file.Read(out, 12);
    SwapWords(out, 3);
    return out;
}

Matrix4& ReadMatrix4(Matrix4& out, File& file)
{
    ReadMatrix4(out.m, file);
    return out;
}

Vector3& ReadVector3(Vector3& out, File& file)
{
    float v[3] = {out.x, out.y, out.z};
    ReadVector3(v, file);
    out = Vector3(v[0], v[1], v[2]);
    return out;
}

} // namespace KCORE
