// Old records built with chosen values and lifted through the library's casts, for the tests of the
// conversion functions.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "fixtures/assertcapture.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "schemaenv.h"

namespace casttest {

// A record of one type version that deletes itself.
template <typename T>
class Record {
public:
    // With its schema defaults and set up, as a new tuple's record is.
    explicit Record(const kkType& type) : mType(&type), mRecord(static_cast<T*>(schematest::NewRecord(&type))) {}
    Record(Record&& other) noexcept : mType(other.mType), mRecord(std::exchange(other.mRecord, nullptr)) {}
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record()
    {
        if (mRecord)
            schematest::DeleteRecord(mType, mRecord);
    }

    // With its schema defaults only, as a record read from a file is before its attributes are read:
    // blocks below their minimum count stay empty.
    static Record Raw(const kkType& type)
    {
        void* record = nullptr;
        kkTypeAllocate(&record, &type);
        kkTypeInit(record, &type, 0);
        return Record(type, static_cast<T*>(record));
    }

    T* operator->() const { return mRecord; }
    T* get() const { return mRecord; }
    const kkType* type() const { return mType; }
    T* release() { return std::exchange(mRecord, nullptr); }

private:
    Record(const kkType& type, T* record) : mType(&type), mRecord(record) {}
    const kkType* mType;
    T* mRecord;
};

// Lifts the old record to the version of `type` through every cast between them; the cast takes the
// old record.
template <typename To, typename From>
Record<To> Lift(Record<From>& old, const kkType& type)
{
    Record<To> to(type);
    const kkType* from = old.type();
    kkTypeCast(from->groupTag, from->version, type.version, old.release(), to.get());
    return to;
}

// Element i of a block, after checking that it is there.
template <typename T>
T& At(const kkBlock& block, int32_t i)
{
    EXPECT_LT(i, block.count);
    return static_cast<T*>(block.address)[i];
}

inline std::string Text(const kkString& s)
{
    return schematest::Text(s);
}

// Starts the library and records every assertion and fatal error; a test that expects none fails
// when one was raised.
class CastTest : public ::testing::Test {
protected:
    void SetUp() override { schematest::StartLibrary(); }
    void TearDown() override
    {
        for (const testsupport::Raised& r : capture.raised())
            ADD_FAILURE() << "unexpected report: " << r.expression << ": " << r.message;
    }
    testsupport::AssertCapture capture;
};

} // namespace casttest
