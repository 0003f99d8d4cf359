// Shared by the source-reader suites: a scratch folder per test and loading written scenes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/assertcapture.h"
#include "fixtures/kgowriter.h"
#include "fixtures/testsupport.h"
#include "kcore/kassert.h"
#include "ktoolcore/kgoimporter.h"

namespace kgotest {

// The suites of this folder run children through the shared runner.
using testsupport::ChildResult;
using testsupport::InstallConsoleCallbacks;
using testsupport::RunChild;

// Each test works in a fresh folder, its working directory (Error.log lands there too).
class KgoTest : public testsupport::ScratchDirTest {
protected:
    // Writes the bytes as scene.kgo3 in the scratch folder and gives its path, relative to the
    // folder: the file layer lower-cases paths, and the scratch folder's name has capitals.
    std::string Save(const std::vector<uint8_t>& bytes, const char* name = "scene.kgo3")
    {
        EXPECT_TRUE(kgofixture::SaveFile(name, bytes));
        return name;
    }

    std::unique_ptr<KTC::KgoImporter> Load(const std::vector<uint8_t>& bytes, int keepFullPaths = 1)
    {
        std::unique_ptr<KTC::KgoImporter> importer(new KTC::KgoImporter(keepFullPaths));
        importer->LoadOrThrow(Save(bytes).c_str());
        return importer;
    }
    std::unique_ptr<KTC::KgoImporter> Load(const kgofixture::Scene& scene) { return Load(scene.Build()); }

    // The message a broken file fails with; empty when it loads.
    std::string LoadError(const std::vector<uint8_t>& bytes)
    {
        std::string path = Save(bytes);
        KTC::KgoImporter importer(1);
        try {
            importer.LoadOrThrow(path.c_str());
        } catch (const KTC::KgoFormatError& e) {
            return e.what();
        }
        return "";
    }
};

} // namespace kgotest
