// The records one run leaves for the next: their file form, their proof and their appends.
#include "repository/storage_record.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

#include "core/linux/platform.h"
#include "core/linux/platform_error.h"
#include "core/runtime/critical_section.h"
#include "core/runtime/hash_table.h"
#include "core/runtime/log_text.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "core/runtime/time.h"
#include "repository/file_list.h"
#include "repository/linux/storage_file_os.h"
#include "repository/meta_file.h"
#include "repository/storage_file.h"
#include "repository/storage_file_path.h"
#include "repository/storage_state.h"

namespace {

bool ParseNumber(const char*& at, unsigned long long* value) {
    if (*at < '0' || *at > '9') return false;
    char* end = nullptr;
    errno = 0;
    *value = strtoull(at, &end, 10);
    if (errno) return false;
    at = end;
    return true;
}

constexpr uint32_t kOwnerSize = STORAGE_RECORD_OWNER_SIZE;
constexpr char kOwnerMark[] = "owner:";
// The manifest's attribute of a link entry.
constexpr uint32_t kAttributeLink = 8;

// One line of the owner's log; verbose for the lines only a verbose log shows.
void Say(StorageRecordCopies* c, uint32_t verbose, const char* format, ...) {
    char text[STORAGE_FILE_PATH_SIZE * 3 + 256];
    va_list args;
    va_start(args, format);
    String_VPrint(text, (int32_t)sizeof(text), format, args);
    va_end(args);
    if (c->Print) c->Print(c->User, verbose, text);
}

// A failure line: what failed and where, with the system's code and its own reason for it.
void SayFailed(StorageRecordCopies* c, const char* what, const char* where, int32_t error) {
    const PlatformErrorCode code = PLATFORM_ERROR_ERRNO_BASE + error;
    Say(c, 0, "%s (%s) (%d): %s", what, LogText(where).Text, code, Platform_ErrorText(code));
}

FileList* ListOf(MetaFile* meta) {
    FileList* list = nullptr;
    if (meta) MetaFile_GetFileListHandle(meta, &list);
    return list;
}

// What a replay noted of the files copies became (StorageRecordCopies::Became).
struct BecameEntry {
    uint64_t Offset; // where the record holds the entry
    uint64_t Device;
    uint64_t Inode;
    uint64_t Changed; // the moment of its last change on record
};

// Calls forget(value) for the value of every entry of the table.
template <typename Forget> void ForEachValue(HashTable* table, Forget forget) {
    HashTableMember* m = nullptr;
    if (!table) return;
    for (HashTable_MemberGetFirst(table, &m); m; HashTable_MemberGetNext(table, m, &m)) {
        uint64_t value = 0;
        HashTable_MemberGetValue(table, m, &value);
        forget(value);
    }
}

// Deletes a table whose values are blocks of `size` bytes of its own, those freed with it.
void DeleteOwning(HashTable** table, size_t size) {
    ForEachValue(*table, [size](uint64_t value) { Memory_Free(reinterpret_cast<void*>(value), size); });
    if (*table) HashTable_Delete(table);
}

HashTable* NewNameTable(uint32_t keySize = STORAGE_FILE_PATH_SIZE) {
    HashTable* table = nullptr;
    HashTable_Create(&table, keySize, 16);
    HashTable_SetValueCallback(table, nullptr, HashTable_StringKeyedValue);
    return table;
}

// Whether the index lists name.
bool Listed(FileListIndex* index, const char* name) {
    FileListMember* found = nullptr;
    return index && FileList_IndexFindByName(index, name, &found, nullptr);
}

// The block a table of DeleteOwning's kind holds for name, or none.
template <typename T> T* Held(HashTable* table, const char* name) {
    uint64_t value = 0;
    return table && HashTable_GetValue(table, name, &value) ? reinterpret_cast<T*>(value) : nullptr;
}

// Notes the entry at offset, of the file a copy of name became, as the last such entry of its name.
void NoteBecame(HashTable* became, const char* name, uint64_t offset, uint64_t device, uint64_t inode,
                uint64_t changed) {
    BecameEntry* entry = Held<BecameEntry>(became, name);
    if (!entry) {
        entry = static_cast<BecameEntry*>(Memory_Alloc(sizeof(BecameEntry)));
        HashTable_Add(became, name, (uint64_t)(uintptr_t)entry);
    }
    *entry = BecameEntry{offset, device, inode, changed};
}

// The copies folder's name: "<suffix><n>", the form of no copy's name (no leaf is empty) and of no
// listed name (StorageFilePath_IsReserved).
void CopiesFolderName(const StorageRecordCopies* c, uint32_t number, char* out, size_t size) {
    snprintf(out, size, "%s%u", c->Suffix, number);
}

// The name of name's copy within a copies folder: drawn from its whole path, so that files of one
// leaf in two folders never meet there.
void FolderCopyName(const char* name, char* out, size_t size) { StorageState_Name(name, "", out, (int32_t)size); }

} // namespace

void StorageRecord_CopiesInit(StorageRecordCopies* c, const char* folder, const char* suffix, CriticalSection* lock,
                              void* user, void (*print)(void* user, uint32_t verbose, const char* text)) {
    memset(c, 0, sizeof(*c));
    c->Lock = lock;
    c->Folder = folder;
    c->Suffix = suffix;
    c->User = user;
    c->Print = print;
    c->RecordFd = c->ReplayFd = c->ReplayOut = c->FolderLock = c->CopiesFd = -1;
    c->Copies = NewNameTable();
    c->Became = NewNameTable();
    c->Named = NewNameTable(STORAGE_FILE_PATH_SIZE * 2);
}

void StorageRecord_CopiesFree(StorageRecordCopies* c) {
    DeleteOwning(&c->Copies, sizeof(StorageRecordCopy));
    DeleteOwning(&c->Became, sizeof(BecameEntry));
    for (int32_t* fd : {&c->FolderLock, &c->CopiesFd, &c->RecordFd, &c->ReplayFd, &c->ReplayOut})
        StorageFileOS_Close(fd);
    for (HashTable** table : {&c->Named, &c->TakenOff, &c->Kept})
        if (*table) HashTable_Delete(table);
    if (c->Installed) MetaFile_Release(&c->Installed);
}

// A storage shut down records no more copies, so the folder is let go now: the backend itself may
// live on a moment in a step's completion on another thread, and the next storage of the folder
// must not find it held then. A replay under way keeps it until it ends with the backend.
void StorageRecord_Shutdown(StorageRecordCopies* c) {
    CriticalSectionGuard guard(c->Lock);
    c->ShutDown = 1;
    if (c->ReplayFd < 0) StorageFileOS_Close(&c->FolderLock);
}

void StorageRecord_SetInstalled(StorageRecordCopies* c, MetaFile* installed) {
    if (!c) return;
    if (installed) MetaFile_AddRef(installed);
    CriticalSectionGuard guard(c->Lock);
    if (c->Installed) MetaFile_Release(&c->Installed);
    c->Installed = installed;
}

void StorageRecord_SetOwner(StorageRecordCopies* c, const char* owner) {
    c->Owner[0] = 0;
    if (owner && owner[0]) String_Print(c->Owner, (int32_t)sizeof(c->Owner), "%s%.16s", kOwnerMark, owner);
}

bool StorageRecord_IsHeld(int32_t error) { return error == EPERM || error == EISDIR || error == EEXIST; }

void StorageRecord_ShowBeside(const StorageRecordCopies* c, const char* name, const char* leaf, char* out,
                              int32_t size) {
    const char* slash = strrchr(name, '/');
    String_Print(out, size, "%s%.*s%s", c->Folder, slash ? (int)(slash + 1 - name) : 0, name, leaf);
}

// No listed name has a component of the copy's form (StorageFilePath_IsReserved), and the suffix
// ends in neither a digit nor "~", so each copy name belongs to one file. Refused rather than cut:
// a cut name could be another entry's, even the file's own.
int32_t StorageRecord_CopyName(const char* suffix, const char* leaf, char* out, size_t size) {
    if ((size_t)snprintf(out, size, "%s%s", leaf, suffix) < size) return 0;
    out[0] = 0;
    return ENAMETOOLONG;
}

int32_t StorageRecord_OpenCopyFolder(StorageRecordCopies* c, int32_t directory, const char* name, uint32_t folder,
                                     int32_t* out, char* copy, size_t size) {
    CriticalSectionGuard guard(c->Lock);
    *out = -1;
    if (!folder) {
        const char* slash = strrchr(name, '/');
        const int32_t error = StorageRecord_CopyName(c->Suffix, slash ? slash + 1 : name, copy, size);
        return error ? error : StorageFileOS_Duplicate(directory, out);
    }
    FolderCopyName(name, copy, size);
    if (folder == c->CopiesNumber && c->CopiesFd >= 0) return StorageFileOS_Duplicate(c->CopiesFd, out);
    char path[96];
    const char* leaf = nullptr;
    CopiesFolderName(c, folder, path, sizeof(path));
    String_Print(path + strlen(path), 40, "/%s", copy);
    return StorageFileOS_OpenParent(c->Folder, path, 0, out, &leaf, nullptr, 1);
}

uint32_t StorageRecord_ListedInstalled(void* user, const char* name) {
    const StorageRecordCopies* c = static_cast<const StorageRecordCopies*>(user);
    CriticalSectionGuard guard(c->Lock);
    const size_t length = strlen(name);
    if (length && name[length - 1] == '/') {
        FileList* list = ListOf(c->Installed);
        if (!list) return 0;
        char listed[STORAGE_FILE_PATH_SIZE];
        FileListMember* member = nullptr;
        for (FileList_MemberGetFirst(list, &member); member; FileList_MemberGetNext(list, member, &member))
            if (FileList_MemberGetName(list, member, listed, (int32_t)sizeof(listed)) &&
                strncmp(listed, name, length) == 0)
                return 1;
        return 0;
    }
    FileListIndex* index = nullptr;
    if (c->Installed) MetaFile_GetFileListIndexHandle(c->Installed, &index);
    return Listed(index, name) ? 1 : 0;
}

namespace {

// ---- Record of copies ------------------------------------------------------------------------------
// The storage judges no name in its folder by its look, mode or owner: what stands under a copy's
// name may be another repository's copy in progress, a file of the user's that another account
// renamed there, or lie on another mount. So every copy is recorded with what identifies the file
// made (its device and inode) before any name leads to it, in the record of the installation
// (below): "<folders made>:<n>:<device>:<inode> <name>" and a NUL, <name> the file's (a name may
// hold any byte but NUL), <folders made> how many of the folders holding it were made for it, <n> 0
// beside its file and else the number of the run's copies folder it stands in, <inode> 0 for the
// folders made for a name, recorded before they are made. Each entry follows the mark of the
// repository that made it ("owner:<16 hex digits>" and a NUL, written with it), so that one
// repository never judges another's copies in a folder they use in turn.
// A copy is the storage's when the record names it so and the file under its name is that file,
// as StorageFileOS_IsCopy judges it; every reader asks that (the backend's CopyOf).

// The room for one entry of the record of copies: its fields and a path. Entries of ours are
// never longer; readers pass over a longer one whole.
constexpr uint32_t kRecordEntrySize = STORAGE_FILE_PATH_SIZE + 96;

// The record's entry that marks the installation unfinished: a sync writes it, lasting, before it
// changes anything there, and a replay keeps it until the sync has completed. No entry of a copy
// reads so (each starts with a number).
constexpr char kUnfinished[] = "unfinished";
// The fifth field of the entry of a copy taking its file's name (StorageRecord_TakeName): no moment
// of a last change, which the entry of the file a copy became holds there instead. Records of
// earlier versions have no such entry; theirs are judged as copies that never took their names.
constexpr uint64_t kTakingName = 0;
// The entry of a run's copies folder (see StorageRecord_CopiesFolder).
constexpr char kCopiesEntry[] = "copies:";

// The record's own file, found or made by descriptor (see below).
int32_t OpenCopiesRecord(StorageRecordCopies* c, uint32_t create, int32_t* fd);

// A failure of the record, named by its full name (from the installation's path, there or not).
void PrintRecordError(StorageRecordCopies* c, int32_t error) {
    if (error == EBUSY) {
        Say(c, 0, "Installation folder (%s) held by another repository (%d): %s", c->Folder,
            PLATFORM_ERROR_ERRNO_BASE + error, Platform_ErrorText(PLATFORM_ERROR_ERRNO_BASE + error));
        return;
    }
    if (!c->RecordPath[0]) {
        if (!c->RecordName[0]) StorageState_Name(c->Folder, ".copies", c->RecordName, (int32_t)sizeof(c->RecordName));
        StorageState_Path(c->RecordName, c->RecordPath, (int32_t)sizeof(c->RecordPath));
    }
    SayFailed(c, "Failed to record copies", c->RecordPath, error);
}

// A failure of the replay's own record: named, counted in *count, and the replay's error.
void ReplayFault(StorageRecordCopies* c, uint32_t* count, int32_t error) {
    PrintRecordError(c, error);
    (*count)++;
    if (!c->ReplayError) c->ReplayError = error;
}

// The folder is this storage's alone while it records copies or replays the
// record, so that no other repository's record or replay judges this one's copies. A storage shut
// down takes it again only for the stop's own removal of its copies, which lets it go at its end: a
// step that was under way on another thread as the storage shut down records no copy any more,
// rather than hold the folder again for as long as that step keeps the storage alive.
int32_t HoldFolder(StorageRecordCopies* c) {
    if (c->FolderLock >= 0) return 0;
    if (c->ShutDown && !c->TakingOff) return ECANCELED;
    return StorageFileOS_HoldFolder(c->Folder, &c->FolderLock);
}

// Appends one record. A record whose last entry lost its tail (a write cut by a
// full disk) loses that entry first: it names no copy (none is made before its record is whole),
// and so is neither read as part of this one nor, given an end, as an entry of its own. A tail
// longer than any entry of ours only gets its end, as the reader passes over such an entry whole.
// A failed append takes back what it wrote where it can, and fails the copy before it is made.
int32_t AppendRecord(StorageRecordCopies* c, int32_t fd, const char* line, uint32_t length) {
    // Only this storage appends to the record while it holds the folder, through this descriptor
    // (O_APPEND): after its own whole append the record ends where that append ended. Any other
    // state (just opened, an append that failed) is looked at.
    uint64_t size = c->WholeEnd;
    int32_t error = c->WholeEnd ? 0 : StorageFileOS_SizeOf(fd, &size);
    if (error) return error;
    char tail[kRecordEntrySize];
    uint32_t got = 0;
    const uint64_t from = size > sizeof(tail) ? size - sizeof(tail) : 0;
    if (size > from && !c->WholeEnd &&
        (error = StorageFileOS_ReadSome(fd, from, tail, (uint32_t)(size - from), &got)) != 0)
        return error;
    if (got > 0 && tail[got - 1] != 0) {
        const char* end = static_cast<const char*>(memrchr(tail, 0, got));
        if (end || from == 0) {
            size = end ? from + (uint64_t)(end - tail) + 1 : 0;
            if ((error = StorageFileOS_Truncate(fd, size)) != 0) return error;
        } else {
            if ((error = StorageFileOS_Append(fd, "", 1)) != 0) return error;
            size++;
        }
    }
    error = StorageFileOS_AppendOpen(fd, line, length);
    c->WholeEnd = error ? 0 : size + length;
    if (error) StorageFileOS_Truncate(fd, size);
    return error;
}

// The mark this storage writes: its repository's, or the bare one of a storage no repository
// named, which stands for a repository not known, as entries before any mark do.
const char* MarkOf(const StorageRecordCopies* c) { return c->Owner[0] ? c->Owner : kOwnerMark; }

// Whether the entry is a repository's mark; the mark then holds it (one too long to be ours holds
// a mark no repository has).
bool NoteOwner(const char* entry, char* owner) {
    if (strncmp(entry, kOwnerMark, sizeof(kOwnerMark) - 1) != 0) return false;
    const size_t length = strlen(entry);
    if (length < kOwnerSize) memcpy(owner, entry, length + 1);
    else String_CopyLength(owner, "owner:?", (int32_t)kOwnerSize);
    return true;
}

// Whose entries follow a mark: this repository's (a storage no repository named takes those of
// a repository not known for its own, as an earlier version did), another's, or a repository's
// not known.
enum class Owner { Mine, Other, Unknown };
Owner OwnerOf(const StorageRecordCopies* c, const char* owner) {
    if (strcmp(owner, MarkOf(c)) == 0) return Owner::Mine;
    return strcmp(owner, kOwnerMark) == 0 ? Owner::Unknown : Owner::Other;
}

// The entry behind this repository's own mark, as one write: no entry of this repository's stands
// after another's mark. Its length, both NULs included.
uint32_t Marked(const StorageRecordCopies* c, const char* entry, char* line, size_t size) {
    return (uint32_t)snprintf(line, size, "%s%c%s", MarkOf(c), 0, entry) + 1;
}

// Appends the entry, behind the mark, to the record (found or made, the folder held on the first);
// a replay under way reads to the end of the record it replays, this entry included. 0 or the
// errno value (named).
int32_t AppendMarked(StorageRecordCopies* c, const char* entry) {
    char line[kOwnerSize + kRecordEntrySize];
    const uint32_t length = Marked(c, entry, line, sizeof(line));
    int32_t error = HoldFolder(c);
    if (!error && c->ReplayFd < 0 && c->RecordFd < 0) error = OpenCopiesRecord(c, 1, &c->RecordFd);
    if (!error) error = AppendRecord(c, c->ReplayFd >= 0 ? c->ReplayFd : c->RecordFd, line, length);
    if (error) PrintRecordError(c, error);
    return error;
}

// Reads the record of copies ahead, a block at a time instead of a read per entry. The bytes of the
// record up to the end (a NUL) of an entry never change while it is open: an append only cuts what
// follows its last end. So an entry whose end a block holds is taken from there; anything else (a
// tail without its end, which an append may still cut or complete) is read afresh.
struct RecordReader {
    static constexpr uint32_t kBlock = 32 * 1024;
    explicit RecordReader(int32_t fd) : Fd(fd), Data(static_cast<char*>(Memory_Alloc(kBlock))) {}
    ~RecordReader() { Memory_Free(Data, kBlock); }
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;
    int32_t Fd;
    uint64_t At = 0; // where Data[0] lies in the record
    uint32_t Have = 0;
    char* Data;
    char Entry[kRecordEntrySize]; // the last read, whole unless a part of one too long to be ours
    bool Whole = false;
    bool Passing = false; // within one too long to be ours
};

// The entry at offset when the reader's block holds its end: its length, or -1.
int64_t HeldEntry(const RecordReader& r, uint64_t offset, uint32_t room) {
    if (offset < r.At || offset >= r.At + r.Have) return -1;
    const char* start = r.Data + (offset - r.At);
    const uint32_t left = std::min<uint32_t>((uint32_t)(r.At + r.Have - offset), room);
    const char* end = static_cast<const char*>(memchr(start, 0, left));
    return end ? end - start : -1;
}

// One record of copies read at *offset, which moves past it: 1 with the record's text in
// r.Entry, r.Whole set unless it is a part of one too long to be ours, 0 at the end. A last record
// without its end was cut while it was written and names no copy (none is made before its record
// is whole).
int32_t ReadRecord(RecordReader& r, uint64_t* offset) {
    const uint32_t room = (uint32_t)sizeof(r.Entry) - 1;
    int64_t held = HeldEntry(r, *offset, room);
    if (held < 0) {
        r.Have = 0;
        if (StorageFileOS_ReadSome(r.Fd, *offset, r.Data, RecordReader::kBlock, &r.Have) != 0) r.Have = 0;
        r.At = *offset;
        held = HeldEntry(r, *offset, room);
    }
    // No end within the room of an entry: what a read of that room alone gives.
    const uint32_t got = held >= 0 ? (uint32_t)held + 1 : std::min<uint32_t>(r.Have, room);
    if (got == 0) return 0;
    memcpy(r.Entry, r.Data + (*offset - r.At), got);
    r.Entry[got] = 0;
    const size_t length = strlen(r.Entry);
    if (length == got && got < room) return 0;
    *offset += length + (length < got ? 1 : 0);
    r.Whole = length < got && !r.Passing;
    r.Passing = length == got;
    return 1;
}

struct RecordFields {
    unsigned long Made;
    uint32_t Folder;
    uint64_t Device;
    uint64_t Inode;   // 0: the folders made for a name, recorded before they were made
    uint64_t Changed; // not 0: the file a copy became, by the moment of its last change
    bool Taking;      // the copy taking its file's name (a fifth field of kTakingName)
    char Name[STORAGE_FILE_PATH_SIZE];
};

// A record's fields; false for a record that is not one of ours, which names nothing of ours.
bool ParseRecord(const StorageRecordCopies* c, const char* record, RecordFields* f) {
    memset(f, 0, sizeof(*f));
    const char* at = record;
    unsigned long long numbers[5] = {};
    int count = 0;
    for (char end = ':'; end == ':' && count < 5; count++)
        if (!ParseNumber(at, &numbers[count]) || ((end = *at++) != ':' && end != ' ')) return false;
    if (at[-1] != ' ' || count < 4 || (count == 5 && numbers[3] == 0)) return false;
    if (numbers[1] > UINT32_MAX) return false;
    f->Made = (unsigned long)numbers[0];
    f->Folder = (uint32_t)numbers[1];
    f->Device = numbers[2];
    f->Inode = numbers[3];
    f->Changed = numbers[4];
    f->Taking = count == 5 && numbers[4] == kTakingName;
    return numbers[0] <= STORAGE_FILE_PATH_SIZE && StorageFilePath_Check(at, f->Name, STORAGE_FILE_PATH_SIZE) &&
           strcmp(f->Name, at) == 0 && !StorageFilePath_IsReserved(f->Name, c->Suffix);
}

// ---- The record's own file ---------------------------------------------------------------------------
// The record lives in the storage's state folder (StorageFileOS_OpenStateFolder), a private folder
// only this account writes into, named by the installation folder's path: nothing in the
// installation is the program's but the copies being written, nothing there has to prove itself
// ours by its mode or owner (a drive that keeps neither holds no record), and no other account can
// hold the record's name. Its first entry is the identity of the folder it was written for
// (StorageState_Identity): a folder moved, copied or made anew at the path since reads otherwise,
// and what the record says of it is not known to hold: the installation is repaired, and a copy it
// names is removed only where it is still the very file made.

// Opens this storage's record, by descriptor, for reading and writing (made with create, its first
// entry the folder's identity, kept in c->Identity). ENOENT: no record, and none made.
int32_t OpenCopiesRecord(StorageRecordCopies* c, uint32_t create, int32_t* fd) {
    *fd = -1;
    // Whatever it is opened for, the next append looks at how the record ends.
    c->WholeEnd = 0;
    StorageFileOSFolder directory, state;
    const char* leaf = nullptr;
    StorageState_Name(c->Folder, ".copies", c->RecordName, (int32_t)sizeof(c->RecordName));
    int32_t error = StorageFileOS_OpenParent(c->Folder, c->Suffix, 0, &directory.Fd, &leaf);
    if (!error) error = StorageState_Identity(directory.Fd, c->Identity, (int32_t)sizeof(c->Identity));
    if (!error) error = StorageFileOS_OpenStateFolder(create, &state.Fd);
    if (!error && !create) {
        StorageFileOSStatus status{};
        error = StorageFileOS_Status(state.Fd, c->RecordName, &status);
        if (!error && status.Kind == STORAGE_FILE_OS_MISSING) error = ENOENT;
    }
    if (!error) error = StorageFileOS_OpenFile(state.Fd, c->RecordName, STORAGE_FILE_OS_OPEN_APPEND, fd);
    uint64_t size = 0;
    if (!error) error = StorageFileOS_SizeOf(*fd, &size);
    // Made now, or cut before its first entry: it holds nothing yet, no file a copy became either.
    if (!error && size == 0) {
        DeleteOwning(&c->Became, sizeof(BecameEntry));
        c->Became = NewNameTable();
        error = StorageFileOS_Append(*fd, c->Identity, (uint32_t)strlen(c->Identity) + 1);
    }
    if (error) StorageFileOS_Close(fd);
    return error;
}

// Whether the installed manifest lists anything: an installation stands in the folder.
bool InstalledStands(const StorageRecordCopies* c) {
    FileList* list = ListOf(c->Installed);
    FileListMember* first = nullptr;
    return list && FileList_MemberGetFirst(list, &first) && first;
}

// The record read once, the last record of a name winning. One that could not be
// read (a fault of the disk, not "none there") is no empty record: it is read again at the next
// call, and until then what it holds is unknown (LoadError).
void LoadCopies(StorageRecordCopies* c) {
    if (c->CopiesLoaded) return;
    StorageFileOSFolder fd;
    const int32_t opened = c->Suffix[0] ? OpenCopiesRecord(c, 0, &fd.Fd) : ENOENT;
    c->LoadError = opened == ENOENT ? 0 : opened;
    if (c->LoadError) return;
    c->CopiesLoaded = 1;
    // Every run that changes an installation leaves its record, so an installation without one
    // was moved or copied here, installed by another account, or its record was lost: whatever
    // a stopped run may have left in it is not known, and nothing it lists is taken on trust.
    // The repository names it (StorageRecord_IsUnfinished).
    if (opened == ENOENT && c->Suffix[0] && InstalledStands(c)) {
        c->Unfinished = c->Lost = 1;
        Say(c, 1, "No record of the installation's last run (%s)", LogText(c->Folder).Text);
    }
    if (opened == 0) {
        uint64_t offset = 0;
        RecordFields f;
        char owner[kOwnerSize] = "owner:";
        RecordReader reader(fd.Fd);
        for (uint64_t at = 0; ReadRecord(reader, &offset); at = offset) {
            if (at == 0 && strcmp(reader.Entry, c->Identity) != 0 && InstalledStands(c)) {
                // Written for the folder that stood at the path before: what it says of this one is
                // not known to hold (a first installation there takes nothing on trust anyway).
                c->Unfinished = c->Moved = 1;
                Say(c, 1, "Installation moved or copied since its last run (%s)", LogText(c->Folder).Text);
            }
            if (!reader.Whole || NoteOwner(reader.Entry, owner)) continue;
            if (strcmp(reader.Entry, kUnfinished) == 0) {
                if (OwnerOf(c, owner) == Owner::Mine) c->Unfinished = 1;
                continue;
            }
            if (!ParseRecord(c, reader.Entry, &f) || f.Inode == 0) continue;
            if (f.Changed) NoteBecame(c->Became, f.Name, at, f.Device, f.Inode, f.Changed);
            if (OwnerOf(c, owner) == Owner::Other) continue;
            const StorageRecordCopy id{f.Device, f.Inode, f.Folder, 0, 0, f.Taking ? 1u : 0u};
            // The file a copy became leaves no copy of its name.
            StorageRecord_SetCopy(c, f.Name, f.Changed ? nullptr : &id);
        }
    }
}

} // namespace

void StorageRecord_SetCopy(StorageRecordCopies* c, const char* name, const StorageRecordCopy* id) {
    CriticalSectionGuard guard(c->Lock);
    if (StorageRecordCopy* old = Held<StorageRecordCopy>(c->Copies, name)) {
        HashTable_Remove(c->Copies, name);
        Memory_Free(old, sizeof(StorageRecordCopy));
    }
    if (!id) return;
    StorageRecordCopy* copy = static_cast<StorageRecordCopy*>(Memory_Alloc(sizeof(StorageRecordCopy)));
    *copy = *id;
    HashTable_Add(c->Copies, name, (uint64_t)(uintptr_t)copy);
}

bool StorageRecord_FindCopy(StorageRecordCopies* c, const char* name, StorageRecordCopy* id) {
    CriticalSectionGuard guard(c->Lock);
    LoadCopies(c);
    const StorageRecordCopy* found = Held<StorageRecordCopy>(c->Copies, name);
    if (found) *id = *found;
    return found != nullptr;
}

uint64_t StorageRecord_BecameChanged(StorageRecordCopies* c, const char* name, uint64_t device, uint64_t inode) {
    CriticalSectionGuard guard(c->Lock);
    LoadCopies(c);
    const BecameEntry* became = Held<BecameEntry>(c->Became, name);
    return became && became->Device == device && became->Inode == inode ? became->Changed : 0;
}

bool StorageRecord_AnyCopy(StorageRecordCopies* c) {
    CriticalSectionGuard guard(c->Lock);
    LoadCopies(c);
    uint32_t count = 0;
    return !c->Copies || !HashTable_GetCount(c->Copies, &count) || count != 0;
}

int32_t StorageRecord_AddCopy(StorageRecordCopies* c, const char* name, uint32_t made, uint32_t folder,
                              uint64_t device, uint64_t inode, uint64_t changed, uint32_t taking) {
    CriticalSectionGuard guard(c->Lock);
    char entry[kRecordEntrySize], fifth[24] = "";
    if (changed || taking)
        String_Print(fifth, (int32_t)sizeof(fifth), ":%llu", (unsigned long long)(taking ? kTakingName : changed));
    const int32_t at = String_Print(entry, (int32_t)sizeof(entry), "%u:%u:%llu:%llu%s %s", made, folder,
                                    (unsigned long long)device, (unsigned long long)inode, fifth, name);
    const int32_t error = AppendMarked(c, entry);
    if (!error && changed && inode)
        NoteBecame(c->Became, name, c->WholeEnd - (uint64_t)at - 1, device, inode, changed);
    return error;
}

int32_t StorageRecord_TakeName(StorageRecordCopies* c, const char* name) {
    CriticalSectionGuard guard(c->Lock);
    LoadCopies(c);
    StorageRecordCopy* id = Held<StorageRecordCopy>(c->Copies, name);
    if (!id) return 0;
    const int32_t error =
        StorageRecord_AddCopy(c, name, id->Folders, id->Folder, id->Device, id->Inode, kTakingName, 1);
    if (!error) id->Taking = 1;
    return error;
}

int32_t StorageRecord_CopiesFolder(StorageRecordCopies* c, int32_t* fd, uint32_t* number) {
    CriticalSectionGuard guard(c->Lock);
    StorageFileOSFolder top;
    int32_t error = 0;
    const char* leaf = nullptr;
    if (c->CopiesFd < 0) error = StorageFileOS_OpenParent(c->Folder, c->Suffix, 0, &top.Fd, &leaf);
    // Another account that made the name drawn first (it may list the installation) costs a draw.
    for (int attempt = 0; !error && c->CopiesFd < 0 && attempt < 8; attempt++) {
        uint32_t drawn = 0;
        if (!Platform_CryptFill(&drawn, (int32_t)sizeof(drawn))) {
            error = EIO;
            break;
        }
        drawn = drawn ? drawn : 1;
        char name[64];
        CopiesFolderName(c, drawn, name, sizeof(name));
        // On record before it is made: a kill between the two leaves nothing the record does not name.
        char entry[80];
        String_Print(entry, (int32_t)sizeof(entry), "%s%u", kCopiesEntry, drawn);
        if ((error = AppendMarked(c, entry)) != 0) break;
        if ((error = StorageFileOS_MakeCopiesFolder(top.Fd, name, &c->CopiesFd)) == EEXIST) {
            error = 0;
            continue;
        }
        // Then by its identity, before anything is made in it: a replay empties the folder made
        // alone, never another put at its name (a copy of the installation's, say).
        StorageFileOSStatus made{};
        if (!error) error = StorageFileOS_Status(c->CopiesFd, "", &made);
        if (!error) {
            String_Print(entry, (int32_t)sizeof(entry), "%s%u:%llu:%llu", kCopiesEntry, drawn,
                         (unsigned long long)made.Device, (unsigned long long)made.Inode);
            error = AppendMarked(c, entry);
        }
        if (error) StorageFileOS_Close(&c->CopiesFd);
        if (!error) c->CopiesNumber = drawn;
        if (!error) Say(c, 1, "Copies folder (%s%s)", LogText(c->Folder).Text, name);
    }
    if (error) SayFailed(c, "Failed to make a folder for copies", c->Folder, error);
    else if (c->CopiesFd < 0) error = EEXIST;
    *fd = c->CopiesFd;
    *number = c->CopiesNumber;
    return error;
}

namespace {

// Whether the record open at fd holds the folder's identity alone, as it is now.
bool IdentityAlone(const StorageRecordCopies* c, int32_t fd) {
    uint64_t size = 0;
    const size_t length = strlen(c->Identity) + 1;
    char head[STORAGE_STATE_IDENTITY_SIZE + 1];
    uint32_t got = 0;
    return StorageFileOS_SizeOf(fd, &size) == 0 && size == length && length <= sizeof(head) &&
           StorageFileOS_ReadSome(fd, 0, head, (uint32_t)length, &got) == 0 && got == length &&
           memcmp(head, c->Identity, length) == 0;
}

// A replay call's share of time: a stop is never kept waiting behind it.
std::atomic<double> replayBudget{0.1};

// Names what is left of a copy under `shown` and counts it: the record keeps naming it (true).
bool PrintLeft(StorageRecordCopies* c, const char* shown, int32_t error) {
    c->ReplayFailed++;
    // What another user or another mount holds is left by design; anything else failed.
    const char* left = error == EPERM    ? "Name of a copy held by another user"
                       : error == EXDEV  ? "Copy on another mount left"
                       : error == EEXIST ? "Not the storage's own file"
                                         : nullptr;
    if (!c->ReplayError && !left) c->ReplayError = error;
    SayFailed(c, left ? left : "Failed to remove stray copy", shown, error);
    return true;
}

// Removes up to `made` emptied folders holding name, from the deepest up, on the folder's own
// mount only; a folder that was there before the copy, or holds anything, stays.
void CollapseMade(StorageRecordCopies* c, const char* name, uint32_t made) {
    char prefix[STORAGE_FILE_PATH_SIZE];
    String_CopyLengthSafe(prefix, (int32_t)sizeof(prefix), name, (int32_t)strlen(name));
    for (char* slash; made > 0 && (slash = strrchr(prefix, '/')) != nullptr; made--) {
        *slash = 0;
        StorageFileOSFolder directory;
        const char* leaf = nullptr;
        int32_t error = StorageFileOS_OpenParent(c->Folder, prefix, 0, &directory.Fd, &leaf, nullptr, 1);
        if (!error) error = StorageFileOS_Remove(directory.Fd, leaf, 1);
        // One a kill kept from being made, or whose name the file system refuses (never made),
        // leaves those above it to go.
        if (error == ENOENT || error == ENAMETOOLONG) continue;
        if (error != 0) return;
        Say(c, 1, "Collapse directory (%s)", LogText(prefix).Text);
    }
}

// Whether the status is of the file a record identifies (a file system that keeps no lasting inode
// numbers may give it another once it was let go: then it is judged by its name alone).
bool SameIdentity(const StorageFileOSStatus& status, uint64_t device, uint64_t inode) {
    return (status.Kind == STORAGE_FILE_OS_FILE || status.Kind == STORAGE_FILE_OS_LINK) && status.Device == device &&
           status.Inode == inode;
}

// Whether the table a replay judges by lists name as a file (not as a link).
bool ListedFile(StorageRecordCopies* c, FileListIndex* index, const char* name) {
    FileListMember* found = nullptr;
    uint32_t attributes = 0;
    if (!index || !FileList_IndexFindByName(index, name, &found, nullptr)) return false;
    return !c->ReplayList || !FileList_MemberGetAttributes(c->ReplayList, found, &attributes) ||
           !(attributes & kAttributeLink);
}

// A copy that became its file in a sync that failed afterwards: where the installed manifest does
// not list that file, it is a leftover of the failed version, and goes while it is still the very
// file made. true when it could not go, or stays on record: while the installation is unfinished
// a listed one is still a file of a version not completed, which a later version that does not
// list it removes (a folder made for it may stand where that version puts a file). Before the
// version being installed is saved (STORAGE_FILE_STRAY_PENDING), one the saved manifest lists stays
// too: a run that fails now must leave every file that manifest lists, and the manifest that drops
// it, once saved, has it go.
bool RemoveUnlisted(StorageRecordCopies* c, int32_t directory, const char* leaf, const RecordFields& f,
                    FileListIndex* index, uint32_t continued) {
    const bool listed = Listed(index, f.Name) || ((continued & STORAGE_FILE_STRAY_PENDING) &&
                                                                StorageRecord_ListedInstalled(c, f.Name));
    if (listed && !c->Unfinished) return false;
    char shown[STORAGE_FILE_PATH_SIZE * 2];
    StorageRecord_ShowBeside(c, f.Name, leaf, shown, (int32_t)sizeof(shown));
    StorageFileOSStatus status{};
    const int32_t looked = StorageFileOS_Status(directory, leaf, &status);
    if (looked && looked != ENAMETOOLONG) return PrintLeft(c, shown, looked);
    if (status.Kind == STORAGE_FILE_OS_MISSING || StorageFileOS_IsCopy(directory, leaf, f.Device, f.Inode) != 0 ||
        (f.Changed && status.Changed != f.Changed)) {
        // What stands there now (the user's, or the file given a new inode by a copy of the folder)
        // is left, named once as a copy no run can prove is; a file still listed is the version's.
        if (!listed && status.Kind != STORAGE_FILE_OS_MISSING && !HashTable_ContainsKey(c->Named, shown)) {
            HashTable_Add(c->Named, shown, 1);
            SayFailed(c, "Not the storage's own file", shown, EEXIST);
        }
        return false;
    }
    if (listed) return true;
    Say(c, 1, "Remove file of a failed version (%s)", LogText(shown).Text);
    const int32_t error = StorageFileOS_RemoveCopy(directory, leaf, f.Device, f.Inode);
    return error && !StorageRecord_IsHeld(error) && PrintLeft(c, shown, error);
}

// A copy made in a folder on another mount, looked at there without any removal across it: true
// when nothing of it is left to remove (its name does not lead to it, and where it became its file,
// the manifest lists that file), so that the record lets it go instead of naming it again with
// every sync.
bool GoneAcross(StorageRecordCopies* c, const RecordFields& f, const char* copy, FileListIndex* index) {
    StorageFileOSFolder directory;
    const char* leaf = nullptr;
    if (StorageFileOS_OpenParent(c->Folder, f.Name, 0, &directory.Fd, &leaf) != 0) return false;
    for (const char* name : {copy, leaf}) {
        StorageFileOSStatus status{};
        // A name reserved (folders made) has nothing of ours at a name.
        if (StorageFileOS_Status(directory.Fd, name, &status) != 0 ||
            (f.Inode && SameIdentity(status, f.Device, f.Inode) && (name != leaf || !Listed(index, f.Name))))
            return false;
    }
    return true;
}

// The full name of name's copy, as the log shows it.
void ShowCopy(const StorageRecordCopies* c, const char* name, uint32_t folder, const char* copy, char* out,
              int32_t size) {
    if (!folder) return StorageRecord_ShowBeside(c, name, copy, out, size);
    String_Print(out, size, "%s%s%u/%s", c->Folder, c->Suffix, folder, copy);
}

// Whether the record's last entry of the copy's name says that very copy was taking its file's
// name (StorageRecord_TakeName).
bool TakingName(StorageRecordCopies* c, const RecordFields& f) {
    const StorageRecordCopy* id = Held<StorageRecordCopy>(c->Copies, f.Name);
    return id && id->Taking && id->Device == f.Device && id->Inode == f.Inode;
}

// Whether the entry at offset `at` is settled by a later one or by a file the installed version
// lists. A later entry of the same file a copy became (put on record as the storage changed it
// where it stands) holds the moment of its last change: that one judges it. Else the entry is of a
// file the installed version lists (it stands, and so do the folders holding it), or the record's
// later entry says the copy (of that identity) took its file's name, so that no name of a copy
// leads to it any more, and the folders made for the name hold that file. Nothing is left to look
// at. While the installation is unfinished, or before the version is saved, entries are judged
// where they stand.
bool Settled(const StorageRecordCopies* c, const RecordFields& f, uint64_t at, FileListIndex* index,
             uint32_t continued) {
    const BecameEntry* became = Held<BecameEntry>(c->Became, f.Name);
    const bool later = became && became->Offset > at &&
                       (!f.Inode || (f.Device == became->Device && f.Inode == became->Inode));
    if (f.Changed && later) return true;
    if (c->Unfinished || (continued & STORAGE_FILE_STRAY_PENDING)) return false;
    return (f.Changed || later) && Listed(index, f.Name);
}

// One record judged; true when it stays on record: while a copy it names is left
// (listed and kept to be continued, or not removable), and never once no copy of ours is there.
// With known, the entry is this repository's own (not an earlier version's, whose repository is
// not known).
bool ReplayRecord(StorageRecordCopies* c, const RecordFields& f, uint64_t at, FileListIndex* index,
                  uint32_t continued, bool known) {
    if (Settled(c, f, at, index, continued)) return false;
    // The copy's entry made when it was taking its file's name says all this one does.
    if (f.Inode && !f.Changed && !f.Taking && TakingName(c, f)) return false;
    char copy[STORAGE_FILE_PATH_SIZE + 8], shown[STORAGE_FILE_PATH_SIZE * 2];
    StorageFileOSFolder directory, copies;
    const char* leaf = nullptr;
    int32_t error = StorageFileOS_OpenParent(c->Folder, f.Name, 0, &directory.Fd, &leaf, nullptr, 1);
    // The folder the copy stands in: its file's, or a copies folder (gone with it: nothing stands there).
    const int32_t place =
        StorageRecord_OpenCopyFolder(c, directory.Fd, f.Name, f.Folder, &copies.Fd, copy, sizeof(copy) - 8);
    ShowCopy(c, f.Name, f.Folder, copy, shown, (int32_t)sizeof(shown));
    // A name too long to be made was never made.
    if (place == ENAMETOOLONG && !f.Folder) return false;
    // A copies folder gone (or behind a link) holds no copy of ours: nothing stands there to judge.
    const bool gone = !error && place && f.Folder;
    if (gone && place == ELOOP) SayFailed(c, "Copy behind a link left", shown, place);
    else if (!error && place && (!gone || (place != ENOENT && place != ENOTDIR && place != EXDEV))) error = place;
    // A name the file system refuses (a component longer than it holds) leads to nothing, now or
    // later: kept, the entry would fail every replay and hold the record alive for good.
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) {
        // No copy there; the folders made for it before a kill go, those above a missing one too.
        CollapseMade(c, f.Name, (uint32_t)f.Made);
        return false;
    }
    if (error == EXDEV && (f.Folder || GoneAcross(c, f, copy, index))) return false;
    // A folder on the way became a link (the user's, moved elsewhere and linked back, or anyone's):
    // no copy of ours is reached through it, now or later (no link is followed), so what stands
    // behind it is named once and the entry goes; kept, it would fail every replay for good.
    if (error == ELOOP) {
        SayFailed(c, "Copy behind a link left", shown, error);
        return false;
    }
    // Kept on record: once the mount is gone, or the failure over, a later sync removes it.
    if (error) return PrintLeft(c, shown, error);
    bool keep = false;
    if (f.Changed) {
        // Only this repository's own entries say a file is of a version it failed to install.
        keep = known && RemoveUnlisted(c, directory.Fd, leaf, f, index, continued);
    } else if (f.Inode != 0) {
        StorageFileOSStatus status{};
        if (!gone) error = StorageFileOS_Status(copies.Fd, copy, &status);
        // A copy's name longer than the file system holds was never made: nothing stands there.
        if (error == ENAMETOOLONG) error = 0;
        const int32_t judged = error || status.Kind == STORAGE_FILE_OS_MISSING
                                   ? ENOENT
                                   : StorageFileOS_IsCopy(copies.Fd, copy, f.Device, f.Inode);
        if (error) {
            keep = PrintLeft(c, shown, error);
        } else if (judged == EPERM) {
            // The very file made, but another account's now (given to it, or its inode taken over):
            // not ours to remove, and nothing of ours to keep on record, which it would hold alive
            // with every run.
            SayFailed(c, "Copy now another user's, left and taken off the record", shown, EPERM);
        } else if (judged) {
            // The copy became the file (its own entry judges that), or never got its name: what stands
            // there (the user's, a second name the user gave the copy) is not it, and is left.
            if (status.Kind != STORAGE_FILE_OS_MISSING)
                SayFailed(c, "Not the storage's own file", shown, EEXIST);
            // A copy stopped as it took its file's name, before the file it became was recorded (the
            // last entry of its name): the file there is judged by the copy's identity. One stopped
            // before (at its naming, say) never had that name: what is there is not it.
            else if (known && f.Taking && TakingName(c, f))
                keep = RemoveUnlisted(c, directory.Fd, leaf, f, index, continued);
        } else if ((continued & STORAGE_FILE_STRAY_CONTINUED) && status.Kind == STORAGE_FILE_OS_FILE &&
                   ListedFile(c, index, f.Name)) {
            // The copy of a listed file that a mask left unfinished holds the progress the next run
            // continues (a link listed there has no use for it, nor a link made for a name).
            keep = true;
        } else {
            Say(c, 1, "Remove stray copy (%s)", LogText(shown).Text);
            error = StorageFileOS_RemoveCopy(copies.Fd, copy, f.Device, f.Inode);
            if (error && !StorageRecord_IsHeld(error)) {
                keep = PrintLeft(c, shown, error);
            } else {
                const StorageRecordCopy* id = Held<StorageRecordCopy>(c->Copies, f.Name);
                if (id && id->Inode == f.Inode) StorageRecord_SetCopy(c, f.Name, nullptr);
            }
        }
    }
    // An entry of folders made for a name (inode 0) leaves them to the collapse below, its folder
    // let go first.
    StorageFileOS_Close(&directory.Fd);
    // Before the version being installed is saved, what was made for a name it lists is still of a
    // version never installed: a run that fails now must find it on record.
    if (!keep && (continued & STORAGE_FILE_STRAY_PENDING) && known && Listed(index, f.Name)) keep = true;
    if (!keep) CollapseMade(c, f.Name, (uint32_t)f.Made);
    return keep;
}

// Whether the entry names a copy this storage made and removed (see StorageRecord_RemoveMade).
bool TakenOffHere(StorageRecordCopies* c, const RecordFields& f) {
    uint64_t inode = 0;
    return c->TakenOff && f.Inode != 0 && !f.Changed && HashTable_GetValue(c->TakenOff, f.Name, &inode) &&
           inode == f.Inode;
}

// A copies folder's entry of the replay's own, noted to be judged as the replay ends: true when noted.
bool NoteFolder(StorageRecordCopies* c, const char* record) {
    unsigned long long number = 0, device = 0, inode = 0;
    const char* at = record + sizeof(kCopiesEntry) - 1;
    if (!ParseNumber(at, &number) || number == 0 || number > UINT32_MAX) return false;
    // "copies:<n>" before the folder is made, "copies:<n>:<device>:<inode>" once it is.
    if (*at == ':' && (!ParseNumber(++at, &device) || *at++ != ':' || !ParseNumber(at, &inode))) return false;
    if (*at) return false;
    uint32_t i = 0;
    while (i < c->SeenCount && c->Seen[i].Number != number) i++;
    if (i == sizeof(c->Seen) / sizeof(c->Seen[0])) return false;
    if (i == c->SeenCount) c->Seen[c->SeenCount++] = {(uint32_t)number, 0, 0, {}};
    StorageRecordCopies::SeenFolder* seen = &c->Seen[i];
    if (inode) {
        seen->Device = device;
        seen->Inode = inode;
    }
    memcpy(seen->Mark, c->ReplayOwner, sizeof(seen->Mark));
    return true;
}

// A copies folder goes once nothing is in it, and only while it is a folder of this account (the
// folder made, or one of ours a copy of the installation gave the name: empty, nothing is lost);
// true when its entry stays (something is still in it, or it could not be judged).
bool ReplayFolder(StorageRecordCopies* c, const StorageRecordCopies::SeenFolder& seen) {
    StorageFileOSFolder top;
    const char* leaf = nullptr;
    char name[64], shown[STORAGE_FILE_PATH_SIZE * 2];
    CopiesFolderName(c, seen.Number, name, sizeof(name));
    String_Print(shown, (int32_t)sizeof(shown), "%s%s", c->Folder, name);
    int32_t error = StorageFileOS_OpenParent(c->Folder, c->Suffix, 0, &top.Fd, &leaf);
    using KeptIn = std::pair<HashTable*, uint32_t>; // the copies kept, in the folder of that number
    KeptIn in{c->Kept, seen.Number};
    const auto kept = [](void* user, const char* copy) {
        const KeptIn* at = static_cast<const KeptIn*>(user);
        char key[STORAGE_FILE_PATH_SIZE];
        String_Print(key, (int32_t)sizeof(key), "%u/%s", at->second, copy);
        return at->first && HashTable_ContainsKey(at->first, key) != 0;
    };
    if (!error) error = StorageFileOS_RemoveCopiesFolder(top.Fd, name, seen.Device, seen.Inode, &in, kept);
    if (!error) Say(c, 1, "Remove copies folder (%s)", LogText(shown).Text);
    // A copy kept to be continued stands in it.
    if (!error || error == ENOTEMPTY) return error != 0;
    if (error == ENOENT) return false;
    // Kept while anything else stands there (a mount on it included): a later run removes it.
    if (error != EPERM && error != EEXIST) return PrintLeft(c, shown, error);
    SayFailed(c, "Not the storage's own folder", shown, error);
    return false;
}

// Writes the entry (and its mark where another stood before it) to what stays on record.
void KeepEntry(StorageRecordCopies* c, const char* mark, const char* record) {
    int32_t error = 0;
    if (strcmp(c->ReplayMarked, mark) != 0) {
        error = StorageFileOS_Append(c->ReplayOut, mark, (uint32_t)strlen(mark) + 1);
        if (!error) memcpy(c->ReplayMarked, mark, sizeof(c->ReplayMarked));
    }
    if (!error) error = StorageFileOS_Append(c->ReplayOut, record, (uint32_t)strlen(record) + 1);
    if (error) ReplayFault(c, &c->ReplayLost, error);
}

// A copy in a copies folder that stays on record stays in its folder as the folder is emptied.
void NoteKept(StorageRecordCopies* c, const RecordFields& f) {
    if (!f.Folder || !f.Inode) return;
    if (!c->Kept) c->Kept = NewNameTable();
    char key[STORAGE_FILE_PATH_SIZE], copy[STORAGE_FILE_PATH_SIZE];
    FolderCopyName(f.Name, copy, sizeof(copy));
    String_Print(key, (int32_t)sizeof(key), "%u/%s", f.Folder, copy);
    if (!HashTable_ContainsKey(c->Kept, key)) HashTable_Add(c->Kept, key, 1);
}

// One record judged by a replay (f: its fields, none for one that is not an entry of a copy of
// ours), written to what stays on record when it stays.
void ReplayKeep(StorageRecordCopies* c, const char* record, const RecordFields* f, uint64_t at,
                FileListIndex* index, uint32_t continued) {
    // Another repository's entries are its own replay's to judge: they stay as they are.
    const Owner owner = OwnerOf(c, c->ReplayOwner);
    if (strncmp(record, kCopiesEntry, sizeof(kCopiesEntry) - 1) == 0) {
        if (c->TakingOff || owner == Owner::Other || !NoteFolder(c, record)) KeepEntry(c, c->ReplayOwner, record);
        return;
    }
    // Taking off, only what this storage removed goes: everything else stays as it is.
    const bool mine = owner == Owner::Mine;
    if (c->TakingOff ? mine && f && TakenOffHere(c, *f)
                     : owner != Owner::Other && (!f || !ReplayRecord(c, *f, at, index, continued, mine)))
        return;
    if (f) NoteKept(c, *f);
    KeepEntry(c, c->ReplayOwner, record);
}

// Ends a replay: what stays on record replaces the record, or none is left. A replay that could
// not write down all that stays leaves the record as it was: it still names every copy.
int64_t ReplayFinish(StorageRecordCopies* c) {
    StorageFileOS_Close(&c->ReplayFd);
    for (const StorageRecordCopies::SeenFolder& seen : std::span(c->Seen, c->SeenCount)) {
        if (!ReplayFolder(c, seen)) continue;
        char entry[80];
        String_Print(entry, (int32_t)sizeof(entry), "%s%u:%llu:%llu", kCopiesEntry, seen.Number,
                     (unsigned long long)seen.Device, (unsigned long long)seen.Inode);
        KeepEntry(c, seen.Mark, entry);
    }
    c->SeenCount = 0;
    if (c->Kept) HashTable_Delete(&c->Kept);
    // The mark stays, lasting before the record it goes into replaces the one that holds it.
    if (c->Unfinished && !c->ReplayLost && !c->TakingOff) {
        char line[kOwnerSize + sizeof(kUnfinished)];
        int32_t error = StorageFileOS_Append(c->ReplayOut, line, Marked(c, kUnfinished, line, sizeof(line)));
        if (!error) error = StorageFileOS_SyncFile(c->ReplayOut);
        if (error) ReplayFault(c, &c->ReplayLost, error);
    }
    StorageFileOSStatus out{};
    int32_t error = StorageFileOS_Status(c->ReplayOut, "", &out);
    // What stays lasts before the record it replaces goes.
    const bool empty = out.Size <= c->ReplayOutStart;
    if (!error && !c->ReplayLost && (!c->Unfinished || c->TakingOff) && (!empty || c->ReplayStands))
        error = StorageFileOS_SyncFile(c->ReplayOut);
    StorageFileOS_Close(&c->ReplayOut);
    // What stays on record takes the record's name, or none is left; a stop between the two leaves
    // the record as it was, which names every copy still.
    char written[sizeof(c->RecordName) + 2];
    String_Print(written, (int32_t)sizeof(written), "%s~", c->RecordName);
    StorageFileOSFolder directory;
    bool replaced = false;
    if (!error) error = StorageFileOS_OpenStateFolder(0, &directory.Fd);
    // An installation that stands keeps a record naming its folder alone: the next run knows by
    // it that nothing was left unfinished.
    if (!error && (c->ReplayLost || (empty && !c->ReplayStands))) {
        error = StorageFileOS_Remove(directory.Fd, written, 0);
        if (!error && !c->ReplayLost) replaced = (error = StorageFileOS_Remove(directory.Fd, c->RecordName, 0)) == 0;
    } else if (!error) {
        replaced = (error = StorageFileOS_RenameBetween(directory.Fd, written, directory.Fd, c->RecordName)) == 0;
    }
    // What stays on record holds its entries elsewhere: where each file a copy became is on record
    // is not known any more, so its entries are judged where they stand (the safe side) until the
    // record gets new ones; what it was when last on record still holds, for a change the storage
    // makes to it in place.
    if (replaced) ForEachValue(c->Became, [](uint64_t value) { reinterpret_cast<BecameEntry*>(value)->Offset = 0; });
    if (error == ENOENT) error = 0;
    if (!error) error = StorageFileOS_SyncFolder(directory.Fd);
    if (error) ReplayFault(c, &c->ReplayFailed, error);
    // A replay that judged the whole record leaves every copy to it: what this storage made and
    // still knows is from then on what the record keeps, no longer what a failure of this run removes.
    if (!c->TakingOff)
        ForEachValue(c->Copies, [](uint64_t value) { reinterpret_cast<StorageRecordCopy*>(value)->Made = 0; });
    return c->ReplayFailed == 0 && c->ReplayLost == 0 ? 1 : 0;
}

// What makes the record's entries last: descriptors of its own of the record and the state folder.
int32_t FlushOf(StorageRecordCopies* c, StorageRecordMarkFlush* flush) {
    int32_t error = StorageFileOS_Duplicate(c->RecordFd, &flush->Record);
    if (!error && (error = StorageFileOS_OpenStateFolder(0, &flush->Folder)) != 0) StorageFileOS_Close(&flush->Record);
    return error;
}

} // namespace

int64_t StorageRecord_Replay(StorageRecordCopies* c, MetaFile* installed, uint32_t continued) {
    if (!c->Folder[0] || !c->Suffix[0]) return 1;
    if (c->ReplayFd < 0) {
        c->ReplayError = 0;
        StorageFileOSFolder probe;
        int32_t error = OpenCopiesRecord(c, 0, &probe.Fd);
        // No record: this storage made no copy that can be left. One naming the folder alone,
        // as it is, has nothing to replay either.
        if (error == ENOENT || error == ENOTDIR) return 1;
        c->ReplayStands = installed || c->TakingOff;
        if (!error && c->ReplayStands && IdentityAlone(c, probe.Fd)) return 1;
        // Another repository's copies are judged by its own replay only.
        if (!error) error = HoldFolder(c);
        if (!error) {
            StorageFileOS_Close(&c->RecordFd);
            LoadCopies(c);
            error = OpenCopiesRecord(c, 0, &c->ReplayFd);
        }
        // What stays on record is written anew beside it, its scratch from a stopped replay
        // written over.
        StorageFileOSFolder directory;
        char scratch[sizeof(c->RecordName) + 2];
        String_Print(scratch, (int32_t)sizeof(scratch), "%s~", c->RecordName);
        if (!error) error = StorageFileOS_OpenStateFolder(0, &directory.Fd);
        if (!error) error = StorageFileOS_OpenFile(directory.Fd, scratch, 1, &c->ReplayOut);
        if (!error) error = StorageFileOS_Truncate(c->ReplayOut, 0);
        c->ReplayOutStart = strlen(c->Identity) + 1;
        if (!error) error = StorageFileOS_Append(c->ReplayOut, c->Identity, (uint32_t)c->ReplayOutStart);
        if (error && c->ReplayOut >= 0) StorageFileOS_Remove(directory.Fd, scratch, 0);
        if (error) {
            PrintRecordError(c, error);
            // A folder another repository holds is named and left by design.
            if (error != EBUSY) c->ReplayError = error;
            StorageFileOS_Close(&c->ReplayFd);
            StorageFileOS_Close(&c->ReplayOut);
            return 0;
        }
        // A replay that ended left no folder seen nor copy kept (ReplayFinish); the first pass
        // starts with the unknown repository's mark.
        c->ReplayOffset = c->ReplayPass = c->ReplayFailed = c->ReplayLost = 0;
        // The run's copies are all in: its folder goes with the replay once they are.
        StorageFileOS_Close(&c->CopiesFd);
        c->CopiesNumber = 0;
        c->ReplayMarked[0] = 0;
    }
    FileListIndex* index = nullptr;
    if (installed) MetaFile_GetFileListIndexHandle(installed, &index);
    c->ReplayList = ListOf(installed);
    const double start = Time_GetCurrent();
    RecordReader reader(c->ReplayFd);
    for (; c->ReplayPass < 2; c->ReplayPass++) {
        // A pass that reads the record from its start finds entries before any mark.
        if (c->ReplayOffset == 0) String_CopyLength(c->ReplayOwner, kOwnerMark, (int32_t)sizeof(c->ReplayOwner));
        reader.Passing = false;
        for (uint64_t at = c->ReplayOffset; ReadRecord(reader, &c->ReplayOffset); at = c->ReplayOffset) {
            // One too long to be ours is passed over to its end.
            if (!reader.Whole || NoteOwner(reader.Entry, c->ReplayOwner)) continue;
            // Names reserved (folders made) are judged once every copy is: a folder made for one may
            // hold a copy recorded after it, and is empty only once that is gone. What was recorded
            // while the first pass ran is judged by the second, whatever it is.
            RecordFields f;
            const bool parsed = ParseRecord(c, reader.Entry, &f);
            const bool reserved = parsed && f.Inode == 0;
            if (reserved != (c->ReplayPass == 1) && !(c->ReplayPass == 1 && at >= c->ReplayEnd)) continue;
            ReplayKeep(c, reader.Entry, parsed ? &f : nullptr, at, index, continued);
            if (Time_GetCurrent() - start >= (c->TakingOff ? 1e9 : replayBudget.load())) return -1;
        }
        if (c->ReplayPass == 0) {
            c->ReplayEnd = c->ReplayOffset;
            c->ReplayOffset = 0;
        }
    }
    return ReplayFinish(c);
}

void StorageRecord_SetReplayBudget(double seconds) {
    replayBudget.store(seconds);
}

int32_t StorageRecord_MarkWrite(StorageRecordCopies* c, StorageRecordMarkFlush* flush) {
    flush->Record = flush->Folder = -1;
    if (!c->Folder[0] || !c->Suffix[0]) return 0;
    LoadCopies(c);
    if (c->LoadError) return c->LoadError;
    // A record lost is written anew, the mark in it, before the repair changes anything.
    if (c->Unfinished && !c->Lost) {
        c->Repairing = 1;
        return 0;
    }
    c->Repairing = c->Lost;
    int32_t error = AppendMarked(c, kUnfinished);
    if (error) return error;
    // The entry, and the record's name when it was made now, last before the first change: the
    // record and the state folder that names it are flushed, through descriptors of the caller's,
    // so that the flush may run while nothing changes. A replay under way carries the mark into what
    // stays on record when it ends: the record it reads is flushed here.
    if (c->ReplayFd >= 0) {
        if (!(error = StorageFileOS_SyncFile(c->ReplayFd))) c->Unfinished = 1;
    } else {
        error = FlushOf(c, flush);
    }
    if (error) PrintRecordError(c, error);
    else c->Lost = 0;
    return error;
}

int32_t StorageRecord_Flush(StorageRecordCopies* c) {
    CriticalSectionGuard guard(c->Lock);
    StorageRecordMarkFlush flush{-1, -1};
    if (c->RecordFd < 0) return 0;
    const int32_t error = FlushOf(c, &flush);
    return error ? error : StorageRecord_MarkFlush(&flush);
}

int32_t StorageRecord_MarkFlush(StorageRecordMarkFlush* flush) {
    if (flush->Record < 0) return 0;
    int32_t error = StorageFileOS_SyncFile(flush->Record);
    if (!error) error = StorageFileOS_SyncFolder(flush->Folder);
    StorageFileOS_Close(&flush->Record);
    StorageFileOS_Close(&flush->Folder);
    return error;
}

void StorageRecord_MarkSettle(StorageRecordCopies* c, int32_t error) {
    if (error) PrintRecordError(c, error);
    else c->Unfinished = 1;
}

int32_t StorageRecord_MarkUnfinished(StorageRecordCopies* c) {
    if (!c) return 0;
    CriticalSectionGuard guard(c->Lock);
    StorageRecordMarkFlush flush;
    int32_t error = StorageRecord_MarkWrite(c, &flush);
    if (!error && flush.Record >= 0) StorageRecord_MarkSettle(c, error = StorageRecord_MarkFlush(&flush));
    return error;
}

int64_t StorageRecord_IsUnfinished(StorageRecordCopies* c) {
    if (!c) return 0;
    CriticalSectionGuard guard(c->Lock);
    if (!c->Folder[0] || !c->Suffix[0]) return 0;
    LoadCopies(c);
    return c->LoadError ? -1 : c->Lost ? 2 : c->Moved ? 3 : c->Unfinished ? 1 : 0;
}

void StorageRecord_SetFinished(StorageRecordCopies* c) {
    if (!c) return;
    CriticalSectionGuard guard(c->Lock);
    c->Unfinished = c->Repairing = c->Lost = c->Moved = 0;
}

int32_t StorageRecord_ReplayError(StorageRecordCopies* c) {
    if (!c) return 0;
    CriticalSectionGuard guard(c->Lock);
    return c->ReplayError;
}

int32_t StorageRecord_RemoveMade(StorageRecordCopies* c, void* user, bool (*busy)(void* user, const char* name)) {
    CriticalSectionGuard guard(c->Lock);
    if (!c->Folder[0] || !c->Suffix[0] || !c->CopiesLoaded || c->ReplayFd >= 0) return 0;
    int32_t failed = 0;
    for (bool again = true; again;) {
        again = false;
        HashTableMember* m = nullptr;
        // A removal ends the walk before the member it freed is stepped past.
        for (HashTable_MemberGetFirst(c->Copies, &m); m; HashTable_MemberGetNext(c->Copies, m, &m)) {
            uint64_t value = 0;
            const void* key = nullptr;
            char name[STORAGE_FILE_PATH_SIZE];
            HashTable_MemberGet(c->Copies, m, &key, &value);
            String_CopyLength(name, static_cast<const char*>(key), (int32_t)sizeof(name));
            const StorageRecordCopy id = *reinterpret_cast<const StorageRecordCopy*>(value);
            if (!id.Made || (busy && busy(user, name))) continue;
            StorageFileOSFolder directory, copies;
            const char* leaf = nullptr;
            char copy[STORAGE_FILE_PATH_SIZE + 8] = "", shown[STORAGE_FILE_PATH_SIZE * 2];
            int32_t error = StorageFileOS_OpenParent(c->Folder, name, 0, &directory.Fd, &leaf, nullptr, 1);
            if (!error)
                error = StorageRecord_OpenCopyFolder(c, directory.Fd, name, id.Folder, &copies.Fd, copy, sizeof(copy));
            ShowCopy(c, name, id.Folder, copy, shown, (int32_t)sizeof(shown));
            if (!error) error = StorageFileOS_RemoveCopy(copies.Fd, copy, id.Device, id.Inode);
            // Gone with its folder is gone too; what no longer is the very copy made (another's now,
            // reached by a second name, put there since) is the next run's to judge, on record.
            if (error == ENOENT || error == ENOTDIR) error = 0;
            if (!error) {
                Say(c, 1, "Remove copy of a failed run (%s)", LogText(shown).Text);
                if (!c->TakenOff) c->TakenOff = NewNameTable();
                HashTable_Add(c->TakenOff, name, id.Inode);
                StorageRecord_SetCopy(c, name, nullptr);
                // The table changed under the walk: it starts again (each copy goes once).
                again = true;
                break;
            }
            // Left on record as it is, and not tried again by this run.
            reinterpret_cast<StorageRecordCopy*>(value)->Made = 0;
            // A copy on another mount is left as the replay leaves it (nothing is removed across one).
            if (!StorageRecord_IsHeld(error) && error != EXDEV) {
                SayFailed(c, "Failed to remove copy of a failed run", shown, error);
                if (!failed) failed = error;
            }
        }
    }
    if (c->TakenOff) {
        // The record written anew without those removed: a stop waits on the record alone, never
        // on the replay's share of time.
        c->TakingOff = 1;
        int64_t done = -1;
        while (done < 0) done = StorageRecord_Replay(c, nullptr, 0);
        c->TakingOff = 0;
        HashTable_Delete(&c->TakenOff);
        // Named by the replay; without an error of its own, another repository held the folder.
        if (done == 0 && !failed) failed = c->ReplayError ? c->ReplayError : EBUSY;
    }
    if (c->ShutDown && c->ReplayFd < 0) StorageFileOS_Close(&c->FolderLock);
    return failed;
}
