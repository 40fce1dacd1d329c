// The status records one run leaves for the next, kept in the storage's state folder
// (StorageFileOS_OpenStateFolder, 0700, only this account writes there): nothing of the program's
// stands beside the user's files but the copies being written, and no name there needs to prove
// itself ours by its mode or owner.
#pragma once

#include <cstdint>

// The name of the record of what `path` names (an installation's folder, a manifest): 32
// hexadecimal digits of the SHA-256 of the path, and suffix.
void StorageState_Name(const char* path, const char* suffix, char* name, int32_t size);
// The identity of the folder open at `folder` as a record holds it, "installation:<device>:<inode>":
// a folder moved or copied to the path has another (on a drive that keeps no lasting inode numbers,
// a remount may give it another too, which costs a repair, never a file). 0, or the errno value of the folder's status.
enum : int32_t { STORAGE_STATE_IDENTITY_SIZE = 96 };
int32_t StorageState_Identity(int32_t folder, char* identity, int32_t size);
// Writes the record whole: under the scratch name "<name>~", flushed, renamed over the name, the
// folder flushed; with length 0 the record goes instead. A kill at any step leaves the record as it
// was or as written, never part of it. 0 or the errno value.
int32_t StorageState_Write(const char* name, const void* bytes, uint32_t length);
// Flushes the state folder's names, as a write ends: a record read back as written after a write
// whose flush failed lasts only once this passes. 0 or the errno value.
int32_t StorageState_Flush();
// Reads the record whole, to bound bytes: 0 with *bytes (*length + 1 allocated, a NUL after them,
// freed by the caller); ENOENT where there is none; EFBIG past the bound; or the errno value.
int32_t StorageState_Read(const char* name, uint64_t bound, uint8_t** bytes, uint32_t* length);
// The record's full name, for the texts that name it.
void StorageState_Path(const char* name, char* path, int32_t size);
