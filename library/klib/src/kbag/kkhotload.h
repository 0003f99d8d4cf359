// The editor link's hotload client. This program never opens the link; the library still creates
// the in-memory tuple through which the editor would feed input to a game view.
#pragma once

#include <cstdint>

// Creates the tuple "gameview-input"; called once, last, by kkInit.
void kkHotloadCreateGameViewInput();
// Slot index of that tuple, 0 before it exists.
int32_t kkHotloadGameViewInputIndex();
