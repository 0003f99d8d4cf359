// The start-up steps of the catalogue's registration, called by the generated units in order.
#include "kbag/kkstate.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kkschema_private.h"

// Tag initialiser, descriptor completion and heading registration of one version. Its constraints
// are static data of its attribute table, so nothing follows for them.
void kkSchemaVersion(int32_t* tag, const char* tagText, kkType* type) {
    *tag = kkTag(tagText);
    type->groupTag = *tag;
    type->onPostCreate = nullptr;
    type->onPostCreateParam = nullptr;
    type->onRelease = nullptr;
    type->onReleaseParam = nullptr;
    type->onCreate = nullptr;
    type->onCreateParam = nullptr;
    type->alloc = kkTypeDefaultAlloc;
    type->free = kkTypeDefaultFree;
    type->describe = nullptr;
    type->reserved = nullptr;
    kkStateAddTypeHeading(initBst, type);
}

void kkSchemaGroup(kkGroup* group) {
    kkStateAddGroupHeading(initBst, group);
}

// Tag copy from the older version's tag constant, then registration.
void kkSchemaCast(kkCast* cast, const int32_t* tag) {
    cast->tag = *tag;
    kkStateAddCast(initBst, cast);
}

void kkSchemaDescribe(kkType* type, kkTypeDescribeFunc describe) {
    kkStateSetDescribe(initBst, type, describe);
}

void kkSchemaEnum(kkEnumInfo* info, const void* (*table)(), const char* name, int32_t flags) {
    info->entries = table();
    info->name = name;
    info->flags = flags;
}

// The label-copy pass of the types whose entries carry identifiers.
void kkSchemaCopyEnumLabels(kkEnumEntry* table) {
    for (kkEnumEntry* e = table; e->value != KK_ENUM_END_VALUE; ++e)
        e->labelCopy = e->label;
}

void kkSchemaCopyFlagLabels(kkFlagEntry* table) {
    for (kkFlagEntry* e = table; e->mask != KK_FLAG_END_MASK; ++e)
        e->labelCopy = e->label;
}
