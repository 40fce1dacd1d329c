// The record of copies one run leaves for the next, in the storage's state folder (storage_state.h):
// its entries, its own file and its replay, which the file backend keeps through StorageRecordCopies.
#pragma once

#include <cstddef>
#include <cstdint>

struct CriticalSection;
struct FileList;
struct HashTable;
struct MetaFile;

enum : uint32_t {
    // "owner:" and 16 hexadecimal digits, with room.
    STORAGE_RECORD_OWNER_SIZE = 24,
};

// What a copy is judged by (StorageFileOS_IsCopy): its device and inode, and where it stands (0
// beside its file, else the number of the run's copies folder it is in).
struct StorageRecordCopy {
    uint64_t Device;
    uint64_t Inode;
    uint32_t Folder;
    uint32_t Made;    // this storage made it, and knows it so (in memory alone)
    uint32_t Folders; // how many of the folders holding it were made for it
    // The copy was taking its file's name when the record was last written: a file there with the
    // copy's identity is the copy. Without it, a missing copy never got that name (its inode, freed,
    // may be the user's file's there now).
    uint32_t Taking;
};

// The record of copies of one installation folder as one storage keeps it: its file, the copies it
// names, the folder held while it is written, the replay's progress. Every function below takes
// Lock but for the ones said otherwise; the owner holds it too across a step that must be one with
// a change of the record, and reads Installed, Named and Repairing under it. Set by
// StorageRecord_CopiesInit; the functions that take a StorageRecordCopies of none (a storage that
// is not of files: StorageFile_Record) do nothing and answer 0.
struct StorageRecordCopies {
    CriticalSection* Lock; // the owner's, re-entrant
    const char* Folder; // the installation folder's path, ending in '/' (the owner's, kept as it changes)
    const char* Suffix; // the copies' suffix (the owner's; empty: no copies made)
    void* User;
    // Prints a line of the owner's log; verbose for the lines only a verbose log shows.
    void (*Print)(void* user, uint32_t verbose, const char* text);
    int32_t RecordFd;
    int32_t ReplayFd;  // the record being replayed, read from ReplayOffset on
    int32_t ReplayOut; // what stays on record, under a free name of the record's
    uint64_t ReplayOffset;
    // The pass of a replay: 0 the copies, 1 the names reserved (whose folders the copies may have held);
    // where the first ended: what is recorded after it is judged whole by the second.
    uint32_t ReplayPass;
    uint64_t ReplayEnd;
    uint32_t ReplayFailed;
    MetaFile* Installed; // the installed manifest: what an earlier version put here (held)
    uint32_t ReplayLost; // what stays on record could not all be written down
    int32_t ReplayError; // the first failure (errno) that kept the replay from its end, 0 for none
    // The copies the record names, name to identity (StorageRecordCopy): read from the record on first use.
    HashTable* Copies;
    uint32_t CopiesLoaded;
    int32_t LoadError; // why the record could not be read, while it could not
    int32_t FolderLock; // holds the folder while this storage records copies
    HashTable* Named; // the held names already named: each is named once
    // The repository's mark in the record (see StorageRecord_SetOwner), empty for none.
    char Owner[STORAGE_RECORD_OWNER_SIZE];
    char ReplayOwner[STORAGE_RECORD_OWNER_SIZE];    // the mark of the entries the replay reads
    char ReplayMarked[STORAGE_RECORD_OWNER_SIZE];   // the last mark written to what stays on record
    char RecordName[48];      // the record's name in the state folder, from the installation's path
    char Identity[96];        // the installation folder's identity as the record holds it
    char RecordPath[320]; // its full name, for the log
    uint64_t ReplayOutStart;  // where the entries of what stays on record begin
    uint32_t Unfinished;      // the record marks the installation unfinished
    // No record was found for an installation that stands: what it would have said is not known,
    // and the installation is repaired as after a stopped run, its mark written as a sync starts.
    uint32_t Lost;
    uint32_t Moved; // the record was written for another folder at the path
    uint32_t ReplayStands; // the replay runs for an installation that stands: its record stays
    uint32_t Repairing;       // this sync found the mark a stopped run left, and repairs what it changed
    FileList* ReplayList;     // the file table a replay judges copies by, or none
    // The record open for appending known to end with a whole entry at WholeEnd, as this storage's
    // own last append left it (0 after an open or a failed append: not known).
    uint64_t WholeEnd;
    uint32_t ShutDown; // the owner records no more copies: the folder is let go after each use
    // The copies folder this storage made for its run (see StorageRecord_CopiesFolder), held, and its number.
    int32_t CopiesFd;
    uint32_t CopiesNumber;
    // The copies folders a replay found on record, judged as it ends, once the copies in them were.
    struct SeenFolder {
        uint32_t Number;
        uint64_t Device, Inode; // the folder made (inode 0: not known)
        char Mark[STORAGE_RECORD_OWNER_SIZE];
    } Seen[8];
    uint32_t SeenCount;
    HashTable* Kept; // the copies in those folders that stay on record ("<number>/<name>"), or none
    // The copies this storage made and removed (name to inode), whose entries the record no longer
    // keeps (see StorageRecord_RemoveMade); TakingOff while a replay writes the record anew without them.
    HashTable* TakenOff;
    uint32_t TakingOff;
    // The files copies became, as the record holds them: name to the last such entry's place and
    // identity (see SettledByInstall), noted as the record is read and appended to (none once a
    // replay wrote it anew).
    HashTable* Became;
};

// Sets up (and lets go of) the record's state; folder and suffix are the owner's texts, read as they
// are when the record is used, and lock the owner's. Needs no lock.
void StorageRecord_CopiesInit(StorageRecordCopies* c, const char* folder, const char* suffix, CriticalSection* lock,
                              void* user, void (*print)(void* user, uint32_t verbose, const char* text));
void StorageRecord_CopiesFree(StorageRecordCopies* c);
// The owner shut down records no more copies: the folder is let go, unless a replay under way holds it.
void StorageRecord_Shutdown(StorageRecordCopies* c);
// The manifest of what is installed (null: none), held until the next call: a folder at a copy's
// name that only holds what it lists (an earlier version installed it there) is removed when the
// copy's name is needed; any other folder there is named and left.
void StorageRecord_SetInstalled(StorageRecordCopies* c, MetaFile* installed);
// The repository the copies are recorded for: its mark (up to 16 characters; none: a repository
// not known).
void StorageRecord_SetOwner(StorageRecordCopies* c, const char* owner);

// The name of the copy beside leaf: "<leaf><suffix>". 0, or ENAMETOOLONG (out empty) where it does
// not fit. Needs no lock.
int32_t StorageRecord_CopyName(const char* suffix, const char* leaf, char* out, size_t size);
// Opens the folder the copy of name stands in (folder 0: beside its file, in `directory`, duplicated;
// else the run's copies folder of that number at the top of the installation, never through a link
// or onto another mount) into *out, and gives the copy's name there. 0 or the errno value.
int32_t StorageRecord_OpenCopyFolder(StorageRecordCopies* c, int32_t directory, const char* name, uint32_t folder,
                                     int32_t* out, char* copy, size_t size);
// The folder this run's copies go into where others can make names beside their files: made on
// first use at the top of the installation under a drawn name ending in no name a manifest can list
// ("<suffix><n>"), 0700, recorded before it is made, and held by its descriptor (*fd is the
// record's own: copies are made in it and renamed into place from it through that descriptor,
// wherever the name has gone) until a replay or the storage's end. 0 or the errno value.
int32_t StorageRecord_CopiesFolder(StorageRecordCopies* c, int32_t* fd, uint32_t* number);
// What the storage answers where a copy's name is held by an entry that is not its copy.
bool StorageRecord_IsHeld(int32_t error);
// The full name of the entry leaf in the folder holding name, as the log shows it. Needs no lock.
void StorageRecord_ShowBeside(const StorageRecordCopies* c, const char* name, const char* leaf, char* out,
                              int32_t size);
// Whether the installed manifest lists name; for a name ending in '/' (a folder), whether it lists
// anything below it: only then was the folder made for it. user: the StorageRecordCopies.
uint32_t StorageRecord_ListedInstalled(void* user, const char* name);

// Records a copy of name before any name leads to it: made folders made for it, folder where it
// stands (StorageRecordCopy), and the file's identity (inode 0: the folders made for it, recorded
// before they are made). With changed, the file a copy of name became once the storage is done changing it,
// by the moment of its last change (StorageFileOSStatus::Changed), which a replay takes as the proof
// that the file at name is still that file. With taking, a copy that takes its file's name at once
// (see StorageRecord_TakeName). The record is found or made, and the folder held, on the first. 0 or
// the errno value (named).
int32_t StorageRecord_AddCopy(StorageRecordCopies* c, const char* name, uint32_t made, uint32_t folder,
                              uint64_t device, uint64_t inode, uint64_t changed = 0, uint32_t taking = 0);
// Records that the copy of name the record names takes its file's name now (before the rename):
// until the file it became is recorded, a replay judges the file at name by the copy's identity;
// a copy with no such entry never took the name. 0 (nothing to record where the record names no
// copy of name) or the errno value (named).
int32_t StorageRecord_TakeName(StorageRecordCopies* c, const char* name);
// The copy of name the record names (read once, the last entry of a name winning; a record that
// could not be read is read again at the next call): true with its identity.
bool StorageRecord_FindCopy(StorageRecordCopies* c, const char* name, StorageRecordCopy* id);
// The moment of last change the record holds for the file a copy of name became, where its last
// such entry is of this identity; else 0.
uint64_t StorageRecord_BecameChanged(StorageRecordCopies* c, const char* name, uint64_t device, uint64_t inode);
// Whether the record names any copy, or could not be read (which tells nothing).
bool StorageRecord_AnyCopy(StorageRecordCopies* c);
// The copy of name the record now names, or none (null).
void StorageRecord_SetCopy(StorageRecordCopies* c, const char* name, const StorageRecordCopy* id);
// The failure or stop of a sync: each copy this storage made and still knows for its own (made by
// it, not become its file since) goes only while its name leads to that very file (StorageFileOS_IsCopy);
// its entries are then taken off the
// record (written anew without them, a stop waiting on no more than that). What busy(user, name)
// says a transfer still holds, and what is no longer provably the copy made, stays on record for the
// next run. 0, or the errno value of the first copy that could not go or of the record's rewrite.
int32_t StorageRecord_RemoveMade(StorageRecordCopies* c, void* user, bool (*busy)(void* user, const char* name));
// Marks the installation unfinished in the record, lasting on disk, before a sync changes anything
// there: 0 or the errno value (named). The mark stays, through every replay, until
// StorageRecord_SetFinished and the replay after it, so a run failed or killed in between leaves it
// for the next run to find. A sync that finds the mark there repairs (Repairing): every file it
// completes gets the manifest's mode, the mode of a new file where the manifest lists no attributes.
int32_t StorageRecord_MarkUnfinished(StorageRecordCopies* c);
// The same in two parts: the mark's entry is written (0 or the errno value, named), and *flush
// given what makes it last (descriptors of its own; none where it lasts already), which
// StorageRecord_MarkFlush does on any thread (0 or the errno value), and whose answer
// StorageRecord_MarkSettle takes back under the owner's lock.
struct StorageRecordMarkFlush {
    int32_t Record;
    int32_t Folder;
};
int32_t StorageRecord_MarkWrite(StorageRecordCopies* c, StorageRecordMarkFlush* flush);
int32_t StorageRecord_MarkFlush(StorageRecordMarkFlush* flush);
void StorageRecord_MarkSettle(StorageRecordCopies* c, int32_t error);
// 1 when the record marks the installation unfinished, 2 when an installation stands and no record
// of it was found (nothing it would have said is known), 3 when the record was written for another
// folder at the path (moved or copied since), 0, or -1 when it could not be read (its state
// unknown: a sync repairs, and fails if it cannot read it either).
int64_t StorageRecord_IsUnfinished(StorageRecordCopies* c);
// The sync has completed (the manifest naming every file is saved): the next replay lets the mark go.
void StorageRecord_SetFinished(StorageRecordCopies* c);
// Why the last replay that answered 0 could not end: the errno of the first record it could not
// write down or copy it could not remove, or 0 when all that stayed is held by another user,
// another mount or a second name (named and left by design).
int32_t StorageRecord_ReplayError(StorageRecordCopies* c);
// The replay of the record (StorageFile_RemoveStrayCopies): -1 when there is more to do, 1 once it
// ended with nothing left, 0 when anything stayed (ReplayError says why).
int64_t StorageRecord_Replay(StorageRecordCopies* c, MetaFile* installed, uint32_t continued);
// The seconds a replay call works before it answers -1 (default 0.1). Needs no lock.
void StorageRecord_SetReplayBudget(double seconds);
// The record's entries last: 0 or the errno value.
int32_t StorageRecord_Flush(StorageRecordCopies* c);
