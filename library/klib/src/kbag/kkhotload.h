// The editor link's hotload client: offers failed assertions to the editor and owns the in-memory
// "gameview-input" tuple through which the editor feeds input to a game view. The build tool never
// opens the hotload connection, so assertions are never forwarded there.
#pragma once

#include <cstdint>

struct kkIpcMessage;

// Creates the tuple "gameview-input"; called once, last, by kkInit.
void kkHotloadCreateGameViewInput();
// Slot index of that tuple, 0 before it exists.
int32_t kkHotloadGameViewInputIndex();

// True when the hotload connection exists, is connected and has not failed.
bool kkHotloadIsConnected();
// The hotload connection's agreed id (asserts when not connected).
uint64_t kkHotloadConnectionId();
// How long an assertion connection may take to agree its id before the assertion is given up.
constexpr uint32_t KK_HOTLOAD_GREETING_TIMEOUT_MS = 3000;
// Offers an assertion to the editor on a connection of its own; the editor's answer (1 debug,
// 2 ignore, 3 ignore always, 4 exit) or 0 when it cannot be asked.
int32_t kkHotloadSendAssert(const char* expression, const char* message, const char* file, int32_t line);

// ---------------------------------------------------------------------------------------------------
// Start-up of the hotload connection, for a program that wants the editor link (the tool does not).
//
//   kkHotloadSetAddress("127.0.0.1:17857");   // the editor, loopback only; null restores this default
//   kkHotloadHooks hooks = {OnMessage, OnDisconnected, user};
//   if (kkHotloadStart(&hooks, 3000)) ...     // connected: assertions now go to the editor first
//   ... kkHotloadUpdate() each frame ...
//   kkHotloadStop();
//
// Both hooks must be set before assertions are forwarded. The address also serves the assertion
// connections and the version-control client.
struct kkHotloadHooks {
    void (*message)(void* user, const kkIpcMessage* message); // application messages of the hotload link
    void (*disconnected)(void* user);                         // the hotload link went away
    void* user;
};
void kkHotloadSetAddress(const char* address);
const char* kkHotloadAddress();
// Opens the hotload connection and pumps it until it is connected, has failed or waitMs have passed;
// installs the assertion forwarder of KCORE::HandleAssert. True when connected.
bool kkHotloadStart(const kkHotloadHooks* hooks, uint32_t waitMs);
// Handles every message waiting on the hotload connection.
void kkHotloadUpdate();
// Closes the hotload connection and removes the forwarder.
void kkHotloadStop();
