// The one-file-per-piece backend: a piece's path comes from the template, is held to the name rule
// (the manifest id in it is remote input) and is reached below the directory without links.
#include "repository/storage_file_split.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/linux/platform_error.h"
#include "core/linux/platform_file.h"
#include "core/platform/async_file.h"
#include "core/platform/path.h"
#include "core/runtime/app_config_keys.h"
#include "core/runtime/class_family.h"
#include "core/runtime/critical_section.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "core/runtime/time.h"
#include "repository/linux/storage_file_os.h"
#include "repository/meta_file.h"
#include "repository/digest_table.h"
#include "repository/storage_file.h"
#include "repository/storage_file_internal.h"
#include "repository/storage_file_path.h"
#include "repository/storage_request.h"

struct StorageFilePiece {
    Class Header;
    // Prepared at creation; all of the backend's logging goes through it.
    ClassPrint Print;
    // Set by Configure only when a storage is given. It serves as the fallback storage for name
    // expansion and as the meter and IO-time target.
    Storage* Front;
    StoragePrintFunc FrontPrint;
    // The resolved directory that piece names are placed below. Written under Lock in Configure.
    char OutputPath[STORAGE_FILE_PATH_SIZE];
    // The piece path template. Written under Lock in Configure and copied under Lock before each
    // expansion.
    char PieceFormat[STORAGE_FILE_PATH_SIZE];
    // Either 0 or STORAGE_FILE_NO_BUFFER, chosen by the systemBuffer setting.
    uint32_t ExtraFileFlags;
    // Guards the three configured fields and serialises directory collapse in Erase.
    CriticalSection* Lock;
};

namespace {

// One piece transfer in flight.
struct PieceTransfer {
    // Holds a reference taken just before the transfer starts; TransferComplete drops it.
    StorageFilePiece* Backend;
    StorageOperation* Operation;
    StorageRequest* Request;
    AsyncFile* File;
    // The request buffer at the piece's offset. It is handed back to the request in
    // TransferComplete.
    uint8_t* Pointer;
    // The byte count to move, already clamped to the buffer.
    uint32_t Amount;
    // Nonzero for Put, zero for Get.
    uint32_t Write;
};

void PreparePrint(StorageFilePiece* b) {
    ClassPrint_Prepare(&b->Print, b, "StorageFilePiece", StorageFilePiece_PrintInternal);
}

// Every entry point passes through this class check before touching fields.
StorageFilePiece* Backend(void* instance) {
    StorageFilePiece* b = static_cast<StorageFilePiece*>(instance);
    CLASS_CHECK(b, STORAGE_FILE_PIECE_CLASS_ID);
    return b;
}

constexpr auto Finish = StorageFileInternal_Finish;
constexpr auto FinishError = StorageFileInternal_FinishError;

// The piece's name below the directory, expanded from the template and held to the name rule.
int64_t PieceName(StorageFilePiece* b, StorageOperation* operation, MetaFile* meta, int32_t index, char* name) {
    // The operation's storage is preferred; the configured front is used only when the operation
    // has none.
    Storage* storage = nullptr;
    Storage_OperationGetStorage(operation, &storage);
    if (!storage) storage = b->Front;
    char format[STORAGE_FILE_PATH_SIZE];
    char expanded[STORAGE_FILE_PATH_SIZE];
    {
        // The template is copied under the lock so that a concurrent Configure cannot change it
        // mid-expansion.
        CriticalSectionGuard guard(b->Lock);
        String_CopyLengthSafe(format, (int32_t)sizeof(format), b->PieceFormat, (int32_t)strlen(b->PieceFormat));
    }
    // Storage_Format fills the template from the manifest and piece index. Its failure refuses the
    // piece.
    if (!storage || !Storage_Format(storage, format, meta, index, nullptr, expanded, (int32_t)sizeof(expanded)))
        return 0;
    // The whole path must fit its 320 bytes; the name rule also keeps it below the directory.
    const int32_t room = (int32_t)(STORAGE_FILE_PATH_SIZE - strlen(b->OutputPath));
    // With an OutputPath of 40 bytes, room is 280, so the checked name plus its terminator keeps
    // the joined path within 320 bytes. A room of 1 or less refuses every name.
    return room > 1 && StorageFilePath_Check(expanded, name, room);
}

// Passed to Collapse in Erase to log each directory it removes.
int64_t CollapsePrint(void* user, const char* directory) {
    StorageFilePiece_VerboseLog(static_cast<StorageFilePiece*>(user), 0, "Collapse Directory (%s)", directory);
    return 1;
}

int64_t TransferComplete(AsyncFile*, void* user, uint64_t, void*, uint32_t transferred, int32_t error) {
    PieceTransfer* t = static_cast<PieceTransfer*>(user);
    StorageFilePiece* b = t->Backend;
    // Reads count their transferred bytes toward the request's content length even when the read
    // failed.
    if (!t->Write) StorageRequest_AddContentLength(t->Request, transferred);
    uint32_t code = 0, extended = 0;
    if (error != 0) {
        code = STORAGE_ERROR_OS;
        extended = (uint32_t)(PLATFORM_ERROR_ERRNO_BASE + error);
    } else if (t->Write && transferred < t->Amount) {
        code = STORAGE_ERROR_UNDERFLOW;
    } else if (t->Write && !AsyncFile_TruncateAt(t->File, (int64_t)t->Amount)) {
        // A longer piece left from before would follow the new one into every later read.
        code = STORAGE_ERROR_OS;
        extended = (uint32_t)AsyncFile_GetLastError(t->File);
    }
    // The file is closed and the buffer returned before the operation is reported complete. The
    // operation pointer is saved because the record is freed first.
    AsyncFile_Close(t->File);
    AsyncFile_Release(&t->File);
    StorageRequest_ReleasePointer(t->Request, &t->Pointer);
    StorageOperation* operation = t->Operation;
    Memory_Free(t, sizeof(PieceTransfer));
    Storage_OperationComplete(operation, code, extended);
    // The backend reference is dropped last, since this may delete the backend.
    StorageFilePiece_Release(reinterpret_cast<void**>(&b));
    return 1;
}

int64_t Transfer(StorageFilePiece* b, StorageOperation* operation, uint32_t write) {
    StorageRequest* request = nullptr;
    StorageRequestMember* member = nullptr;
    Storage_OperationGetRequest(operation, &request);
    Storage_OperationGetMember(operation, &member);
    // Without a request or member there is nothing to transfer, so the step ends with invalid
    // content.
    if (!request || !member) return Finish(operation, STORAGE_ERROR_INVALID_CONTENT, 0);
    // The first member of a piece moves the whole piece.
    if (!StorageRequest_MemberIsIndexFirst(request, member)) return Finish(operation, 0, 0);
    MetaFile* meta = nullptr;
    PieceList* pieces = nullptr;
    StorageRequest_GetMetaFileHandle(request, &meta);
    if (meta) MetaFile_GetPieceListHandle(meta, &pieces);
    uint32_t index = 0, bufferOffset = 0, allocated = 0, pieceLength = 0;
    StorageRequest_MemberGetIndex(request, member, &index);
    // A piece stored without padding sits at its unpadded place in the buffer: the padded
    // place of any piece but the first would write (or read) another piece's bytes.
    Storage* storage = nullptr;
    uint32_t storageFlags = 0;
    Storage_OperationGetStorage(operation, &storage);
    if (storage) Storage_GetFlags(storage, &storageFlags);
    // A write follows the request's pad flag; a read follows the storage's pad flag.
    const bool padded = write ? StorageRequest_HasFlag(request, STORAGE_REQUEST_FLAG_PAD) != 0
                              : (storageFlags & STORAGE_FLAG_PAD) != 0;
    if (padded) StorageRequest_MemberGetBufferOffset(request, member, &bufferOffset);
    else StorageRequest_MemberGetUnpadBufferOffset(request, member, &bufferOffset);
    StorageRequest_AllocSize(request, &allocated);
    if (pieces) PieceList_GetPieceLength(pieces, &pieceLength);
    char name[STORAGE_FILE_PATH_SIZE];
    if (!meta || !PieceName(b, operation, meta, (int32_t)index, name))
        return Finish(operation, STORAGE_ERROR_INVALID_CONTENT, 0);

    // A read asks for the piece length plus STORAGE_REQUEST_SLACK. A write starts at 0 and sums
    // its members below.
    uint64_t amount = write ? 0 : (uint64_t)pieceLength + STORAGE_REQUEST_SLACK;
    // Runs only for writes. It starts at this member and adds the length, plus padding when
    // padded, of each following member with the same index up to the piece's last. Members of 100
    // and 50 bytes with 12 bytes of padding on the first give 162 when padded.
    for (StorageRequestMember* m = write ? member : nullptr; m; StorageRequest_MemberGetNext(request, m, &m)) {
        uint32_t length = 0, padding = 0, memberIndex = 0;
        StorageRequest_MemberGetIndex(request, m, &memberIndex);
        if (memberIndex != index) break;
        StorageRequest_MemberGetLength(request, m, &length);
        StorageRequest_MemberGetPadding(request, m, &padding);
        amount += length + (padded ? padding : 0);
        if (StorageRequest_MemberIsIndexLast(request, m)) break;
    }
    // With 1000 bytes allocated, an offset of 900 and an amount of 150, a read is cut to 100,
    // while a write ends with SIZE_LIMIT.
    if (bufferOffset > allocated) return Finish(operation, STORAGE_ERROR_SIZE_LIMIT, 0);
    if (amount > allocated - bufferOffset) {
        // A read stops at the buffer's end; a write never takes bytes from beyond it.
        if (write) return Finish(operation, STORAGE_ERROR_SIZE_LIMIT, 0);
        amount = allocated - bufferOffset;
    }

    StorageFileOSFolder directory, fd;
    const char* leaf = nullptr;
    // The pieces are the program's own, kept until applied: their folders stay private.
    int32_t error = StorageFileOS_OpenParent(b->OutputPath, name, write ? STORAGE_FILE_OS_CREATE_PRIVATE : 0,
                                             &directory.Fd, &leaf);
    StorageFileOSStatus status{};
    // Only an existing regular file is made mutable and writable before it is reopened for
    // writing. A missing leaf, or a failed status, skips this.
    if (!error && write && StorageFileOS_Status(directory, leaf, &status) == 0 && status.Kind == STORAGE_FILE_OS_FILE) {
        Platform_EnsurePathMutableAt(directory, leaf);
        StorageFileOS_EnsureWritable(directory, leaf);
    }
    if (!error) error = StorageFileOS_OpenFile(directory, leaf, write, &fd.Fd);
    if (error) return FinishError(operation, error);

    // Every field is filled except File and Pointer, which are set just below.
    PieceTransfer* t = static_cast<PieceTransfer*>(Memory_AllocZero(sizeof(PieceTransfer)));
    *t = PieceTransfer{b, operation, request, nullptr, nullptr, (uint32_t)amount, write};
    // If no buffer pointer is obtained, the record is freed and the step ends with SIZE_LIMIT.
    if (!StorageRequest_GetPointerAt(request, bufferOffset, &t->Pointer) || !t->Pointer) {
        Memory_Free(t, sizeof(PieceTransfer));
        return Finish(operation, STORAGE_ERROR_SIZE_LIMIT, 0);
    }
    // Twice the path size, so the directory and a full name both fit.
    char shown[STORAGE_FILE_PATH_SIZE * 2];
    String_Print(shown, (int32_t)sizeof(shown), "%s%s", b->OutputPath, name);
    // Options go only into the log line; the open itself takes write and ExtraFileFlags.
    const uint32_t options = (write ? STORAGE_FILE_OPEN_READ | STORAGE_FILE_OPEN_WRITE
                                    : STORAGE_FILE_OPEN_READ | STORAGE_FILE_OPEN_SHARED | STORAGE_FILE_OPEN_PARTIAL) |
                             b->ExtraFileFlags;
    StorageFilePiece_VerboseLog(b, 0, "Open (%s) (%d)", shown, (int32_t)options);
    // std::exchange hands the descriptor to the AsyncFile and leaves -1 behind in fd.
    StorageFileInternal_OpenAsync(b->Front, std::exchange(fd.Fd, -1), shown, write, b->ExtraFileFlags, &t->File);
    // The reference is taken before the transfer starts, so the backend outlives it until
    // TransferComplete.
    StorageFilePiece_AddRef(b);
    // The transfer runs at offset 0. Returning 1 only means the step began; its result is reported
    // from TransferComplete.
    if (write) AsyncFile_Write(t->File, 0, t->Pointer, t->Amount, t, TransferComplete);
    else AsyncFile_Read(t->File, 0, t->Pointer, t->Amount, t, TransferComplete);
    return 1;
}

int64_t DeleteHandle(void** handle) {
    StorageFilePiece* b = static_cast<StorageFilePiece*>(*handle);
    CLASS_CHECK(b, STORAGE_FILE_PIECE_CLASS_ID);
    // The lock is deleted before the shared free clears the class id and frees the object.
    CriticalSection_Delete(&b->Lock);
    return StorageFileInternal_Free<StorageFilePiece>(handle);
}

// Nothing is held beyond a step.
void Shutdown(StorageFilePiece*) {}

} // namespace

STORAGE_FILE_BACKEND(StorageFilePiece, StorageFilePiece, STORAGE_FILE_PIECE_CLASS_ID, PreparePrint, Shutdown)

int64_t StorageFilePiece_Create(void** instance) {
    ASSERT_POINTER(instance);
    *instance = nullptr;
    StorageFilePiece* b =
        StorageFileInternal_New<StorageFilePiece>(STORAGE_FILE_PIECE_CLASS_ID, DeleteHandle);
    // The lock exists before any Configure or transfer can use it.
    CriticalSection_Create(&b->Lock);
    // Looked up once, before transfers on several threads read it.
    PreparePrint(b);
    ClassPrint_IsVerboseLevel(&b->Print, 0);
    *instance = b;
    return 1;
}

int64_t StorageFilePiece_Configure(void* instance, Storage* storage, void* context, Dictionary* dictionary,
                                   uint32_t* outFlags) {
    StorageFilePiece* b = Backend(instance);
    // Bit 1 of outFlags is the only flag this backend reports.
    if (outFlags) *outFlags = 0;
    // A null storage keeps any front set earlier.
    if (storage) b->Front = storage;
    uint32_t systemBuffer = 1;
    // The setting defaults to true; false selects STORAGE_FILE_NO_BUFFER below.
    StorageFileInternal_GetBoolean(context, dictionary, "systemBuffer", kAppConfigStorageSystemBuffer, 1,
                                   &systemBuffer);
    char format[STORAGE_FILE_PATH_SIZE];
    // The template can come from the storage's dictionary, the engine configuration or this
    // default.
    StorageFileInternal_GetString(context, dictionary, "pieceFormat", kAppConfigStoragePieceFormat,
                                  "{targetInfoHash}/{targetDigest}.quarvpiece", format,
                                  (int32_t)sizeof(format));
    char text[STORAGE_FILE_PATH_SIZE];
    char path[STORAGE_FILE_PATH_SIZE];
    // The path is taken only from the storage's dictionary, never from the engine. A missing,
    // empty or unresolvable path fails configuration and leaves the earlier fields unchanged.
    if (!dictionary || !Dictionary_GetStringByKey(dictionary, "path", text, (int32_t)sizeof(text)) ||
        !text[0] || !Path_Resolve(text, path, (int32_t)sizeof(path) - 1)) {
        StorageFilePiece_Print(b, "Configuration dictionary missing %s", "path");
        return 0;
    }
    Path_FixSlash(path, (int32_t)sizeof(path), 1);
    {
        CriticalSectionGuard guard(b->Lock);
        b->ExtraFileFlags = systemBuffer ? 0u : (uint32_t)STORAGE_FILE_NO_BUFFER;
        String_CopyLengthSafe(b->PieceFormat, (int32_t)sizeof(b->PieceFormat), format, (int32_t)strlen(format));
        String_CopyLengthSafe(b->OutputPath, (int32_t)sizeof(b->OutputPath), path, (int32_t)strlen(path));
    }
    // The front is identified by the directory it stores into.
    if (b->Front) Storage_SetIdentifier(b->Front, b->OutputPath);
    // Bit 1 is reported when the directory holds nothing.
    if (outFlags && Path_IsDirectoryEmpty(b->OutputPath)) *outFlags |= 1;
    return 1;
}

int64_t StorageFilePiece_Dump(void* instance, Storage*, Dictionary* dictionary) {
    StorageFilePiece* b = Backend(instance);
    ASSERT_POINTER(dictionary);
    // Held for the whole dump, so the three values come from one configuration.
    CriticalSectionGuard guard(b->Lock);
    Dictionary_SetInt32ByKey(dictionary, "extraFileFlags", (int32_t)b->ExtraFileFlags);
    Dictionary_SetStringByKey(dictionary, "outputPath", b->OutputPath);
    Dictionary_SetStringByKey(dictionary, "pieceFormat", b->PieceFormat);
    return 1;
}

int64_t StorageFilePiece_Exists(void* instance, StorageOperation* operation) {
    StorageFilePiece* b = Backend(instance);
    StorageRequest* request = nullptr;
    StorageRequestMember* member = nullptr;
    MetaFile* meta = nullptr;
    Storage_OperationGetRequest(operation, &request);
    Storage_OperationGetMember(operation, &member);
    if (request) StorageRequest_GetMetaFileHandle(request, &meta);
    uint32_t index = 0;
    if (request && member) StorageRequest_MemberGetIndex(request, member, &index);
    char name[STORAGE_FILE_PATH_SIZE];
    if (!request || !member || !meta || !PieceName(b, operation, meta, (int32_t)index, name))
        return Finish(operation, STORAGE_ERROR_INVALID_CONTENT, 0);
    StorageFileOSFolder directory;
    int32_t error = StorageFileOS_OpenParent(b->OutputPath, name, 0, &directory.Fd, &directory.Leaf);
    StorageFileOSStatus status{};
    if (!error) error = StorageFileOS_Status(directory, directory.Leaf, &status);
    // A missing leaf, or a non-directory on the way, means the piece is not stored.
    if (error == ENOENT || error == ENOTDIR) return Finish(operation, STORAGE_NOT_FOUND, 0);
    if (error) return FinishError(operation, error);
    // A link at the leaf is refused rather than followed.
    if (status.Kind == STORAGE_FILE_OS_LINK) return Finish(operation, STORAGE_ERROR_INVALID_CONTENT, 0);
    // Only a regular file counts as present; a directory or other kind reports not found.
    return Finish(operation, status.Kind == STORAGE_FILE_OS_FILE ? 0u : (uint32_t)STORAGE_NOT_FOUND, 0);
}

int64_t StorageFilePiece_Get(void* instance, StorageOperation* operation) {
    return Transfer(Backend(instance), operation, 0);
}

int64_t StorageFilePiece_Put(void* instance, StorageOperation* operation) {
    return Transfer(Backend(instance), operation, 1);
}

int64_t StorageFilePiece_Erase(void* instance, StorageOperation* operation) {
    StorageFilePiece* b = Backend(instance);
    MetaFile* meta = nullptr;
    PieceList* pieces = nullptr;
    // The default of -1 is rejected below when the operation supplies no index.
    int32_t index = -1, total = 0;
    Storage_OperationGetMetaFile(operation, &meta);
    Storage_OperationGetPieceIndex(operation, &index);
    if (meta) MetaFile_GetPieceListHandle(meta, &pieces);
    if (pieces) PieceList_GetPieceTotal(pieces, &total);
    char name[STORAGE_FILE_PATH_SIZE];
    if (!meta || index < 0 || index >= total || !PieceName(b, operation, meta, index, name))
        return Finish(operation, STORAGE_ERROR_INVALID_CONTENT, 0);
    // The digest string is used only for the log line.
    char digest[134];
    PieceList_GetDigestStringByIndex(pieces, index, digest, (int32_t)sizeof(digest));
    StorageFilePiece_VerboseLog(b, 0, "Erase (%s)", digest);
    StorageFileOSFolder directory;
    const char* leaf = nullptr;
    int32_t error = StorageFileOS_OpenParent(b->OutputPath, name, 0, &directory.Fd, &leaf);
    // When a folder on the way is missing there is nothing to erase, and the erase succeeds.
    if (error == ENOENT || error == ENOTDIR) return Finish(operation, 0, 0);
    StorageFileOSStatus status{};
    if (!error) error = StorageFileOS_Status(directory, leaf, &status);
    // A link at the leaf becomes ELOOP, which FinishError reports as invalid content.
    if (!error && status.Kind == STORAGE_FILE_OS_LINK) error = ELOOP;
    // Removal is tried only when something is there. An ENOENT from the removal itself still
    // counts as erased.
    if (!error && status.Kind != STORAGE_FILE_OS_MISSING &&
        (error = StorageFileOS_Remove(directory, leaf, 0)) == ENOENT)
        error = 0;
    if (error) return FinishError(operation, error);
    {
        CriticalSectionGuard guard(b->Lock);
        // Runs under the lock so that two erases do not collapse the same folders at once. Its
        // result does not change the outcome of the erase.
        StorageFileInternal_Collapse(b->OutputPath, name, b, CollapsePrint);
    }
    // Only a successful erase stamps the front's IO time.
    if (b->Front) Storage_SetIOTime(b->Front, Time_GetCurrent());
    return Finish(operation, 0, 0);
}

int64_t StorageFilePiece_FileErase(void* instance, StorageOperation* operation) {
    Backend(instance);
    // Erasing whole files is refused for every call.
    return Finish(operation, STORAGE_NOT_SUPPORTED, 0);
}

int64_t StorageFilePiece_FileComplete(void* instance, StorageOperation* operation) {
    Backend(instance);
    // There is nothing to finish per file, so the step always succeeds.
    return Finish(operation, 0, 0);
}
