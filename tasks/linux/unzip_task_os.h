// The operating-system side of the Unzip task: every file, link and directory of an extraction is
// made relative to a descriptor of the output directory, never through a symbolic link. Files and
// links are made under private names beside their final ones and take those names together at the
// end; a failure puts back what they replaced and removes what the run made.
#pragma once
#include <climits>
#include <cstdint>

// Relative paths below are made of components joined by "/", none empty, "." or "..".

// The folders an extraction made, in the order it made them, each known by its identity (a folder
// of that name put there by anyone else is not ours to remove).
struct UnzipOsFolder {
    uint64_t Device, Inode;
    char* Path; // below the root, from Memory_
    uint32_t Length;
};
struct UnzipOsFolders {
    UnzipOsFolder* Items;
    uint32_t Count, Capacity;
};
// Removes the folders made, the last made first, each only while it is empty and still the one made;
// then frees the record.
void UnzipOs_RemoveFolders(int32_t root, UnzipOsFolders* made);
void UnzipOs_FreeFolders(UnzipOsFolders* made);

// The output directory ("~" expanded), made with its missing parents (0777 less the umask); -1 on
// failure. The folders it makes are recorded in `made` below `*base`, the folder that held the
// first of them (or the deepest one there; -1 when none was reached; the caller closes it). The
// output directory and every folder an entry is made in are reached as every writer reaches its
// folder (Platform_OpenWriterFolder: a group's folder or a mount every user writes into is written
// into; another account's link or its folder where others may write is not entered): refused ones
// fail with EACCES, said by UnzipOs_LastRefusal.
int32_t UnzipOs_OpenRoot(const char* path, int32_t* base, UnzipOsFolders* made);
// The longest component the file system of the root takes (255 when it cannot be told, or the
// root is not there yet).
int32_t UnzipOs_NameMax(int32_t root);
// The line saying why the last folder was refused on this thread; empty when none was since the
// last output directory that passed UnzipOs_OpenRoot.
const char* UnzipOs_LastRefusal();
// 1 when some component of the relative path that already exists below the root is a symbolic
// link (or, before the last one, not a directory): writing there would leave the root. With
// `file`, also when the last one is a directory, which a file cannot replace; with `file` 2 (a
// link to be made), a link as the last one is not in the way: it is replaced, never followed.
int32_t UnzipOs_PathHasLink(int32_t root, const char* relative, int32_t file);

// The directory that will hold the last component of the relative path, none followed through a
// link; -1 on failure. With `made`, the components before it are made when missing (0777 less the
// umask, with the group fix-up), each recorded there; without it, a missing one fails. `leaf` points
// at the last component inside `relative`. Close it with UnzipOs_Close.
int32_t UnzipOs_OpenParent(int32_t root, const char* relative, const char** leaf, UnzipOsFolders* made);
// Makes the directory itself too; 1 on success or when it is already a directory.
int32_t UnzipOs_MakeDirectory(int32_t root, const char* relative, UnzipOsFolders* made);

// A file or link under a private name in its folder: ".unzip-" and 8 hex digits.
struct UnzipOsItem {
    uint64_t Device, Inode;       // ours
    uint64_t OldDevice, OldInode; // the file or link it replaced, once placed
    uint32_t Tag;                 // our private name's digits
    uint32_t OldTag;              // the private name of what it replaced (Tag, when they were swapped)
    uint8_t Replaced;             // placed in the stead of a file or link, now under OldTag
};
struct UnzipOsFile {
    int32_t Parent;
    int32_t Fd;
    UnzipOsItem Item;      // its identity known from the moment it is made
    uint8_t HandsGroupDown; // its folder's, as judged when it was made (Platform_GetSharedModeIn)
};

// What one run made under private names, kept in the program's private state folder (a file of
// 0600 in a folder of 0700, locked while the run lasts), so that what a killed run left is found
// and removed by a later one: each private name is recorded with its folder's identity before it
// is made, and with the identity of what stands under it once that is known, so that nothing is
// removed for its name alone. A run that cannot keep a record (no private state folder) extracts
// all the same.
struct UnzipOsRecord {
    int32_t Folder; // the folder of the records, -1: none
    int32_t Fd;     // this run's record, -1: none
    char Name[40];
    // The folder the last item was made in, as the run knows it: its identity and the status it
    // was judged by, whether it hands its group down, and its path as the record names it. The
    // entries of one folder come in a row, so a folder is judged and named once for all of them,
    // and again as soon as its identity, owner, group or mode differ, or its change time moved
    // without its modification time (its access list changed). Zero: none known yet.
    uint8_t AtKnown, AtHandsGroupDown;
    uint64_t AtDevice, AtInode;
    uint32_t AtMode, AtOwner, AtGroup;
    int64_t AtChange, AtChangeNanoseconds;
    int32_t AtPathLength; // 0: its path could not be had
    char AtPath[PATH_MAX];
};
// Removes what every run that ended without removing its items (killed) left under private
// names, as its record says, and the record with it; then starts this run's record.
void UnzipOs_OpenRecord(UnzipOsRecord* record);
// Ends this run's record (its items are removed or placed by now); safe to call twice.
void UnzipOs_CloseRecord(UnzipOsRecord* record);
// The folder of the records: $XDG_STATE_HOME/<product>/unzip/; 0 when it cannot be told.
int32_t UnzipOs_RecordFolder(char* path, int32_t size);

// A new, private (0600) file in the parent directory, made exclusively without following a link,
// recorded in `record`; the folder is judged for the mode its items take (as Platform_GiveUserMode
// judges it), once for the items `record` sees made there in a row.
int32_t UnzipOs_Begin(UnzipOsFile* file, int32_t parent, UnzipOsRecord* record);
int32_t UnzipOs_Write(UnzipOsFile* file, const void* data, int32_t size);
// Gives the complete file its mode (Platform_GiveUserMode, with the folder as UnzipOs_Begin judged
// it) and closes it, keeping it under its private name. 0 and nothing left on failure.
int32_t UnzipOs_Keep(UnzipOsFile* file, uint32_t mode);
// Removes the unfinished file.
void UnzipOs_Abort(UnzipOsFile* file);
// A symbolic link to `target` under a private name in the parent directory, recorded in
// `record`; 0 on failure.
int32_t UnzipOs_MakeLink(int32_t parent, const char* target, UnzipOsItem* item, UnzipOsRecord* record);
// Gives the private item the name `leaf`. A file or link already there is kept under a private
// name (item->Replaced, recorded in `record`) until UnzipOs_Drop or UnzipOs_Undo; a directory,
// device, FIFO or socket there, another account's file in a sticky folder
// (Platform_JudgeWriterFolder), or a private item that is no longer the one made, fails it with
// nothing changed: 0 with errno the reason (0 for an item no longer ours).
int32_t UnzipOs_Place(int32_t parent, UnzipOsItem* item, const char* leaf, UnzipOsRecord* record);
// Undoes UnzipOs_Place: what it replaced takes its name back (or the name is freed) and the item
// is removed. 0 when what stands there is not what the record knows (it is then left, errno 0), or
// with errno when the system refused.
int32_t UnzipOs_Undo(int32_t parent, UnzipOsItem* item, const char* leaf);
// Removes what is under the private name: the item itself before it was placed, what it replaced
// after; only when it is what the record knows.
void UnzipOs_Drop(int32_t parent, const UnzipOsItem* item);
void UnzipOs_Close(int32_t fd);
