// Whole records: storage, defaults, set-up, reading and writing, copying, release and version casts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kbag/kktypes.h"

// Declares operations on whole records whose layout is described at run time by a kkType. Records
// travel as untyped pointers, so the compiler cannot catch a record paired with the wrong type;
// callers must keep the two matched.
struct kkState;
struct kkIo;

// This pair has the signatures of kkTypeAllocFunc and kkTypeFreeFunc, so it fits a kkType's alloc
// and free fields.
void* kkTypeDefaultAlloc(size_t size);
void kkTypeDefaultFree(void* address);

// These four take the address of the caller's pointer, not the record itself.
void kkTypeAllocate(void** address, const kkType* type);
void kkTypeAllocateArray(void** address, const kkType* type, int32_t count);
void kkTypeFreeArray(void** address, const kkType* type);
void kkTypeFree(void** address, const kkType* type);

void kkTypeInit(void* record, const kkType* type, int32_t tupleIndex);
void kkTypeCreateLocal(void* record, int32_t tag, int32_t size);
void kkTypeSetup(kkState** held, const kkType* type, void* record, int32_t tupleIndex, int32_t loadFlags);
void kkTypeRead(void* record, const kkType* type, kkIo* io);
void kkTypeWrite(const void* record, const kkType* type, kkIo* io);
void kkiTypeRelease(void* record, const kkType* type);
void kkTypeUnloadReferences(kkState** held, const kkType* type, void* record);
void kkTypeFixMinCounts(kkState** held, const kkType* type, void* record);
void kkTypeCopy(void* to, const kkType* type, const void* from);
void kkTypeCast(int32_t tag, int32_t fromVersion, int32_t toVersion, void* from, void* to);
void kkAutoCast(const kkCast* cast, int32_t tag, int32_t fromVersion, int32_t toVersion, void* from, void* to);
