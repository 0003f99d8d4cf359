// Shared by the vehicle suites: the three records of a vehicle build (vehicle, meta, parts meta) as
// in-memory tuples, with the build's importer set for the test and restored afterwards.
#pragma once

#include <string>

#include "ktoolcore/buildpaths.h"
#include "modeltestsupport.h"

namespace vehicletest {

// Owns the three tuples and borrows the global KTC::gImporter. Instances must end in the reverse
// order of their creation, as nested scopes do, or the wrong importer is put back.
class VehicleTuples {
public:
    explicit VehicleTuples(KTC::KgoImporter* importer, const std::string& path = "data/vehicle/car/car.vhcl")
    {
        modeltest::StartDataLibrary();
        // Cuts the extension, so "data/car.vhcl" gives "data/car_meta.vhcm". A path without a dot
        // is kept whole.
        const std::string stem = path.substr(0, path.rfind('.'));
        mVehicleIndex = kkTupleCreate(path.c_str(), kkTagValue("vhcl"));
        mMetaIndex = kkTupleCreate((stem + "_meta.vhcm").c_str(), kkTagValue("vhcm"));
        mPartsIndex = kkTupleCreate((stem + "_meta_dlc_vparts.vvpm").c_str(), kkTagValue("vvpm"));
        vehicle = static_cast<kkVehicle*>(kkTupleAddress(mVehicleIndex, kkTagValue("vhcl")));
        meta = static_cast<kkVehicleMeta*>(kkTupleAddress(mMetaIndex, kkTagValue("vhcm")));
        partsMeta = static_cast<kkVehicleVpartMeta*>(kkTupleAddress(mPartsIndex, kkTagValue("vvpm")));
        // Must be saved before the next line overwrites it.
        mOldImporter = KTC::gImporter;
        KTC::gImporter = importer;
    }
    ~VehicleTuples()
    {
        kkTupleRelease(mVehicleIndex, kkTagValue("vhcl"));
        kkTupleRelease(mMetaIndex, kkTagValue("vhcm"));
        kkTupleRelease(mPartsIndex, kkTagValue("vvpm"));
        KTC::gImporter = mOldImporter;
    }
    // A copy would release the same three tuples a second time.
    VehicleTuples(const VehicleTuples&) = delete;
    VehicleTuples& operator=(const VehicleTuples&) = delete;

    // Needs at least one element in the meta's vparts block.
    kkVehicleVpartMeta* vparts() { return kkBlockElement<kkVehicleVpartMeta>(&meta->vparts, 0); }

    // These three point into the tuples and must not be used after the destructor has released
    // them.
    kkVehicle* vehicle = nullptr;
    kkVehicleMeta* meta = nullptr;
    kkVehicleVpartMeta* partsMeta = nullptr;

private:
    int32_t mVehicleIndex = 0, mMetaIndex = 0, mPartsIndex = 0;
    KTC::KgoImporter* mOldImporter = nullptr;
};

} // namespace vehicletest
