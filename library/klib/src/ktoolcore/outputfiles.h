// The files one run writes, placed all at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct kkIoParams;

namespace KTC {

// Every save of a run goes to a temporary file of its own beside its final name (kbag/kkiotmpfile.h)
// and stays there until Place moves them all into place, once the whole run has succeeded. Until then
// each, and each folder made for them, is listed as pending (kcore/pendingfiles.h), so a run ended by
// the console callbacks or a stopping signal deletes them on its way out, and one left by an exception
// deletes them here: a failed run leaves the output folder as it found it.
class OutputFiles {
public:
    OutputFiles() = default;
    ~OutputFiles();
    OutputFiles(const OutputFiles&) = delete;
    OutputFiles& operator=(const OutputFiles&) = delete;

    // Makes the folders leading to the output path (CreatePathDirectories).
    void MakeFolders(const char* path);

    // Saves the tuple as kkTupleSaveWith does (null params: compressed), to a temporary file beside
    // its name, whatever the params say of it. A name saved again is written again and placed once.
    void Save(int32_t index, int32_t groupTag, const kkIoParams* params = nullptr);

    // Moves every saved file over its name, in the order of their first saves, holding the locks of
    // their folders (another run into the same folders places its set before or after, never
    // between) and holding off stopping signals until the set is placed. False after a fatal error
    // when one cannot be moved; a folder in a file's place stops the run before any move.
    bool Place();

private:
    std::vector<std::string> mPending; // the names saved, in the order of their first saves
    std::vector<std::string> mFolders; // outermost first
};

} // namespace KTC
