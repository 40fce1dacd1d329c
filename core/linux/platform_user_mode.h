// The modes of what the program makes for its user (installed, extracted, downloaded, saved files
// and their folders): what the user's own tools would give, not the program's private modes.
#pragma once

#include <cstdint>

// The process's file-creation mask, read without changing it (the mask is process-wide, so it is
// never set and restored around a read another thread could race). Read from the system once per
// run: the program changes its mask only through Platform_SetCreationMask.
uint32_t Platform_GetCreationMask();
// Sets the process's file-creation mask (umask) and answers the one it replaces. Every change of
// the mask in the program goes through here, so that Platform_GetCreationMask stays true.
uint32_t Platform_SetCreationMask(uint32_t mask);
// 0666 & ~umask for a file, 0777 & ~umask for a folder or an executable file.
uint32_t Platform_GetUserMode(uint32_t executable);
// An archive's or manifest's permission bits as the user's tools keep them: the nine access bits
// only (never setuid, setgid or sticky from outside), masked by the umask.
uint32_t Platform_GetGivenMode(uint32_t given);
// `mode` with group write added for an item made in the open folder `parent` when that folder
// hands its group down (PlatformFolderVerdict) and the item already lets its group read it, so a
// group's folder stays writable by its group while a private mode (umask 077) stays private.
// `mode` unchanged when the folder cannot be examined.
uint32_t Platform_GetSharedMode(int32_t parent, uint32_t mode);
// The same for a folder judged already (Platform_JudgeFolder), for a writer that makes many items
// in one folder and judges it once.
struct PlatformFolderVerdict;
uint32_t Platform_GetSharedModeIn(const PlatformFolderVerdict& folder, uint32_t mode);
// Gives the open file or folder `fd`, made privately inside `parent`, its user mode before it takes
// its name: Platform_GetSharedMode(parent, mode) through Platform_ChangeModeAsKept. 1, or 0 with
// errno kept.
int64_t Platform_GiveUserMode(int32_t fd, int32_t parent, uint32_t mode);
// fchmod for what the program writes: 1 when `fd` has `mode` now, and also where its file system
// keeps no Unix modes (FAT, exFAT, NTFS, a share), which is written as cp writes it: the change
// answered EPERM, ENOSYS or EOPNOTSUPP there (Platform_KeepsNoModes), or left the mode as the
// drive shows it. Execute bits asked for and not given are said once per run (a program that
// cannot be run from there), never a failure. 0 with errno on any other failure.
int64_t Platform_ChangeModeAsKept(int32_t fd, uint32_t mode);
// Whether a mode change of the open `fd` (a path-only descriptor too) that failed with `error`
// failed because its file system keeps no Unix modes: EPERM, ENOSYS or EOPNOTSUPP on a file system
// of that kind (FAT, exFAT, NTFS, CIFS/SMB, or one in user space, which answers for itself).
int64_t Platform_KeepsNoModes(int32_t fd, int32_t error);
// Whether the file system of the open `fd` is of a kind that keeps no Unix modes, owners or lasting
// inode numbers (those above): every file there shows the mount's owner, and a file's inode number
// may change while nothing holds it open.
int64_t Platform_KeepsNoOwners(int32_t fd);
// The same judgement of a file system's kind (statfs's f_type), for a caller that asked it already.
int64_t Platform_KindKeepsNoOwners(uint64_t kind);
