#include "kbag/kkhotload.h"

#include "kbag/kksystem.h"
#include "kcore/kassert.h"

namespace {
const char* const kSource = "library/klib/src/kbag/kkhotload";
constexpr int32_t kGameViewInputTag = kkTagValue("gvin");

int32_t gameViewInputIndex = 0;
void* gameViewInput = nullptr;
} // namespace

void kkHotloadCreateGameViewInput()
{
    K_ASSERT_AT(kSource, 951, gameViewInputIndex == 0, "gameViewInputIndex == 0");
    gameViewInputIndex = kkTupleCreate("gameview-input", kGameViewInputTag);
    gameViewInput = gameViewInputIndex > 0 ? kkTupleAddress(gameViewInputIndex, kGameViewInputTag) : nullptr;
}

int32_t kkHotloadGameViewInputIndex() { return gameViewInputIndex; }
