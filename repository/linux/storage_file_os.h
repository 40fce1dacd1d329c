// Descriptor-relative file operations of the file storage backends: every component below a
// storage's directory is entered without following a symbolic link, so a name from a manifest
// never reaches a file outside that directory, whatever links were planted in the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>
#include <sys/vfs.h>

struct PlatformFolderVerdict;

// Kinds of an entry as found by StorageFileOS_Status.
enum : uint32_t {
    STORAGE_FILE_OS_MISSING = 0,
    STORAGE_FILE_OS_FILE = 1,
    STORAGE_FILE_OS_DIRECTORY = 2,
    STORAGE_FILE_OS_LINK = 3,
    STORAGE_FILE_OS_OTHER = 4,
};

struct StorageFileOSStatus {
    uint32_t Kind;
    uint32_t Mode; // permission bits
    uint64_t Size;
    int64_t ModifiedSeconds;
    uint32_t Owner; // the entry's user (see StorageFileOS_OfOtherUser)
    uint64_t Device;
    uint64_t Inode;
    uint64_t Changed; // nanoseconds since 1970 of its last change (name, mode, times or bytes)
};

// Whether the entry is another user's: the effective user is asked where this is asked, not with
// every status (most never ask).
bool StorageFileOS_OfOtherUser(const StorageFileOSStatus& status);

// The system calls through which every change the file backends make on disk goes, and the opens:
// one table, so that a test can wrap it and fail or cut a run at any one call. Each member acts as
// the system call of its name (answers and errno alike).
struct StorageFileOSCalls {
    int (*OpenAt)(int directory, const char* name, int flags, mode_t mode);
    int (*MkdirAt)(int directory, const char* name, mode_t mode);
    int (*RenameAt)(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned int flags);
    int (*LinkAt)(int fromDirectory, const char* from, int toDirectory, const char* to, int flags);
    int (*UnlinkAt)(int directory, const char* name, int flags);
    int (*SymlinkAt)(const char* target, int directory, const char* name);
    int (*Fchmod)(int fd, mode_t mode);
    int (*FchmodAt)(int directory, const char* name, mode_t mode, int flags);
    int (*Ftruncate)(int fd, off_t length);
    int (*Futimens)(int fd, const struct timespec* times);
    ssize_t (*Write)(int fd, const void* bytes, size_t length);
    ssize_t (*CopyRange)(int from, int to, size_t length);
    int (*Fsync)(int fd);
    int (*Syncfs)(int fd);
    int (*Dup3)(int from, int to, int flags);
    // What kind of file system holds the open file (StorageFileOS_KeepsNoOwners asks it here).
    int (*Fstatfs)(int fd, struct statfs* about);
};
// The system's own table; SetCalls(nullptr) goes back to it.
const StorageFileOSCalls* StorageFileOS_SystemCalls();
void StorageFileOS_SetCalls(const StorageFileOSCalls* calls);

// Every function answers 0 or the errno value of the failure. ELOOP always means that a
// component (or the final entry, where a file is wanted) is a symbolic link.

// Opens the directory holding the last component of `name` ('/'-separated, already checked
// against the name rule) below `root` (a directory of the caller's, links followed). With create
// the missing directories are made (privately, then given the mode the user's mkdir gives them:
// 0777 & ~umask, group write in a shared folder, a set-group-ID parent's bit kept), counted in *made; without, a missing one gives
// ENOENT and *made counts the directories that would have to be made. With sameMount a component on
// another mount than root (a bind mount, another file system) is not entered: EXDEV. *leaf points
// into name at the last component.
// With create STORAGE_FILE_OS_CREATE_PRIVATE the folders are the program's own (pieces kept for
// later) and stay 0700.
constexpr uint32_t STORAGE_FILE_OS_CREATE_PRIVATE = 2;
int32_t StorageFileOS_OpenParent(const char* root, const char* name, uint32_t create, int32_t* directory,
                                 const char** leaf, uint32_t* made = nullptr, uint32_t sameMount = 0);
// The folders one run of a storage writes into, each walked once for all the files it receives
// (a first install writes thousands of files into a few folders). An entry is the descriptor the
// walk of StorageFileOS_OpenParent gave, so what it reaches is what that walk reached: no link is
// followed later either. A folder removed since (by the storage itself or anyone) is walked anew;
// one moved away keeps receiving the run's files, as a large file's folder does while it is
// written. Bounded (kept descriptors) and forgotten at the start of each run.
struct StorageFileOSFolders;
void StorageFileOS_FoldersCreate(StorageFileOSFolders** folders);
// Closes every kept descriptor (the next use walks again) and, with release, frees the set.
void StorageFileOS_FoldersForget(StorageFileOSFolders** folders, uint32_t release);
// StorageFileOS_OpenParent without create and sameMount, through the set: *directory is the
// caller's own descriptor either way. With verdict, also the judgement of that folder
// (Platform_JudgeFolder), made once per kept folder: what it rests on (owner, mode, group, access
// list) only the folder's owner or root changes, and where the owner is another account the
// verdict says so already. *judged is 0 where it could not be had (the caller judges then).
int32_t StorageFileOS_OpenParentKept(StorageFileOSFolders* folders, const char* root, const char* name,
                                     int32_t* directory, const char** leaf, uint32_t* made = nullptr,
                                     PlatformFolderVerdict* verdict = nullptr, uint32_t* judged = nullptr);
// A regular file of the directory, never through a link and never blocking on a special file:
// write opens for reading and writing and creates a missing file with mode 0600;
// STORAGE_FILE_OS_OPEN_APPEND as write makes every write of the descriptor go to the file's end
// (StorageFileOS_AppendOpen).
constexpr uint32_t STORAGE_FILE_OS_OPEN_APPEND = 2;
int32_t StorageFileOS_OpenFile(int32_t directory, const char* leaf, uint32_t write, int32_t* fd);
// The entry's own status; a missing entry is success with kind MISSING. An empty leaf asks the open
// file `directory` itself.
int32_t StorageFileOS_Status(int32_t directory, const char* leaf, StorageFileOSStatus* status);
int32_t StorageFileOS_Duplicate(int32_t fd, int32_t* copy);
// Renames from in one folder to to in another (or the same): 0 or the errno value.
int32_t StorageFileOS_RenameBetween(int32_t fromDirectory, const char* from, int32_t toDirectory, const char* to);
// Makes the folder leaf (0700, never over an entry there: EEXIST) and opens it, never through a
// link: the folder a run keeps its copies in where others can make names beside their files. What
// stands there once made must be a folder of this account on the same mount (of anyone's on a drive
// that keeps no owners), else EEXIST.
int32_t StorageFileOS_MakeCopiesFolder(int32_t directory, const char* leaf, int32_t* fd);
// Removes that folder while it is a folder of this account (EPERM; of anyone's on a drive that
// keeps no owners) on the folder's own mount (EXDEV), EEXIST for anything else. Everything in the
// folder made (device and inode; inode 0: not known) is the run's, so what stands in it goes first
// but the folders in it and what kept(user, name) keeps (null: nothing); another goes only empty. ENOTEMPTY while anything is left in it; on a drive that keeps no
// owners, whatever it answers then, and EACCES where it refuses an empty one (elsewhere EPERM stays
// the refusal it is). Missing is success.
int32_t StorageFileOS_RemoveCopiesFolder(int32_t directory, const char* leaf, uint64_t device = 0, uint64_t inode = 0,
                                         void* user = nullptr, bool (*kept)(void* user, const char* name) = nullptr);
// Internal switch for the tests only: 0 makes every copy take the named way (StorageFileOS_OpenUnnamed
// answers EOPNOTSUPP: made under its name in the copies folder), as on a file system that cannot
// make unnamed files, so that way is run where the tests' file system could (default 1).
void StorageFileOS_SetUnnamedCopies(uint32_t allowed);
// Makes a new file at leaf (mode 0600, open for reading and writing), never over an entry there:
// EEXIST. What the file system shows of its mode or owner afterwards is not judged: the caller
// holds it by the descriptor.
int32_t StorageFileOS_CreateFile(int32_t directory, const char* leaf, int32_t* fd);
// The folder where the storage keeps what one run leaves for the next (the status records of the
// installations): "repositories/" in the program's own state folder, which the log uses too,
// reached by the private-folder walk (no link or folder another account controls on the way) and
// made 0700 on first use with make. 0 with *fd (close-on-exec); ENOENT where it is missing and not
// to be made, or the errno value of the refusal.
int32_t StorageFileOS_OpenStateFolder(uint32_t make, int32_t* fd);
// The state folder's full name ending in '/', for the texts that name it; 0 where it has none.
int32_t StorageFileOS_StateFolderPath(char* path, size_t size);
// For the tests: the state folder in place of the program's own (nullptr or "": the program's).
void StorageFileOS_SetStateFolder(const char* folder);
// A new file of the directory that has no name yet (mode 0600, open for reading and writing), so
// that what identifies it can be recorded before any name leads to it. EOPNOTSUPP where the file
// system cannot make one.
int32_t StorageFileOS_OpenUnnamed(int32_t directory, int32_t* fd);
// Copies the whole of the regular file `from` of the directory into the open file fd.
int32_t StorageFileOS_CopyInto(int32_t directory, const char* from, int32_t fd);
// Whether the drive of the open file keeps no owners (Platform_KeepsNoOwners: FAT, exFAT, a share,
// FUSE), asked through the calls table. Such a drive's driver may keep a file's extent and write
// position per open file (fusefat): a write past the end through a later open, or out of file
// order, can land elsewhere or be lost while it answers success.
int32_t StorageFileOS_KeepsNoOwners(int32_t fd);
// For such a drive: the copy open at fd grows to `size` in file order (zeros after what it holds)
// and fd is then opened anew on the same descriptor, so that every piece written later lands inside
// what the drive holds, through an open that wrote nothing yet. Nothing where it holds `size` bytes
// or more but the new open.
int32_t StorageFileOS_SpreadCopy(int32_t fd, uint64_t size);
// A new open of the file open at fd, for reading (through /proc/self/fd): what the drive holds, not
// what the system kept of this process's writes (an open on FUSE drops that). ENOENT without /proc.
int32_t StorageFileOS_ReadAgain(int32_t fd, int32_t* fresh);
// Gives a file made by OpenUnnamed the name `to`: it appears whole or not at all, never replacing
// an entry there (EEXIST).
int32_t StorageFileOS_NameCopy(int32_t directory, int32_t fd, const char* to);
// A copy the storage's record names at leaf is judged by what the record knows of it, never by its
// mode or its name's look: a regular file (or a symbolic link) of the effective user reached by this
// name alone, and, where the record holds its identity (inode not 0), that device and inode. Where
// the file system keeps no owners or lasting inode numbers (Platform_KeepsNoOwners: FAT, exFAT, a
// share), the record naming it is the whole proof: any regular file there is the copy. Anything
// else there is not the copy: EPERM for another user's entry, EEXIST otherwise.
// 0 when the entry is that copy, ENOENT where nothing stands there, else why it is not.
int32_t StorageFileOS_IsCopy(int32_t directory, const char* leaf, uint64_t device, uint64_t inode);
// Opens the copy so judged for reading, or reading and writing.
int32_t StorageFileOS_OpenCopy(int32_t directory, const char* leaf, uint64_t device, uint64_t inode, uint32_t write,
                               int32_t* fd);
// Removes the copy so judged. Missing is success.
int32_t StorageFileOS_RemoveCopy(int32_t directory, const char* leaf, uint64_t device, uint64_t inode);
// Holds the folder for this process's storage alone while *fd stays open: EBUSY when another holds it.
int32_t StorageFileOS_HoldFolder(const char* root, int32_t* fd);
// Everything written on the file system of root reaches the disk (names, data and modes alike):
// one flush for a whole version's files, taken before the manifest that names them is saved.
int32_t StorageFileOS_SyncFileSystem(const char* root);
// The same for the file system of the open folder (another the installation spans).
int32_t StorageFileOS_SyncFileSystemOf(int32_t fd);
// What was written to the open file reaches the disk.
int32_t StorageFileOS_SyncFile(int32_t fd);
// The names of the open folder reach the disk (Platform_SyncFolder through the table).
int32_t StorageFileOS_SyncFolder(int32_t fd);
// The bytes free to the effective user on the file system of the directory.
int32_t StorageFileOS_FreeSpace(int32_t directory, uint64_t* bytes);
// Gives the open file, made privately in the folder judged `folder`, the mode the user's own tools
// would give a file there: 0666 & ~umask, 0777 & ~umask where executable, group write where the
// folder hands its group down. For what is installed, before it takes its name.
int32_t StorageFileOS_GiveUserMode(int32_t fd, const PlatformFolderVerdict& folder, uint32_t executable);
// Back to the private mode of a copy (0600): for a copy that was to take its name and did not.
int32_t StorageFileOS_KeepPrivate(int32_t fd);
// Reads length bytes at offset; ERANGE when the file ends first.
int32_t StorageFileOS_ReadAt(int32_t fd, uint64_t offset, void* buffer, uint32_t length);
// Reads what there is at offset, at most length bytes (*got 0 at the end).
int32_t StorageFileOS_ReadSome(int32_t fd, uint64_t offset, void* buffer, uint32_t length, uint32_t* got);
// Anything but a directory; a directory itself (empty), with directory set.
int32_t StorageFileOS_Remove(int32_t directory, const char* leaf, uint32_t isDirectory);
// Erases from the folder `leaf` of directory the files and links `listed` answers 1 for (given
// their names from the storage's root: `prefix`, '/' and their path in the folder), then every
// folder left empty, the folder itself included, but only where it all goes: a folder goes only where
// `listed` answers 1 for its name with a '/' at the end (something is listed below it), and nothing
// is erased when anything would stay. Links are never followed, and no folder on another mount or
// of another user is entered. 0 once the folder is gone; EISDIR when anything stayed.
typedef uint32_t (*StorageFileOSListedFunc)(void* user, const char* name);
int32_t StorageFileOS_ClearListed(int32_t directory, const char* leaf, const char* prefix, void* user,
                                  StorageFileOSListedFunc listed);
// The open file's size, without the rest of its status.
int32_t StorageFileOS_SizeOf(int32_t fd, uint64_t* size);
// Writes all of the bytes at the end of the file.
int32_t StorageFileOS_Append(int32_t fd, const void* bytes, uint32_t length);
// The same through a descriptor opened with STORAGE_FILE_OS_OPEN_APPEND, which needs no seek.
int32_t StorageFileOS_AppendOpen(int32_t fd, const void* bytes, uint32_t length);
int32_t StorageFileOS_ReadLink(int32_t directory, const char* leaf, char* buffer, int32_t size);
int32_t StorageFileOS_CreateLink(int32_t directory, const char* leaf, const char* target);
// The owner-write bit, so that an installed read-only file can be replaced.
int32_t StorageFileOS_EnsureWritable(int32_t directory, const char* leaf);
// Modification time in seconds since 1970 (the access time is kept).
int32_t StorageFileOS_SetModifiedTime(int32_t fd, double seconds);
// Execute bits set (the owner's, and the group's and others' where they may read and the umask
// allows) or all three cleared.
int32_t StorageFileOS_SetExecutable(int32_t fd, uint32_t executable);
int32_t StorageFileOS_Truncate(int32_t fd, uint64_t length);
void StorageFileOS_Close(int32_t* fd);
// A folder opened by StorageFileOS_OpenParent into Fd and Leaf (or any descriptor of these calls),
// closed when it goes out of scope.
struct StorageFileOSFolder {
    int32_t Fd = -1;
    const char* Leaf = nullptr;
    StorageFileOSFolder() = default;
    StorageFileOSFolder(const StorageFileOSFolder&) = delete;
    StorageFileOSFolder& operator=(const StorageFileOSFolder&) = delete;
    ~StorageFileOSFolder() { StorageFileOS_Close(&Fd); }
    operator int32_t() const { return Fd; }
};
// The name of `path` below the folder `root` once the links on the way to each are followed (the
// folder holding path and root itself must exist): 1 with the '/'-separated name, else 0 and an
// empty out.
int32_t StorageFileOS_NameBelow(const char* root, const char* path, char* out, size_t size);
