#include "ktoolcore/objectheading.h"

#include "kcore/kassert.h"
#include "ktoolcore/customdata.h"
#include "ktoolcore/kgoobject.h"

namespace KTC {

namespace {

// Error-log records name "kgo2scne" as their source, the file this code was split from; the

// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/ktoolcore/kgo2scne";

class HeadingKey : public CustomDataVisitor {
public:
    explicit HeadingKey(const KgoObject& object) : mObject(object) {}

    void OnEntry(const char* key, const CustomDataValue& value) override
    {
        if (!EqualsIgnoringCase(key, "Heading"))
            return;
        if (!value.IsText()) {
            K_ASSERT_AT(kSource, __LINE__, false, "value.IsString()",
                        "%s : custom data has illegal value for %s (skipping)", mObject.mName.c_str(), key);
            return;
        }
        const char* text = value.GetText();
        if (EqualsIgnoringCase(text, "forward"))
            mHeading = kHeadingForward;
        else if (EqualsIgnoringCase(text, "backward"))
            mHeading = kHeadingBackward;
        else if (EqualsIgnoringCase(text, "both"))
            mHeading = kHeadingBoth;
        else
            K_ASSERT_AT(kSource, __LINE__, false, "false", "invalid heading: %s", text);
    }

    int32_t mHeading = kHeadingBoth;

private:
    const KgoObject& mObject;
};

} // namespace

int32_t ReadHeading(const KgoObject& object)
{
    if (object.mCustomData.empty())
        return kHeadingBoth; // nothing to run
    HeadingKey reader(object);
    EvaluateCustomData(object.mCustomData.data(), object.mCustomData.size(), reader);
    return reader.mHeading;
}

} // namespace KTC
