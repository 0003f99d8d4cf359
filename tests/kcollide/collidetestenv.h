// What the collision tests share: the data library started once with the default collide tuples,
// and a deformable object to read meshes with.
#pragma once

#include <memory>
#include <vector>

#include "fixtures/assertcapture.h"
#include "fixtures/meshbatch.h"
#include "kbag/kkstate.h"
#include "kcollide/body.h"
#include "kcollide/collidedefaults.h"
#include "kcollide/kpshape.h"
#include "kcollide/softbodydeformable.h"

namespace collidetest {

// Starts the data library and creates the default collide tuples, once per program; bodies need both.
inline void StartLibrary()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    // Another test of the program may have started the library (initBst is gone once it has run), and
    // a second registration keeps the tuples it made.
    if (initBst)
        kkInit();
    KC::RegisterCollideDefaults();
}

// A deformable object whose build stopped at once (its batch has no vertex), to read meshes with
// (SoftBodyDeformable::ReadMesh); the library must be started.
struct MeshReader {
    MeshReader() : batch(std::vector<KCORE::Vector3>{}, std::vector<uint32_t>{})
    {
        testsupport::AssertCapture capture;
        sb.reset(new KC::SoftBodyDeformable(&body, batch.batch(), KCORE::Matrix4(), -0.04f, 0.f));
    }
    ~MeshReader()
    {
        sb.reset();
        delete body.mpCollisionShape;
    }
    testsupport::BatchRecord batch;
    KC::Body body;
    std::unique_ptr<KC::SoftBodyDeformable> sb;
};

} // namespace collidetest
