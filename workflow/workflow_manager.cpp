// WorkflowManager: its life, the adds that ask for workflows to be fetched, unloading, settings,
// the processing pass, the flow that drives each workflow from "load" to "unload", and the
// registry of loaded workflows.
#include <cstring>
#include <initializer_list>

#include "core/formats/json.h"
#include "core/linux/platform_facts.h"
#include "core/linux/platform_system.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/memory.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/string.h"
#include "core/runtime/time.h"
#include "workflow/workflow.h"
#include "workflow/workflow_app.h"
#include "workflow/workflow_manager_internal.h"

// The one manager of the process: null before WorkflowManager_Init and again after
// WorkflowManager_Remove, so every public entry reads it and returns early without it.
WorkflowManager* GlobalWorkflowManager = nullptr;

namespace {

// Nested add information deeper than this is not followed.
constexpr int32_t kMaxAddDepth = 16;

// One observer registration. Init and Remove both walk kWatches, so a row added here is removed
// with the same type, name, object and callback it was added with.
struct Watch {
    const char* type;
    const char* name;
    NotificationObserverCallback callback;
};
// All five task notifications share one handler, which tells them apart by their name. Only a
// manager that is not a worker registers these, and only such a manager removes them.
const Watch kWatches[] = {
    {"Task", "Start", WorkflowManager_Notification_OnTask},
    {"Task", "Status", WorkflowManager_Notification_OnTask},
    {"Task", "Complete", WorkflowManager_Notification_OnTask},
    {"Task", "Error", WorkflowManager_Notification_OnTask},
    {"Task", "Warning", WorkflowManager_Notification_OnTask},
    {"WorkflowEvent", "Start", WorkflowManager_Notification_OnWorkflowEventStart},
    {"WorkflowEvent", "Complete", WorkflowManager_Notification_OnWorkflowEventComplete},
    {"WorkflowRun", "RunStart", WorkflowManager_Notification_OnWorkflowRunStartTrack},
};

// Declared ahead because Init registers it and Remove unregisters it, both before its definition.
int64_t OnWorkflowRunRunInterval(void*, const char*, const char*, const char*, Dictionary*);

// Reads the global on each call, so code that calls it several times in a row sees the same
// manager for as long as no Init or Remove runs between the calls.
WorkflowManager* Manager() {
    return GlobalWorkflowManager;
}

// The removal, key-change and value-change hooks of a reported table. Each sets Dirty, which lets
// the next WorkflowManager_Process run before its one-second gate and makes it fire a status.
int64_t MarkDirtyRemoved(Dictionary*, DictionaryItem*, void* context, const char*) {
    static_cast<WorkflowManager*>(context)->Dirty = 1;
    return 1;
}
int64_t MarkDirtyKey(Dictionary*, DictionaryItem*, void* context, const char*, const char*) {
    static_cast<WorkflowManager*>(context)->Dirty = 1;
    return 1;
}
int64_t MarkDirtyValue(Dictionary*, DictionaryItem*, void* context, const char*, const char*, uint32_t) {
    static_cast<WorkflowManager*>(context)->Dirty = 1;
    return 1;
}

// With on, installs the three Dirty hooks with the manager as their context. With off, clears both
// the context and the hook, and Remove does this before it releases the tables.
void Reporting(WorkflowManager* manager, Dictionary* table, bool on) {
    Dictionary_SetItemRemoveCallback(table, on ? manager : nullptr, on ? MarkDirtyRemoved : nullptr);
    Dictionary_SetItemKeyChangeCallback(table, on ? manager : nullptr, on ? MarkDirtyKey : nullptr);
    Dictionary_SetItemValueChangeCallback(table, on ? manager : nullptr, on ? MarkDirtyValue : nullptr);
}

// Passing 1 lets the table hold the same key more than once. Queues and name lists need this,
// since one workflow can have several entries waiting.
Dictionary* NewTable(uint32_t duplicates) {
    Dictionary* table = nullptr;
    Dictionary_Create(&table);
    Dictionary_SetAllowDuplicates(table, duplicates);
    return table;
}

// Replaces the list with the comma-separated names in text, each trimmed of spaces and tabs, and
// skips empty names. Example: " state, ,start," gives "state" and "start". Null text gives an
// empty list, and a name longer than the buffer is cut to fit.
void FillNames(Dictionary* list, const char* text) {
    Dictionary_Reset(list);
    const char* at = text ? text : "";
    while (*at) {
        const char* end = strchr(at, ',');
        const int32_t length = end ? (int32_t)(end - at) : (int32_t)strlen(at);
        char name[WORKFLOWMANAGER_NAME_SIZE];
        String_CopyLength(name, at, length + 1 < (int32_t)sizeof(name) ? length + 1 : (int32_t)sizeof(name));
        String_TrimChars(name, " \t");
        if (name[0]) Dictionary_AddString(list, nullptr, name, nullptr);
        at = end ? end + 1 : at + length;
    }
}

// One observer with no object for every workflow's "Complete" event. SetFlowControl calls this
// only when the flag crosses 1, so the observer is never added twice.
void SetFlowObserver(bool on) {
    if (on)
        NotificationCenter_AddObserver("WorkflowEvent", "Complete", nullptr,
                                       WorkflowManager_Notification_OnWorkflowEventCompleteFlow);
    else
        NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", nullptr,
                                          WorkflowManager_Notification_OnWorkflowEventCompleteFlow);
}

// A record hears of its run's start, or of the run refused before it had a workflow to start.
void ObserveRun(WorkflowManagerAddRecord* record, bool on) {
    // Both notifications go to the same handler with the record as its object. The handler uses
    // the name to tell a start apart from a run that ended.
    for (const char* name : {"RunStart", "Run"}) {
        if (on)
            NotificationCenter_AddObserver("WorkflowRun", name, record, WorkflowManager_Notification_OnWorkflowRunRun);
        else
            NotificationCenter_RemoveObserver("WorkflowRun", name, record,
                                              WorkflowManager_Notification_OnWorkflowRunRun);
    }
}

// Pops each pending record, stops its observers, drops the reference it held on its callback and
// frees it. A record freed here never raises its callback.
void FreeAddRecords(WorkflowManager* manager) {
    while (WorkflowManagerAddRecord* record = manager->AddRecords) {
        manager->AddRecords = record->Next;
        ObserveRun(record, false);
        Interop_ReleaseCallback(&record->Callback);
        Memory_Free(record, sizeof(WorkflowManagerAddRecord));
    }
}

// The pointer-to-pointer walk removes the head and a middle record the same way. A record not on
// the list is left alone, and the caller frees the record itself.
void UnlinkAddRecord(WorkflowManager* manager, WorkflowManagerAddRecord* record) {
    for (WorkflowManagerAddRecord** at = &manager->AddRecords; *at; at = &(*at)->Next) {
        if (*at == record) {
            *at = record->Next;
            return;
        }
    }
}

// Set as the header's delete function in Init. It frees only the manager struct and nulls the
// caller's handle, because Remove has already released the tables.
int64_t DeleteHandle(void** handle) {
    WorkflowManager* manager = static_cast<WorkflowManager*>(*handle);
    *handle = nullptr;
    Memory_Free(manager, sizeof(WorkflowManager));
    return 1;
}

} // namespace

// ---- Shared helpers ----------------------------------------------------------------------------

Workflow* WorkflowManager_FindWorkflow(const char* id) {
    // Null or empty ids give null. So does an id whose object no longer passes
    // Workflow_ValidHandle, which lets the tables keep ids of workflows that are gone and still
    // look them up.
    if (!id || !id[0]) return nullptr;
    void* object = Class_ConvertFromInstanceId(id);
    return Workflow_ValidHandle(object) ? static_cast<Workflow*>(object) : nullptr;
}

// Treats the workflow as starting with a Class header and returns the instance id kept there.
const char* WorkflowManager_IdOf(Workflow* workflow) {
    return reinterpret_cast<const Class*>(workflow)->InstanceId;
}

// A case-insensitive linear search of the list's string values. Items that are not strings fail
// the read and are skipped, and a null list or null text gives false.
bool WorkflowManager_ListHolds(Dictionary* list, const char* text) {
    if (!list || !text) return false;
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(list, &item); item; Dictionary_ItemGetNext(list, item, &item)) {
        const char* value = nullptr;
        if (Dictionary_ItemGetStringPtr(list, item, &value) && value && String_CompareWithoutCaseReturn(value, text) == 0)
            return true;
    }
    return false;
}

// The one task name that Active counts apart from the others, against MaxActiveStateTasks.
bool WorkflowManager_IsStateName(const char* name) {
    return name && String_CompareWithoutCaseReturn(name, "state") == 0;
}

namespace {
// Counts the Active items whose value is "state" when state is true, and the others when it is
// false. An item whose value is not a string reads as null and falls among the non-state tasks.
int32_t CountActive(WorkflowManager* manager, bool state) {
    int32_t count = 0;
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(manager->Active, &item); item; Dictionary_ItemGetNext(manager->Active, item, &item)) {
        const char* name = nullptr;
        Dictionary_ItemGetStringPtr(manager->Active, item, &name);
        if (WorkflowManager_IsStateName(name) == state) count++;
    }
    return count;
}
} // namespace

// Active tasks other than "state", which is the count MaxActiveTasks limits.
int32_t WorkflowManager_ActiveCount(WorkflowManager* manager) {
    return CountActive(manager, false);
}

// Active "state" tasks, which is the count MaxActiveStateTasks limits.
int32_t WorkflowManager_ActiveStateCount(WorkflowManager* manager) {
    return CountActive(manager, true);
}

// Higher priority goes first, and equal priorities keep the order they were added in. Example:
// keys A(5), B(no priority), C(1); D with priority 3 passes A and skips B, then stops at C since 1
// < 3, so D lands ahead of C. A workflow with no recorded priority counts as 0.
DictionaryItem* WorkflowManager_InsertByPriority(WorkflowManager* manager, Dictionary* table, const char* workflow) {
    int32_t priority = 0;
    Dictionary_GetInt32ByKey(manager->Priorities, workflow, &priority);
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(table, &item); item; Dictionary_ItemGetNext(table, item, &item)) {
        const char* key = nullptr;
        int32_t other = 0;
        // Items without a key, and keys without a recorded priority, never stop the walk.
        if (!Dictionary_ItemGetKeyPtr(table, item, &key) || !key) continue;
        if (Dictionary_GetInt32ByKey(manager->Priorities, key, &other) && other < priority) break;
    }
    DictionaryItem* created = nullptr;
    // Inserted after the item before the stopping point, so a stop at the first item puts the
    // workflow at the head. With no stop it goes at the end.
    if (item) {
        DictionaryItem* before = nullptr;
        Dictionary_ItemGetPrev(table, item, &before);
        Dictionary_Insert(table, before, workflow, &created);
    } else {
        Dictionary_Append(table, workflow, &created);
    }
    return created;
}

// The first of what may be several entries for that workflow in a duplicate-keyed queue, or null
// when there is none.
DictionaryItem* WorkflowManager_FirstEntry(Dictionary* queue, const char* workflow) {
    DictionaryItem* item = nullptr;
    return Dictionary_ItemFindByKey(queue, workflow, nullptr, &item) ? item : nullptr;
}

// ---- Start and end -----------------------------------------------------------------------------

int64_t WorkflowManager_Init() {
    // A second Init leaves the existing manager as it is and still succeeds.
    if (GlobalWorkflowManager) return 1;
    // Zeroed memory starts every counter and flag at 0 and every table at null. A worker relies on
    // those nulls, since it never creates the tables.
    WorkflowManager* manager = static_cast<WorkflowManager*>(Memory_AllocZero(sizeof(WorkflowManager)));
    manager->Header.ClassId = WORKFLOWMANAGER_CLASS_ID;
    manager->Header.RefCount = 1;
    manager->Header.Delete = DeleteHandle;
    Class_GenerateInstanceIdReal(manager);
    manager->OverallProgress = -2;
    // FlowControl starts at 1, which matches the observer added just below. SetFlowControl
    // compares against this value to decide whether to add or remove the observer.
    manager->FlowControl = 1;
    GlobalWorkflowManager = manager;
    SetFlowObserver(true);
    // A worker keeps only the header and the flow observer. Process, PrintState, Remove and the
    // flow's unload branch each check Worker before they touch a table.
    if (WorkflowApp_IsWorker()) {
        manager->Worker = 1;
        return 1;
    }
    // A limit below 1 means no limit in Process, so general tasks start unbounded while at most 4
    // "state" tasks run at once.
    manager->MaxActiveTasks = -1;
    manager->MaxActiveStateTasks = 4;
    manager->TaskEntries = NewTable(0);
    manager->EntryShapes = NewTable(0);
    manager->Loaded = NewTable(0);
    // The queues, the name lists and Dependencies allow duplicate keys; the per-workflow tables
    // keep one entry for each id.
    manager->TaskQueue = NewTable(1);
    manager->QueueNames = NewTable(1);
    manager->Active = NewTable(0);
    manager->ActiveProgress = NewTable(0);
    manager->ProgressNames = NewTable(1);
    manager->Available = NewTable(0);
    manager->PreviousAvailable = NewTable(0);
    manager->Failed = NewTable(0);
    manager->WorkflowIds = NewTable(0);
    manager->Priorities = NewTable(0);
    manager->Dependencies = NewTable(1);
    manager->DependencyQueue = NewTable(1);
    manager->DependencyNames = NewTable(1);
    // Changes to these four tables alone mark the manager Dirty.
    for (Dictionary* table : {manager->TaskQueue, manager->DependencyQueue, manager->Active, manager->Available})
        Reporting(manager, table, true);
    for (const Watch& watch : kWatches)
        NotificationCenter_AddObserver(watch.type, watch.name, manager, watch.callback);
    NotificationCenter_AddObserver("WorkflowRun", "Run", manager, OnWorkflowRunRunInterval);
    // The default name lists. FillNames keeps each name as written, prefix characters included.
    FillNames(manager->QueueNames, "state,start,install,uninstall,update,repair");
    FillNames(manager->ProgressNames, "start,install,uninstall,update,repair");
    FillNames(manager->DependencyNames, "install,!uninstall,update,repair");
    // The interval refresh in Process counts from here.
    manager->LastStateRefresh = Time_GetCurrent();
    return 1;
}

// With no manager there is nothing to undo, so it returns 1.
int64_t WorkflowManager_Remove() {
    WorkflowManager* manager = Manager();
    if (!manager) return 1;
    // Undoes Init's registrations and hooks, in the same lists Init used.
    if (!manager->Worker) {
        for (const Watch& watch : kWatches)
            NotificationCenter_RemoveObserver(watch.type, watch.name, manager, watch.callback);
        NotificationCenter_RemoveObserver("WorkflowRun", "Run", manager, OnWorkflowRunRunInterval);
        for (Dictionary* table : {manager->TaskQueue, manager->DependencyQueue, manager->Active, manager->Available})
            Reporting(manager, table, false);
        // The references the registry took on loaded workflows.
        DictionaryItem* item = nullptr;
        // Drops the reference OnWorkflowRunStartTrack took on each loaded workflow. This must
        // happen while Loaded still exists to supply the ids.
        for (Dictionary_ItemGetFirst(manager->Loaded, &item); item; Dictionary_ItemGetNext(manager->Loaded, item, &item)) {
            const char* id = nullptr;
            Dictionary_ItemGetStringPtr(manager->Loaded, item, &id);
            if (Workflow* workflow = WorkflowManager_FindWorkflow(id)) Workflow_Release(&workflow);
        }
        // Each of the sixteen tables Init created, so a table added to Init needs adding here as
        // well.
        for (Dictionary** table :
             {&manager->TaskEntries, &manager->EntryShapes, &manager->Loaded, &manager->TaskQueue, &manager->QueueNames, &manager->Active,
              &manager->ActiveProgress, &manager->ProgressNames, &manager->Available, &manager->PreviousAvailable,
              &manager->Failed, &manager->WorkflowIds, &manager->Priorities, &manager->Dependencies,
              &manager->DependencyQueue, &manager->DependencyNames})
            Dictionary_Release(table);
        // Undoes the sleep prevention Process turned on.
        if (manager->SleepPrevented) Platform_PreventSystemSleep(0);
    }
    manager->FlowControl = 0;
    SetFlowObserver(false);
    // Add callbacks still waiting are dropped without being raised.
    FreeAddRecords(manager);
    if (manager->UnloadCallback) Interop_ReleaseCallback(&manager->UnloadCallback);
    CallbackBase_Reset(&manager->WillLoad);
    // The global is cleared before the release, so any later call sees no manager.
    GlobalWorkflowManager = nullptr;
    Class_Release(&manager);
    return 1;
}

// The buffer is emptied first, so a call without a manager leaves empty text.
int64_t WorkflowManager_GetInstanceId(char* buffer, int32_t capacity) {
    ASSERT_POINTER(buffer);
    if (capacity > 0) buffer[0] = 0;
    WorkflowManager* manager = Manager();
    if (!manager) return 0;
    String_CopyLength(buffer, manager->Header.InstanceId, capacity);
    return 1;
}

// ---- Adding workflows --------------------------------------------------------------------------

namespace {

// With a "url", sends one run. A copy of the root gets its cache, an id and a callback id set
// before "WorkflowRun" "Start" is fired with it. Without one, recurses into each child dictionary
// up to kMaxAddDepth. Example: {"a":{"url":…},"b":{"url":…}} sends two runs and returns 1.
int64_t AddAt(WorkflowManager* manager, Dictionary* info, InteropCallback* callback, int32_t depth, bool* taken) {
    Dictionary* root = nullptr;
    Dictionary_SkipRootContainer(info, &root);
    if (!root) root = info;
    const char* url = nullptr;
    if (Dictionary_GetStringPtrByKey(root, "url", &url) && url) {
        Dictionary* copy = nullptr;
        if (!Dictionary_Create(&copy)) return 0;
        Dictionary_SetPrivateKeys(copy, 1);
        // The copy is what gets changed and fired, so the caller's dictionary stays as it was.
        Dictionary_Merge(copy, root, DICTIONARY_MERGE_OVERWRITE);
        Dictionary_SetStringByKey(copy, "url", url);
        Dictionary_SetStringByKey(copy, "cache", "workflow");
        char text[WORKFLOWMANAGER_ID_SIZE];
        // An add with no id of its own gets a fresh guid.
        if (!Dictionary_ContainsKey(copy, "id")) {
            String_Guid(text, sizeof(text), 1);
            Dictionary_SetStringByKey(copy, "id", text);
        }
        if (!Dictionary_ContainsKey(copy, "callbackId")) {
            if (callback)
                String_CopyLength(text, Interop_GetCallbackId(callback), sizeof(text));
            else
                String_Guid(text, sizeof(text), 1);
            // Stored under this key as written only when the add named no "callbackId". The check
            // below reads "callbackId" itself.
            Dictionary_SetStringByKey(copy, "#callbackId", text);
        }
        // Read back from the copy, which stays alive until after the log and the will-load call
        // that use it.
        const char* kept = nullptr;
        Dictionary_GetStringPtrByKey(copy, "url", &kept);
        WORKFLOWMANAGER_LOG("WorkflowManager - Add - %s\n", kept);
        Dictionary_Dump(copy);
        void* user = nullptr;
        WorkflowManagerWillLoadFunc willLoad = nullptr;
        // The will-load hook hears the address before the run is fired.
        if (CallbackBase_Get(&manager->WillLoad, &user, &willLoad) && willLoad) willLoad(kept, user);
        // The record waits for the run that carries its callback's id: an add that names an id of
        // its own never brings one, and its record would wait (and observe) for ever.
        const char* carried = nullptr;
        Dictionary_GetStringPtrByKey(copy, "callbackId", &carried);
        // A record is made only when the run will carry this callback's id. It then keeps its own
        // reference on the callback until the run handler answers it or FreeAddRecords drops it.
        if (callback && carried && strcmp(carried, Interop_GetCallbackId(callback)) == 0) {
            WorkflowManagerAddRecord* record =
                static_cast<WorkflowManagerAddRecord*>(Memory_AllocZero(sizeof(WorkflowManagerAddRecord)));
            record->Callback = Interop_AddRefCallback(callback);
            record->Next = manager->AddRecords;
            manager->AddRecords = record;
            ObserveRun(record, true);
        }
        // The run is fired before the copy is released here.
        NotificationCenter_FireAfterDelay("WorkflowRun", "Start", nullptr, 0, copy);
        Dictionary_Release(&copy);
        *taken = true;
        return 1;
    }
    int64_t any = 0;
    // Past this depth nested dictionaries are not searched, which bounds the recursion on deeply
    // nested input.
    if (depth < kMaxAddDepth) {
        DictionaryItem* item = nullptr;
        for (Dictionary_ItemGetFirst(root, &item); item; Dictionary_ItemGetNext(root, item, &item)) {
            Dictionary* child = nullptr;
            if (!Dictionary_ItemCompareType(root, item, DICTIONARY_TYPE_DICTIONARY) ||
                !Dictionary_ItemGetDictionaryHandle(root, item, &child) || !child)
                continue;
            if (AddAt(manager, child, callback, depth + 1, taken)) any = 1;
        }
    }
    // Logs at each level where neither a url nor any add below was found, so a deep tree with no
    // url logs once per level.
    if (!any) WORKFLOWMANAGER_LOG("WorkflowManager - Add info must contain url\n");
    return any;
}

// A callback for the add's caller, or null without a function.
InteropCallback* MakeCallback(const char* id, void* user, InteropCallbackFunc function) {
    InteropCallback* callback = nullptr;
    // Without a function the add goes ahead with no callback, so no record is kept for it.
    if (!function) return nullptr;
    Interop_AddCallback(id, user, function, &callback);
    return callback;
}

} // namespace

// The callback is only borrowed here. AddAt takes its own reference for any record it keeps.
int64_t WorkflowManager_AddInt(Dictionary* info, InteropCallback* callback) {
    WorkflowManager* manager = Manager();
    if (!manager || !info) return 0;
    bool taken = false;
    return AddAt(manager, info, callback, 0, &taken);
}

// Drops only the reference made here; a record made by the add keeps its own.
int64_t WorkflowManager_AddDictionary(Dictionary* info, void* user, InteropCallbackFunc function) {
    InteropCallback* callback = MakeCallback(nullptr, user, function);
    const int64_t result = WorkflowManager_AddInt(info, callback);
    if (callback) Interop_ReleaseCallback(&callback);
    return result;
}

int64_t WorkflowManager_Add(const char* url, void* user, InteropCallbackFunc function) {
    Dictionary* info = nullptr;
    if (!Dictionary_Create(&info)) return 0;
    // A null url is stored as empty text, and that is still a "url" key to AddAt.
    Dictionary_SetStringByKey(info, "url", url ? url : "");
    const int64_t result = WorkflowManager_AddDictionary(info, user, function);
    Dictionary_Release(&info);
    return result;
}

// Returns a dictionary the caller must release, or null for null text or a failed parse. The
// parser lets go of the dictionary before it is released, so the dictionary outlives it.
Dictionary* WorkflowManager_ParseJson(const char* text) {
    if (!text) return nullptr;
    Dictionary* dict = nullptr;
    JSON* json = nullptr;
    Dictionary_Create(&dict);
    JSON_Create(&json);
    JSON_SetDictionaryHandle(json, dict);
    const int64_t loaded = JSON_LoadBuffer(json, text, (uint32_t)strlen(text));
    JSON_SetDictionaryHandle(json, nullptr);
    JSON_Release(&json);
    if (!loaded) Dictionary_Release(&dict);
    return dict;
}

int64_t WorkflowManager_AddJSON(const char* text, void* user, InteropCallbackFunc function) {
    Dictionary* info = WorkflowManager_ParseJson(text);
    if (!info) {
        WORKFLOWMANAGER_LOG("WorkflowManager - Add - Failed to parse json\n");
        return 0;
    }
    const int64_t result = WorkflowManager_AddDictionary(info, user, function);
    Dictionary_Release(&info);
    return result;
}

// The callback goes through Interop_Execute under the caller's id, so the answer reaches that
// interop id.
int64_t WorkflowManager_AddInterop(const char* text, const char* callbackId) {
    Dictionary* info = WorkflowManager_ParseJson(text);
    if (!info) {
        WORKFLOWMANAGER_LOG("WorkflowManager - Add - Failed to parse json\n");
        return 0;
    }
    InteropCallback* callback = nullptr;
    Interop_AddCallback(callbackId, nullptr, Interop_Execute, &callback);
    const int64_t result = WorkflowManager_AddInt(info, callback);
    if (callback) Interop_ReleaseCallback(&callback);
    Dictionary_Release(&info);
    return result;
}

// ---- Unloading ---------------------------------------------------------------------------------

namespace {

// Queues "unload" on the workflow unless it waits already.
void UnloadWorkflow(Workflow* workflow) {
    // The check keeps a second "unload" from being queued behind one already waiting. A running
    // unload is not checked here, only in Leaving.
    if (!GlobalWorkflowVtbl.IsTaskQueued(workflow, "unload"))
        GlobalWorkflowVtbl.QueueTask(workflow, "unload", nullptr, nullptr, nullptr);
}

// The address a workflow was loaded from (its "workflowUrl"), or null.
const char* AddressOf(Workflow* workflow) {
    // The address comes from the workflow's macro table. A missing table, key or empty value all
    // give null, which makes LetCopyGo keep the workflow.
    Dictionary* macros = nullptr;
    const char* url = nullptr;
    if (!Workflow_GetMacroDictionaryHandle(workflow, &macros) || !macros ||
        !Dictionary_GetStringPtrByKey(macros, "workflowUrl", &url) || !url || !url[0])
        return nullptr;
    return url;
}

// Whether the workflow is on its way out: its "unload" waits or runs.
bool Leaving(Workflow* workflow) {
    // A workflow on its way out does not count as the copy to keep.
    return GlobalWorkflowVtbl.IsTaskQueued(workflow, "unload") || Workflow_IsTaskRunning(workflow, "unload");
}

// A page that adds an address already loaded gets the run it asked for, and the copy that run
// made goes once the run has ended: the copy loaded first stays, so adding one address again and
// again keeps one workflow, not one per add.
bool LetCopyGo(WorkflowManager* manager, Workflow* workflow) {
    // Loaded keeps the order of registration, and the walk stops at the workflow's own id, so only
    // earlier loads are compared. Example: one address added three times gives W1, W2, W3; W2 and
    // W3 each find W1 and unload, while W1 reaches itself first and stays.
    const char* address = AddressOf(workflow);
    if (!address) return false;
    const char* own = WorkflowManager_IdOf(workflow);
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(manager->Loaded, &item); item; Dictionary_ItemGetNext(manager->Loaded, item, &item)) {
        const char* id = nullptr;
        if (!Dictionary_ItemGetStringPtr(manager->Loaded, item, &id) || !id) continue;
        if (strcmp(id, own) == 0) return false;
        Workflow* earlier = WorkflowManager_FindWorkflow(id);
        const char* other = earlier ? AddressOf(earlier) : nullptr;
        if (other && strcmp(other, address) == 0 && !Leaving(earlier)) {
            UnloadWorkflow(workflow);
            return true;
        }
    }
    return false;
}

// What the manager kept about a workflow that has unloaded: nothing of it may outlive it.
void Forget(WorkflowManager* manager, const char* id) {
    // Every per-id entry in seven tables goes. A missing table, which is how a worker has them, is
    // skipped.
    for (Dictionary* table : {manager->Available, manager->PreviousAvailable, manager->Failed, manager->WorkflowIds,
                              manager->Priorities, manager->Active, manager->ActiveProgress})
        if (table) Dictionary_RemoveByKey(table, id);
    // Its entries still waiting would never start, and be walked on every pass.
    for (Dictionary* queue : {manager->TaskQueue, manager->DependencyQueue})
        while (queue && Dictionary_RemoveByKey(queue, id)) {
        }
}

// Takes ownership of the callback. It is released on every early return, and otherwise kept until
// WorkflowManager_RaiseUnloadCallback.
int64_t StartUnload(InteropCallback* callback) {
    WorkflowManager* manager = Manager();
    if (!manager) {
        if (callback) Interop_ReleaseCallback(&callback);
        return 0;
    }
    // A second unload during the first succeeds, but its callback is released without an answer.
    if (manager->Unloading) {
        if (callback) Interop_ReleaseCallback(&callback);
        return 1;
    }
    manager->Unloading = 1;
    manager->UnloadCallback = callback;
    // The id is copied so the callback can be found again by id when it is answered.
    String_CopyLength(manager->UnloadCallbackId, callback ? Interop_GetCallbackId(callback) : "",
                      sizeof(manager->UnloadCallbackId));
    uint32_t count = 0;
    if (manager->Loaded) Dictionary_ItemGetCount(manager->Loaded, &count);
    // With nothing loaded, the unload is answered at once.
    if (count == 0) {
        WorkflowManager_RaiseUnloadCallback(manager);
        return 1;
    }
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(manager->Loaded, &item); item; Dictionary_ItemGetNext(manager->Loaded, item, &item)) {
        const char* id = nullptr;
        Dictionary_ItemGetStringPtr(manager->Loaded, item, &id);
        Workflow* workflow = WorkflowManager_FindWorkflow(id);
        // Only global workflows get "unload" queued here. The answer comes from the flow handler
        // when Loaded empties.
        if (workflow && Workflow_IsGlobal(workflow)) UnloadWorkflow(workflow);
    }
    return 1;
}

} // namespace

// Looks the callback up again by id, which yields its own reference, and sends it callbackId,
// type, sender and an empty info. It then drops the stored reference and leaves the unloading
// state. An empty id only clears the state.
void WorkflowManager_RaiseUnloadCallback(WorkflowManager* manager) {
    InteropCallback* found = nullptr;
    if (manager->UnloadCallbackId[0] && Interop_GetCallbackById(manager->UnloadCallbackId, &found) && found) {
        Dictionary* dict = nullptr;
        Dictionary_Create(&dict);
        Dictionary_SetStringByKey(dict, "callbackId", manager->UnloadCallbackId);
        Dictionary_SetStringByKey(dict, "type", "WorkflowManager");
        Dictionary_SetStringByKey(dict, "sender", manager->Header.InstanceId);
        Dictionary_AddDictionary(dict, "info", nullptr, nullptr);
        Interop_RaiseCallback(found, dict);
        Dictionary_Release(&dict);
        Interop_ReleaseCallback(&found);
    }
    if (manager->UnloadCallback) Interop_ReleaseCallback(&manager->UnloadCallback);
    manager->Unloading = 0;
    manager->UnloadCallbackId[0] = 0;
}

int64_t WorkflowManager_Unload(void* user, InteropCallbackFunc function) {
    // Without a function the callback still carries the id that ends the unloading state.
    InteropCallback* callback = nullptr;
    Interop_AddCallback(nullptr, user, function, &callback);
    return StartUnload(callback);
}

int64_t WorkflowManager_UnloadInterop(const char* callbackId) {
    InteropCallback* callback = nullptr;
    Interop_AddCallback(callbackId, nullptr, Interop_Execute, &callback);
    return StartUnload(callback);
}

int64_t WorkflowManager_IsUnloading() {
    WorkflowManager* manager = Manager();
    return manager ? manager->Unloading : 0;
}

// ---- Settings ----------------------------------------------------------------------------------

#define WORKFLOWMANAGER_GETTER(Name, Field, Type)                                                   \
    int64_t WorkflowManager_Get##Name(Type* value) {                                                \
        ASSERT_POINTER(value);                                                                      \
        *value = 0;                                                                                 \
        if (!Manager()) return 0;                                                                   \
        *value = Manager()->Field;                                                                  \
        return 1;                                                                                   \
    }

// Each getter zeroes the value first, so a call without a manager returns 0 with 0 stored.
WORKFLOWMANAGER_GETTER(MaximumActiveTasks, MaxActiveTasks, int32_t)
WORKFLOWMANAGER_GETTER(MaximumActiveStateTasks, MaxActiveStateTasks, int32_t)
WORKFLOWMANAGER_GETTER(StateInterval, StateInterval, int32_t)
WORKFLOWMANAGER_GETTER(FlowControl, FlowControl, uint32_t)
WORKFLOWMANAGER_GETTER(HardDependency, HardDependency, uint32_t)
WORKFLOWMANAGER_GETTER(AutoUnload, AutoUnload, uint32_t)

int64_t WorkflowManager_SetMaximumActiveTasks(int32_t count) {
    // Stored without checking. Any value below 1 means no limit in Process.
    if (!Manager()) return 0;
    Manager()->MaxActiveTasks = count;
    WORKFLOWMANAGER_LOG("WorkflowManager - Maximum Active Tasks - %d\n", count);
    return 1;
}

int64_t WorkflowManager_SetMaximumActiveStateTasks(int32_t count) {
    if (!Manager()) return 0;
    Manager()->MaxActiveStateTasks = count;
    WORKFLOWMANAGER_LOG("WorkflowManager - Maximum Active State Tasks - %d\n", count);
    return 1;
}

int64_t WorkflowManager_SetQueueTaskNames(const char* text) {
    // A worker has no name lists, so it gets 0 here.
    if (!Manager() || !Manager()->QueueNames) return 0;
    FillNames(Manager()->QueueNames, text);
    return 1;
}

int64_t WorkflowManager_SetProgressTaskNames(const char* text) {
    if (!Manager() || !Manager()->ProgressNames) return 0;
    FillNames(Manager()->ProgressNames, text);
    return 1;
}

int64_t WorkflowManager_SetDependencyTaskNames(const char* text) {
    if (!Manager() || !Manager()->DependencyNames) return 0;
    FillNames(Manager()->DependencyNames, text);
    return 1;
}

// Example: 10 becomes 30, 30 stays 30, 45 stays 45, 0 and -5 become 30, and -1 stays -1.
int64_t WorkflowManager_SetStateInterval(int32_t seconds) {
    WorkflowManager* manager = Manager();
    if (!manager) return 0;
    // A refresh more often than every 30 seconds would keep the products' checks running
    // back to back; only -1 turns it off.
    manager->StateInterval = seconds == -1 ? -1 : (seconds < 31 ? 30 : seconds);
    // A new interval is counted from the moment it is set.
    manager->LastStateRefresh = Time_GetCurrent();
    WORKFLOWMANAGER_LOG("WorkflowManager - State Interval - %d\n", manager->StateInterval);
    return 1;
}

// Only 1 means on. The observer changes only when the flag crosses 1: 1→2 removes it, 2→3 leaves
// it off, and 0→1 adds it.
int64_t WorkflowManager_SetFlowControl(uint32_t flag) {
    WorkflowManager* manager = Manager();
    if (!manager) return 0;
    const bool was = manager->FlowControl == 1;
    manager->FlowControl = flag;
    if ((flag == 1) != was) SetFlowObserver(flag == 1);
    return 1;
}

int64_t WorkflowManager_SetHardDependency(uint32_t flag) {
    if (!Manager()) return 0;
    Manager()->HardDependency = flag;
    return 1;
}

int64_t WorkflowManager_SetAutoUnload(uint32_t flag) {
    if (!Manager()) return 0;
    Manager()->AutoUnload = flag;
    return 1;
}

int64_t WorkflowManager_GetVerbose() {
    return Manager() && Manager()->Verbose >= 2 ? 1 : 0;
}

int64_t WorkflowManager_SetWillLoadCallback(void* user, WorkflowManagerWillLoadFunc function) {
    if (!Manager()) return 0;
    // The function is called from AddAt with each address before its run is fired.
    CallbackBase_Set(&Manager()->WillLoad, 0, user, function);
    return 1;
}

int64_t WorkflowManager_PrintState() {
    WorkflowManager* manager = Manager();
    if (!manager || manager->Worker) return 0;
    const struct {
        const char* label;
        Dictionary* table;
    } tables[] = {
        {"Queuable Tasks List\n", manager->QueueNames},
        {"Progressable Tasks List\n", manager->ProgressNames},
        {"Available Task List\n", manager->Available},
        {"Queued Task List\n", manager->TaskQueue},
        {"Active Task List\n", manager->Active},
        {"Active Progress Task List\n", manager->ActiveProgress},
        {"Workflow Id List\n", manager->WorkflowIds},
        {"Workflow Priority List\n", manager->Priorities},
        {"Dependency/Workflow List\n", manager->Dependencies},
        {"Dependency Task List\n", manager->DependencyQueue},
        {"Dependency Task Names List\n", manager->DependencyNames},
    };
    for (const auto& entry : tables) {
        WORKFLOWMANAGER_LOG("%s", entry.label);
        Dictionary_Dump(entry.table);
    }
    return 1;
}

// ---- Processing pass ---------------------------------------------------------------------------

int64_t WorkflowManager_Process() {
    WorkflowManager* manager = Manager();
    // A worker has no tables to process, and that counts as success.
    if (!manager || manager->Worker) return 1;
    const double now = Time_GetCurrent();
    // Runs at most once a second, unless a change or a start in the last pass asks for more.
    if (now - manager->LastPass < 1.0 && !manager->Dirty && !manager->RefillPending) return 1;
    manager->LastPass = now;
    // An ended task's entry stays about 10 s for the page, so a walk once a second is exact
    // enough; a walk on every pass would cost each pass of a busy host every task of those 10 s.
    if (now - manager->LastExpiry >= 1.0) {
        WorkflowManager_ExpireTaskEntries(manager, now);
        manager->LastExpiry = now;
    }
    uint32_t started = 0;
    // A limit below 1 means no limit, as it does where a task is queued.
    const int32_t maxState = manager->MaxActiveStateTasks;
    // "State" tasks have their own slot. When the count reaches MaxActiveStateTasks (4 of 4 by
    // default), no state task is taken this pass.
    if (maxState < 1 || WorkflowManager_ActiveStateCount(manager) < maxState) {
        if (WorkflowManager_PopFromQueue(manager->TaskQueue, 0, 1)) started = 1;
    }
    const int32_t maxActive = manager->MaxActiveTasks;
    if (maxActive < 1 || WorkflowManager_ActiveCount(manager) < maxActive) {
        // A dependency entry goes ahead of the task queue. The queue is tried only when no
        // dependency entry started, so each slot starts at most one task per pass.
        if (WorkflowManager_PopFromQueue(manager->DependencyQueue, 0, 0) ||
            WorkflowManager_PopFromQueue(manager->TaskQueue, 1, 0))
            started = 1;
    }
    if (started) manager->Dirty = 1;
    // A start may leave more waiting that could start now: the next pass looks again rather
    // than waiting for the second to pass.
    manager->RefillPending = started;
    // Sleep is held off only while non-state tasks are active and the app setting reads exactly 1.
    // The platform is called only when that answer changes.
    uint32_t prevent = 0;
    if (WorkflowManager_ActiveCount(manager) > 0 && WorkflowApp_IsInitialized()) {
        uint32_t setting = 0;
        prevent = WorkflowApp_GetPreventSystemShutdown(&setting) && setting == 1;
    }
    if (prevent != manager->SleepPrevented) {
        Platform_PreventSystemSleep((int32_t)prevent);
        manager->SleepPrevented = prevent;
    }
    WorkflowManager_UpdateOverallProgress(manager);
    // Queues "state,update" on every loaded workflow once the interval has passed. An interval of
    // 0 or -1 turns this off, and 0 is what Init leaves.
    if (manager->StateInterval > 0 && now - manager->LastStateRefresh > manager->StateInterval) {
        DictionaryItem* item = nullptr;
        for (Dictionary_ItemGetFirst(manager->Loaded, &item); item; Dictionary_ItemGetNext(manager->Loaded, item, &item)) {
            const char* id = nullptr;
            Dictionary_ItemGetStringPtr(manager->Loaded, item, &id);
            WorkflowManager_QueueTaskInterop(id, "state,update");
        }
        manager->LastStateRefresh = now;
    }
    // At most one status is fired per pass, however many changes came in.
    if (manager->Dirty) {
        WorkflowManager_FireStatus(manager);
        manager->Dirty = 0;
    }
    return 1;
}

namespace {
int64_t OnWorkflowRunRunInterval(void* user, const char*, const char*, const char*, Dictionary*) {
    WorkflowManager* manager = static_cast<WorkflowManager*>(user);
    // Any workflow run restarts the refresh clock, which puts off the interval refresh.
    if (manager->StateInterval >= 1) manager->LastStateRefresh = Time_GetCurrent();
    return 1;
}
} // namespace

// ---- Flow --------------------------------------------------------------------------------------

int64_t WorkflowManager_Notification_OnWorkflowEventCompleteFlow(void*, const char*, const char*, const char*,
                                                                 Dictionary* info) {
    WorkflowManager* manager = Manager();
    // Flow control other than 1 leaves every workflow where it is.
    if (!manager || manager->FlowControl != 1 || !info) return 1;
    uint32_t flag = 0;
    if (Dictionary_GetBooleanByKey(info, "isRemote", &flag) && flag) return 1;
    const char* name = nullptr;
    const char* id = nullptr;
    uint32_t successful = 0;
    if (!Dictionary_GetStringPtrByKey(info, "name", &name) || !name) return 1;
    if (!Dictionary_GetStringPtrByKey(info, "workflow", &id) || !id) return 1;
    // An event without "successful" is ignored entirely.
    if (!Dictionary_GetBooleanByKey(info, "successful", &successful)) return 1;
    Workflow* workflow = WorkflowManager_FindWorkflow(id);
    if (!workflow) return 1;
    const bool worker = WorkflowApp_IsWorker() == 1;
    const bool selfUpdate = WorkflowApp_IsSelfUpdate() == 1;
    // After "load": during an unload it goes at once. A global workflow in the main process gets
    // "state", else "start", else an unload under AutoUnload, else the duplicate check; a failed
    // load of one gets only the duplicate check. Any other workflow gets "apply" on self-update
    // and "start" otherwise, whether or not its load succeeded.
    if (String_CompareWithoutCaseReturn(name, "load") == 0) {
        if (manager->Unloading) {
            UnloadWorkflow(workflow);
        } else if (GlobalWorkflowVtbl.IsGlobal(workflow) && !worker && !selfUpdate) {
            if (!successful) {
                LetCopyGo(manager, workflow);
                return 1;
            }
            if (GlobalWorkflowVtbl.CanCreateTask(workflow, "state"))
                WorkflowManager_QueueTaskInt(workflow, "state", nullptr, 0, 1);
            else if (GlobalWorkflowVtbl.CanCreateTask(workflow, "start"))
                WorkflowManager_QueueTaskInt(workflow, "start", nullptr, 0, 1);
            else if (manager->AutoUnload == 1)
                UnloadWorkflow(workflow);
            else
                LetCopyGo(manager, workflow);
        } else {
            GlobalWorkflowVtbl.QueueTask(workflow, selfUpdate ? "apply" : "start", nullptr, nullptr, nullptr);
        }
        return 1;
    }
    // A global workflow stays loaded only in the main process that is not self-updating.
    const bool global = !worker && !selfUpdate && GlobalWorkflowVtbl.IsGlobal(workflow);
    if (String_CompareWithoutCaseReturn(name, "start") == 0 || String_CompareWithoutCaseReturn(name, "apply") == 0) {
        // After "start" or "apply", a global workflow without AutoUnload stays, unless it is a
        // later copy of an address already loaded.
        const bool stays = global && manager->AutoUnload != 1;
        if (!stays) UnloadWorkflow(workflow);
        else LetCopyGo(manager, workflow);
        return 1;
    }
    if (WorkflowManager_IsStateName(name)) {
        if (global) LetCopyGo(manager, workflow);
        return 1;
    }
    // Completions of other tasks do not move the flow.
    if (String_CompareWithoutCaseReturn(name, "unload") != 0) return 1;
    GlobalWorkflowVtbl.Complete(workflow, nullptr);
    // A worker has no registry, so it stops after completing the workflow.
    if (manager->Worker) return 1;
    DictionaryItem* item = nullptr;
    // A workflow missing from Loaded has no registry reference, so there is nothing to release.
    if (!Dictionary_ItemFindByBuffer(manager->Loaded, id, (int32_t)strlen(id), nullptr, &item) || !item) return 1;
    Dictionary_Remove(manager->Loaded, &item);
    Forget(manager, id);
    // Drops the reference taken when the run was registered.
    Workflow_Release(&workflow);
    uint32_t count = 0;
    Dictionary_ItemGetCount(manager->Loaded, &count);
    // The last workflow to leave answers a pending unload.
    if (count == 0 && manager->UnloadCallbackId[0]) WorkflowManager_RaiseUnloadCallback(manager);
    return 1;
}

// ---- Registry and add callbacks ----------------------------------------------------------------

int64_t WorkflowManager_Notification_OnWorkflowRunStartTrack(void* user, const char*, const char*, const char*,
                                                             Dictionary* info) {
    WorkflowManager* manager = static_cast<WorkflowManager*>(user);
    if (!info) return 1;
    uint32_t elevated = 0;
    // A run whose "arguments.elevated" differs from this process's elevation is left unregistered.
    // A run without the key registers either way.
    if (Dictionary_GetBooleanByPath(info, "arguments.elevated", &elevated)) {
        int32_t self = 0;
        Platform_IsElevated(&self);
        if ((elevated != 0) != (self != 0)) return 1;
    }
    char id[WORKFLOWMANAGER_ID_SIZE];
    if (!Dictionary_GetStringByKey(info, "workflow", id, sizeof(id))) return 1;
    Workflow* workflow = WorkflowManager_FindWorkflow(id);
    if (!workflow) return 1;
    // A run announced twice is registered once.
    if (Dictionary_ContainsString(manager->Loaded, id)) return 1;
    // Held until this workflow's "unload" completes or Remove runs.
    Workflow_AddRef(workflow);
    Dictionary_AddString(manager->Loaded, nullptr, id, nullptr);
    DictionaryItem* entry = nullptr;
    // A workflow already in Available keeps its place. A new one is placed by priority and marked
    // as a list.
    if (!Dictionary_ItemFindByKey(manager->Available, id, nullptr, &entry)) entry = WorkflowManager_InsertByPriority(manager, manager->Available, id);
    if (entry) Dictionary_ItemSetType(manager->Available, entry, DICTIONARY_TYPE_LIST);
    manager->Dirty = 1;
    return 1;
}

int64_t WorkflowManager_Notification_OnWorkflowRunRun(void* user, const char*, const char* name, const char*,
                                                      Dictionary* info) {
    WorkflowManager* manager = Manager();
    WorkflowManagerAddRecord* record = static_cast<WorkflowManagerAddRecord*>(user);
    if (!manager || !info) return 1;
    // Every pending record hears every run and keeps only the runs that carry its own callback id.
    const char* callbackId = Interop_GetCallbackId(record->Callback);
    const char* wanted = nullptr;
    if (!Dictionary_GetStringPtrByPath(info, "arguments.callbackId", &wanted) || !wanted || !callbackId ||
        strcmp(wanted, callbackId) != 0 || Dictionary_ContainsKey(info, "called"))
        return 1;
    char workflow[WORKFLOWMANAGER_ID_SIZE] = "";
    Dictionary_GetStringByKey(info, "workflow", workflow, sizeof(workflow));
    // A run with a workflow announced its start before its end: another add of this callback
    // waits for a start of its own.
    if (name && strcmp(name, "Run") == 0 && workflow[0]) return 1;
    Dictionary_SetBooleanByKey(info, "called", 1);
    // The record stops observing and leaves the list before its callback is raised, so it is
    // reached no more.
    ObserveRun(record, false);
    UnlinkAddRecord(manager, record);

    Dictionary* dict = nullptr;
    Dictionary_Create(&dict);
    Dictionary_SetStringByKey(dict, "callbackId", callbackId);
    Dictionary_SetStringByKey(dict, "type", "Workflow");
    // The sender is empty for a run that was refused before it had a workflow.
    Dictionary_SetStringByKey(dict, "sender", workflow);
    Dictionary* out = nullptr;
    Dictionary_AddDictionary(dict, "info", &out, nullptr);
    Dictionary_SetStringByKey(out, "workflow", workflow);
    const char* task = nullptr;
    if (Dictionary_GetStringPtrByKey(info, "task", &task) && task) Dictionary_SetStringByKey(out, "task", task);
    Dictionary* arguments = nullptr;
    if (Dictionary_GetDictionaryByKey(info, "arguments", &arguments) && arguments) {
        // The run's arguments go to the caller along with workflow and task.
        Dictionary_Merge(out, arguments, 0);
        char id[WORKFLOWMANAGER_NAME_SIZE];
        // An add's own "id" is mapped to the workflow, and its string dependencies are recorded
        // under that id. Items of other types are skipped.
        if (Dictionary_GetStringByKey(arguments, "id", id, sizeof(id)) && workflow[0]) {
            Dictionary_SetStringByKey(manager->WorkflowIds, workflow, id);
            Dictionary* dependencies = nullptr;
            if (Dictionary_GetListByKey(arguments, "dependencies", &dependencies) && dependencies) {
                DictionaryItem* item = nullptr;
                for (Dictionary_ItemGetFirst(dependencies, &item); item;
                     Dictionary_ItemGetNext(dependencies, item, &item)) {
                    const char* text = nullptr;
                    if (Dictionary_ItemCompareType(dependencies, item, DICTIONARY_TYPE_STRING) &&
                        Dictionary_ItemGetStringPtr(dependencies, item, &text) && text)
                        WorkflowManager_AddDependency(id, text);
                }
            }
        }
        uint32_t type = 0;
        int32_t priority = 0;
        // Only a numeric priority is kept. Example: 5 or 5.0 is stored, while "5" as text is
        // ignored.
        if (workflow[0] && Dictionary_GetTypeByKey(arguments, "priority", &type) &&
            (type == DICTIONARY_TYPE_INT64 || type == DICTIONARY_TYPE_FLOAT64) &&
            Dictionary_GetInt32ByKey(arguments, "priority", &priority))
            Dictionary_SetInt32ByKey(manager->Priorities, workflow, priority);
    }
    Dictionary* errors = nullptr;
    if (Dictionary_GetListByKey(info, "errors", &errors) && errors) {
        Dictionary* copy = nullptr;
        Dictionary_EnsureList(out, "errors", nullptr, &copy);
        if (copy) {
            // The run's errors replace any list the arguments brought, and the change marks the
            // manager Dirty.
            Dictionary_Reset(copy);
            Dictionary_Merge(copy, errors, 0);
        }
        manager->Dirty = 1;
    }
    if (manager->Verbose >= 1)
        WORKFLOWMANAGER_LOG("WorkflowManager - Trigger add callback - %s [0x%p]\n", callbackId, record->Callback);
    Interop_RaiseCallback(record->Callback, dict);
    Dictionary_Release(&dict);
    // The last reference the record held is dropped and the record freed; with its observers gone,
    // nothing reaches it again.
    Interop_ReleaseCallback(&record->Callback);
    Memory_Free(record, sizeof(WorkflowManagerAddRecord));
    return 1;
}
