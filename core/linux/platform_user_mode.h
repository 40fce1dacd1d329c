// The modes of what the program makes for its user (installed, extracted, downloaded, saved files
// and their folders): what the user's own tools would give, not the program's private modes.
#pragma once

#include <cstdint>

// The process's file-creation mask, read without changing it (the mask is process-wide, so it is
// never set and restored around a read another thread could race).
uint32_t Platform_GetCreationMask();
// 0666 & ~umask for a file, 0777 & ~umask for a folder or an executable file.
uint32_t Platform_GetUserMode(uint32_t executable);
// An archive's or manifest's permission bits as the user's tools keep them: the nine access bits
// only (never setuid, setgid or sticky from outside), masked by the umask.
uint32_t Platform_GetGivenMode(uint32_t given);
// `mode` with the group fix-up applied for an item made in the open folder `parent`: when that
// folder is not the effective user's own or is group-writable, group write is added to an item its
// group may read, so that a shared folder stays writable by its group. `mode` unchanged when the
// folder cannot be examined.
uint32_t Platform_GetSharedMode(int32_t parent, uint32_t mode);
// Gives the open file or folder `fd`, made privately inside `parent`, its user mode before it takes
// its name: Platform_GetSharedMode(parent, mode) through fchmod. 1, or 0 with errno kept.
int64_t Platform_GiveUserMode(int32_t fd, int32_t parent, uint32_t mode);
