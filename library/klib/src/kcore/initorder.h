// Construction order of the program's global objects (destroyed in reverse order at exit).
// The error log's name, the version-control stream and the data library's state lock come before
// the schema catalogue registers itself; everything else follows the catalogue.
#pragma once

#define KINIT_ERRORLOG_NAME 101
#define KINIT_VCS_STREAM 102
#define KINIT_STATE_LOCK 103
#define KINIT_SCHEMA 200 // every registration of the catalogue: types, constraints, groups, enums, casts
#define KINIT_INSTANCE_AREA 301
#define KINIT_IOCACHE_LOCK 302
#define KINIT_DEFAULT_IO_COUNT 303
#define KINIT_DEFAULT_IO 304
#define KINIT_CRC_FEATURE 305
#define KINIT_TOOL_GLOBALS 306
#define KINIT_SCRIPT_POOL 307
#define KINIT_SOCKET_LOCK 308
#define KINIT_PROCESS_TIMER 309
#define KINIT_SOCKET_SLOTS 310

#define K_INIT_PRIORITY(n) __attribute__((init_priority(n)))
