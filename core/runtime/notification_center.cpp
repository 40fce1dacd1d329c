// The process-wide notification centre: observer tables keyed by "Type.Name.InstanceId", the
// queue of handed-over and delayed notifications, script observers and script references.
#include "core/runtime/notification_center.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string_view>

#include "core/formats/interop.h"
#include "core/formats/json.h"
#include "core/runtime/class.h"
#include "core/runtime/critical_section.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/hash_table.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/pool.h"
#include "core/runtime/signal.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "core/runtime/thread.h"
#include "core/runtime/time.h"

namespace {

// Stands in for any part left null; a key built from three nulls, "Global.Global.Global", is the
// all-wildcard record that FireInternal delivers every notification to.
constexpr const char* kGlobal = "Global";

// Intrusive doubly linked list; the tag is checked by every list operation.
template <typename T> struct NcList {
    // Must equal the Tag of every entry the list holds: ListAppend, ListPrepend and ListUnlink
    // compare the two and abort on a mismatch.
    uint32_t Tag;
    T* First;
    T* Last;
    // Kept in step by the three list helpers; NotificationCenter_Process compares it before and
    // after a pass to detect queue growth.
    int32_t Count;
};

} // namespace

struct ObserverEntry {
    uint32_t Tag;
    // Nonzero once RemoveInstanceObserver has matched this entry; from then on deliveries skip it,
    // and RemovalFlush unlinks and frees it later.
    uint32_t Removed;
    void* User;
    NotificationObserverCallback Callback;
    ObserverEntry* Next;
    ObserverEntry* Previous;
};

struct NotificationKey {
    uint32_t Tag;
    // The three texts are the key's parts as given; a null part is stored as an empty text, not as
    // "Global".
    char Type[NOTIFICATIONCENTER_TEXT_SIZE];
    char Name[NOTIFICATIONCENTER_TEXT_SIZE];
    char Instance[NOTIFICATIONCENTER_TEXT_SIZE];
    // Observers are called in list order, so NotificationCenter_AddInstanceObserverFirst puts an
    // observer ahead of those already registered.
    NcList<ObserverEntry> Observers;
};

// The hand-over of a cross-thread fire. Signal_Set may still touch the signal after the waiter
// has seen it raised, so the signal is deleted by whichever side finishes with it last.
struct FireCompletion {
    // Raised by CompleteFire on the owner thread; the blocked caller in NotificationCenter_Fire
    // waits on it.
    Signal* Done;
    // Starts at 2, one for the waiter and one for the queued entry; ReleaseCompletion frees the
    // signal and the block when it drops to zero.
    std::atomic<int32_t> Users;
};

struct FireEntry {
    uint32_t Tag;
    char Type[NOTIFICATIONCENTER_TEXT_SIZE];
    char Name[NOTIFICATIONCENTER_TEXT_SIZE];
    char Instance[NOTIFICATIONCENTER_TEXT_SIZE];
    // Both are in seconds: QueueFire stores the current time and the millisecond delay divided by
    // 1000, and the entry is due once now minus QueuedAt reaches Delay.
    double QueuedAt;
    double Delay;
    // The entry's own dictionary, merged from the caller's info; it stays null when no info was
    // given, and FreeFireEntry releases it.
    Dictionary* Info;
    // Null for delayed fires and for fires made on the owner thread; set only for a cross-thread
    // NotificationCenter_Fire that blocks.
    FireCompletion* Completion;
    FireEntry* Next;
    FireEntry* Previous;
};

struct RemovalEntry {
    uint32_t Tag;
    // The built key is kept so RemovalFlush can remove the record from the Keys table once its
    // last observer is gone.
    char Key[NOTIFICATIONCENTER_KEY_SIZE];
    NotificationKey* Record;
    ObserverEntry* Observer;
    RemovalEntry* Next;
    RemovalEntry* Previous;
};

// One entry per "NotificationCenter.Process" record, so that each pass can call those observers
// without a table lookup.
struct ProcessEntry {
    uint32_t Tag;
    NotificationKey* Record;
    ProcessEntry* Next;
    ProcessEntry* Previous;
};

struct NotificationCenter {
    Class Header;
    CriticalSection* Lock;
    // The thread that called NotificationCenter_Init; fires from it are delivered at once, and
    // queued fires from any other thread are delivered on it.
    uint32_t OwnerThreadId;
    int32_t Verbose;
    // Maps each built key, compared without case, to its NotificationKey pointer stored as a
    // 64-bit value.
    HashTable* Keys;
    // A set of instance texts: the value is always 1, so retaining twice needs only one unretain
    // to clear it.
    HashTable* Retained;
    Pool* KeyPool;
    Pool* ObserverPool;
    Pool* FirePool;
    Pool* RemovalPool;
    Pool* ProcessPool;
    Dictionary* Spare;
    NcList<FireEntry> FireList;
    NcList<RemovalEntry> Removals;
    NcList<ProcessEntry> ProcessObservers;
    Dictionary* InteropReferences;
    // Counts the passes that ended with more queued entries than they started with; Remove reports
    // it when verbose.
    int32_t QueueGrowthCount;
    // Observer calls in progress on the centre's thread: while one walks a list with the lock
    // released, a nested pass must not unlink (and free) entries under it.
    int32_t DeliveryDepth;
    // Counts the passes that took the centre's list; a pass walking that list stops when a nested
    // pass (run from an observer) has taken it meanwhile, as its saved successor may be gone.
    uint32_t ListTakes;
};

namespace {

std::atomic<NotificationCenter*> GlobalNotificationCenter{nullptr};

// When set, the public call it belongs to is handed over to the hook entirely and the centre's
// tables are not touched.
std::atomic<NotificationCenterAddInstanceObserverFunc> g_addHook{nullptr};
std::atomic<NotificationCenterRemoveInstanceObserverFunc> g_removeHook{nullptr};
std::atomic<NotificationCenterFireFunc> g_fireHook{nullptr};
std::atomic<NotificationCenterFireAfterDelayFunc> g_fireAfterDelayHook{nullptr};

void ReleaseCompletion(FireCompletion* completion) {
    // fetch_sub returns the count before the decrement, so only the side that takes it from 1 to 0
    // frees the signal and the block.
    if (completion->Users.fetch_sub(1) != 1) return;
    Signal_Delete(&completion->Done);
    completion->~FireCompletion();
    Memory_Free(completion, sizeof(FireCompletion));
}

// Raises the waiter's signal and lets go of the hand-over.
void CompleteFire(FireEntry* entry) {
    if (!entry->Completion) return;
    Signal_Set(entry->Completion->Done, 1);
    ReleaseCompletion(entry->Completion);
    // Cleared so that a later CompleteFire on the same entry does nothing and the reference is not
    // dropped twice.
    entry->Completion = nullptr;
}

NotificationCenter* Center() {
    NotificationCenter* nc = GlobalNotificationCenter.load();
    // Every public call except IsInit, Init, Remove and the override setters goes through here, so
    // it checks the centre's class id before anything else.
    CLASS_CHECK(nc, NOTIFICATIONCENTER_CLASS_ID);
    return nc;
}

void CheckTag(const void* pointer, uint32_t tag, uint32_t expected) {
    // Aborts rather than returning, so a freed entry (its Tag set to 0) or a mixed-up list stops
    // the process at the first access.
    if (pointer == nullptr) Debug_AbortInt(__FILE__, __LINE__, "Pointer is NULL\n");
    if (tag != expected)
        Debug_AbortInt(__FILE__, __LINE__, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)\n",
                       pointer, expected, tag);
}

template <typename T> void ListAppend(NcList<T>* list, T* entry) {
    // Compares the list's tag with the entry's tag, so an entry can only join a list of its own
    // kind.
    CheckTag(list, list->Tag, entry->Tag);
    entry->Next = nullptr;
    entry->Previous = list->Last;
    if (list->Last)
        list->Last->Next = entry;
    else
        list->First = entry;
    list->Last = entry;
    list->Count++;
}

template <typename T> void ListPrepend(NcList<T>* list, T* entry) {
    CheckTag(list, list->Tag, entry->Tag);
    entry->Previous = nullptr;
    entry->Next = list->First;
    if (list->First)
        list->First->Previous = entry;
    else
        list->Last = entry;
    list->First = entry;
    list->Count++;
}

template <typename T> void ListUnlink(NcList<T>* list, T* entry) {
    CheckTag(list, list->Tag, entry->Tag);
    if (entry->Previous)
        entry->Previous->Next = entry->Next;
    else
        list->First = entry->Next;
    if (entry->Next)
        entry->Next->Previous = entry->Previous;
    else
        list->Last = entry->Previous;
    // The links are cleared so that a stale pointer kept in the unlinked entry cannot reach the
    // list again.
    entry->Next = entry->Previous = nullptr;
    list->Count--;
}

const char* OrGlobal(const char* text) {
    return text ? text : kGlobal;
}

// "type.name.instance". Every fire and every observer change builds one, so the parts are joined
// by hand; a key that does not fit goes through the formatter, which cuts it and reports the cut.
void BuildKey(char* key, const char* type, const char* name, const char* instance) {
    const char* const parts[3] = {OrGlobal(type), OrGlobal(name), OrGlobal(instance)};
    size_t used = 0;
    // Example: type "Net", name "Ready", instance null gives "Net.Ready.Global"; the separator
    // counts toward the size check for the first two parts only.
    for (int32_t i = 0; i < 3; i++) {
        const size_t length = strlen(parts[i]);
        const size_t separator = i < 2 ? 1 : 0;
        // The comparison uses >= so at least one byte always remains for the terminator written
        // after the loop.
        if (used + length + separator >= (size_t)NOTIFICATIONCENTER_KEY_SIZE) {
            String_Print(key, NOTIFICATIONCENTER_KEY_SIZE, "%s.%s.%s", parts[0], parts[1], parts[2]);
            return;
        }
        memcpy(key + used, parts[i], length);
        used += length;
        if (separator) key[used++] = '.';
    }
    key[used] = 0;
}

void CopyText(char* destination, const char* text) {
    destination[0] = 0;
    // Longer texts are cut to NOTIFICATIONCENTER_TEXT_SIZE; a null text leaves an empty string.
    if (text) String_CopyLength(destination, text, NOTIFICATIONCENTER_TEXT_SIZE);
}

// Returns the record stored under the built key, or null; the caller must hold the lock, as every
// caller here does.
NotificationKey* LookUp(NotificationCenter* nc, const char* type, const char* name, const char* instance) {
    char key[NOTIFICATIONCENTER_KEY_SIZE];
    BuildKey(key, type, name, instance);
    uint64_t value = 0;
    if (!HashTable_GetValue(nc->Keys, key, &value)) return nullptr;
    NotificationKey* record = reinterpret_cast<NotificationKey*>((uintptr_t)value);
    CheckTag(record, record->Tag, NOTIFICATIONCENTER_KEY_TAG);
    return record;
}

bool IsProcessKey(const char* type, const char* name) {
    // True only for a type of "NotificationCenter" and a name of "Process"; null parts never
    // match.
    return type && name && String_Compare(type, "NotificationCenter") && String_Compare(name, "Process");
}

// Calls the record's live observers with the lock released around each call. The type and
// name are passed in rather than read from the record after each call, because the all-wildcard
// record's fields are overwritten by every (also nested) delivery.
void FireCallbacksInternal(NotificationCenter* nc, NotificationKey* record, const char* type,
                           const char* name, const char* instance, Dictionary* info) {
    CheckTag(record, record->Tag, NOTIFICATIONCENTER_KEY_TAG);
    // A null instance, as in process passes, makes the record's own Instance the sender seen by
    // observers.
    const char* sender = instance ? instance : record->Instance;
    ObserverEntry* entry = record->Observers.First;
    while (entry) {
        CheckTag(entry, entry->Tag, NOTIFICATIONCENTER_OBSERVER_TAG);
        // Saved before the call: the lock is released during the callback, and another thread or a
        // nested call may add entries, but removals only mark entries, so the successor stays
        // valid.
        ObserverEntry* next = entry->Next;
        // Entries marked for removal and entries without a callback are skipped but left in place
        // for RemovalFlush.
        if (entry->Callback && entry->Removed == 0) {
            // Raised before unlocking so that a nested NotificationCenter_Process run from the
            // callback skips RemovalFlush, which would free entries this loop still walks.
            nc->DeliveryDepth++;
            CriticalSection_Unlock(nc->Lock);
            entry->Callback(entry->User, type, name, sender, info);
            CriticalSection_Lock(nc->Lock);
            nc->DeliveryDepth--;
        }
        entry = next;
    }
}

// Delivery of one notification; centre's thread, lock held, instance never null.
void FireInternal(NotificationCenter* nc, const char* type, const char* name, const char* instance,
                  Dictionary* info) {
    if (nc->Verbose)
        Log_PrintInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, "NotificationCenter - Fire event - %s.%s - %s\n",
                     OrGlobal(type), OrGlobal(name), instance);
    // Looked up again on each fire because observers may add or remove records while the lock is
    // released.
    NotificationKey* all = LookUp(nc, nullptr, nullptr, nullptr);
    if (all) {
        // A null type or name is stored and passed on as an empty text, so observers of the
        // all-wildcard record receive "" rather than null.
        CopyText(all->Type, type);
        CopyText(all->Name, name);
        // Private copies: a nested fire from one of these observers rewrites the record's fields.
        char cutType[NOTIFICATIONCENTER_TEXT_SIZE];
        char cutName[NOTIFICATIONCENTER_TEXT_SIZE];
        CopyText(cutType, type);
        CopyText(cutName, name);
        FireCallbacksInternal(nc, all, cutType, cutName, instance, info);
    }
    // A fire without type and name addresses the all-wildcard key itself: deliver to it once.
    NotificationKey* any = LookUp(nc, type, name, nullptr);
    // The second record is type.name.Global, which every instance of that notification reaches.
    if (any && any != all) FireCallbacksInternal(nc, any, any->Type, any->Name, instance, info);
    // The same comparison as elsewhere: only a specific sender, not "Global", also reaches the
    // observers of its exact type.name.instance record.
    if (!String_CompareWithoutCase(instance, kGlobal)) {
        if (NotificationKey* one = LookUp(nc, type, name, instance))
            FireCallbacksInternal(nc, one, one->Type, one->Name, instance, info);
    }
}

void FreeFireEntry(NotificationCenter* nc, FireEntry* entry) {
    if (entry->Info) Dictionary_Release(&entry->Info);
    entry->Tag = 0;
    // Pool_Free takes the pointer's address; the Tag is cleared first so any later use of the
    // entry fails CheckTag.
    Pool_Free(nc->FirePool, &entry, sizeof(FireEntry));
}

void QueueFire(NotificationCenter* nc, const char* type, const char* name, const char* instance,
               int32_t delayMs, Dictionary* info, FireCompletion* completion) {
    // The pool zeroes allocations, so Info starts null and is set only when info is given.
    FireEntry* entry = static_cast<FireEntry*>(Pool_Alloc(nc->FirePool, sizeof(FireEntry)));
    entry->Tag = NOTIFICATIONCENTER_FIRE_TAG;
    CopyText(entry->Type, type);
    CopyText(entry->Name, name);
    CopyText(entry->Instance, instance);
    entry->QueuedAt = Time_GetCurrent();
    // Example: 250 ms becomes a Delay of 0.25 seconds.
    entry->Delay = delayMs / 1000.0;
    entry->Completion = completion;
    if (info) {
        // The caller's dictionary is merged into a fresh one, so the caller may release its own
        // right after the call returns.
        Dictionary_Create(&entry->Info);
        Dictionary_Merge(entry->Info, info, 1);
    }
    {
        CriticalSectionGuard guard(nc->Lock);
        ListAppend(&nc->FireList, entry);
    }
    if (delayMs == 0) {
        // An undelayed fire asks the owner thread's event queue to run a pass, so it is delivered
        // even when no pass was otherwise due.
        EventQueue_AddProcessByThreadId(nc->OwnerThreadId, nc, NotificationCenter_ProcessEvent);
    } else if (Thread_GetCurrentId() != nc->OwnerThreadId) {
        // An owner asleep until its earliest pending notification knew nothing of this one: it
        // wakes to count it in, and would otherwise oversleep its time.
        Thread_SignalEvent(nc->OwnerThreadId);
    }
}

// Delivers the entry when due (judged against the pass's start time) and frees it.
void ProcessFire(NotificationCenter* nc, NcList<FireEntry>* list, FireEntry* entry, double now) {
    CheckTag(entry, entry->Tag, NOTIFICATIONCENTER_FIRE_TAG);
    // Example: QueuedAt 10.0, Delay 0.25 and a pass starting at 10.2 give 0.2 < 0.25, so the entry
    // stays queued for a later pass.
    if (now - entry->QueuedAt < entry->Delay) return;
    // Unlinked before delivery: a pass run from inside an observer must not deliver it again.
    ListUnlink(list, entry);
    // Empty texts stand for texts the firing caller left out.
    FireInternal(nc, entry->Type[0] ? entry->Type : nullptr, entry->Name[0] ? entry->Name : nullptr,
                 entry->Instance, entry->Info);
    // Signalled after delivery, so a cross-thread NotificationCenter_Fire returns only once all
    // observers have run.
    CompleteFire(entry);
    FreeFireEntry(nc, entry);
}

void RemovalFlush(NotificationCenter* nc) {
    // Each removal is unlinked before its observer is freed; a record with no observers left is
    // dropped from the table and freed as well.
    while (RemovalEntry* removal = nc->Removals.First) {
        CheckTag(removal, removal->Tag, NOTIFICATIONCENTER_REMOVAL_TAG);
        ListUnlink(&nc->Removals, removal);
        NotificationKey* record = removal->Record;
        CheckTag(record, record->Tag, NOTIFICATIONCENTER_KEY_TAG);
        ObserverEntry* observer = removal->Observer;
        ListUnlink(&record->Observers, observer);
        observer->Tag = 0;
        Pool_Free(nc->ObserverPool, &observer, sizeof(ObserverEntry));
        if (record->Observers.Count == 0) {
            // A Process record also has an entry in ProcessObservers, which must go before the
            // record is freed, or passes would call into freed memory.
            if (IsProcessKey(record->Type, record->Name)) {
                for (ProcessEntry* p = nc->ProcessObservers.First; p; p = p->Next) {
                    if (p->Record != record) continue;
                    ListUnlink(&nc->ProcessObservers, p);
                    p->Tag = 0;
                    Pool_Free(nc->ProcessPool, &p, sizeof(ProcessEntry));
                    break;
                }
            }
            // The record was found through this key when the removal was queued, so failing to
            // find it means the table and the records no longer agree.
            if (!HashTable_Remove(nc->Keys, removal->Key))
                Debug_AbortInt(__FILE__, __LINE__, "Failed to find notification key (%s)", removal->Key);
            record->Tag = 0;
            Pool_Free(nc->KeyPool, &record, sizeof(NotificationKey));
        }
        removal->Tag = 0;
        Pool_Free(nc->RemovalPool, &removal, sizeof(RemovalEntry));
    }
    // Every removal has already been returned, so the pool's memory can be reset as a whole.
    Pool_Reset(nc->RemovalPool);
}

Pool* CreatePool(uint32_t size) {
    Pool* pool = nullptr;
    Pool_Create(&pool);
    Pool_SetMemorySize(pool, size);
    // New blocks are zeroed, which the entry constructors here rely on for fields they leave
    // unset.
    Pool_SetChunkSize(pool, 10);
    Pool_SetAllowLock(pool, 1);
    Pool_SetZeroOnAlloc(pool, 1);
    return pool;
}

HashTable* CreateTable(uint32_t keySize) {
    HashTable* table = nullptr;
    HashTable_Create(&table, keySize, 512);
    // Hashing and comparing both ignore case, so "Net.Ready.Global" and "net.ready.global" share
    // one record.
    HashTable_SetValueCallback(table, nullptr, HashTable_StringValueWithoutCase);
    HashTable_SetCompareCallback(table, nullptr, HashTable_StringCompareWithoutCase);
    return table;
}

} // namespace

int64_t NotificationCenter_IsInit() {
    return GlobalNotificationCenter.load() ? 1 : 0;
}

int64_t NotificationCenter_Init() {
    // A second call keeps the first centre and its owner thread and still reports success.
    if (GlobalNotificationCenter.load()) return 1;
    NotificationCenter* nc = static_cast<NotificationCenter*>(Memory_AllocZero(sizeof(NotificationCenter)));
    nc->Header.ClassId = NOTIFICATIONCENTER_CLASS_ID;
    nc->Header.RefCount = 1;
    Class_GenerateInstanceIdReal(nc);
    Dictionary_Create(&nc->Spare);
    Dictionary_Create(&nc->InteropReferences);
    nc->Keys = CreateTable(NOTIFICATIONCENTER_KEY_SIZE);
    nc->Retained = CreateTable(NOTIFICATIONCENTER_TEXT_SIZE);
    nc->KeyPool = CreatePool(sizeof(NotificationKey));
    nc->ObserverPool = CreatePool(sizeof(ObserverEntry));
    nc->FirePool = CreatePool(sizeof(FireEntry));
    nc->RemovalPool = CreatePool(sizeof(RemovalEntry));
    nc->ProcessPool = CreatePool(sizeof(ProcessEntry));
    nc->FireList.Tag = NOTIFICATIONCENTER_FIRE_TAG;
    nc->Removals.Tag = NOTIFICATIONCENTER_REMOVAL_TAG;
    nc->ProcessObservers.Tag = NOTIFICATIONCENTER_PROCESS_TAG;
    CriticalSection_Create(&nc->Lock);
    // The thread that initialises the centre becomes its owner: only its fires are delivered at
    // once, and queued fires wait for its passes.
    nc->OwnerThreadId = Thread_GetCurrentId();
    int32_t level = 0;
    Log_GetVerboseLevel("NotificationCenter", &level);
    nc->Verbose = level > 0 ? 1 : 0;
    // Published only after every table, pool and the lock exist, so a thread that sees the pointer
    // sees a complete centre.
    GlobalNotificationCenter = nc;
    return 1;
}

int64_t NotificationCenter_Remove() {
    NotificationCenter* nc = GlobalNotificationCenter.load();
    if (!nc) return 1;
    CLASS_CHECK(nc, NOTIFICATIONCENTER_CLASS_ID);
    if (nc->Verbose && nc->QueueGrowthCount > 0)
        Log_PrintInt(LOG_LEVEL_WARNING, __FILE__, __LINE__, 0,
                     "Detected increase of notification center queue while raising notifications %d times\n",
                     nc->QueueGrowthCount);
    CriticalSection_Lock(nc->Lock);
    // Pending removals are applied first so the walk over the records below finds only observers
    // that were never removed.
    RemovalFlush(nc);
    // Drops the pass requests already posted for this centre, so the owner's queue does not run a
    // pass on a freed centre.
    EventQueue_RemoveInstanceByThreadId(nc->OwnerThreadId, nc);
    while (FireEntry* entry = nc->FireList.First) {
        if (nc->Verbose)
            Log_PrintInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0,
                         "NotificationCenter - Skipping pending fire - %s.%s - %s\n", entry->Type,
                         entry->Name, entry->Instance);
        ListUnlink(&nc->FireList, entry);
        // A thread blocked in a cross-thread fire waits on this signal: release it, or it would
        // wait forever on a centre that no longer exists.
        CompleteFire(entry);
        FreeFireEntry(nc, entry);
    }
    while (ProcessEntry* p = nc->ProcessObservers.First) {
        ListUnlink(&nc->ProcessObservers, p);
        Pool_Free(nc->ProcessPool, &p, sizeof(ProcessEntry));
    }
    HashTableMember* member = nullptr;
    HashTable_MemberGetFirst(nc->Keys, &member);
    while (member) {
        uint64_t value = 0;
        HashTable_MemberGetValue(nc->Keys, member, &value);
        NotificationKey* record = reinterpret_cast<NotificationKey*>((uintptr_t)value);
        // Observers still registered at shutdown are logged whatever the verbose setting, then
        // freed with their record.
        while (ObserverEntry* observer = record->Observers.First) {
            Log_PrintInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0,
                         "NotificationCenter - Callback not removed %s.%s - %s\n", record->Type, record->Name,
                         record->Instance);
            ListUnlink(&record->Observers, observer);
            Pool_Free(nc->ObserverPool, &observer, sizeof(ObserverEntry));
        }
        // The table entries are not removed one by one; the table is deleted as a whole after the
        // walk.
        record->Tag = 0;
        Pool_Free(nc->KeyPool, &record, sizeof(NotificationKey));
        HashTableMember* next = nullptr;
        HashTable_MemberGetNext(nc->Keys, member, &next);
        member = next;
    }
    HashTable_Delete(&nc->Keys);
    HashTable_Delete(&nc->Retained);
    Pool_Delete(&nc->KeyPool);
    Pool_Delete(&nc->ObserverPool);
    Pool_Delete(&nc->FirePool);
    Pool_Delete(&nc->RemovalPool);
    Pool_Delete(&nc->ProcessPool);
    // Cleared while the lock is still held, so a thread that takes the lock next already sees no
    // centre.
    GlobalNotificationCenter = nullptr;
    CriticalSection_Unlock(nc->Lock);
    CriticalSection_Delete(&nc->Lock);
    Dictionary_Release(&nc->Spare);
    Dictionary_Release(&nc->InteropReferences);
    nc->Header.ClassId = 0;
    Memory_Free(nc, sizeof(NotificationCenter));
    return 1;
}

int64_t NotificationCenter_SetVerbose(uint32_t flag) {
    // Any nonzero flag turns on the debug log lines for adds, removals, fires and interop calls.
    Center()->Verbose = flag ? 1 : 0;
    return 1;
}

int64_t NotificationCenter_Process() {
    NotificationCenter* nc = Center();
    // Taken once, before the lock: every entry in this pass is judged against this time, and the
    // deadline below counts from it.
    const double now = Time_GetCurrent();
    CriticalSectionGuard guard(nc->Lock);
    // Read under the lock: other threads append to the list while they fire.
    const int32_t startCount = nc->FireList.Count;
    // The list is taken whole and the centre's list left empty, so fires queued by observers
    // during the pass collect separately.
    NcList<FireEntry> local = nc->FireList;
    nc->ListTakes++;
    nc->FireList.First = nc->FireList.Last = nullptr;
    nc->FireList.Count = 0;
    // The pass stops delivering once about a tenth of a second has gone by, after the entry in
    // hand.
    const double deadline = now + (double)0.1f;
    bool outOfTime = false;
    FireEntry* entry = local.First;
    while (entry) {
        FireEntry* next = entry->Next;
        ProcessFire(nc, &local, entry, now);
        entry = next;
        if (Time_GetCurrent() > deadline) {
            // Only counts as out of time when entries remain; the last entry finishing late needs
            // no further pass.
            outOfTime = entry != nullptr;
            break;
        }
    }
    if (local.Count > 0) {
        // Remaining entries go back in front of those queued during the pass.
        if (nc->FireList.First) {
            // Entries not yet due or not reached go first, keeping their queue order ahead of the
            // fires added during the pass.
            local.Last->Next = nc->FireList.First;
            nc->FireList.First->Previous = local.Last;
            nc->FireList.First = local.First;
        } else {
            nc->FireList.First = local.First;
            nc->FireList.Last = local.Last;
        }
        nc->FireList.Count += local.Count;
        // More entries now than at the start means observers queued fires faster than the pass
        // delivered them.
        if (nc->FireList.Count > startCount) {
            if (nc->Verbose && nc->QueueGrowthCount == 0)
                Log_PrintInt(LOG_LEVEL_WARNING, __FILE__, __LINE__, 0,
                             "Detected increase of notification center queue while raising notifications may "
                             "result in unresponsive application\n");
            nc->QueueGrowthCount++;
            // Example: 3 entries at the start and 5 now give a budget of 4 extra deliveries from
            // the head of the centre's list in this pass.
            int32_t budget = 2 * (nc->FireList.Count - startCount);
            if (budget < 1) budget = 1;
            FireEntry* e = nc->FireList.First;
            for (int32_t i = 0; i < budget && e; i++) {
                FireEntry* next = e->Next;
                const uint32_t takes = nc->ListTakes;
                ProcessFire(nc, &nc->FireList, e, now);
                // ProcessFire may have run an observer that started a nested pass; that pass took
                // the list, so the saved next may be gone.
                if (nc->ListTakes != takes) break;
                e = next;
            }
        }
        if (outOfTime)
            EventQueue_AddProcessByThreadId(nc->OwnerThreadId, nc, NotificationCenter_ProcessEvent);
    }
    // Skipped while an observer call is in progress further up the stack; a later outermost pass
    // applies the removals.
    if (nc->DeliveryDepth == 0) RemovalFlush(nc);
    // Walked from the last to the first, with the previous entry saved before each call, since the
    // lock is released during callbacks.
    ProcessEntry* p = nc->ProcessObservers.Last;
    while (p) {
        CheckTag(p, p->Tag, NOTIFICATIONCENTER_PROCESS_TAG);
        ProcessEntry* previous = p->Previous;
        FireCallbacksInternal(nc, p->Record, "NotificationCenter", "Process", nullptr, nullptr);
        p = previous;
    }
    return 1;
}

void NotificationCenter_ProcessEvent(void* /*instance*/) {
    // The posted event must run on the main thread; the centre's owner thread is expected to be
    // that thread.
    ASSERT_MSG(Thread_GetMainId() == Thread_GetCurrentId(), "Function not on main thread");
    NotificationCenter_Process();
}

int64_t NotificationCenter_Find(const char* type, const char* name, const char* instance,
                                NotificationKey** key) {
    ASSERT_POINTER(key);
    *key = nullptr;
    NotificationCenter* nc = Center();
    CriticalSectionGuard guard(nc->Lock);
    *key = LookUp(nc, type, name, instance);
    // The record pointer is read under the lock and returned after the lock is released.
    return *key ? 1 : 0;
}

namespace {

int64_t AddInstanceObserverAt(const char* type, const char* name, const char* instance, void* user,
                              NotificationObserverCallback callback, bool first) {
    NotificationCenter* nc = Center();
    // The hook is checked after Center(), so an override still needs an initialised centre.
    if (NotificationCenterAddInstanceObserverFunc hook = g_addHook.load())
        return hook(type, name, instance, user, callback);
    CriticalSectionGuard guard(nc->Lock);
    NotificationKey* record = LookUp(nc, type, name, instance);
    if (!record) {
        // The first observer for a key creates its record; later observers for the same key, in
        // any case, join that record.
        record = static_cast<NotificationKey*>(Pool_Alloc(nc->KeyPool, sizeof(NotificationKey)));
        record->Tag = NOTIFICATIONCENTER_KEY_TAG;
        CopyText(record->Type, type);
        CopyText(record->Name, name);
        CopyText(record->Instance, instance);
        record->Observers.Tag = NOTIFICATIONCENTER_OBSERVER_TAG;
        // A Process record is also listed in ProcessObservers, so every pass calls its observers.
        if (IsProcessKey(type, name)) {
            ProcessEntry* p = static_cast<ProcessEntry*>(Pool_Alloc(nc->ProcessPool, sizeof(ProcessEntry)));
            p->Tag = NOTIFICATIONCENTER_PROCESS_TAG;
            p->Record = record;
            ListAppend(&nc->ProcessObservers, p);
        }
        char key[NOTIFICATIONCENTER_KEY_SIZE];
        BuildKey(key, type, name, instance);
        HashTable_Add(nc->Keys, key, (uint64_t)(uintptr_t)record);
    }
    if (nc->Verbose)
        Log_PrintInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0,
                     "NotificationCenter - Add observer - %s.%s - %s [0x%p]\n", record->Type, record->Name,
                     OrGlobal(instance), user);
    // No check for duplicates: adding the same user and callback twice gives two entries, called
    // twice per notification.
    ObserverEntry* entry = static_cast<ObserverEntry*>(Pool_Alloc(nc->ObserverPool, sizeof(ObserverEntry)));
    entry->Tag = NOTIFICATIONCENTER_OBSERVER_TAG;
    entry->Removed = 0;
    entry->User = user;
    entry->Callback = callback;
    if (first)
        ListPrepend(&record->Observers, entry);
    else
        ListAppend(&record->Observers, entry);
    return 1;
}

} // namespace

int64_t NotificationCenter_AddInstanceObserver(const char* type, const char* name, const char* instance,
                                               void* user, NotificationObserverCallback callback) {
    return AddInstanceObserverAt(type, name, instance, user, callback, false);
}

int64_t NotificationCenter_AddInstanceObserverFirst(const char* type, const char* name, const char* instance,
                                                    void* user, NotificationObserverCallback callback) {
    return AddInstanceObserverAt(type, name, instance, user, callback, true);
}

int64_t NotificationCenter_AddObserver(const char* type, const char* name, void* user,
                                       NotificationObserverCallback callback) {
    // A plain observer uses the "Global" instance, which every sender of that type and name
    // reaches.
    return NotificationCenter_AddInstanceObserver(type, name, kGlobal, user, callback);
}

int64_t NotificationCenter_RemoveInstanceObserver(const char* type, const char* name, const char* instance,
                                                  void* user, NotificationObserverCallback callback) {
    // An object whose last reference drops on a worker thread after shutdown removed the centre has
    // nothing left to remove: the removal dropped every observer with it.
    if (!GlobalNotificationCenter.load() && !g_removeHook.load()) return 1;
    NotificationCenter* nc = Center();
    if (NotificationCenterRemoveInstanceObserverFunc hook = g_removeHook.load())
        return hook(type, name, instance, user, callback);
    CriticalSectionGuard guard(nc->Lock);
    NotificationKey* record = LookUp(nc, type, name, instance);
    if (!record) return 1;
    // Only the first live entry matching both callback and user is marked; a duplicate
    // registration needs one removal call each.
    for (ObserverEntry* entry = record->Observers.First; entry; entry = entry->Next) {
        CheckTag(entry, entry->Tag, NOTIFICATIONCENTER_OBSERVER_TAG);
        if (entry->Callback != callback || entry->User != user || entry->Removed != 0) continue;
        // Only marked and queued here: a delivery may be walking this list with the lock released,
        // so the unlink waits for RemovalFlush.
        entry->Removed = 1;
        RemovalEntry* removal = static_cast<RemovalEntry*>(Pool_Alloc(nc->RemovalPool, sizeof(RemovalEntry)));
        removal->Tag = NOTIFICATIONCENTER_REMOVAL_TAG;
        BuildKey(removal->Key, type, name, instance);
        removal->Record = record;
        removal->Observer = entry;
        ListAppend(&nc->Removals, removal);
        if (nc->Verbose)
            Log_PrintInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0,
                         "NotificationCenter - Remove observer - %s.%s - %s [0x%p]\n", record->Type,
                         record->Name, record->Instance, entry->User);
        break;
    }
    return 1;
}

int64_t NotificationCenter_RemoveObserver(const char* type, const char* name, void* user,
                                          NotificationObserverCallback callback) {
    return NotificationCenter_RemoveInstanceObserver(type, name, kGlobal, user, callback);
}

int64_t NotificationCenter_AddProcessObserver(const char* instance, void* user,
                                              NotificationObserverCallback callback) {
    // Process observers are ordinary observers of "NotificationCenter.Process", called once per
    // pass for as long as they are registered.
    return NotificationCenter_AddInstanceObserver("NotificationCenter", "Process", instance, user, callback);
}

int64_t NotificationCenter_RemoveProcessObserver(const char* instance, void* user,
                                                 NotificationObserverCallback callback) {
    return NotificationCenter_RemoveInstanceObserver("NotificationCenter", "Process", instance, user,
                                                     callback);
}

int64_t NotificationCenter_GetNextPassTime(double* time) {
    ASSERT_POINTER(time);
    *time = 0;
    NotificationCenter* nc = Center();
    const double now = Time_GetCurrent();
    CriticalSectionGuard guard(nc->Lock);
    bool any = false;
    // A registered process observer wants every pass, so the next pass is due now.
    if (nc->ProcessObservers.First) {
        *time = now;
        any = true;
    }
    for (const FireEntry* entry = nc->FireList.First; entry; entry = entry->Next) {
        double due = entry->QueuedAt + entry->Delay;
        // The pass takes a time that is not a number as due.
        if (due != due) due = now;
        // The earliest due time over all queued entries wins, whether due or not yet due.
        if (!any || due < *time) *time = due;
        any = true;
    }
    // Returns 0 when nothing is queued and no process observer exists, meaning no pass is needed.
    return any ? 1 : 0;
}

int64_t NotificationCenter_AddInteropObserver(const char* instance, void* user,
                                              NotificationObserverCallback callback) {
    // The instance is retained so that interop deliveries to it carry "retained" and take extra
    // interop references.
    NotificationCenter_RetainInstance(instance);
    return NotificationCenter_AddInstanceObserver("NotificationCenter", "Interop", instance, user, callback);
}

int64_t NotificationCenter_RemoveInteropObserver(const char* instance, void* user,
                                                 NotificationObserverCallback callback) {
    // Unretaining clears the instance whatever number of interop observers still use it.
    NotificationCenter_UnretainInstance(instance);
    return NotificationCenter_RemoveInstanceObserver("NotificationCenter", "Interop", instance, user,
                                                     callback);
}

int64_t NotificationCenter_RetainInstance(const char* instance) {
    ASSERT_POINTER(instance);
    NotificationCenter* nc = Center();
    CriticalSectionGuard guard(nc->Lock);
    // Set semantics: a second retain of the same instance adds nothing.
    if (!HashTable_ContainsKey(nc->Retained, instance)) HashTable_Add(nc->Retained, instance, 1);
    return 1;
}

int64_t NotificationCenter_UnretainInstance(const char* instance) {
    ASSERT_POINTER(instance);
    NotificationCenter* nc = Center();
    CriticalSectionGuard guard(nc->Lock);
    HashTable_Remove(nc->Retained, instance);
    return 1;
}

int64_t NotificationCenter_Fire(const char* type, const char* name, const char* instance, Dictionary* info) {
    NotificationCenter* nc = Center();
    if (NotificationCenterFireFunc hook = g_fireHook.load()) return hook(type, name, instance, info);
    // The instance is defaulted here, so FireInternal and queued entries always have one.
    instance = OrGlobal(instance);
    if (Thread_GetCurrentId() == nc->OwnerThreadId) {
        CriticalSectionGuard guard(nc->Lock);
        // On the owner thread the notification is delivered before this call returns, with the
        // lock held except during each callback.
        FireInternal(nc, type, name, instance, info);
        return 1;
    }
    // Only a fire from another thread gets a hand-over; it blocks until the owner delivers the
    // entry or Remove discards it.
    FireCompletion* completion = new (Memory_AllocZero(sizeof(FireCompletion))) FireCompletion();
    Signal_Create(&completion->Done);
    completion->Users.store(2);
    Signal* done = completion->Done;
    QueueFire(nc, type, name, instance, 0, info, completion);
    uint32_t signalled = 0;
    // The waiter's reference is dropped only after the wait, so the completion stays alive however
    // the owner thread finishes.
    Signal_Wait(done, &signalled, -1);
    ReleaseCompletion(completion);
    return 1;
}

int64_t NotificationCenter_FireAfterDelay(const char* type, const char* name, const char* instance,
                                          int32_t delayMs, Dictionary* info) {
    if (NotificationCenterFireAfterDelayFunc hook = g_fireAfterDelayHook.load())
        return hook(type, name, instance, delayMs, info);
    // A delayed fire never blocks; it is delivered by the first owner pass at or after its due
    // time.
    QueueFire(Center(), type, name, OrGlobal(instance), delayMs, info, nullptr);
    return 1;
}

namespace {

// Loads the JSON text (or the printed format) and fires or queues its top-level dictionary.
// Returns the loader's result; fires only on exactly 1 when `strict`.
int64_t FireJSON(const char* type, const char* name, const char* instance, bool delayed, int32_t delayMs,
                 const char* text, const char* format, va_list* args, bool strict) {
    Dictionary* dict = nullptr;
    JSON* parser = nullptr;
    // The parser fills this dictionary; the fired info is its top-level child, taken with
    // Dictionary_SkipRoot.
    Dictionary_Create(&dict);
    JSON_Create(&parser);
    JSON_SetDictionaryHandle(parser, dict);
    int64_t result = text ? JSON_LoadBuffer(parser, text, (uint32_t)std::string_view(text).size())
                          : JSON_LoadStringV(parser, format, *args);
    // Example: a loader result of 2 fires for the format path but not for the interop path, and
    // the caller receives 2 either way.
    if (strict ? result == 1 : result != 0) {
        Dictionary* info = nullptr;
        Dictionary_SkipRoot(dict, &info);
        if (delayed)
            NotificationCenter_FireAfterDelay(type, name, instance, delayMs, info);
        else
            NotificationCenter_Fire(type, name, instance, info);
    }
    JSON_Delete(&parser);
    // Safe to release after the fire: delivery on the owner thread has finished by now, and a
    // queued fire keeps its own merged copy.
    Dictionary_Release(&dict);
    return result;
}

} // namespace

int64_t NotificationCenter_FireWithJSONV(const char* type, const char* name, const char* instance,
                                         const char* format, va_list args) {
    // Without a format there is nothing to parse, so the notification goes out with no info.
    if (!format) return NotificationCenter_Fire(type, name, instance, nullptr);
    va_list copy;
    // FireJSON receives the copy, so the caller's list is left as it was.
    va_copy(copy, args);
    int64_t result = FireJSON(type, name, instance, false, 0, nullptr, format, &copy, false);
    va_end(copy);
    return result;
}

int64_t NotificationCenter_FireWithJSON(const char* type, const char* name, const char* instance,
                                        const char* format, ...) {
    va_list args;
    va_start(args, format);
    int64_t result = NotificationCenter_FireWithJSONV(type, name, instance, format, args);
    va_end(args);
    return result;
}

int64_t NotificationCenter_FireAfterDelayWithJSONV(const char* type, const char* name, const char* instance,
                                                   int32_t delayMs, const char* format, va_list args) {
    if (!format) return NotificationCenter_FireAfterDelay(type, name, instance, delayMs, nullptr);
    va_list copy;
    va_copy(copy, args);
    int64_t result = FireJSON(type, name, instance, true, delayMs, nullptr, format, &copy, false);
    va_end(copy);
    return result;
}

int64_t NotificationCenter_FireAfterDelayWithJSON(const char* type, const char* name, const char* instance,
                                                  int32_t delayMs, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int64_t result = NotificationCenter_FireAfterDelayWithJSONV(type, name, instance, delayMs, format, args);
    va_end(args);
    return result;
}

int64_t NotificationCenter_FireInterop(const char* type, const char* name, const char* instance,
                                       const char* json) {
    ASSERT_POINTER(json);
    // The JSON text is required here, and it fires only when the loader reports exactly 1.
    return FireJSON(type, name, instance, false, 0, json, nullptr, nullptr, true);
}

int64_t NotificationCenter_FireAfterDelayInterop(const char* type, const char* name, const char* instance,
                                                 int32_t delayMs, const char* json) {
    ASSERT_POINTER(json);
    return FireJSON(type, name, instance, true, delayMs, json, nullptr, nullptr, true);
}

int64_t NotificationCenter_AddInstanceObserverInterop(const char* type, const char* name,
                                                      const char* instance, const char* callbackId) {
    NotificationCenter* nc = Center();
    InteropCallback* bridge = nullptr;
    // The bridge holds the callback id; it is the user value this observer is registered with, and
    // later removal finds it again by that id.
    Interop_AddCallback(callbackId, nc, Interop_Execute, &bridge);
    NotificationCenter_AddInstanceObserver(type, name, instance, bridge,
                                           NotificationCenter_InteropExecuteObserverCallback);
    if (nc->Verbose)
        Log_PrintInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0,
                     "NotificationCenter - Add interop observer - %s.%s - %s - %s\n", OrGlobal(type),
                     OrGlobal(name), OrGlobal(instance), Interop_GetCallbackId(bridge));
    return 1;
}

int64_t NotificationCenter_AddObserverInterop(const char* type, const char* name, const char* callbackId) {
    return NotificationCenter_AddInstanceObserverInterop(type, name, kGlobal, callbackId);
}

int64_t NotificationCenter_RemoveInstanceObserverInterop(const char* type, const char* name,
                                                         const char* instance, const char* callbackId) {
    NotificationCenter* nc = Center();
    ASSERT_POINTER(callbackId);
    CriticalSectionGuard guard(nc->Lock);
    InteropCallback* bridge = nullptr;
    // An unknown callback id returns 0 and leaves every observer in place.
    if (!Interop_GetCallbackById(callbackId, &bridge)) return 0;
    Log_PrintInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0,
                 "NotificationCenter - Remove interop observer - %s.%s - %s - %s\n", OrGlobal(type),
                 OrGlobal(name), OrGlobal(instance), callbackId);
    // The bridge pointer and the shared callback must match those used at add time for the entry
    // to be found.
    int64_t result = NotificationCenter_RemoveInstanceObserver(
        type, name, instance, bridge, NotificationCenter_InteropExecuteObserverCallback);
    // The creation reference, then the one the lookup added.
    InteropCallback* created = bridge;
    Interop_ReleaseCallback(&created);
    Interop_ReleaseCallback(&bridge);
    return result;
}

int64_t NotificationCenter_RemoveObserverInterop(const char* type, const char* name, const char* callbackId) {
    return NotificationCenter_RemoveInstanceObserverInterop(type, name, kGlobal, callbackId);
}

int64_t NotificationCenter_AddRefInteropReference(const char* instance) {
    ASSERT_POINTER(instance);
    NotificationCenter* nc = Center();
    CriticalSectionGuard guard(nc->Lock);
    int32_t count = 0;
    Dictionary_GetInt32ByKey(nc->InteropReferences, instance, &count);
    // Only the step from zero references to one announces the instance, with a queued
    // "NotificationCenter.Interop" notification carrying addRef true.
    if (count == 0) {
        Dictionary* info = nullptr;
        Dictionary_Create(&info);
        Dictionary_SetBooleanByKey(info, "addRef", 1);
        // Queued, not delivered: interop observers see it on the owner thread's next pass, after
        // this lock is released.
        NotificationCenter_FireAfterDelay("NotificationCenter", "Interop", instance, 0, info);
        Dictionary_Release(&info);
    }
    Dictionary_SetInt32ByKey(nc->InteropReferences, instance, count + 1);
    return 1;
}

int64_t NotificationCenter_ReleaseInteropReference(const char* instance) {
    ASSERT_POINTER(instance);
    NotificationCenter* nc = Center();
    CriticalSectionGuard guard(nc->Lock);
    int32_t count = 0;
    // Releasing an instance that holds no reference returns 0 and fires nothing.
    if (!Dictionary_GetInt32ByKey(nc->InteropReferences, instance, &count)) return 0;
    count--;
    Dictionary_SetInt32ByKey(nc->InteropReferences, instance, count);
    // Only the step from one reference to zero fires addRef false and drops the counter from the
    // dictionary.
    if (count != 0) return 1;
    Dictionary* info = nullptr;
    Dictionary_Create(&info);
    Dictionary_SetBooleanByKey(info, "addRef", 0);
    NotificationCenter_FireAfterDelay("NotificationCenter", "Interop", instance, 0, info);
    Dictionary_Release(&info);
    Dictionary_RemoveByKey(nc->InteropReferences, instance);
    return 1;
}

int64_t NotificationCenter_InteropExecuteObserverCallback(void* user, const char* type, const char* name,
                                                          const char* instance, Dictionary* info) {
    NotificationCenter* nc = Center();
    // The same comparison used to tell "Global" apart in FireInternal: the centre's own
    // "NotificationCenter.Interop" notifications are not passed to interop callbacks.
    if (type && name && String_CompareWithoutCase(type, "NotificationCenter") &&
        String_CompareWithoutCase(name, "Interop"))
        return 1;
    InteropCallback* bridge = static_cast<InteropCallback*>(user);
    type = OrGlobal(type);
    name = OrGlobal(name);
    instance = OrGlobal(instance);
    uint32_t retained = 0;
    {
        // The lock is held only for the lookup; the interop callback below runs without it.
        CriticalSectionGuard guard(nc->Lock);
        retained = HashTable_ContainsKey(nc->Retained, instance) ? 1 : 0;
    }
    Dictionary* record = nullptr;
    Dictionary_Create(&record);
    // The record passed on carries type, notification, sender and callback id, plus "retained"
    // when it applies and a copy of the info under "info".
    Dictionary_SetStringByKey(record, "type", type);
    Dictionary_SetStringByKey(record, "notification", name);
    Dictionary_SetStringByKey(record, "sender", instance);
    Dictionary_SetStringByKey(record, "callbackId", Interop_GetCallbackId(bridge));
    if (retained) Dictionary_SetBooleanByKey(record, "retained", 1);
    Dictionary* child = nullptr;
    Dictionary_AddDictionary(record, "info", &child, nullptr);
    if (info && child) Dictionary_Merge(child, info, 1);
    // A retained instance takes one interop reference per execute callback before the record is
    // raised, each to be released by a matching NotificationCenter_ReleaseInteropReference.
    if (retained) {
        int32_t count = Interop_GetExecuteCallbackCount();
        for (int32_t i = 0; i < count; i++) NotificationCenter_AddRefInteropReference(instance);
    }
    Interop_RaiseCallback(bridge, record);
    Dictionary_Release(&record);
    if (nc->Verbose)
        Log_PrintInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0,
                     "NotificationCenter - Trigger interop observer - %s.%s - %s - %s [0x%p]\n", type, name,
                     instance, Interop_GetCallbackId(bridge), bridge);
    return 1;
}

int64_t NotificationCenter_AddInstanceObserverOverride(NotificationCenterAddInstanceObserverFunc fn) {
    // Storing null turns the override off, and the centre handles adds itself again.
    g_addHook.store(fn);
    return 1;
}

int64_t NotificationCenter_RemoveInstanceObserverOverride(NotificationCenterRemoveInstanceObserverFunc fn) {
    g_removeHook.store(fn);
    return 1;
}

int64_t NotificationCenter_FireOverride(NotificationCenterFireFunc fn) {
    g_fireHook.store(fn);
    return 1;
}

int64_t NotificationCenter_FireAfterDelayOverride(NotificationCenterFireAfterDelayFunc fn) {
    g_fireAfterDelayHook.store(fn);
    return 1;
}

// Performs no check and always reports success.
int64_t NotificationCenter_AssertInstance(void* /*instance*/) {
    return 1;
}

// Ignores the function and always reports success.
int64_t NotificationCenter_AssertInstanceOverride(void* /*fn*/) {
    return 1;
}
