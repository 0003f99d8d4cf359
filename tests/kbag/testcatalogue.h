// A small hand-written schema the data-library tests register before main, standing in for the generated
// catalogue: the library's own record types (empty, curve, text constant, string box), the example type
// with one attribute of every domain, and a four-version type whose casts exercise AutoCast.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/kkrecord.h"
#include "kbag/kkbuffer.h"
#include "kbag/kkdomain.h"
#include "kbag/kkio2.h"
#include "kbag/kkstate.h"
#include "kbag/kktypes.h"

namespace testcat {

extern kkType emptyType;      // "empt" 0
extern kkType knotType;       // "knot" 1
extern kkType curveType;      // "curv" 2
extern kkType tranType;       // "tran" 2
extern kkType segmentType;    // "trfs" 0
extern kkType forcedType;     // "traf" 0
extern kkType stringBoxType;  // "bstr" 0
extern kkType exampleType;    // "exam" 0
extern kkType castTypes[4];   // "tcas" 0 to 3
extern kkType pairType;       // "pair" 0: two UINT16, compact
extern kkType holderType;     // "hold" 0: INT, STRING, reference, block of "pair"
extern kkType nestType;       // "nest" 0: a block of itself, 0..1
extern kkType convTypes[2];   // "conv" 0 and 1: one attribute per conversion between domains

extern kkGroup emptyGroup;
extern kkGroup curveGroup;
extern kkGroup exampleGroup;
extern kkGroup stringBoxGroup;

extern kkEnumInfo exampleEnum;
extern kkEnumInfo exampleFlags;

// The conversion function of the cast "tcas" 1 -> 2 counts its calls.
extern int castFunctionCalls;

// The address of the value of the data attribute with this description.
void* Field(const kkType* type, void* record, const char* description);
const kkAttribute* Attribute(const kkType* type, const char* description);

template <typename T>
T* F(const kkType* type, void* record, const char* description)
{
    return static_cast<T*>(Field(type, record, description));
}

using testsupport::DeleteRecord;
using testsupport::NewRecord;

// A stream over a memory buffer in the plain or the network format.
class MemoryIo {
public:
    explicit MemoryIo(uint32_t format, int capacity = 1 << 16);
    ~MemoryIo();
    kkIo* StartWrite();
    std::vector<uint8_t> Finish();  // closes the stream and returns the bytes written
    kkIo* StartRead(const std::vector<uint8_t>& bytes);

private:
    std::vector<char> mStorage;
    kkBuffer mBuffer;
    kkIo mIo;
    uint32_t mFormat;
};

} // namespace testcat
