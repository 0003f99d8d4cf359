// The domain table: every domain's size, alignment, compactness and value operations, and the
// attribute-level operations that dispatch through it.
#pragma once

#include <cstdint>

#include "kbag/kktypes.h"

struct kkIo;

struct kkAttributeApi {
    int32_t domain;
    void (*init)(void* value, const kkAttribute* attribute, int32_t tupleIndex);
    void (*release)(void* value, const kkAttribute* attribute);
    void (*read)(void* value, const kkAttribute* attribute, kkIo* io);
    void (*write)(const void* value, const kkAttribute* attribute, kkIo* io);
    void (*cast)(void* to, const kkAttribute* toAttrib, const void* from, const kkAttribute* fromAttrib);
    void (*clamp)(void* value, const kkAttribute* attribute);
    int32_t (*print)(const void* value, const kkAttribute* attribute, char* buffer, int32_t bufferSize);
    bool (*parse)(void* value, const kkAttribute* attribute, const char* text);
    int32_t (*dataSize)(const void* value, const kkAttribute* attribute);
    int32_t (*alignOf)(const kkAttribute* attribute);
    int32_t (*sizeOf)(const kkAttribute* attribute);
    uint64_t align;
    uint64_t size;
    uint64_t compact;
};

// 30 entries in domain order, then an end entry with domain KK_DOMAIN_END.
extern const kkAttributeApi attributeApis[KK_DOMAIN_COUNT + 1];

// The domain's enumerator name ("KK_DOMAIN_CHAR"), or "KK_DOMAIN_UNKNOWN".
const char* kkDomainName(int32_t domain);

void kkiAttributeInit(void* value, const kkAttribute* attribute, int32_t tupleIndex);
void kkiAttributeRelease(void* value, const kkAttribute* attribute);
void kkiAttributeRead(void* value, const kkAttribute* attribute, kkIo* io);
void kkiAttributeWrite(const void* value, const kkAttribute* attribute, kkIo* io);
void kkiAttributeCopy(void* toAddress, const kkAttribute* toAttrib, const void* fromAddress,
                      const kkAttribute* fromAttribute);
void kkiAttributeClamp(void* value, const kkAttribute* attribute);
int32_t kkiAttributePrint(const void* value, const kkAttribute* attribute, char* buffer, int32_t bufferSize);
bool kkiAttributeParse(void* value, const kkAttribute* attribute, const char* text);
int32_t kkiAttributeDataSize(const void* value, const kkAttribute* attribute);
int32_t kkiAttributeSize(const kkAttribute* attribute);
int32_t kkiAttributeAlignment(const kkAttribute* attribute);
bool kkiAttributeIsCompact(const kkAttribute* attribute);
bool kkiDomainIsCompact(int32_t domain);

// Whether a domain has an initialise or a release operation (the walks skip those without).
bool kkiDomainHasInit(int32_t domain);
bool kkiDomainHasRelease(int32_t domain);

// Element ranges of a block.
void kkBlockInitRange(kkBlock* block, int32_t first, int32_t count, bool setUp);
void kkBlockReleaseRange(kkBlock* block, int32_t first, int32_t count);

// Self-tests and diagnostics.
void kkDomainSelfTest();
void kkDomainValidate();
void kkDomainCompactTest();
void kkDomainInfoPrint();
