// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) of the checked data formats: a path over the
// processor's CRC instruction and a table-driven path that give the same values.
#pragma once

#include <cstdint>

struct kkBuffer;

// The CRC-32C of the buffer's unread bytes, by the fastest path this processor has.
uint32_t kkCrc32c(const kkBuffer* buf);
// Continue a CRC-32C over length bytes: crc 0 starts a new one.
uint32_t kkCrc32cHardware(uint32_t crc, const void* data, uint64_t length);
uint32_t kkCrc32cTable(uint32_t crc, const void* data, uint64_t length);
// Whether kkCrc32c uses the hardware path (read once at start-up).
bool kkCrc32cHasHardware();

// The start-up check of the selected path.
void kkCrcSelfTest();
