// Vehicle part files and the part lists of the meta records.
#include "ktoolcore/vehicleparts.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbag/kkpath.h"
#include "kbag/kkstr.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "kschema/kkschema.h"
#include "ktoolcore/asciicase.h"
#include "ktoolcore/outputfiles.h"
#include "ktoolcore/sourcepathtext.h"
#include "ktoolcore/surfacephysics.h"

namespace KTC {

namespace {

// Error-log records name "kgo2scne" as their source, the file this code was split from; the

// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/ktoolcore/kgo2scne";
constexpr int32_t kVehicleGroup = kkTagValue("vhcl");
const char kPartTag[] = "#part";

// The leading decimal integer of a text, as the C library reads it; out-of-range values saturate.
int32_t LeadingInteger(const char* text)
{
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return int32_t(value);
}

bool ListHolds(kkBlock* list, const char* text)
{
    for (int32_t i = 0; i < kkBlockSize(list); ++i) {
        const kkStringBox* entry = kkBlockElement<kkStringBox>(list, i);
        if (entry && kkStringEquals(&entry->value, text))
            return true;
    }
    return false;
}

void AppendText(kkBlock* list, const char* text)
{
    if (kkStringBox* entry = kkBlockAppend<kkStringBox>(list, 1))
        kkStringSet(&entry->value, text);
}

bool IsDlcName(const kkString& text)
{
    return !kkStringIsEmpty(&text) &&
           (std::strncmp(text.data, "dlc_", 4) == 0 || std::strncmp(text.data, "tour_", 5) == 0);
}

void MoveDlcEntries(kkBlock* from, kkBlock* to)
{
    for (int32_t i = kkBlockSize(from) - 1; i >= 0; --i) {
        const kkStringBox* entry = kkBlockElement<kkStringBox>(from, i);
        if (!entry || !IsDlcName(entry->value))
            continue;
        AppendText(to, entry->value.data);
        kkBlockRemove(from, i);
    }
}

// The part file's path beside the output file; false after a fatal error when the part name would
// place it outside the output's directory tree or the path does not fit.
bool MakePartPath(const char* outputPath, const PartName& part, char (&path)[KK_PATH_MAX])
{
    // A name from the source may not climb out of the vehicle's folder or name an absolute path.
    if (kkPathLeavesProject(part.mName)) {
        K_FATAL_AT(kSource, __LINE__, "Vehicle part \"%s\" names a file outside the project", part.mName);
        return false;
    }
    char directory[KK_PATH_MAX];
    kkPathDirectory(outputPath, directory, KK_PATH_MAX);
    int length;
    // An output path without a directory keeps its parts beside it, in the same (working) directory.
    if (directory[0] == '\0' && std::strchr(outputPath, '/') == nullptr)
        length = K_SPRINTF(path, KK_PATH_MAX, "%s.vhcl", part.mName);
    else
        length = K_SPRINTF(path, KK_PATH_MAX, "%s/%s.vhcl", directory, part.mName);
    // A cut path would name another file, without its suffix.
    if (length < 0 || length >= KK_PATH_MAX) {
        K_FATAL_AT(kSource, __LINE__, "Vehicle part \"%s\" makes a path of %i bytes; at most %i fit", part.mName,
                   length, KK_PATH_MAX - 1);
        return false;
    }
    return true;
}

void WritePartFile(const char* path, const kkModel* model, const PartName& part, OutputFiles& outputs)
{
    const int32_t index = kkTupleCreate(path, kVehicleGroup);
    if (index <= 0)
        return;
    if (auto* vehicle = static_cast<kkVehicle*>(kkTupleAddress(index, kVehicleGroup))) {
        kkBlockSetCount(&vehicle->models, 1);
        if (kkModel* copy = kkBlockElement<kkModel>(&vehicle->models, 0)) {
            kkTypeCopy(copy, &kkModel_type, model);
            kkStringSet(&copy->name, part.mBaseName);
        }
        // Part files are always compressed, whatever the build's compress switch.
        outputs.Save(index, kVehicleGroup);
    }
    kkTupleRelease(index, kVehicleGroup);
}

} // namespace

bool ParsePartName(const kkModel* model, PartName* out)
{
    // Only a part's name becomes a path. Another model's name is kept as it stands whatever its bytes;
    // a part's that the path rules cannot read is refused by its model.
    const char* given = model->name.data ? model->name.data : "";
    if (kkPathInvalidByte(given)) {
        std::string folded(given);
        for (char& c : folded)
            c = FoldAscii(c);
        if (folded.find(kPartTag) != std::string::npos)
            CheckPathText("Model", given, "part name", given);
        return false;
    }
    char name[KK_PATH_MAX] = {};
    kkPathValidate(name, given);
    const int k = kkStrFind(name, kPartTag, 0);
    if (k < 0)
        return false;
    kkStrCopy(out->mBaseName, int(sizeof out->mBaseName), name, k);
    out->mNumber = LeadingInteger(name + k + int(sizeof kPartTag) - 1);
    K_SPRINTF(out->mName, sizeof out->mName, "%s_%i", out->mBaseName, out->mNumber);
    return true;
}

void WriteVehicleParts(const char* outputPath, kkVehicle* vehicle, kkVehicleMeta* meta, kkVehicleVpartMeta* partsMeta,
                       OutputFiles& outputs)
{
    kkVehicleVpartMeta* parts = kkBlockElement<kkVehicleVpartMeta>(&meta->vparts, 0);
    if (!parts)
        return;
    // The count is read again after every removal: the next model moves into the removed one's place.
    for (int32_t i = 0; i < kkBlockSize(&vehicle->models);) {
        const kkModel* model = kkBlockElement<kkModel>(&vehicle->models, i);
        PartName part;
        if (!model || !ParsePartName(model, &part)) {
            ++i;
            continue;
        }
        char path[KK_PATH_MAX];
        if (!MakePartPath(outputPath, part, path)) {
            ++i;
            continue;
        }
        WritePartFile(path, model, part, outputs);
        if (!ListHolds(&parts->visualParts, part.mBaseName))
            AppendText(&parts->visualParts, part.mBaseName);
        AppendText(&parts->visualPartVariants, part.mName);
        kkBlockRemove(&vehicle->models, i);
    }
    MoveDlcParts(parts, partsMeta);
}

void MoveDlcParts(kkVehicleVpartMeta* metaParts, kkVehicleVpartMeta* partsMeta)
{
    MoveDlcEntries(&metaParts->visualParts, &partsMeta->visualParts);
    MoveDlcEntries(&metaParts->visualPartVariants, &partsMeta->visualPartVariants);
}

} // namespace KTC
