// The engine context: its creation and removal (with and without the core services around it),
// the configuration readers, the application macros and the engine's expander.
#include "workflow/workflow_app.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/certs/authenticate.h"
#include "core/certs/executable.h"
#include "core/formats/interop.h"
#include "core/linux/platform.h"
#include "core/linux/platform_system.h"
#include "core/net/async_socket.h"
#include "core/net/proxy_resolver.h"
#include "core/net/socket.h"
#include "core/platform/async_file.h"
#include "core/platform/registry.h"
#include "core/runtime/app_config_keys.h"
#include "core/runtime/command_line.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/event_queue.h"
#include "core/runtime/io_worker.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/meter.h"
#include "core/runtime/meter_rw.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/string.h"
#include "core/runtime/string_expand.h"
#include "core/runtime/thread.h"
#include "core/runtime/time.h"
#include "core/web/analytics.h"
#include "core/web/challenge.h"
#include "core/web/web_get.h"
#include "core/web/web_get_cache.h"
#include "core/web/web_get_pool.h"
#include "workflow/notification_endpoint.h"
#include "workflow/task.h"
#include "workflow/task_internal.h"
#include "workflow/task_type.h"
#include "workflow/workflow_app_internal.h"

// Creates and removes the single engine context held in GlobalWorkflowApp, reads its configuration
// and answers macro lookups for string expansion. WorkflowApp_Init starts the core services in
// order and then calls WorkflowApp_InitMinimal, which builds the context, its dictionaries,
// meters, observers and endpoint. WorkflowApp_Remove calls WorkflowApp_RemoveMinimal, which
// flushes queued work, cancels running tasks and releases everything, and then stops the core
// services. A write to the configuration flows through a value-change callback to a Config
// notification and on to the interop option dispatcher. Most readers return 0 or an empty value
// when no context exists.
WorkflowApp* GlobalWorkflowApp = nullptr;
// The process's own endpoint, unless a caller installs other operations before the context exists.
const WorkflowAppEndPointHooks kDefaultEndPointHooks = {NotificationEndPoint_Create, NotificationEndPoint_Start,
                                                        NotificationEndPoint_Stop, NotificationEndPoint_Release,
                                                        NotificationEndPoint_AddEndPoint};
// Read by InitMinimal and RemoveMinimal; WorkflowApp_SetEndPointHooks replaces it only while
// GlobalWorkflowApp is null, so the endpoint is created and released through the same set.
WorkflowAppEndPointHooks GlobalWorkflowAppEndPointHooks = kDefaultEndPointHooks;

const char* const WorkflowApp_Version = "6.2.42";

// Switch names; WORKFLOW_SWITCH_FILTER_COUNT must match its five entries, and all but maxdays are
// read by WorkflowApp_InitMinimal below.
const char* const Workflow_SwitchFilterTable[WORKFLOW_SWITCH_FILTER_COUNT] = {
    "debuginterop", "maxdays", "wfendpoint", "wfworker", "wfselfupdate",
};

namespace {

// Special path id of the running executable.
constexpr uint32_t kModulePath = 16;

// Default TLS cipher list, comma-separated with no spaces, stored under kAppConfigTls1Cipher by
// SetDefaults.
const char kCipherDefault[] =
    "ecdhe-ecdsa-aes256-gcm-sha384,ecdhe-rsa-aes256-gcm-sha384,ecdhe-ecdsa-aes128-gcm-sha256,"
    "ecdhe-rsa-aes128-gcm-sha256,rsa-aes256-gcm-sha384,rsa-aes128-gcm-sha256,ecdhe-ecdsa-aes256-sha384,"
    "ecdhe-rsa-aes256-sha384,ecdhe-ecdsa-aes256-sha,ecdhe-rsa-aes256-sha,ecdhe-ecdsa-aes128-sha256,"
    "ecdhe-rsa-aes128-sha256,ecdhe-ecdsa-aes128-sha,ecdhe-rsa-aes128-sha,rsa-aes256-sha256,rsa-aes256-sha,"
    "rsa-aes128-sha256,rsa-aes128-sha";

// A 64-bit float default stored with its full text: the weights are single-precision values
// widened to double, and the dictionary's short number text would round them.
void SetFloatText(Dictionary* config, const char* path, double value, const char* text) {
    // The number goes in first so that the item exists; its buffer is then overwritten with the
    // longer text, e.g. 0.12f is kept as the text 0.11999999731779099. If the item is not found,
    // only the number stays.
    Dictionary_SetFloat64ByPath(config, path, value);
    Dictionary* holder = nullptr;
    DictionaryItem* item = nullptr;
    if (Dictionary_ItemFindByPath(config, path, &holder, &item))
        Dictionary_ItemSetBuffer(holder, item, text, static_cast<int32_t>(strlen(text)));
}

void SetDefaults(Dictionary* config) {
    Dictionary_SetStringByPath(config, kAppConfigLocalStorage, "{userAppData}Quarvelon{pathSlash}");
    Dictionary_SetBooleanByPath(config, kAppConfigRequiresElevated, 0);
    Dictionary_SetInt64ByPath(config, kAppConfigAliasLimitSize, 33554432);
    Dictionary_SetInt64ByPath(config, kAppConfigCatalogLimitSize, 33554432);
    Dictionary_SetInt64ByPath(config, kAppConfigMetafileLimitSize, 33554432);
    Dictionary_SetInt32ByPath(config, kAppConfigStorageRequests, 8);
    Dictionary_SetStringByPath(config, kAppConfigStorageDeltaFormat, "{sourceInfoHash}/{targetDigest}.quarvdelta");
    Dictionary_SetStringByPath(config, kAppConfigStoragePieceFormat, "{targetInfoHash}/{targetDigest}.quarvpiece");
    Dictionary_SetStringByPath(config, kAppConfigStoragePartialExtension, ".quarvpartial");
    Dictionary_SetInt32ByPath(config, kAppConfigStorageFileCompletes, 10);
    Dictionary_SetStringByPath(config, kAppConfigStorageLockDirectory, "{moduleDirectory}_lock{pathSlash}");
    Dictionary_SetInt64ByPath(config, kAppConfigStorageDeltaCacheSize, 33554432);
    Dictionary_SetBooleanByPath(config, kAppConfigStorageSkipTimestamp, 0);
    Dictionary_SetBooleanByPath(config, kAppConfigStorageSkipAttributes, 0);
    Dictionary_SetBooleanByPath(config, kAppConfigStorageSelfUpdate, 0);
    Dictionary_SetBooleanByPath(config, kAppConfigStorageSystemBuffer, 1);
    SetFloatText(config, kAppConfigRepositoryCopyWeight, 0.8f, "0.800000011920929");
    SetFloatText(config, kAppConfigRepositoryApplyWeight, 0.12f, "0.11999999731779099");
    SetFloatText(config, kAppConfigRepositoryCleanWeight, 0.08f, "0.07999999821186066");
    Dictionary_SetStringByPath(config, kAppConfigTls1Cipher, kCipherDefault);
    Dictionary_SetStringByPath(config, kAppConfigTls1VersionMin, "1.0");
    Dictionary_SetStringByPath(config, kAppConfigTls1VersionMax, "1.2");
    Dictionary_SetInt32ByPath(config, kAppConfigAliasWebGetCacheMinAge, 60);
    Dictionary_SetInt32ByPath(config, kAppConfigWorkflowWebGetCacheMinAge, 60);
    Dictionary_SetInt32ByPath(config, kAppConfigWebGetPoolMaxHosts, 5);
    Dictionary_SetInt32ByPath(config, kAppConfigWebGetPoolMaxHostConnections, 6);
}

// Any removal, key change or value change in Status raises StatusChanged on the context passed as
// user data; each of the three callbacks returns 1.
int64_t StatusItemRemoved(Dictionary*, DictionaryItem*, void* context, const char*) {
    static_cast<WorkflowApp*>(context)->StatusChanged = 1;
    return 1;
}
int64_t StatusKeyChanged(Dictionary*, DictionaryItem*, void* context, const char*, const char*) {
    static_cast<WorkflowApp*>(context)->StatusChanged = 1;
    return 1;
}
int64_t StatusValueChanged(Dictionary*, DictionaryItem*, void* context, const char*, const char*, uint32_t) {
    static_cast<WorkflowApp*>(context)->StatusChanged = 1;
    return 1;
}

// Argument order is caseSensitive then allowDuplicates: Config is made with (0,1), Status with
// (1,1), Macros with (0,0) and RunningTasks with (1,0).
Dictionary* NewDictionary(uint32_t caseSensitive, uint32_t allowDuplicates) {
    Dictionary* dict = nullptr;
    Dictionary_Create(&dict);
    Dictionary_SetCaseSensitive(dict, caseSensitive);
    Dictionary_SetAllowDuplicates(dict, allowDuplicates);
    return dict;
}

// ---- Notification handlers ---------------------------------------------------------------------

int64_t OnEndPointDisconnected(void* user, const char*, const char*, const char*, Dictionary*) {
    // Registered per endpoint instance in AddObservers; it only records that this endpoint
    // reported a disconnect.
    static_cast<WorkflowApp*>(user)->DisconnectSeen = 1;
    return 1;
}

// Once our endpoint listens, the parent's endpoint named on the command line becomes its peer.
int64_t OnEndPointRunning(void* user, const char*, const char*, const char*, Dictionary*) {
    WorkflowApp* app = static_cast<WorkflowApp*>(user);
    // No wfendpoint URL on the command line means there is no parent to join, and nothing is done.
    if (app->EndPointUrl[0] == 0) return 1;
    // A worker's token comes on its standard input, never on its command line.
    char url[WORKFLOWRUN_ENDPOINT_URL_SIZE];
    // Builds the peer URL from the command-line URL and the worker flag into a buffer of
    // WORKFLOWRUN_ENDPOINT_URL_SIZE bytes.
    if (!WorkflowRun_GetWorkerEndPointUrl(app->EndPointUrl, app->IsWorker, url, sizeof(url))) {
        // Without it the worker can never join the other process: it has nothing to wait for.
        app->DisconnectSeen = 1;
        return 1;
    }
    // AddEndPoint may be null in a hook set a caller installed, so it is checked before the call.
    if (app->EndPoint && GlobalWorkflowAppEndPointHooks.AddEndPoint)
        GlobalWorkflowAppEndPointHooks.AddEndPoint(app->EndPoint, url);
    return 1;
}

// One any-sender subscription: notification type, name and handler, each registered with the
// context as its user pointer.
struct ObserverEntry {
    const char* Type;
    const char* Name;
    NotificationObserverCallback Callback;
};

// In the order they are added; removal walks it backwards.
constexpr ObserverEntry kAnySenderObservers[] = {
    {"WorkflowApp", "Shutdown", WorkflowApp_Notification_OnShutdown},
    {"WorkflowApp", "LocalLimit", WorkflowApp_Notification_OnLocalLimit},
    {"WorkflowApp", "RemoteLimit", WorkflowApp_Notification_OnRemoteLimit},
    {"WebGetConnection", "Error", WorkflowApp_Notification_OnWebGetConnectionError},
    {"Task", "Start", WorkflowApp_Notification_OnTaskStart},
    {"Task", "Complete", WorkflowApp_Notification_OnTaskComplete},
    {"WorkflowRun", "Run", WorkflowApp_Notification_OnWorkflowRun},
    {"WorkflowEvent", "Complete", WorkflowApp_Notification_OnWorkflowEventComplete},
};

// Instance observers use the endpoint's address as the sender id, so they hear only this endpoint;
// the table's entries hear the named notification from any sender.
void AddObservers(WorkflowApp* app) {
    if (app->EndPoint) {
        const char* id = reinterpret_cast<const char*>(app->EndPoint);
        NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Disconnected", id, app, OnEndPointDisconnected);
        NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Running", id, app, OnEndPointRunning);
    }
    for (const ObserverEntry& entry : kAnySenderObservers)
        NotificationCenter_AddObserver(entry.Type, entry.Name, app, entry.Callback);
}

void RemoveObservers(WorkflowApp* app) {
    // i-- > 0 counts from the table size down to 0, removing entries in reverse of the order
    // AddObservers added them; the instance observers, added first, go last.
    for (size_t i = sizeof(kAnySenderObservers) / sizeof(kAnySenderObservers[0]); i-- > 0;)
        NotificationCenter_RemoveObserver(kAnySenderObservers[i].Type, kAnySenderObservers[i].Name, app,
                                          kAnySenderObservers[i].Callback);
    if (app->EndPoint) {
        const char* id = reinterpret_cast<const char*>(app->EndPoint);
        NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Running", id, app, OnEndPointRunning);
        NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Disconnected", id, app,
                                                  OnEndPointDisconnected);
    }
}

// Null-safe release: some dictionaries, ShutdownInfo for one, are not created in InitMinimal.
void ReleaseDictionary(Dictionary** dict) {
    if (*dict) Dictionary_Release(dict);
}

} // namespace

// ---- Life cycle ---------------------------------------------------------------------------------

int64_t WorkflowApp_SetEndPointHooks(const WorkflowAppEndPointHooks* hooks) {
    // Returns 0 without change once a context exists, since its endpoint must be stopped and
    // released through the hooks that made it; a null argument restores the defaults.
    if (GlobalWorkflowApp) return 0;
    GlobalWorkflowAppEndPointHooks = hooks ? *hooks : kDefaultEndPointHooks;
    return 1;
}

int64_t WorkflowApp_InitMinimal(const char* commandLine) {
    // Only one context may exist at a time; RemoveMinimal clears GlobalWorkflowApp so another can
    // be made.
    ASSERT_MSG(GlobalWorkflowApp == nullptr, "The engine context exists already\n");
    // Zeroed allocation: each field not set below starts at 0 or null, such as ShuttingDown,
    // EndPoint, WaitingTasks and the interop list.
    WorkflowApp* app = static_cast<WorkflowApp*>(Memory_AllocZero(sizeof(WorkflowApp)));
    app->Header.ClassId = WORKFLOWAPP_CLASS_ID;
    Class_GenerateInstanceIdReal(app);
    Class_TrackInstance(app, app->Header.InstanceId, nullptr);
    app->InteropAuthentications.ClassId = WORKFLOWAPP_INTEROP_LIST_CLASS_ID;
    // Published before the rest of setup, so the functions in this file that go through
    // GlobalWorkflowApp already find this context while setup continues.
    GlobalWorkflowApp = app;

    if (CommandLine_IsFieldSet(commandLine, "debuginterop")) Interop_SetVerbose(1);
    Log_GetVerboseLevel("Config", &app->ConfigVerbose);
    Log_GetVerboseLevel("Workflow", &app->WorkflowVerbose);

    app->StartTime = Time_GetCurrent();
    // Presence of the switch alone decides each flag; no value is read from it.
    app->IsWorker = CommandLine_IsFieldSet(commandLine, "wfworker") ? 1 : 0;
    app->IsSelfUpdate = CommandLine_IsFieldSet(commandLine, "wfselfupdate") ? 1 : 0;
    // The first status is due at once: the next status time starts at the start time.
    app->NextStatusTime = app->StartTime;
    app->PreventSystemShutdown = 1;
    Platform_GetSpecialPath(kModulePath, app->RestartPath, sizeof(app->RestartPath));

    // Defaults go in before the change callback, so that setting them announces nothing.
    app->Config = NewDictionary(0, 1);
    SetDefaults(app->Config);
    // From here each value change in Config calls WorkflowApp_ConfigDictionary_ItemValueChanged,
    // which fires Config/OptionChanged with the Config address as sender; the observer added next
    // passes key and value to the interop option dispatcher.
    Dictionary_SetItemValueChangeCallback(app->Config, app, WorkflowApp_ConfigDictionary_ItemValueChanged);
    NotificationCenter_AddInstanceObserver("Config", "OptionChanged", reinterpret_cast<const char*>(app->Config), app,
                                           WorkflowApp_Notification_OnConfigOptionChanged);
    Interop_SetConfigHandle(app->Config);

    // Only a worker asks for the privilege at start.
    if (app->IsWorker) Platform_EnablePrivilege(1);
    app->InteropCertStore = Authenticate_CertStoreGet("null");
    app->DataStoreCertStore = Authenticate_CertStoreGet("null");

    // Status watches its own changes through the three callbacks that raise StatusChanged;
    // RemoveMinimal clears them before releasing it.
    app->Status = NewDictionary(1, 1);
    Dictionary_SetItemRemoveCallback(app->Status, app, StatusItemRemoved);
    Dictionary_SetItemKeyChangeCallback(app->Status, app, StatusKeyChanged);
    Dictionary_SetItemValueChangeCallback(app->Status, app, StatusValueChanged);
    app->StatusSource = NewDictionary(1, 1);
    // Macros and TemplateMacros ignore case and keep one entry per name, so adding a name again
    // replaces its value.
    app->Macros = NewDictionary(0, 0);
    app->TemplateMacros = NewDictionary(0, 0);
    // The task tables are case-sensitive with unique keys; RunningTasks is keyed by task instance
    // id, as RunningInOrder reads it.
    app->RunningTasks = NewDictionary(1, 0);
    app->WorkflowLastTasks = NewDictionary(1, 0);
    app->TaskWorkflows = NewDictionary(1, 0);
    app->WorkflowRunners = NewDictionary(1, 0);

    TaskTypeList_Create(&app->TaskTypes);
    TaskTypeList_AddDefaultTasks(app->TaskTypes);

    // Both meters hang from the root meter for reads and writes; the analytics remote meter, when
    // there is one, is nested under RemoteMeter.
    MeterRW_Create(&app->LocalMeter);
    MeterRW_SetReadParentHandle(app->LocalMeter, Meter_RootHandle());
    MeterRW_SetWriteParentHandle(app->LocalMeter, Meter_RootHandle());
    MeterRW_Create(&app->RemoteMeter);
    MeterRW_SetReadParentHandle(app->RemoteMeter, Meter_RootHandle());
    MeterRW_SetWriteParentHandle(app->RemoteMeter, Meter_RootHandle());

    Analytics_Init();
    MeterRW* analyticsMeter = nullptr;
    if (Analytics_GetRemoteMeterRWHandle(&analyticsMeter) && analyticsMeter)
        MeterRW_SetParentHandle(analyticsMeter, app->RemoteMeter);

    Challenge_Init(app->IsWorker);

    // The endpoint's relay rules depend on whether this process runs elevated.
    NotificationEndPoint_SetIsElevatedHook([]() -> int64_t {
        int32_t elevated = 0;
        return Platform_IsElevated(&elevated) && elevated;
    });
    // Create is used only when Release is also set, so RemoveMinimal can call Release whenever an
    // endpoint exists.
    if (GlobalWorkflowAppEndPointHooks.Create && GlobalWorkflowAppEndPointHooks.Release)
        GlobalWorkflowAppEndPointHooks.Create(&app->EndPoint);
    CommandLine_GetFieldByName(commandLine, "wfendpoint", app->EndPointUrl, sizeof(app->EndPointUrl));
    // The endpoint is started only when a parent URL came with wfendpoint; OnEndPointRunning then
    // adds that parent as a peer.
    if (app->EndPoint && GlobalWorkflowAppEndPointHooks.Start && app->EndPointUrl[0] != 0)
        GlobalWorkflowAppEndPointHooks.Start(app->EndPoint);

    // Observers go in after EndPoint is known, since the instance observers are keyed by its
    // address.
    AddObservers(app);
    // A page may name a waiting step that is kept as a record: it gets the step.
    Class_SetInstanceMissHook(Task_MakeRecordedAgain);

    // Web pool, cache and workflow runs start last; the run module is handed the endpoint, which
    // may be null.
    WebGetPool_Init();
    WebGetCache_Init();
    WorkflowRun_Init();
    WorkflowRun_SetNotificationEndPointHandle(app->EndPoint);
    return 1;
}

namespace {

// A task still running (one waiting to retry a request, say) holds its run, and the run its
// workflow, until it completes; the owner's release of the workflow cannot end it. Each is
// cancelled here and given bounded passes to complete, so that nothing it holds outlives the
// engine.
struct Entry {
    // Place orders cancellation by a task's Entered value; Id is the instance id, copied into a
    // string so it outlives the table item.
    uint64_t Place;
    std::string Id;
};

void AddEntry(void* user, uint64_t place, const char* id) {
    // Callback of Task_ListEnteredRecords: appends one recorded step's place and id to the vector
    // passed as user.
    static_cast<std::vector<Entry>*>(user)->push_back({place, id});
}

// The ids of the running tasks in the order their entries were made: the table's, and those of
// waiting steps kept as records (each made again as its id is looked up, just before its cancel).
// A copy: completions take their tasks off the live table while it is walked.
std::vector<Entry> RunningInOrder(WorkflowApp* app) {
    std::vector<Entry> order;
    // place starts at 0, so entries of no local task that come before any local one sort first.
    uint64_t place = 0;
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(app->RunningTasks, &item); item; Dictionary_ItemGetNext(app->RunningTasks, item, &item)) {
        const char* instance = nullptr;
        if (!Dictionary_ItemGetKeyPtr(app->RunningTasks, item, &instance) || !instance) continue;
        // An id with no live object in this process yields null, and the entry keeps the carried
        // place.
        void* object = Class_ConvertFromInstanceId(instance);
        // An entry of no local task (another process's) keeps the place of the one before it.
        if (object && Task_ValidHandle(object) && static_cast<Task*>(object)->Entered)
            place = static_cast<Task*>(object)->Entered;
        order.push_back({place, instance});
    }
    Task_ListEnteredRecords(AddEntry, &order);
    // stable_sort keeps table order among equal places: entries A (Entered 5), B (no local task,
    // so 5 from A) and C (Entered 3) come out C, A, B.
    std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) { return a.Place < b.Place; });
    return order;
}

void CancelRunningTasks(WorkflowApp* app) {
    const std::vector<Entry> running = RunningInOrder(app);
    bool cancelled = false;
    for (const Entry& entry : running) {
        // Looked up again by id, since a task may have ended since the list was taken, and a
        // recorded step is made again by the miss hook here.
        void* object = Class_ConvertFromInstanceId(entry.Id.c_str());
        if (!object || !Task_ValidHandle(object)) continue;
        Task* task = static_cast<Task*>(object);
        // The extra reference keeps the task alive while Task_Cancel runs, even if cancelling
        // completes and releases it.
        Task_AddRef(task);
        // cancelled becomes true if any Task_Cancel returns 1; the call stands first in the || so
        // every task is cancelled.
        cancelled = Task_Cancel(task) == 1 || cancelled;
        Task_Release(&task);
    }
    if (!cancelled) return;
    // Completion runs through notifications and events; a worker thread may take a moment to see
    // its stop flag. Bounded: a task that will not end is left as it is.
    for (int32_t pass = 0; pass < 2000; pass++) {
        // Each pass flushes events, delivers notifications and then checks. Leaving needs an idle
        // queue, no running and no waiting tasks and a pass above 2, so at least four passes run;
        // the longest wait is 2000 passes of a 1 ms sleep plus their work.
        const bool idle = EventQueue_Flush(nullptr) == 1;
        NotificationCenter_Process();
        uint32_t count = 0;
        Dictionary_ItemGetCount(app->RunningTasks, &count);
        // WaitingTasks is read atomically because other threads change it; relaxed order is enough
        // for this count check.
        if (idle && count == 0 && __atomic_load_n(&app->WaitingTasks, __ATOMIC_RELAXED) == 0 && pass > 2) break;
        Platform_SleepMS(1);
    }
}

} // namespace

// Reverses InitMinimal while the core services still run: queued work finishes and tasks are
// cancelled first, then web, endpoint, interop, observers, dictionaries and meters go, and the
// context is freed last.
int64_t WorkflowApp_RemoveMinimal() {
    WorkflowApp* app = GlobalWorkflowApp;
    ASSERT_POINTER(app);
    // Events still queued run before their owners go; an event that keeps posting itself (or one
    // due later) must not hold the removal for ever, so the passes are bounded.
    for (int32_t pass = 0; pass < 1000 && !EventQueue_Flush(nullptr); pass++) {
    }
    // A nonzero flush ends the loop early; pending notifications and interop work are then
    // processed before tasks are cancelled.
    NotificationCenter_Process();
    Interop_Process();
    CancelRunningTasks(app);

    // The web request hooks are cleared before the web modules are removed below.
    app->WebRequestAdd = nullptr;
    app->WebRequestRemove = nullptr;

    uint32_t sendXCache = 1;
    // Sending the cache counters is on unless the config turns it off; they are dumped and sent
    // while the counters dictionary is held locked.
    WorkflowApp_GetConfigBoolean(kAppConfigAnalyticsSendWebGetXCache, 1, &sendXCache);
    if (sendXCache) {
        Dictionary* counters = nullptr;
        if (WebGet_XCacheLockDictionaryHandle(&counters) && counters) {
            Dictionary_Dump(counters);
            Analytics_SendEventXCache(counters);
        }
        WebGet_XCacheUnlockDictionaryHandle(&counters);
    }
    WebGet_SetAllowAuthentication(0);

    // Each store is released only if it was made; the cache stores are not created in this file.
    if (app->InteropCertStore) CertStoreInterface_Release(&app->InteropCertStore);
    if (app->DataStoreCertStore) CertStoreInterface_Release(&app->DataStoreCertStore);
    if (app->WorkflowCacheStore) WebGetCacheStore_Release(&app->WorkflowCacheStore);
    if (app->AliasCacheStore) WebGetCacheStore_Release(&app->AliasCacheStore);

    // Pool and cache go before the endpoint stops; the notifications they post are delivered by
    // the Process call after them.
    WebGetPool_Remove();
    WebGetCache_Remove();
    NotificationCenter_Process();

    // Stop may be null in a hook set a caller installed, so it is checked before the call.
    if (app->EndPoint && GlobalWorkflowAppEndPointHooks.Stop) GlobalWorkflowAppEndPointHooks.Stop(app->EndPoint);
    // Interop stops seeing Config here, before Config itself is released near the end.
    Interop_SetConfigHandle(nullptr);

    // Checks of interop libraries still pending end here.
    WorkflowAppInteropEntry* entry = app->InteropAuthentications.First;
    // Next is read before each free; afterwards the list is reset to empty so nothing points at
    // freed entries.
    while (entry) {
        WorkflowAppInteropEntry* next = entry->Next;
        WorkflowApp_FreeInteropEntry(entry);
        entry = next;
    }
    app->InteropAuthentications.First = app->InteropAuthentications.Last = nullptr;
    app->InteropAuthentications.Count = 0;

    // RemoveObservers uses app->EndPoint as the sender id, so it runs before the endpoint is
    // released.
    RemoveObservers(app);
    WorkflowApp_RemoveShutdownWait(app);

    if (app->EndPoint) GlobalWorkflowAppEndPointHooks.Release(&app->EndPoint);
    WorkflowRun_Remove();
    Analytics_Remove();
    TaskTypeList_RemoveDefaultTasks(app->TaskTypes);
    TaskTypeList_Delete(&app->TaskTypes);

    ReleaseDictionary(&app->WorkflowRunners);
    ReleaseDictionary(&app->TaskWorkflows);
    ReleaseDictionary(&app->WorkflowLastTasks);
    ReleaseDictionary(&app->RunningTasks);
    ReleaseDictionary(&app->StatusSource);
    // The callbacks are cleared first so releasing Status fires none of them into the context.
    Dictionary_SetItemRemoveCallback(app->Status, nullptr, nullptr);
    Dictionary_SetItemKeyChangeCallback(app->Status, nullptr, nullptr);
    Dictionary_SetItemValueChangeCallback(app->Status, nullptr, nullptr);
    ReleaseDictionary(&app->Status);
    ReleaseDictionary(&app->ShutdownInfo);
    ReleaseDictionary(&app->Macros);
    ReleaseDictionary(&app->TemplateMacros);

    MeterRW_Delete(&app->LocalMeter);
    MeterRW_Delete(&app->RemoteMeter);
    // This observer is keyed by the Config address, so it is removed while Config still exists.
    NotificationCenter_RemoveInstanceObserver("Config", "OptionChanged", reinterpret_cast<const char*>(app->Config), app,
                                              WorkflowApp_Notification_OnConfigOptionChanged);
    Challenge_Remove();
    Dictionary_SetItemValueChangeCallback(app->Config, nullptr, nullptr);
    ReleaseDictionary(&app->Config);
    // The miss hook is cleared so no recorded step is made again once the context is gone.
    Class_SetInstanceMissHook(nullptr);
    Class_UntrackInstance(app);
    Memory_Free(app, sizeof(WorkflowApp));
    // Cleared only at the end; from here WorkflowApp_IsInitialized reports 0 and a new context may
    // be made.
    GlobalWorkflowApp = nullptr;
    return 1;
}

// Starts the core services in this order, with the caller's debug flags OR-ed with those built
// from the command line, then builds the context from that same command line.
int64_t WorkflowApp_Init(const char* logName, uint32_t debugFlags) {
    Executable_Init();
    const char* commandLine = nullptr;
    CommandLine_Get(&commandLine);
    uint32_t built = 0;
    Debug_BuildInitFlags(&built, commandLine);
    Debug_Init(logName, WorkflowApp_Version, debugFlags | built);
    Log_Debug("Workflow Library - Startup\n");
    Platform_Init();
    Thread_Init();
    IOWorker_Init();
    Meter_Init();
    Socket_Init();
    AsyncSocket_Init();
    AsyncFile_Init();
    Authenticate_Init();
    NotificationCenter_Init();
    WebGet_Init();
    EventQueue_Init();
    ProxyResolver_Init();
    Registry_Init();
    Interop_Init();
    return WorkflowApp_InitMinimal(commandLine);
}

// Removes the context first, then interop, reads the exit code before the debug layer goes, then
// stops the core services; exitCode may be null.
int64_t WorkflowApp_Remove(uint32_t* exitCode) {
    WorkflowApp_RemoveMinimal();
    Interop_Remove();
    if (exitCode) *exitCode = Debug_ExitCode();
    Registry_Remove();
    ProxyResolver_Remove();
    WebGet_Remove();
    NotificationCenter_Remove();
    Authenticate_Remove();
    AsyncFile_Remove();
    AsyncSocket_Remove();
    Socket_Remove();
    Meter_Remove();
    IOWorker_Remove();
    Thread_Remove();
    EventQueue_Remove();
    Platform_Remove();
    Log_Debug("Workflow Library - Shutdown\n");
    Debug_Remove();
    Executable_Remove();
    return 1;
}

namespace {
// Only the pointer is stored: the entries it points at must stay valid for as long as
// WorkflowApp_InitInterop may read them.
std::atomic<const WorkflowAppInteropEntries*> g_repositoryInterop{nullptr};
} // namespace

int64_t WorkflowApp_SetRepositoryInterop(const WorkflowAppInteropEntries* entries) {
    g_repositoryInterop.store(entries);
    return 1;
}

// Registers the core set, the repository set when one was given, and the workflow set, in that
// order, all under the running executable's path.
int64_t WorkflowApp_InitInterop() {
    char path[1024];
    Platform_GetSpecialPath(kModulePath, path, sizeof(path));
    Interop_Add(path, CoreInterop_Init, CoreInterop_Remove, CoreInterop_CreateInstance, CoreInterop_SetOverride,
                CoreInterop_SetOption);
    if (const WorkflowAppInteropEntries* repository = g_repositoryInterop.load())
        Interop_Add(path, repository->Init, repository->Remove, repository->CreateInstance, repository->SetOverride,
                    repository->SetOption);
    Interop_Add(path, WorkflowInterop_Init, WorkflowInterop_Remove, WorkflowInterop_CreateInstance,
                WorkflowInterop_SetOverride, WorkflowInterop_SetOption);
    return 1;
}

int64_t WorkflowApp_IsInitialized() {
    return GlobalWorkflowApp ? 1 : 0;
}

// Returns 1 only when a context exists and it has an endpoint; otherwise *endpoint is null.
int64_t WorkflowApp_GetNotificationEndPointHandle(NotificationEndPoint** endpoint) {
    ASSERT_POINTER(endpoint);
    *endpoint = GlobalWorkflowApp ? GlobalWorkflowApp->EndPoint : nullptr;
    return *endpoint ? 1 : 0;
}

// ---- Flags --------------------------------------------------------------------------------------

int64_t WorkflowApp_GetVerbose() {
    // Only a Workflow log level of 2 or more counts as verbose.
    return GlobalWorkflowApp && GlobalWorkflowApp->WorkflowVerbose >= 2 ? 1 : 0;
}

int64_t WorkflowApp_IsShuttingDown() {
    return GlobalWorkflowApp ? GlobalWorkflowApp->ShuttingDown : 0;
}

int64_t WorkflowApp_IsWorker() {
    return GlobalWorkflowApp ? GlobalWorkflowApp->IsWorker : 0;
}

int64_t WorkflowApp_IsSelfUpdate() {
    return GlobalWorkflowApp ? GlobalWorkflowApp->IsSelfUpdate : 0;
}

int64_t WorkflowApp_GetTaskTypeListHandle(TaskTypeList** list) {
    ASSERT_POINTER(list);
    *list = GlobalWorkflowApp ? GlobalWorkflowApp->TaskTypes : nullptr;
    return *list ? 1 : 0;
}

// ---- Configuration readers ----------------------------------------------------------------------

int64_t WorkflowApp_GetConfigHandle(Dictionary** config) {
    ASSERT_POINTER(config);
    *config = GlobalWorkflowApp ? GlobalWorkflowApp->Config : nullptr;
    return *config ? 1 : 0;
}

// Returns 0 only when there is no context or no Config; otherwise 1, with a missing path giving
// defaultValue and a boolean giving the text true or false.
int64_t WorkflowApp_GetConfig(const char* path, const char* defaultValue, char* buffer, int32_t capacity) {
    ASSERT_POINTER(path);
    ASSERT_POINTER(buffer);
    // The buffer is emptied first, so each early return leaves an empty string when capacity
    // allows.
    if (capacity > 0) buffer[0] = 0;
    if (!GlobalWorkflowApp || !GlobalWorkflowApp->Config) return 0;
    Dictionary* holder = nullptr;
    DictionaryItem* item = nullptr;
    if (!Dictionary_ItemFindByPath(GlobalWorkflowApp->Config, path, &holder, &item)) {
        String_CopyLength(buffer, defaultValue ? defaultValue : "", capacity);
        return 1;
    }
    uint32_t type = DICTIONARY_TYPE_UNKNOWN;
    Dictionary_ItemGetType(holder, item, &type);
    if (type == DICTIONARY_TYPE_BOOLEAN) {
        uint32_t flag = 0;
        Dictionary_ItemGetBoolean(holder, item, &flag);
        String_CopyLength(buffer, flag ? "true" : "false", capacity);
        return 1;
    }
    // Lists and dictionaries have no text form here: the buffer stays empty, yet the result is 1.
    if (type == DICTIONARY_TYPE_LIST || type == DICTIONARY_TYPE_DICTIONARY) return 1;
    const char* bytes = nullptr;
    int32_t length = 0;
    Dictionary_ItemGetBufferPtr(holder, item, &bytes, &length);
    if (!bytes || length <= 0) return 1;
    // The value may hold zeros; only its text up to the first one is a configuration value.
    char* text = static_cast<char*>(Memory_AllocZero(length + 1));
    // Zero-filled copy of length+1 bytes, so the text always ends; e.g. the bytes 'a', 0, 'b'
    // (length 3) read as "a".
    memcpy(text, bytes, length);
    // The entitized text is decoded into the caller's buffer, bounded by capacity.
    WorkflowApp_ConvertFromEntitizedString(text, buffer, capacity);
    Memory_Free(text, length + 1);
    return 1;
}

// Reads through WorkflowApp_GetConfig into 64 bytes of text; defaultValue is both the starting
// value and the decoder's fallback, so with no context *value stays defaultValue and the result is
// 0.
int64_t WorkflowApp_GetConfigBoolean(const char* path, uint32_t defaultValue, uint32_t* value) {
    ASSERT_POINTER(value);
    *value = defaultValue;
    if (!GlobalWorkflowApp) return 0;
    char text[64];
    WorkflowApp_GetConfig(path, "", text, sizeof(text));
    int64_t decoded = defaultValue;
    String_DecodeBoolean(text, &decoded, defaultValue);
    *value = decoded ? 1 : 0;
    return 1;
}

// Called by Config for each value change once InitMinimal installs it; returns 0 when the path has
// no buffer value. The value is copied into 8192 bytes and sent as key and value in an
// OptionChanged notification whose sender id is the Config address.
int64_t WorkflowApp_ConfigDictionary_ItemValueChanged(Dictionary*, DictionaryItem*, void* context, const char* path,
                                                      const char*, uint32_t) {
    WorkflowApp* app = static_cast<WorkflowApp*>(context);
    if (!app || !path) return 0;
    char value[8192];
    const char* bytes = nullptr;
    int32_t length = 0;
    if (!Dictionary_GetBufferPtrByPath(app->Config, path, &bytes, &length) || !bytes) return 0;
    String_CopyLengthSafe(value, sizeof(value), bytes, length);
    Dictionary* info = nullptr;
    Dictionary_Create(&info);
    Dictionary_SetStringByKey(info, "key", path);
    Dictionary_SetStringByKey(info, "value", value);
    NotificationCenter_Fire("Config", "OptionChanged", reinterpret_cast<const char*>(app->Config), info);
    Dictionary_Release(&info);
    // Logged only when the Config log level is 1 or more.
    if (app->ConfigVerbose >= 1) Log_Debug("Config Changed - ['%js' = '%js']\n", path, value);
    return 1;
}

// Receives the OptionChanged notification and returns the result of Interop_DispatchSetOption; 0
// when the info or either key is missing.
int64_t WorkflowApp_Notification_OnConfigOptionChanged(void*, const char*, const char*, const char*,
                                                       Dictionary* info) {
    const char* key = nullptr;
    const char* value = nullptr;
    if (!info || !Dictionary_GetStringPtrByKey(info, "key", &key) || !Dictionary_GetStringPtrByKey(info, "value", &value))
        return 0;
    return Interop_DispatchSetOption(key, value);
}

// ---- Macros -------------------------------------------------------------------------------------

int64_t WorkflowApp_AddMacro(const char* name, const char* value) {
    ASSERT_POINTER(name);
    ASSERT_POINTER(GlobalWorkflowApp);
    // A plain macro: setting it also clears any template mark left by an earlier
    // WorkflowApp_AddTemplateMacro of the same name.
    Dictionary_SetStringByKey(GlobalWorkflowApp->Macros, name, value ? value : "");
    Dictionary_RemoveByKey(GlobalWorkflowApp->TemplateMacros, name);
    return 1;
}

int64_t WorkflowApp_AddTemplateMacro(const char* name, const char* value) {
    ASSERT_POINTER(name);
    ASSERT_POINTER(GlobalWorkflowApp);
    Dictionary_SetStringByKey(GlobalWorkflowApp->Macros, name, value ? value : "");
    // TemplateMacros holds names only; the empty value marks the name as a template for
    // WorkflowApp_ExpandKey.
    Dictionary_SetStringByKey(GlobalWorkflowApp->TemplateMacros, name, "");
    return 1;
}

int64_t WorkflowApp_GetMacroDictionaryHandle(Dictionary** macros) {
    ASSERT_POINTER(macros);
    *macros = GlobalWorkflowApp ? GlobalWorkflowApp->Macros : nullptr;
    return *macros ? 1 : 0;
}

// Callback of String_Expand: fills value and returns 1 for a plain answer, STRING_EXPAND_TEMPLATE
// for a template macro and 0 for an unknown name. AppVersion and RestartArguments are matched
// without case before the table, and AppVersion answers even with no context.
int64_t WorkflowApp_ExpandKey(void*, const char* name, char*, char* value, int32_t capacity) {
    if (!value || capacity < 1) return 0;
    value[0] = 0;
    if (!name) return 0;
    if (String_CompareWithoutCase(name, "AppVersion")) {
        String_CopyLength(value, WorkflowApp_Version, capacity);
        return 1;
    }
    WorkflowApp* app = GlobalWorkflowApp;
    if (!app) return 0;
    if (String_CompareWithoutCase(name, "RestartArguments")) {
        String_CopyLength(value, app->RestartArguments, capacity);
        return 1;
    }
    const char* text = nullptr;
    if (!Dictionary_GetStringPtrByKey(app->Macros, name, &text)) {
        // An empty macro holds no text, and is still an answer.
        if (!Dictionary_ContainsKey(app->Macros, name)) return 0;
        text = "";
    }
    String_CopyLength(value, text ? text : "", capacity);
    return Dictionary_ContainsKey(app->TemplateMacros, name) ? STRING_EXPAND_TEMPLATE : 1;
}

int64_t WorkflowApp_ExpandString(const char* source, char* buffer, int32_t capacity) {
    ASSERT_POINTER(source);
    ASSERT_POINTER(buffer);
    if (capacity < 1) return 0;
    // Expands in place: the source is copied into buffer first unless both are the same memory, so
    // a caller may pass one array as both.
    if (source != buffer) String_CopyLength(buffer, source, capacity);
    return String_Expand(buffer, capacity, GlobalWorkflowApp, WorkflowApp_ExpandKey);
}

int64_t WorkflowApp_ExpandDictionary(Dictionary* dict) {
    ASSERT_POINTER(dict);
    // Each value in the dictionary is expanded through WorkflowApp_ExpandKey, as
    // WorkflowApp_ExpandString does for one string.
    return String_ExpandDictionary(dict, GlobalWorkflowApp, WorkflowApp_ExpandKey);
}
