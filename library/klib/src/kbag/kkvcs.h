// The editor link's version-control client: files whose paths begin "vcs:" are read, written and
// tested through requests to the editor, each request and answer a "vcsm" record in the tuple
// "vcs-msg", file data following in chunks. It needs the hotload connection (kkhotload.h); without it
// every operation fails right after its path check.
#pragma once

#include <cstdint>

#include "kbag/kktypes.h"

struct kkBuffer;
struct kkIpcMessage;

enum : int32_t {
    KK_VCS_REQ_READ = 0,
    KK_VCS_REQ_WRITE_OPEN = 1,
    KK_VCS_REQ_WRITE = 2,
    KK_VCS_REQ_READDIR = 3,
    KK_VCS_REQ_EXISTS = 4
};
enum : int32_t {
    KK_VCS_RES_SUCCESS = 0,
    KK_VCS_RES_CANT_READ = 1,
    KK_VCS_RES_CANT_CHECKOUT = 2,
    KK_VCS_RES_CANT_WRITE = 3,
    KK_VCS_RES_SAVE_FAILED = 4,
    KK_VCS_RES_DOES_NOT_EXIST = 5,
    KK_VCS_RES_FILE_CREATED = 6,
};

constexpr int32_t KK_VCS_CHUNK_SIZE = 16384;
constexpr uint32_t KK_VCS_TIMEOUT_MS = 3000;

// The memory image of a "vcsm" record.
struct kkVcsMsgRecord {
    kkString path;
    uint32_t requestId;
    int32_t request;
    int32_t response;
    uint32_t dataSize;
};

// Puts this client behind the core runtime's "vcs:" file codec; kkInit does it once.
void kkVcsInstall();

// Every path is data-relative ("data/..."), optionally preceded by "vcs:".
bool kkVcsConnect();
void kkVcsDisconnect();
bool kkVcsExists(const char* path);
bool kkVcsReadData(const char* path, kkBuffer* buffer);
bool kkVcsWriteData(const char* path, kkBuffer* buffer); // the unread bytes, not consumed
bool kkVcsWriteOpen(const char* path, bool* created);
void kkVcsUpdate();
void kkVcsHandleMessage(const kkIpcMessage* message);
void kkVcsSendRequest(kkBuffer* data);
kkVcsMsgRecord* kkVcsReceiveResponse(kkBuffer* data, int32_t toleratedResponse);
kkVcsMsgRecord* kkVcsMessage();

// The id of the last request; a test may set it to show the wrap after 0xFFFFFFFF.
uint32_t kkVcsCurrentRequestId();
void kkVcsSetCurrentRequestId(uint32_t id);
