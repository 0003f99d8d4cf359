/*
 * Copies the counts, headings, groups and casts out of the static registry once and starts the
 * library at most once per test program. The copy is made by the first call of Registry and must
 * precede kkInit, which sorts the headings; StartLibrary therefore calls Registry first. The
 * remaining functions look up an attribute by its description and turn a library string into a
 * std::string.
 */
#include "schemaenv.h"

#include <cstring>

#include "kbag/kkdomain.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"

namespace schematest {

namespace {

Registered Snapshot() {
    Registered r{};
    // A null initBst, as kkInit leaves it, gives zero counts and empty lists.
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
    Registry();  // the registration order, before start-up sorts the headings
    kkInit();
}

const kkAttribute* Attribute(const kkType* type, const char* description) {
    // Comment entries are passed over, so one with the same text cannot hide the attribute; an
    // unknown description gives null.
    for (const kkAttribute* a = type->attribute; a->domain != KK_DOMAIN_END; ++a)
        if (a->domain != KK_DOMAIN_COMMENT && std::strcmp(a->description, description) == 0)
            return a;
    return nullptr;
}

std::string Text(const kkString& s) {
    return s.data ? std::string(s.data, s.length) : std::string();
}

} // namespace schematest
