#include "schemaenv.h"

#include <cstring>
#include <map>

#include "kbag/kkdomain.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"

namespace schematest {

namespace {

Registered Snapshot() {
    Registered r{};
    kkState* s = initBst;
    if (!s)
        return r;
    r.types = s->numTypeHeadings;
    r.groups = s->numGroupHeadings;
    r.casts = s->numCasts;
    r.typeHeadings.assign(s->typeHeadings, s->typeHeadings + s->numTypeHeadings);
    r.groupHeadings.assign(s->groupHeadings, s->groupHeadings + s->numGroupHeadings);
    r.castList.assign(s->casts, s->casts + s->numCasts);
    return r;
}

uint32_t References(const kkType* t, std::map<const kkType*, uint32_t>& memo) {
    auto it = memo.find(t);
    if (it != memo.end())
        return it->second;
    memo[t] = 0;  // a type nesting itself adds nothing new
    uint32_t flags = 0;
    for (const kkAttribute* a = t->attribute; a->domain != KK_DOMAIN_END; ++a) {
        if (a->domain == KK_DOMAIN_REFERENCE)
            flags |= KK_TYPE_HAS_REFERENCE;
        else if (a->domain == KK_DOMAIN_BLOCK)
            flags |= References(static_cast<const kkBlockHeading*>(a->info)->type, memo);
    }
    memo[t] = flags;
    return flags;
}

} // namespace

const Registered& Registry() {
    static const Registered r = Snapshot();
    return r;
}

void StartLibrary() {
    static bool started = false;
    if (started)
        return;
    started = true;
    const Registered& r = Registry();
    for (kkType* t : r.typeHeadings) {
        bool compact = true;
        for (kkAttribute* a = t->attribute; a->domain != KK_DOMAIN_END; ++a) {
            if (a->domain == KK_DOMAIN_BLOCK && !a->info && a->constraint.type == kkConstraint::TYPE_BLOCK)
                a->info = &a->constraint.block;
            if (a->domain == KK_DOMAIN_ARRAY && !a->info && a->constraint.type == kkConstraint::TYPE_ARRAY)
                a->info = &a->constraint.array;
            compact = compact && kkiDomainIsCompact(a->domain);
        }
        if (t->flags & (KK_TYPE_COMPACT | KK_TYPE_COMPACT_REQUIRED))
            t->flags |= KK_TYPE_COMPACT_REQUIRED;
        t->flags = compact ? (t->flags | KK_TYPE_COMPACT) : (t->flags & ~KK_TYPE_COMPACT);
    }
    std::map<const kkType*, uint32_t> memo;
    for (kkType* t : r.typeHeadings)
        t->flags |= References(t, memo);
    initBst = nullptr;
}

const kkAttribute* Attribute(const kkType* type, const char* description) {
    for (const kkAttribute* a = type->attribute; a->domain != KK_DOMAIN_END; ++a)
        if (a->domain != KK_DOMAIN_COMMENT && std::strcmp(a->description, description) == 0)
            return a;
    return nullptr;
}

void* NewRecord(const kkType* type) {
    void* record = nullptr;
    kkTypeAllocate(&record, type);
    kkTypeInit(record, type, 0);
    kkState* held = kkStateLock();
    kkTypeSetup(&held, type, record, 0, 0);
    kkStateUnlock(held);
    return record;
}

void DeleteRecord(const kkType* type, void* record) {
    kkiTypeRelease(record, type);
    kkTypeFree(&record, type);
}

std::string Text(const kkString& s) {
    return s.data ? std::string(s.data, s.length) : std::string();
}

} // namespace schematest
