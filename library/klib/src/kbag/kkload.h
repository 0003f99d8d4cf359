// Loading tuples: data files (or a group's substitute) read into the tuple store, with version casts,
// packs, pack lists and mod folders; and the references between tuples that loading follows.
#pragma once

#include <cstdint>

#include "kbag/kktypes.h"

struct kkState;
struct kkIo;
struct kkIoParams;

enum : int32_t {
    KK_LOAD_NO_UNPACK = 1,         // a pack's files are neither unpacked nor prepared
    KK_LOAD_NO_PREPARE = 2,        // the loaded tuple is left unprepared (its loader prepares it)
    KK_LOAD_RELOAD = 4,            // an already loaded tuple is read again in place
    KK_LOAD_RELOAD_SUBSTITUTE = 8, // an already loaded tuple is replaced by its group's substitute
};

// Loads the file at path as a tuple of the group (or finds it loaded) held from outside; slot index.
int32_t kkTupleLoad(const char* path, int32_t groupTag);
// The whole load: index 0 or less finds the tuple by path; a null io uses the default io with the
// params. The tuple gains one reference from the parent slot with the flag. Slot index.
int32_t kkLoad(int32_t index, const char* path, int32_t groupTag, int32_t loadFlags, kkIo* io, const kkIoParams* params,
               int32_t dependencyParent, int32_t dependencyFlag);

void kkReferenceLoad(kkState** held, kkReference* reference, int32_t loadFlags);
void kkReferenceUnload(kkState** held, kkReference* reference);
void kkReferenceAssign(kkState** held, kkReference* reference, const char* path, bool loadNow);

// The load record: the state token and the tuple being loaded (both set while a load is in progress),
// and the record a reload replaces with the slot flags it had.
struct kkiLoad {
    kkState* state;
    int32_t index;
    int32_t tag;
    void* oldAddress;
    int32_t oldFlags;
};

// Marks the slot prepared and runs the type's creation callbacks and set-up (references included).
void kkiTuplePrepare(kkiLoad* load, int32_t index, int32_t loadFlags);
