// The registered catalogue as the tests see it, and small helpers over its records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/kkrecord.h"
#include "kbag/kkstate.h"
#include "kschema/kkschema.h"

namespace schematest {

// The registry as the static registrations left it (taken before the library starts).
struct Registered {
    int32_t types;
    int32_t groups;
    int32_t casts;
    std::vector<kkType*> typeHeadings;  // in registration order
    std::vector<kkGroup*> groupHeadings;
    std::vector<kkCast*> castList;
};
const Registered& Registry();

// Starts the library once (kkInit): the catalogue is completed and checked, and the state lock may
// be taken.
void StartLibrary();

const kkAttribute* Attribute(const kkType* type, const char* description);
template <typename T>
T* Field(const kkType* type, void* record, const char* description) {
    const kkAttribute* a = Attribute(type, description);
    return a ? reinterpret_cast<T*>(static_cast<char*>(record) + a->offsetOf) : nullptr;
}

using testsupport::DeleteRecord;
using testsupport::NewRecord;

std::string Text(const kkString& s);

} // namespace schematest
