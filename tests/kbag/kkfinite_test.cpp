// The save's last guard: a record that holds a float value that is not finite, in any float domain and
// at any depth, is found and named by its attribute path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "fixtures/assertcapture.h"
#include "kbag/kkfinite.h"
#include "kbag/kksystem.h"
#include "kbag/kktype.h"
#include "testcatalogue.h"

using namespace testcat;

namespace {

// Plants NaN and both infinities in one field at a time of an example record and checks that
// kkTypeAllFinite names that field. SetFloat overwrites one 4-byte component at a byte offset, so
// a single helper serves plain floats, vectors, boxes and matrices alike. Each planted value is
// taken out again before the next, because the path can name only one culprit.
void SetFloat(void* address, int component, float value)
{
    std::memcpy(static_cast<char*>(address) + 4 * component, &value, sizeof value);
}

} // namespace

TEST(KkFinite, EveryFloatDomainAtAnyDepthIsNamed)
{
    testsupport::AssertCapture capture;
    void* rec = NewRecord(&exampleType);
    kkBlock* block = F<kkBlock>(&exampleType, rec, "Example Block");
    kkBlockSetCount(block, 2);
    ASSERT_EQ(block->count, 2);
    // The second of the block's two elements, one record size past the first, which is why its
    // paths read "Example Block[1]".
    void* nested = static_cast<char*>(block->address) + exampleType.size;
    std::string path;
    ASSERT_TRUE(kkTypeAllFinite(rec, &exampleType, &path));

    // Finite extremes and subnormals are kept.
    SetFloat(Field(&exampleType, rec, "float_normal"), 0, 3.4028235e38f);
    SetFloat(Field(&exampleType, rec, "vector3"), 2, -1e-45f);
    *F<double>(&exampleType, rec, "double_ex") = 1.7e308;
    EXPECT_TRUE(kkTypeAllFinite(rec, &exampleType, &path));

    // The component counts floats from the start of the field. Domains of several floats add it to
    // the path, so float 13 of the matrix gives "transformation.13", while a single float is named
    // without a number.
    const struct {
        const char* attribute;
        int component;
        bool inNested;
        const char* path;
    } cases[] = {
        {"float_ex", 0, false, "float_ex"},
        {"link3", 0, false, "link3"},
        {"vector2 ex", 1, false, "vector2 ex.1"},
        {"vector3", 2, false, "vector3.2"},
        {"vector4", 3, false, "vector4.3"},
        {"aabb", 5, false, "aabb.5"},
        {"transformation", 13, false, "transformation.13"},
        {"Quanternion", 0, false, "Quanternion.0"},
        {"vector 3 ex", 1, true, "Example Block[1].vector 3 ex.1"},
        {"transformation", 15, true, "Example Block[1].transformation.15"},
    };
    for (const auto& c : cases) {
        for (float bad : {NAN, INFINITY, -INFINITY}) {
            SCOPED_TRACE(std::string(c.path) + " " + std::to_string(bad));
            // The value is planted in the outer or the nested record, but the check starts from
            // the outer one, so nested cases need the walk to go down into the block.
            void* record = c.inNested ? nested : rec;
            void* field = Field(&exampleType, record, c.attribute);
            float kept;
            std::memcpy(&kept, static_cast<char*>(field) + 4 * c.component, sizeof kept);
            SetFloat(field, c.component, bad);
            EXPECT_FALSE(kkTypeAllFinite(rec, &exampleType, &path));
            EXPECT_EQ(path, c.path);
            SetFloat(field, c.component, kept);
        }
    }
    *F<double>(&exampleType, rec, "double_normal") = -INFINITY;
    EXPECT_FALSE(kkTypeAllFinite(rec, &exampleType, &path));
    EXPECT_EQ(path, "double_normal");
    *F<double>(&exampleType, rec, "double_normal") = 0.0;

    // Bytes that only look like a NaN in a field of another domain are not floats.
    *F<int32_t>(&exampleType, rec, "int_normal") = 0x7FC00000;
    *F<uint32_t>(&exampleType, rec, "Color") = 0xFFFFFFFFu;
    EXPECT_TRUE(kkTypeAllFinite(rec, &exampleType, &path));
    DeleteRecord(&exampleType, rec);
    EXPECT_EQ(capture.count(), 0u);
}
