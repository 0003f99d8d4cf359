// The heading an object's custom data gives it (key "Heading"): the kkHeadingType value.
#pragma once

#include <cstdint>

namespace KTC {

class KgoObject;

enum HeadingType : int32_t {
    kHeadingBoth = 0,
    kHeadingForward = 1,
    kHeadingBackward = 2,
};

// "forward", "backward" or "both", ignoring case; both when the key is absent. Another value is an
// assertion and leaves the result as it was.
int32_t ReadHeading(const KgoObject& object);

} // namespace KTC
