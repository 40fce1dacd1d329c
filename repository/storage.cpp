// Storage front: the object, the table of backend rows, binding by name, configuration, settings,
// bandwidth, dump and path templates. The step chains and shutdown live in storage_chain.cpp.
#include "repository/storage.h"

#include <cstring>
#include <mutex>

#include "core/runtime/class_family.h"
#include "core/runtime/critical_section.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/memory.h"
#include "core/runtime/meter_rw.h"
#include "core/runtime/pool.h"
#include "core/runtime/string.h"
#include "core/runtime/string_expand.h"
#include "core/runtime/string_print.h"
#include "core/runtime/time.h"
#include "repository/meta_file.h"
#include "repository/digest_table.h"
#include "repository/storage_internal.h"

namespace {

// The "type" names in row order.
constexpr const char* kTypeNames[] = {"file", "filePiece", "http", "httpPiece"};
// kRowCount must match the number of entries in kTypeNames, because RowSlot and
// Storage_NameFromInterface walk both arrays with the same index.
constexpr int32_t kRowCount = 4;
// This is the slot that Storage_InterfaceFromName falls back to for a null or unknown name, so any
// such type binds the httpPiece row.
constexpr int32_t kRowHTTPPiece = 3;

// There is one atomic pointer per type name, loaded without any storage lock. A slot stays null
// until a row is stored, and registering a null row empties it again.
std::atomic<const StorageInterface*> g_rows[kRowCount];

// Set while the built-in rows go in, so that their own registration does not wait for itself.
thread_local bool t_registeringBuiltins = false;

// The built-in rows go in first, so that a row registered later (a test's) replaces them.
void EnsureBuiltinRows() {
    static std::once_flag once;
    // call_once runs the registration once per process. Any other thread that asks for a row
    // meanwhile waits until it returns, so none sees a half-filled table.
    std::call_once(once, [] {
        // The registration comes back through Storage_RegisterInterface. Without this flag, that
        // call would enter call_once on the same flag from inside its own callable, which does not
        // return.
        t_registeringBuiltins = true;
        Storage_RegisterBuiltinInterfaces();
        t_registeringBuiltins = false;
    });
}

// Returns the index of type in kTypeNames, compared without case, so "HTTP" gives 2 and any other
// name gives -1.
int32_t RowSlot(const char* type) {
    for (int32_t i = 0; i < kRowCount; ++i)
        if (String_CompareWithoutCase(type, kTypeNames[i])) return i;
    return -1;
}

void PreparePrint(Storage* s) {
    ClassPrint_Prepare(&s->Print, s, "Storage", nullptr);
}

// Every entry but SetActive must be present.
void CheckRow(const StorageInterface* row) {
    // Rejected and GetMembers, like SetActive, are not checked here, so a row may leave them null.
    ASSERT_POINTER(row->Name);
    ASSERT_POINTER(row->Create);
    ASSERT_POINTER(row->AddRef);
    ASSERT_POINTER(row->Release);
    ASSERT_POINTER(row->SetPrintCallback);
    ASSERT_POINTER(row->Configure);
    ASSERT_POINTER(row->Shutdown);
    ASSERT_POINTER(row->Dump);
    ASSERT_POINTER(row->Process);
    ASSERT_POINTER(row->Exists);
    ASSERT_POINTER(row->Get);
    ASSERT_POINTER(row->Put);
    ASSERT_POINTER(row->Erase);
    ASSERT_POINTER(row->FileErase);
    ASSERT_POINTER(row->FileComplete);
}

// Takes the bound row and instance away under the lock, then lets the instance go.
void Unbind(Storage* s) {
    // The pair is swapped out in one locked section, and Release runs only after the guard has
    // closed, so the backend's teardown does not run under the storage lock.
    const StorageInterface* row = nullptr;
    void* instance = nullptr;
    {
        CriticalSectionGuard guard(s->Lock);
        row = s->Row;
        instance = s->Instance;
        s->Row = nullptr;
        s->Instance = nullptr;
    }
    // An instance without a row, or a row without an instance, is dropped from the storage without
    // any Release call.
    if (row && instance) row->Release(&instance);
}

int64_t DeleteHandle(void** handle) {
    // This is the Header.Delete hook set in Storage_Create. Teardown goes in order: backend, then
    // this storage's queued events, then the queue reference, pools, meter and lock.
    Storage* s = static_cast<Storage*>(*handle);
    Unbind(s);
    EventQueue_RemoveInstance(s->Queue, s);
    // Held until here: the backend's last reference may go with the backend (its metafile's
    // request held the queue), and the storage still has its own events to take off it.
    if (s->Queue) EventQueue_Release(&s->Queue);
    Pool_Delete(&s->Operations);
    Pool_Delete(&s->Challenges);
    MeterRW_Release(&s->Meter);
    CriticalSection_Delete(&s->Lock);
    // Wiping the password buffer before the memory goes back leaves no copy of it in freed memory.
    memset(s->Password, 0, sizeof(s->Password));
    Memory_Free(s, sizeof(Storage));
    *handle = nullptr;
    return 1;
}

// The bound row and instance, read under the lock: the row is called outside it.
const StorageInterface* BoundRow(Storage* s, void** instance) {
    // Both fields are read in one locked section, so the returned row and instance belong
    // together.
    CriticalSectionGuard guard(s->Lock);
    *instance = s->Instance;
    return s->Row;
}

// Counts the repository may forgive more often than they were counted stop at zero.
void DecrementToZero(std::atomic<uint32_t>* count) {
    // On failure, compare_exchange_weak reloads current, so the loop retries with the fresh value;
    // once current is 0 it stops without writing. Example: 3 becomes 2, while 0 stays 0 instead of
    // wrapping to 4294967295.
    uint32_t current = count->load();
    while (current && !count->compare_exchange_weak(current, current - 1)) {
    }
}

// "pad, gzip, vcdiff, aes256" words, case and blanks ignored, unknown words skipped.
uint32_t FlagsFromWords(const char* text) {
    // In the order of their flags' bits, from STORAGE_FLAG_PAD on.
    static constexpr const char* kWords[] = {"pad", "gzip", "vcdiff", "aes256"};
    // The loop below maps word i to STORAGE_FLAG_PAD << i, which is right only while the four
    // flags are 1, 2, 4, 8 in this order.
    static_assert(STORAGE_FLAG_GZIP == 2 && STORAGE_FLAG_VCDIFF == 4 && STORAGE_FLAG_AES256 == 8);
    uint32_t flags = 0;
    // Example: " GZip , aes256,foo" splits at the commas into " GZip ", " aes256" and "foo".
    // Trimming and case-free matching give 2 | 8 = 10, and "foo" adds nothing.
    for (const char* p = text; *p;) {
        // strcspn gives the segment length up to the next comma or the end. An empty segment, as
        // in "pad,,gzip", matches no word.
        const size_t length = strcspn(p, ",");
        size_t first = 0, last = length;
        while (first < last && (p[first] == ' ' || p[first] == '\t')) ++first;
        while (last > first && (p[last - 1] == ' ' || p[last - 1] == '\t')) --last;
        // The length is compared first, so "gz" or "padding" cannot match a word by its prefix.
        for (uint32_t i = 0; i < 4; i++)
            if (last - first == strlen(kWords[i]) &&
                String_CompareLengthWithoutCase(p + first, kWords[i], (int32_t)(last - first)))
                flags |= STORAGE_FLAG_PAD << i;
        p += length;
        // The comma is stepped over only when not at the terminator, so a trailing comma ends the
        // loop.
        if (*p) p++;
    }
    return flags;
}

struct FormatContext {
    // Null when no manifest is given; TargetInfoHash and TargetDigest then fail the whole format.
    MetaFile* Target;
    // TargetIndex prints this value as it is, even when negative, while TargetDigest needs 0 <=
    // Index < piece total.
    int32_t Index;
    // A null value leaves {SourceInfoHash} unexpanded without failing the format.
    const char* Source;
    // A target name with no value (no manifest, no such piece) fails the whole format, so that
    // no path is built with a token left in it.
    bool Failed;
};

// This is the String_Expand callback. It answers 1 after writing the value of a name it fills and
// 0 otherwise, and only a target name it cannot fill sets Failed.
int64_t FormatKey(void* user, const char* name, char*, char* value, int32_t capacity) {
    FormatContext* c = static_cast<FormatContext*>(user);
    if (String_CompareWithoutCase(name, "SourceInfoHash")) {
        if (!c->Source) return 0;
        String_CopyLength(value, c->Source, capacity);
        return 1;
    }
    if (String_CompareWithoutCase(name, "TargetIndex")) {
        // Example: Index 7 gives "7", and -1 gives "-1".
        String_Print(value, capacity, "%d", c->Index);
        return 1;
    }
    const bool infoHash = String_CompareWithoutCase(name, "TargetInfoHash");
    // Any name other than the four returns here without setting Failed.
    if (!infoHash && !String_CompareWithoutCase(name, "TargetDigest")) return 0;
    if (infoHash && c->Target) {
        // A manifest without an id gives an empty value.
        MetaFile_GetId(c->Target, value, capacity);
        return 1;
    }
    PieceList* pieces = nullptr;
    int32_t total = 0;
    // Each step must succeed in turn: the manifest's piece list handle, a non-null list, its
    // total, an index inside [0, total), then the digest string copied into value.
    if (!infoHash && c->Target && MetaFile_GetPieceListHandle(c->Target, &pieces) && pieces &&
        PieceList_GetPieceTotal(pieces, &total) && c->Index >= 0 && c->Index < total &&
        PieceList_GetDigestStringByIndex(pieces, c->Index, value, capacity))
        return 1;
    // Reached for TargetInfoHash with no manifest, and for TargetDigest whenever the chain above
    // breaks.
    c->Failed = true;
    return 0;
}

} // namespace

CLASS_PRINT_FAMILY(Storage, Storage, STORAGE_CLASS_ID, PreparePrint)

int64_t Storage_RegisterInterface(const char* type, const StorageInterface* row) {
    ASSERT_POINTER(type);
    // Unknown type names are refused before the built-in rows are loaded.
    const int32_t slot = RowSlot(type);
    if (slot < 0) return 0;
    // The built-in rows go in first, so that a row registered here is never replaced by them.
    if (!t_registeringBuiltins) EnsureBuiltinRows();
    // A null row is accepted without checks and empties the slot.
    if (row) CheckRow(row);
    // The store replaces the slot's previous row; storages already bound keep their own Row
    // pointer and instance.
    g_rows[slot].store(row);
    return 1;
}

const StorageInterface* Storage_InterfaceFromName(const char* name) {
    EnsureBuiltinRows();
    // A null name, or a name not in kTypeNames such as "ftp", falls back to the httpPiece slot.
    const int32_t slot = name ? RowSlot(name) : -1;
    return g_rows[slot < 0 ? kRowHTTPPiece : slot].load();
}

const char* Storage_NameFromInterface(const StorageInterface* row) {
    // Checked before the table is loaded, so a null row never triggers the built-in registration.
    if (!row) return "none";
    EnsureBuiltinRows();
    // Rows are matched by pointer; a row registered under two names reports the first of its
    // slots.
    for (int32_t i = 0; i < kRowCount; ++i)
        if (g_rows[i].load() == row) return kTypeNames[i];
    return "unknown";
}

int64_t Storage_Create(Storage** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    // Zeroed memory leaves Row, Instance, Queue, counters, flags, identifier and password empty
    // until they are set.
    Storage* s = static_cast<Storage*>(Memory_AllocZero(sizeof(Storage)));
    s->Header.ClassId = STORAGE_CLASS_ID;
    s->Header.RefCount = 1;
    s->Header.Delete = DeleteHandle;
    Class_GenerateInstanceIdReal(s);
    // IOTime starts at the creation time rather than at zero.
    s->IOTime = Time_GetCurrent();
    MeterRW_Create(&s->Meter);
    Pool_Create(&s->Operations);
    Pool_SetMemorySize(s->Operations, 96);
    Pool_SetChunkSize(s->Operations, 10);
    Pool_SetAllowLock(s->Operations, 1);
    Pool_Create(&s->Challenges);
    Pool_SetMemorySize(s->Challenges, sizeof(StorageChallenge));
    Pool_SetChunkSize(s->Challenges, 5);
    Pool_SetAllowLock(s->Challenges, 1);
    CriticalSection_Create(&s->Lock);
    *handle = s;
    return 1;
}

CLASS_BASICS(Storage, Storage, STORAGE_CLASS_ID)

int64_t Storage_Configure(Storage* storage, void* context, Dictionary* dictionary, uint32_t* outFlags) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    ASSERT_POINTER(dictionary);
    uint32_t localFlags = 0;
    // A null outFlags is allowed; the backend then writes into a local value that is discarded.
    if (!outFlags) outFlags = &localFlags;
    *outFlags = 0;
    const char* type = nullptr;
    // A missing or null "type" fails before any binding, leaving the current row bound.
    if (!Dictionary_GetStringPtrByKey(dictionary, "type", &type) || !type) {
        Storage_Print(storage, "Configuration dictionary missing %s", "type");
        return 0;
    }
    uint32_t flags = 0;
    uint32_t flagType = 0;
    if (Dictionary_GetTypeByKey(dictionary, "flags", &flagType)) {
        double number = -1;
        const char* words = nullptr;
        // JSON documents hold every number as Float64: a whole number there is an integer too.
        if ((flagType == DICTIONARY_TYPE_INT64 || flagType == DICTIONARY_TYPE_FLOAT64) &&
            Dictionary_GetFloat64ByKey(dictionary, "flags", &number) && number >= 0 && number <= 4294967295.0 &&
            number == (double)(uint32_t)number) {
            flags = (uint32_t)number;
        } else if (flagType == DICTIONARY_TYPE_STRING && Dictionary_GetStringPtrByKey(dictionary, "flags", &words) &&
                   words) {
            // Word lists go through FlagsFromWords, so "gzip, aes256" gives 10.
            flags = FlagsFromWords(words);
        } else {
            // Any other entry type, or a number that fails the checks above, ends the call before
            // binding.
            Storage_Print(storage, "Configuration dictionary invalid flag type (%d)", (int32_t)flagType);
            return 0;
        }
    }
    // Bits that name no encoding would only confuse the stage selection.
    flags &= STORAGE_FLAG_PAD | STORAGE_FLAG_GZIP | STORAGE_FLAG_VCDIFF | STORAGE_FLAG_AES256;
    // With flags 19, the mask above leaves 3. Unknown names still yield the httpPiece row, so this
    // fails only when the looked-up slot is empty.
    const StorageInterface* row = Storage_InterfaceFromName(type);
    if (!row) {
        Storage_Print(storage, "Storage backend not available (%s)", type);
        return 0;
    }
    // The installed files and a remote copy of them are never encoded.
    if (String_CompareWithoutCase(type, "file") || String_CompareWithoutCase(type, "http")) flags = STORAGE_FLAG_PAD;
    // Flags are stored after binding, then the bound instance is read back under the lock and
    // handed to the backend's Configure, whose result is this call's result.
    Storage_SetInterface(storage, row);
    storage->Flags.store(flags);
    void* instance = nullptr;
    Storage_GetInterfaceHandle(storage, &instance);
    return row->Configure(instance, storage, context, dictionary, outFlags);
}

int64_t Storage_SetInterface(Storage* storage, const StorageInterface* row) {
    const StorageInterface* bound = nullptr;
    // Setting the row already bound keeps the existing instance and its state; only a different
    // row creates a new instance.
    if (Storage_GetInterface(storage, &bound) && bound == row) return 1;
    // The old instance is released before the new one is created, so a failed Create leaves the
    // storage with no backend.
    Unbind(storage);
    if (!row) return 1;
    CheckRow(row);
    void* instance = nullptr;
    // A failed Create, or a success that yields a null instance, returns 0 with nothing bound.
    if (!row->Create(&instance) || !instance) return 0;
    // The print callback is set before the pair is published under the lock, so readers of Row and
    // Instance find an instance that is ready.
    row->SetPrintCallback(instance, storage, Storage_Print);
    CriticalSectionGuard guard(storage->Lock);
    storage->Row = row;
    storage->Instance = instance;
    return 1;
}

int64_t Storage_HasInterface(Storage* storage) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    CriticalSectionGuard guard(storage->Lock);
    return storage->Row ? 1 : 0;
}

int64_t Storage_GetInterface(Storage* storage, const StorageInterface** row) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    ASSERT_POINTER(row);
    CriticalSectionGuard guard(storage->Lock);
    *row = storage->Row;
    return *row ? 1 : 0;
}

int64_t Storage_GetInterfaceHandle(Storage* storage, void** instance) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    ASSERT_POINTER(instance);
    CriticalSectionGuard guard(storage->Lock);
    *instance = storage->Instance;
    return *instance ? 1 : 0;
}

int64_t Storage_GetFlags(Storage* storage, uint32_t* flags) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    ASSERT_POINTER(flags);
    *flags = storage->Flags.load();
    return 1;
}

int64_t Storage_SetFlags(Storage* storage, uint32_t flags) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    storage->Flags.store(flags);
    return 1;
}

int64_t Storage_GetIdentifier(Storage* storage, char* buffer, int32_t size) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    ASSERT_POINTER(buffer);
    CriticalSectionGuard guard(storage->Lock);
    String_CopyLength(buffer, storage->Identifier, size);
    return 1;
}

int64_t Storage_SetIdentifier(Storage* storage, const char* identifier) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    CriticalSectionGuard guard(storage->Lock);
    // A null identifier is stored as an empty string.
    String_CopyLength(storage->Identifier, identifier ? identifier : "", (int32_t)sizeof(storage->Identifier));
    return 1;
}

int64_t Storage_GetPassword(Storage* storage, char* buffer, int32_t size) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    ASSERT_POINTER(buffer);
    CriticalSectionGuard guard(storage->Lock);
    String_CopyLength(buffer, storage->Password, size);
    return 1;
}

int64_t Storage_SetPassword(Storage* storage, const char* password) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    CriticalSectionGuard guard(storage->Lock);
    // Clearing the whole buffer first removes the tail of a longer previous password that the new
    // copy would not overwrite.
    memset(storage->Password, 0, sizeof(storage->Password));
    String_CopyLength(storage->Password, password ? password : "", (int32_t)sizeof(storage->Password));
    return 1;
}

int64_t Storage_GetEventQueueHandle(Storage* storage, EventQueue** queue) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    ASSERT_POINTER(queue);
    *queue = storage->Queue;
    return 1;
}

int64_t Storage_SetEventQueueHandle(Storage* storage, EventQueue* queue) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    // AddRef comes before Release, so setting the queue already held never drops its last
    // reference in between.
    if (queue) EventQueue_AddRef(queue);
    if (storage->Queue) EventQueue_Release(&storage->Queue);
    storage->Queue = queue;
    return 1;
}

int64_t Storage_GetTrafficControllerHandle(Storage* storage, void** controller) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    ASSERT_POINTER(controller);
    *controller = storage->TrafficController;
    return 1;
}

int64_t Storage_SetTrafficControllerHandle(Storage* storage, void* controller) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    // The controller is stored as given; no reference is taken on it.
    storage->TrafficController = controller;
    return 1;
}

int64_t Storage_SetDeltaSourceCallback(Storage* storage, void* user, StorageDeltaSourceFunc function) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    CriticalSectionGuard guard(storage->Lock);
    // Both fields are set under one lock, so readers never see the user of one callback paired
    // with another function.
    storage->DeltaUser = user;
    storage->DeltaFunction = function;
    return 1;
}

int64_t Storage_GetErrorCount(Storage* storage, uint32_t* count) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    ASSERT_POINTER(count);
    *count = storage->ErrorCount.load();
    return 1;
}

int64_t Storage_DecrementErrorCount(Storage* storage) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    // Extra decrements leave the count at 0 instead of wrapping.
    DecrementToZero(&storage->ErrorCount);
    return 1;
}

int64_t Storage_GetPendingRequests(Storage* storage, uint32_t* count) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    ASSERT_POINTER(count);
    *count = storage->PendingRequests.load();
    return 1;
}

int64_t Storage_IncrementPendingRequests(Storage* storage) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    // The increment has no upper guard; only the decrement stops, at zero.
    storage->PendingRequests.fetch_add(1);
    return 1;
}

int64_t Storage_DecrementPendingRequests(Storage* storage) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    DecrementToZero(&storage->PendingRequests);
    return 1;
}

int64_t Storage_GetIOTime(Storage* storage, double* time) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    ASSERT_POINTER(time);
    // IOTime is a plain double, so it is read and written under the lock instead of atomically.
    CriticalSectionGuard guard(storage->Lock);
    *time = storage->IOTime;
    return 1;
}

int64_t Storage_SetIOTime(Storage* storage, double time) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    CriticalSectionGuard guard(storage->Lock);
    storage->IOTime = time;
    return 1;
}

int64_t Storage_GetOverallUsage(Storage* storage, uint64_t* read, uint64_t* write) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    return MeterRW_GetOverallUsage(storage->Meter, read, write);
}

int64_t Storage_GetMaxBandwidth(Storage* storage, double* read, double* write) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    return MeterRW_GetMaxBandwidth(storage->Meter, read, write);
}

int64_t Storage_GetCurrentBandwidth(Storage* storage, double* read, double* write) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    return MeterRW_GetCurrentBandwidth(storage->Meter, read, write);
}

int64_t Storage_GetLimitBandwidth(Storage* storage, int32_t* read, int32_t* write) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    return MeterRW_GetLimitBandwidth(storage->Meter, read, write);
}

int64_t Storage_SetLimitBandwidth(Storage* storage, int32_t read, int32_t write) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    return MeterRW_SetLimitBandwidth(storage->Meter, read, write);
}

int64_t Storage_GetMeterRWHandle(Storage* storage, MeterRW** meter) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    ASSERT_POINTER(meter);
    *meter = storage->Meter;
    return 1;
}

int64_t Storage_SetActive(Storage* storage, uint32_t active) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    // ShuttingDown is checked before the row is fetched, and the check is made only here; Process
    // and Dump forward regardless.
    if (storage->ShuttingDown.load()) return 0;
    void* instance = nullptr;
    const StorageInterface* row = BoundRow(storage, &instance);
    // SetActive is the optional entry, so a backend without it makes this call answer 0.
    if (!row || !row->SetActive) return 0;
    return row->SetActive(instance, storage, active);
}

int64_t Storage_Process(Storage* storage) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    void* instance = nullptr;
    const StorageInterface* row = BoundRow(storage, &instance);
    if (!row) return 0;
    return row->Process(instance, storage);
}

int64_t Storage_Reset(Storage* storage) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    // Flags, identifier, counters, meter, queue and callbacks stay as they are; only the backend,
    // the password and this storage's queued events go.
    Unbind(storage);
    Storage_SetPassword(storage, "");
    EventQueue_RemoveInstance(storage->Queue, storage);
    // A reset storage can be configured and used again.
    storage->ShuttingDown.store(false);
    return 1;
}

int64_t Storage_Dump(Storage* storage, Dictionary* dictionary) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    ASSERT_POINTER(dictionary);
    void* instance = nullptr;
    const StorageInterface* row = BoundRow(storage, &instance);
    // The type name comes from the same locked snapshot as the instance, so it names the row whose
    // Dump runs below, or "none" when unbound.
    Dictionary_SetStringByKey(dictionary, "type", Storage_NameFromInterface(row));
    Dictionary_SetStringByKey(dictionary, "id", storage->Header.InstanceId);
    Dictionary_SetInt32ByKey(dictionary, "errorCount", (int32_t)storage->ErrorCount.load());
    Dictionary_SetInt32ByKey(dictionary, "pendingRequests", (int32_t)storage->PendingRequests.load());
    uint64_t read = 0, write = 0;
    MeterRW_GetOverallUsage(storage->Meter, &read, &write);
    Dictionary_SetInt64ByKey(dictionary, "readBytes", (int64_t)read);
    Dictionary_SetInt64ByKey(dictionary, "writeBytes", (int64_t)write);
    double readSpeed = 0, writeSpeed = 0;
    // readSpeed and writeSpeed are reused: they first hold the maxima, then the current values.
    MeterRW_GetMaxBandwidth(storage->Meter, &readSpeed, &writeSpeed);
    Dictionary_SetFloat64ByKey(dictionary, "maxReadSpeed", readSpeed);
    Dictionary_SetFloat64ByKey(dictionary, "maxWriteSpeed", writeSpeed);
    MeterRW_GetCurrentBandwidth(storage->Meter, &readSpeed, &writeSpeed);
    Dictionary_SetFloat64ByKey(dictionary, "readSpeed", readSpeed);
    Dictionary_SetFloat64ByKey(dictionary, "writeSpeed", writeSpeed);
    // The backend adds its own entries after the common keys above.
    if (row) row->Dump(instance, storage, dictionary);
    return 1;
}

int64_t Storage_Format(Storage* storage, const char* format, MetaFile* targetManifest, int32_t targetIndex,
                       const char* sourceInfoHash, char* output, int32_t size) {
    CLASS_CHECK(storage, STORAGE_CLASS_ID);
    ASSERT_POINTER(format);
    ASSERT_POINTER(output);
    // With no room even for a terminator, nothing is written.
    if (size < 1) return 0;
    FormatContext context{targetManifest, targetIndex, sourceInfoHash, false};
    const int32_t copied = String_CopyLength(output, format, size);
    // A copy count that reaches size is taken as a template that did not fit, and 0 is returned
    // before any expansion; an empty template is exempt.
    if (copied >= size && format[0]) return 0;
    // String_Expand replaces tokens in place in output through FormatKey, and its result is
    // returned only when no target token failed.
    const int64_t expanded = String_Expand(output, size, &context, FormatKey);
    if (!context.Failed) return expanded;
    // On failure the output is emptied, so no caller gets a path that still holds a token.
    output[0] = 0;
    return 0;
}
