// A scratch file of the HTTP storage: a server that sent a whole file for a range request has its
// answer held there while the pieces it covers are cut from it.
#pragma once

#include <cstdint>

// A new file without a name (mode 0600, reading and writing) in the folder TMPDIR names when it
// is an absolute path, else /tmp: nobody can open it by a name, and it goes with its last
// descriptor. 0 or the errno value; *folder receives the folder tried.
int32_t StorageSpoolOS_Open(int32_t* fd, char* folder, int32_t size);
