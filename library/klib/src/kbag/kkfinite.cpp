#include "kbag/kkfinite.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kbag/kkdomain.h"
#include "kbag/kkdomainops.h"

namespace {

// Where a record type keeps its float values: runs of floats and doubles at fixed offsets, and the
// blocks whose elements may hold more. Worked out once per type and check, so that a block of many
// elements costs a loop over their floats alone.
struct Plan {
    std::vector<std::pair<int32_t, int32_t>> floats;       // offset, count
    std::vector<int32_t> doubles;                          // offsets
    std::vector<std::pair<int32_t, const kkType*>> blocks; // offset, element type
    bool Empty() const { return floats.empty() && doubles.empty() && blocks.empty(); }
};

// Floats in one value of each domain, in domain order; 0 for the domains that hold none (a double is
// checked on its own).
const int8_t kFloatsPerValue[] = {
    0, 0, 0, 1, 0, 0, 0, 0, 0,  0, // char, short, int, float, double, uint8 to uint64, colour
    2, 3, 4, 0, 0, 0, 0, 6, 16, 4, // vector2 to vector4, short2 to int4, float6, matrix4, quaternion
    0, 0, 0, 0, 0, 0, 0, 0, 0,  0, // enum and later
};
static_assert(sizeof kFloatsPerValue == KK_DOMAIN_COUNT, "one entry a domain");

int32_t FloatCount(int32_t domain) { return domain >= 0 && domain < KK_DOMAIN_COUNT ? kFloatsPerValue[domain] : 0; }

bool FiniteFloat(const char* at)
{
    uint32_t bits;
    std::memcpy(&bits, at, sizeof bits);
    return (bits & 0x7F800000u) != 0x7F800000u; // an all-ones exponent is an infinity or NaN
}

bool FiniteDouble(const char* at)
{
    uint64_t bits;
    std::memcpy(&bits, at, sizeof bits);
    return (bits & 0x7FF0000000000000ull) != 0x7FF0000000000000ull;
}

void AddAttribute(Plan& plan, const kkAttribute* a, int32_t offset)
{
    if (const int32_t count = FloatCount(a->domain)) {
        // Runs that meet are joined: a vector after a float is one loop.
        if (!plan.floats.empty() && plan.floats.back().first + 4 * plan.floats.back().second == offset)
            plan.floats.back().second += count;
        else
            plan.floats.emplace_back(offset, count);
    } else if (a->domain == KK_DOMAIN_DOUBLE) {
        plan.doubles.push_back(offset);
    } else if (a->domain == KK_DOMAIN_BLOCK) {
        const kkBlockHeading* h = BlockHeadingOf(a);
        if (h && h->type)
            plan.blocks.emplace_back(offset, h->type);
    } else if (a->domain == KK_DOMAIN_ARRAY) {
        const kkArrayHeading* h = ArrayHeadingOf(a);
        if (h && h->elementAttrib)
            for (int32_t i = 0; i < h->size; ++i)
                AddAttribute(plan, h->elementAttrib, offset + int32_t(i * h->elementSize));
    }
}

class Checker {
public:
    bool Finite(const char* record, const kkType* type)
    {
        const Plan& plan = PlanOf(type);
        for (const auto& run : plan.floats)
            for (int32_t i = 0; i < run.second; ++i)
                if (!FiniteFloat(record + run.first + 4 * i))
                    return false;
        for (int32_t offset : plan.doubles)
            if (!FiniteDouble(record + offset))
                return false;
        for (const auto& b : plan.blocks) {
            const kkBlock* block = reinterpret_cast<const kkBlock*>(record + b.first);
            const char* elements = static_cast<const char*>(block->address);
            if (!elements || block->count <= 0 || PlanOf(b.second).Empty())
                continue;
            for (int32_t i = 0; i < block->count; ++i)
                if (!Finite(elements + size_t(i) * size_t(b.second->size), b.second))
                    return false;
        }
        return true;
    }

private:
    const Plan& PlanOf(const kkType* type)
    {
        auto found = mPlans.find(type);
        if (found != mPlans.end())
            return found->second;
        Plan plan;
        int32_t offset = 0;
        for (const kkAttribute* a = type->attribute; a->domain != KK_DOMAIN_END; ++a) {
            AddAttribute(plan, a, offset);
            offset += kkiAttributeSize(a);
        }
        // A block of elements that hold nothing to check is skipped whole; one of a type still being
        // worked out (nested in itself) is kept.
        mBuilding.insert(type);
        std::vector<std::pair<int32_t, const kkType*>> blocks;
        for (const auto& b : plan.blocks)
            if (mBuilding.count(b.second) || !PlanOf(b.second).Empty())
                blocks.push_back(b);
        mBuilding.erase(type);
        plan.blocks.swap(blocks);
        return mPlans[type] = std::move(plan);
    }

    std::unordered_map<const kkType*, Plan> mPlans;
    std::unordered_set<const kkType*> mBuilding;
};

// The slow walk that names the first value that is not finite, taken only once one is known to exist.
bool FindValue(const char* value, const kkAttribute* a, std::string& path);

bool FindInRecord(const char* record, const kkType* type, std::string& path)
{
    int32_t offset = 0;
    for (const kkAttribute* a = type->attribute; a->domain != KK_DOMAIN_END; ++a) {
        const size_t length = path.size();
        if (a->description && a->domain != KK_DOMAIN_COMMENT)
            path += (path.empty() ? "" : ".") + std::string(a->description);
        if (FindValue(record + offset, a, path))
            return true;
        path.resize(length);
        offset += kkiAttributeSize(a);
    }
    return false;
}

bool FindValue(const char* value, const kkAttribute* a, std::string& path)
{
    if (const int32_t count = FloatCount(a->domain)) {
        for (int32_t i = 0; i < count; ++i) {
            if (!FiniteFloat(value + 4 * i)) {
                if (count > 1)
                    path += "." + std::to_string(i);
                return true;
            }
        }
        return false;
    }
    if (a->domain == KK_DOMAIN_DOUBLE)
        return !FiniteDouble(value);
    if (a->domain == KK_DOMAIN_BLOCK) {
        const kkBlockHeading* h = BlockHeadingOf(a);
        const kkBlock* block = reinterpret_cast<const kkBlock*>(value);
        const char* elements = static_cast<const char*>(block->address);
        if (!h || !h->type || !elements)
            return false;
        for (int32_t i = 0; i < block->count; ++i) {
            const size_t length = path.size();
            path += "[" + std::to_string(i) + "]";
            if (FindInRecord(elements + size_t(i) * size_t(h->type->size), h->type, path))
                return true;
            path.resize(length);
        }
        return false;
    }
    if (a->domain == KK_DOMAIN_ARRAY) {
        const kkArrayHeading* h = ArrayHeadingOf(a);
        if (!h || !h->elementAttrib)
            return false;
        for (int32_t i = 0; i < h->size; ++i) {
            const size_t length = path.size();
            path += "[" + std::to_string(i) + "]";
            if (FindValue(value + i * h->elementSize, h->elementAttrib, path))
                return true;
            path.resize(length);
        }
    }
    return false;
}

} // namespace

bool kkTypeAllFinite(const void* record, const kkType* type, std::string* path)
{
    if (!record || !type)
        return true;
    Checker checker;
    if (checker.Finite(static_cast<const char*>(record), type))
        return true;
    if (path) {
        path->clear();
        FindInRecord(static_cast<const char*>(record), type, *path);
    }
    return false;
}
