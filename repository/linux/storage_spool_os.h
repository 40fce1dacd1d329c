// A scratch file of the HTTP storage: a server that sent a whole file for a range request has its
// answer held there while the pieces it covers are cut from it.
#pragma once

#include <cstdint>

// A new private file (mode 0600, reading and writing) in `folder` (a directory of the caller's,
// links followed) that no name reaches: made without one where the file system can, else under a
// name drawn at random, made exclusively and removed at once. Nobody can open it by a name, and
// it goes with its last descriptor. 0 or the errno value.
int32_t StorageSpoolOS_Open(const char* folder, int32_t* fd);
// StorageFileOS_SetUnnamedCopies(0) makes it take the named way.
