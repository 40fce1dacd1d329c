// WorkflowManager: what it derives from outcomes — the entry tasks each workflow offers, the
// dependencies between workflows, overall progress, the status report and the task
// notifications it re-publishes under its own name.
#include <cstring>
#include <vector>

#include "core/runtime/class.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "core/runtime/time.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflow_app.h"
#include "workflow/workflow_manager_internal.h"

namespace {

// Every public entry below reads the manager through this and checks it for null first, so calls
// made while no manager exists return 0, or 1 for the notification observers.
WorkflowManager* Manager() {
    return GlobalWorkflowManager;
}

// Errors a product's "state" task reports to say what it needs; they are signals, not failures.
constexpr const char* kSignals[] = {"Application_NotInstalled", "Application_RepairRequired",
                                    "Application_UpdateRequired"};

// The match is exact and case-sensitive, and a null text never matches: "Application_NotInstalled"
// is a signal, "application_notinstalled" is not.
bool IsSignal(const char* text) {
    for (const char* signal : kSignals)
        if (text && strcmp(text, signal) == 0) return true;
    return false;
}

// The availability entry of the workflow, made in priority order when missing.
DictionaryItem* EnsureEntry(WorkflowManager* manager, const char* id) {
    // An existing entry is returned as it is, list or cleared, and Dirty stays untouched; only a
    // newly inserted entry is made a list and marks the manager dirty.
    DictionaryItem* item = nullptr;
    if (Dictionary_ItemFindByKey(manager->Available, id, nullptr, &item) && item) return item;
    item = WorkflowManager_InsertByPriority(manager, manager->Available, id);
    if (item) Dictionary_ItemSetType(manager->Available, item, DICTIONARY_TYPE_LIST);
    manager->Dirty = 1;
    return item;
}

// A cleared entry (type null) still counts, so a workflow keeps its place in the table between a
// run's start and its completion.
bool HasEntry(WorkflowManager* manager, const char* id) {
    return Dictionary_ContainsKey(manager->Available, id) == 1;
}

// Used to offer only the tasks the workflow can actually create.
bool Defined(Workflow* workflow, const char* name) {
    return Workflow_CanCreateTask(workflow, name) == 1;
}

} // namespace

// ---- Availability ------------------------------------------------------------------------------

int64_t WorkflowManager_SetTaskAvailability(Workflow* workflow, const char* name, uint32_t available) {
    WorkflowManager* manager = Manager();
    // The elevated worker only moves flow and keeps no availability, so it refuses here as on
    // every table-changing path.
    if (!manager || manager->Worker || !workflow || !name) return 0;
    DictionaryItem* entry = EnsureEntry(manager, WorkflowManager_IdOf(workflow));
    if (!entry) return 0;
    // An entry that is not a list was cleared by WorkflowManager_ClearTaskAvailability; it is
    // turned back into a list before use.
    const bool cleared = !Dictionary_ItemCompareType(manager->Available, entry, DICTIONARY_TYPE_LIST);
    if (cleared) Dictionary_ItemSetType(manager->Available, entry, DICTIONARY_TYPE_LIST);
    Dictionary* list = nullptr;
    Dictionary_ItemGetDictionaryHandle(manager->Available, entry, &list);
    if (!list) return 0;
    // A cleared entry starts again from an empty list, not from what it held before.
    if (cleared) {
        Dictionary_Reset(list);
        manager->Dirty = 1;
    }
    DictionaryItem* item = nullptr;
    // The search is case-insensitive. When nothing matches, the loop runs to its end and leaves
    // item null, which the branches below read as "not offered".
    for (Dictionary_ItemGetFirst(list, &item); item; Dictionary_ItemGetNext(list, item, &item)) {
        const char* value = nullptr;
        if (Dictionary_ItemGetStringPtr(list, item, &value) && value && String_CompareWithoutCaseReturn(value, name) == 0)
            break;
    }
    // The call is idempotent: the name is added only when missing and removed only when present,
    // so Dirty marks real changes. Offering "install" twice leaves one entry.
    if (available && !item) {
        Dictionary_AddString(list, nullptr, name, nullptr);
        manager->Dirty = 1;
    } else if (!available && item) {
        Dictionary_Remove(list, &item);
        manager->Dirty = 1;
    }
    // Returns 1 whether or not the list changed.
    return 1;
}

int64_t WorkflowManager_SetTaskAvailabilityInterop(const char* workflow, const char* name, uint32_t available) {
    // An unknown instance id gives 0 without touching any table.
    Workflow* handle = WorkflowManager_FindWorkflow(workflow);
    return handle ? WorkflowManager_SetTaskAvailability(handle, name, available) : 0;
}

int64_t WorkflowManager_ClearTaskAvailability(Workflow* workflow) {
    WorkflowManager* manager = Manager();
    if (!manager || manager->Worker || !workflow) return 0;
    DictionaryItem* entry = EnsureEntry(manager, WorkflowManager_IdOf(workflow));
    if (!entry) return 0;
    // The entry is set to null rather than removed, so it keeps its priority position and HasEntry
    // still finds it. The next SetTaskAvailability starts again from an empty list.
    if (!Dictionary_ItemIsNull(manager->Available, entry)) {
        Dictionary_ItemSetType(manager->Available, entry, DICTIONARY_TYPE_NULL);
        manager->Dirty = 1;
    }
    return 1;
}

int64_t WorkflowManager_ClearTaskAvailabilityInterop(const char* workflow) {
    Workflow* handle = WorkflowManager_FindWorkflow(workflow);
    return handle ? WorkflowManager_ClearTaskAvailability(handle) : 0;
}

int64_t WorkflowManager_UpdateAvailability(Workflow* workflow, Dictionary* info, const char* name,
                                           uint32_t successful) {
    // There is no worker check here, but every change goes through SetTaskAvailability, which
    // refuses in the worker.
    WorkflowManager* manager = Manager();
    if (!manager || !workflow || !name) return 0;
    const char* id = WorkflowManager_IdOf(workflow);
    // Each bit stands for one task name that may be offered after the outcome. They are mapped to
    // names in the table below.
    enum : uint32_t { kInstall = 1, kUninstall = 2, kUpdate = 4, kRepair = 8, kLaunch = 16 };
    auto is = [name](const char* word) { return String_CompareWithoutCaseReturn(name, word) == 0; };
    uint32_t set = 0;
    if (is("state")) {
        if (successful) {
            set = kUninstall | kRepair | kLaunch;
        } else {
            Dictionary* errors = nullptr;
            // A failed "state" run without an errors list leaves availability as it stands.
            if (!info || !Dictionary_GetListByKey(info, "errors", &errors) || !errors) return 1;
            // The signals are tried in order and the first found wins. If errors holds both
            // RepairRequired and UpdateRequired, the set is uninstall|repair and update is not
            // offered.
            if (Dictionary_ContainsString(errors, kSignals[0]))
                set = kInstall;
            else if (Dictionary_ContainsString(errors, kSignals[1]))
                set = kUninstall | kRepair;
            else if (Dictionary_ContainsString(errors, kSignals[2]))
                set = kUninstall | kUpdate | kRepair;
            else
                return WorkflowManager_SetTaskAvailability(workflow, "state", 1);
        }
    } else if (is("install")) {
        set = successful ? kUninstall | kRepair | kLaunch : kInstall;
    } else if (is("uninstall")) {
        set = successful ? kInstall : kUninstall | kRepair;
    } else if (is("update")) {
        set = successful ? kUninstall | kRepair | kLaunch : kUninstall | kUpdate;
    } else if (is("repair")) {
        Dictionary* previous = nullptr;
        // PreviousAvailable is the snapshot taken when the run started. Whether update was offered
        // before the repair decides whether it stays offered afterwards, whatever the repair's
        // outcome.
        Dictionary_GetListByKey(manager->PreviousAvailable, id, &previous);
        set = successful ? kUninstall | kRepair | kLaunch : kUninstall | kRepair;
        if (WorkflowManager_ListHolds(previous, "update")) set |= kUpdate;
    } else if (is("start")) {
        set = successful ? kRepair | kLaunch : kRepair;
    } else if (is("launch")) {
        // A launch offers repair and launch whether it succeeded or not.
        set = kRepair | kLaunch;
    } else if (!is("unload")) {
        return 1;
    }
    const struct {
        uint32_t bit;
        const char* name;
    } names[] = {{kInstall, "install"}, {kUninstall, "uninstall"}, {kUpdate, "update"}, {kRepair, "repair"},
                 {kLaunch, "launch"}};
    // Each of the five names is set or removed. A bit counts only when the workflow can create
    // that task: with set = uninstall|repair|launch and no "launch" task defined, the list ends as
    // uninstall and repair, and install and update are removed.
    for (const auto& entry : names)
        WorkflowManager_SetTaskAvailability(workflow, entry.name, (set & entry.bit) && Defined(workflow, entry.name));
    // Once an outcome is known, "state" is always withdrawn.
    WorkflowManager_SetTaskAvailability(workflow, "state", 0);
    return 1;
}

// ---- Dependencies ------------------------------------------------------------------------------

namespace {

// Whether the table (keys may repeat) holds `key` with the text `value`.
bool HoldsPair(Dictionary* table, const char* key, const char* value) {
    // The scan is linear because the table allows repeated keys. Key and value are compared
    // case-sensitively.
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(table, &item); item; Dictionary_ItemGetNext(table, item, &item)) {
        const char* itemKey = nullptr;
        const char* text = nullptr;
        if (Dictionary_ItemGetKeyPtr(table, item, &itemKey) && itemKey && strcmp(itemKey, key) == 0 &&
            Dictionary_ItemGetStringPtr(table, item, &text) && text && strcmp(text, value) == 0)
            return true;
    }
    return false;
}

} // namespace

// The pair is stored as key = the depending workflow's given id and value = the one it depends on;
// one id may carry several values.
int64_t WorkflowManager_AddDependency(const char* id, const char* dependencyId) {
    WorkflowManager* manager = Manager();
    if (!manager || manager->Worker || !id || !dependencyId) return 0;
    // The log is written before the duplicate check, so repeated adds are logged too.
    WORKFLOWMANAGER_LOG("WorkflowManager - Dependency - Added - %s -> %s\n", id, dependencyId);
    // A page that adds the same workflow again names its dependencies again: one pair is kept.
    if (HoldsPair(manager->Dependencies, id, dependencyId)) return 1;
    Dictionary_AddString(manager->Dependencies, id, dependencyId, nullptr);
    manager->Dirty = 1;
    return 1;
}

namespace {

// The first workflow whose given id is `id`.
Workflow* WorkflowById(WorkflowManager* manager, const char* id) {
    // WorkflowIds maps instance id (key) to given id (value), so this is a reverse lookup. The
    // first instance with that given id wins. A given id whose instance is no longer live gives
    // null.
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(manager->WorkflowIds, &item); item;
         Dictionary_ItemGetNext(manager->WorkflowIds, item, &item)) {
        const char* value = nullptr;
        const char* key = nullptr;
        if (Dictionary_ItemGetStringPtr(manager->WorkflowIds, item, &value) && value && strcmp(value, id) == 0 &&
            Dictionary_ItemGetKeyPtr(manager->WorkflowIds, item, &key))
            return WorkflowManager_FindWorkflow(key);
    }
    return nullptr;
}

// Depth-first walk over Dependencies. Mode 3 follows pairs whose value is this workflow (its
// dependents); modes 1 and 2 follow pairs whose key is this workflow (its dependencies). For A→B→C
// walked from A, mode 1 visits B then C, while mode 2 visits C then B.
int64_t Walk(WorkflowManager* manager, Workflow* workflow, int32_t mode, const char* name,
             WorkflowManagerDependencyVisitor visitor, std::vector<Workflow*>& path) {
    const char* own = nullptr;
    // A workflow with no given id has no pairs to follow and yields 0.
    if (!Dictionary_GetStringPtrByKey(manager->WorkflowIds, WorkflowManager_IdOf(workflow), &own) || !own) return 0;
    // The id text lives in the table, which the visitors may change: keep a copy.
    char id[WORKFLOWMANAGER_NAME_SIZE];
    String_CopyLength(id, own, sizeof(id));
    // path holds only the current chain and is popped on return. A workflow reached along two
    // separate branches (A needs B and C, both need D) is therefore visited once per branch.
    path.push_back(workflow);
    int64_t acted = 0;
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(manager->Dependencies, &item); item;
         Dictionary_ItemGetNext(manager->Dependencies, item, &item)) {
        const char* key = nullptr;
        const char* value = nullptr;
        Dictionary_ItemGetKeyPtr(manager->Dependencies, item, &key);
        Dictionary_ItemGetStringPtr(manager->Dependencies, item, &value);
        // Items lacking a key or a string value are skipped.
        if (!key || !value) continue;
        const char* other = nullptr;
        if (mode == 3)
            other = strcmp(value, id) == 0 ? key : nullptr;
        else
            other = strcmp(key, id) == 0 ? value : nullptr;
        if (!other) continue;
        Workflow* next = WorkflowById(manager, other);
        if (!next) continue;
        // A cycle of dependencies would walk for ever: a workflow already on the path is left out.
        bool onPath = false;
        for (Workflow* seen : path) onPath = onPath || seen == next;
        if (onPath) continue;
        char otherId[WORKFLOWMANAGER_NAME_SIZE];
        // The other id points into Dependencies, which the nested walk and the visitor may change,
        // so it is copied first.
        String_CopyLength(otherId, other, sizeof(otherId));
        // Mode 1 visits before descending (nearest first); the other modes visit after the nested
        // walk (deepest first). acted becomes 1 if any visitor or nested walk reported acting.
        if (mode == 1 && visitor(name, otherId, next) == 1) acted = 1;
        if (Walk(manager, next, mode, name, visitor, path) == 1) acted = 1;
        if (mode != 1 && visitor(name, otherId, next) == 1) acted = 1;
    }
    path.pop_back();
    return acted;
}

} // namespace

int64_t WorkflowManager_GetDependentWorkflow(Workflow* workflow, Workflow** dependency) {
    ASSERT_POINTER(dependency);
    *dependency = nullptr;
    WorkflowManager* manager = Manager();
    if (!manager || manager->Worker || !workflow) return 0;
    const char* id = nullptr;
    if (!Dictionary_GetStringPtrByKey(manager->WorkflowIds, WorkflowManager_IdOf(workflow), &id) || !id) return 0;
    const char* other = nullptr;
    // With several dependencies stored under one id, only the value this lookup returns is
    // followed.
    if (!Dictionary_GetStringPtrByKey(manager->Dependencies, id, &other) || !other) return 0;
    *dependency = WorkflowById(manager, other);
    return *dependency != nullptr;
}

int64_t WorkflowManager_WalkDependencyChain(Workflow* workflow, int32_t mode, const char* name,
                                            WorkflowManagerDependencyVisitor visitor) {
    WorkflowManager* manager = Manager();
    // Modes outside 1 to 3 are refused before any walk.
    if (!manager || manager->Worker || !workflow || !name || !visitor || mode < 1 || mode > 3) return 0;
    std::vector<Workflow*> path;
    return Walk(manager, workflow, mode, name, visitor, path);
}

// Visitor that queues the same task on a dependency. It acts only when the dependency currently
// offers that task name. Otherwise it returns 0 so it does not count as acted.
int64_t WorkflowManager_QueueAvailableDependenciesEnum(const char* name, const char* otherId, Workflow* other) {
    WorkflowManager* manager = Manager();
    Dictionary* list = nullptr;
    const char* id = WorkflowManager_IdOf(other);
    if (!manager || !Dictionary_GetListByKey(manager->Available, id, &list) || !WorkflowManager_ListHolds(list, name))
        return 0;
    WORKFLOWMANAGER_LOG("WorkflowManager - Dependency - Queue - %s -  %s (%s)\n", otherId, id, name);
    // Queued on DependencyQueue, not TaskQueue; FireStatus reports the two separately.
    WorkflowManager_PushToQueue(other, name, nullptr, manager->DependencyQueue);
    return 1;
}

// Visitor for dependents of a failed workflow. It always returns 1.
int64_t WorkflowManager_FailDependenciesEnum(const char* name, const char* otherId, Workflow* other) {
    WorkflowManager* manager = Manager();
    if (!manager) return 0;
    const char* id = WorkflowManager_IdOf(other);
    WORKFLOWMANAGER_LOG("WorkflowManager - Failed Dependent - Queue - %s -  %s (%s)\n", otherId, id, name);
    // Only the dependent's first queued entry is dropped from TaskQueue; further entries for it
    // stay queued.
    DictionaryItem* first = WorkflowManager_FirstEntry(manager->TaskQueue, id);
    if (first) Dictionary_Remove(manager->TaskQueue, &first);
    Dictionary_SetStringByKey(manager->Failed, id, name);
    Workflow_AddError(other, "%s", "Task_Error_DependencyFailure");
    // Availability is recomputed as if the dependent's own task of that name had failed.
    WorkflowManager_UpdateAvailability(other, nullptr, name, 0);
    return 1;
}

// ---- Progress ----------------------------------------------------------------------------------

int64_t WorkflowManager_SetProgress(Workflow* workflow, const char* name, double value) {
    WorkflowManager* manager = Manager();
    if (!manager || manager->Worker || !workflow || !name) return 0;
    const char* id = WorkflowManager_IdOf(workflow);
    // Progress is kept only for names listed in ProgressNames and for workflows that have an
    // active task. The raw value is stored; it is bounded later in UpdateOverallProgress.
    if (!WorkflowManager_ListHolds(manager->ProgressNames, name) || !Dictionary_ContainsKey(manager->Active, id))
        return 0;
    Dictionary_SetFloat64ByKey(manager->ActiveProgress, id, value);
    return 1;
}

int64_t WorkflowManager_SetProgressInterop(const char* workflow, const char* name, double value) {
    Workflow* handle = WorkflowManager_FindWorkflow(workflow);
    return handle ? WorkflowManager_SetProgress(handle, name, value) : 0;
}

void WorkflowManager_UpdateOverallProgress(WorkflowManager* manager) {
    uint32_t count = 0;
    Dictionary_ItemGetCount(manager->ActiveProgress, &count);
    // -2 is the figure when no workflow reports progress.
    double overall = -2.0;
    if (count > 0) {
        double sum = 0;
        bool negative = false;
        DictionaryItem* item = nullptr;
        for (Dictionary_ItemGetFirst(manager->ActiveProgress, &item); item;
             Dictionary_ItemGetNext(manager->ActiveProgress, item, &item)) {
            double value = 0;
            Dictionary_ItemGetFloat64(manager->ActiveProgress, item, &value);
            // Figures come from scripts and task reports: a share above the whole counts as the
            // whole, and nothing may turn into a percentage outside 32 bits.
            if (value != value) value = 0;
            if (value > 1.0) value = 1.0;
            if (value < -2147483648.0) value = -2147483648.0;
            // The first negative figure becomes the overall figure as it is, and the items after
            // it are not read. For 0.3 and -1, the result is -1.
            if (value < 0) {
                overall = value;
                negative = true;
                break;
            }
            sum += value;
        }
        // Otherwise the figure is the mean share. For 0.5 and 1.5 (clamped to 1.0), the mean is
        // 0.75, which gives 75 below.
        if (!negative) overall = sum > 0 ? sum / count : 0;
    }
    const int32_t figure = overall < 0 ? (int32_t)overall : (int32_t)(overall * 100.0);
    // Nothing is logged and Dirty stays as it was unless the whole-number figure changes.
    if (figure == manager->OverallProgress) return;
    manager->OverallProgress = figure;
    WORKFLOWMANAGER_LOG("WorkflowManager - Overall Progress - %.02f (%d)\n", overall, (int32_t)count);
    manager->Dirty = 1;
}

// ---- Workflow events ---------------------------------------------------------------------------

int64_t WorkflowManager_Notification_OnWorkflowEventStart(void* user, const char*, const char*, const char*,
                                                          Dictionary* info) {
    // user is the manager given when the observer was registered.
    WorkflowManager* manager = static_cast<WorkflowManager*>(user);
    const char* name = nullptr;
    const char* id = nullptr;
    if (!info || !Dictionary_GetStringPtrByKey(info, "name", &name) || !name ||
        !Dictionary_GetStringPtrByKey(info, "workflow", &id) || !id)
        return 1;
    const char* active = nullptr;
    // When the starting task is the one recorded as active for this workflow, it is published as
    // no longer queued.
    if (Dictionary_GetStringPtrByKey(manager->Active, id, &active) && active &&
        String_CompareWithoutCaseReturn(active, name) == 0)
        NotificationCenter_FireAfterDelayWithJSON("Workflow", "Status", id, 0, "{\"queued\":false}");
    // Only workflows the manager keeps availability for: other workflows of the process run
    // events too, and must not fill the table.
    Workflow* workflow = WorkflowManager_FindWorkflow(id);
    if (!workflow || !HasEntry(manager, id)) return 1;
    Dictionary* previous = nullptr;
    // The snapshot is taken before the clear below, because afterwards the entry is no longer a
    // list. The repair branch of UpdateAvailability reads this snapshot when the run completes.
    Dictionary_EnsureList(manager->PreviousAvailable, id, nullptr, &previous);
    if (previous) {
        Dictionary_Reset(previous);
        Dictionary* current = nullptr;
        if (Dictionary_GetListByKey(manager->Available, id, &current) && current) Dictionary_Merge(previous, current, 0);
    }
    // Nothing is offered while the run is in progress; the completion handler fills the list
    // again.
    WorkflowManager_ClearTaskAvailability(workflow);
    return 1;
}

int64_t WorkflowManager_Notification_OnWorkflowEventComplete(void* user, const char*, const char*, const char*,
                                                             Dictionary* info) {
    WorkflowManager* manager = static_cast<WorkflowManager*>(user);
    const char* found = nullptr;
    const char* workflowId = nullptr;
    if (!info || !Dictionary_GetStringPtrByKey(info, "name", &found) || !found ||
        !Dictionary_GetStringPtrByKey(info, "workflow", &workflowId) || !workflowId)
        return 1;
    char name[WORKFLOWMANAGER_NAME_SIZE];
    char id[WORKFLOWMANAGER_ID_SIZE];
    String_CopyLength(name, found, sizeof(name));
    String_CopyLength(id, workflowId, sizeof(id));
    uint32_t successful = 0;
    Dictionary_GetBooleanByKey(info, "successful", &successful);
    const char* active = nullptr;
    // before is counted while the entry is still in Active. The entry and its progress figure are
    // removed only when the completing task is the one recorded as active (case-insensitive).
    if (Dictionary_GetStringPtrByKey(manager->Active, id, &active) && active) {
        const int32_t before = WorkflowManager_ActiveCount(manager);
        if (String_CompareWithoutCaseReturn(active, name) == 0) {
            Dictionary_RemoveByKey(manager->Active, id);
            if (WorkflowManager_ListHolds(manager->ProgressNames, name)) Dictionary_RemoveByKey(manager->ActiveProgress, id);
            WORKFLOWMANAGER_LOG("WorkflowManager - Task Queue - %s - Complete - %s (%d/%d)\n", id, name, 0,
                                manager->MaxActiveTasks);
        }
        uint32_t queued = 0;
        Dictionary_ItemGetCount(manager->TaskQueue, &queued);
        const int32_t now = WorkflowManager_ActiveCount(manager);
        // Deactivate fires only when this completion took the count from at least one to zero and
        // nothing is left in TaskQueue. Example: one active, queue empty, before 1, now 0.
        if (before >= 1 && now == 0 && queued == 0)
            NotificationCenter_FireAfterDelay("WorkflowManager", "Deactivate", manager->Header.InstanceId, 0, nullptr);
        WORKFLOWMANAGER_LOG("WorkflowManager - Task Queue - %s - Ready - %s (%d/%d)\n", id, name, now,
                            manager->MaxActiveTasks);
    }
    Workflow* workflow = WorkflowManager_FindWorkflow(id);
    // Availability is recomputed only for workflows that already have an entry in Available.
    if (workflow && HasEntry(manager, id)) WorkflowManager_UpdateAvailability(workflow, info, name, successful);
    // Failures are tracked only for names in QueueNames.
    if (!WorkflowManager_ListHolds(manager->QueueNames, name)) return 1;
    if (!successful) {
        Dictionary_SetStringByKey(manager->Failed, id, name);
        // One byte larger than a name, so "!" plus a full-length name fits. DependencyNames may
        // list a name in either form.
        char negated[WORKFLOWMANAGER_NAME_SIZE + 1];
        negated[0] = '!';
        String_CopyLength(negated + 1, name, sizeof(negated) - 1);
        const bool dependencyName = WorkflowManager_ListHolds(manager->DependencyNames, name) ||
                                    WorkflowManager_ListHolds(manager->DependencyNames, negated);
        // With hard dependencies on, every workflow that depends on this one (mode 3) is failed
        // too. If B fails "install" and A depends on B, Failed[A] becomes "install" and A gets a
        // dependency error.
        if (workflow && dependencyName && manager->HardDependency == 1)
            WorkflowManager_WalkDependencyChain(workflow, 3, name, WorkflowManager_FailDependenciesEnum);
    } else {
        // A success clears any earlier failure recorded for the workflow.
        Dictionary_RemoveByKey(manager->Failed, id);
    }
    return 1;
}

// ---- Task notifications ------------------------------------------------------------------------

namespace {

void RemoveSignals(Dictionary* target) {
    Dictionary* errors = nullptr;
    if (!Dictionary_GetListByKey(target, "errors", &errors) || !errors) return;
    // Each signal is removed until none is left, since the errors list may hold it more than once.
    for (const char* signal : kSignals)
        while (Dictionary_RemoveByString(errors, signal)) {
        }
}

// The workflow in this process that runs the task, as the engine tracks it; a live task the
// engine has not seen yet answers for itself.
bool LocalWorkflowOf(const char* task, char* buffer, int32_t capacity) {
    // The engine is asked first. When it has no answer, the id is resolved to a live Task and its
    // workflow is read directly.
    if (WorkflowApp_GetWorkflowByTaskId(task, 0, buffer, capacity) && buffer[0]) return true;
    void* object = Class_ConvertFromInstanceId(task);
    if (!Task_ValidHandle(object)) return false;
    Workflow* workflow = Task_GetWorkflowHandle(static_cast<Task*>(object));
    if (!workflow || !Workflow_ValidHandle(workflow)) return false;
    String_CopyLength(buffer, WorkflowManager_IdOf(workflow), capacity);
    return true;
}

Dictionary* CopyWithoutMessage(Dictionary* info) {
    Dictionary* copy = nullptr;
    // The new dictionary belongs to the caller, who must release it. A null info gives an empty
    // copy.
    Dictionary_Create(&copy);
    if (info) Dictionary_Merge(copy, info, DICTIONARY_MERGE_OVERWRITE);
    Dictionary_RemoveByKey(copy, "message");
    return copy;
}

bool NumberOf(Dictionary* info, const char* key, double* value) {
    uint32_t type = 0;
    // Only numeric items are accepted, so a progress sent as the text "0.5" is ignored.
    return Dictionary_GetTypeByKey(info, key, &type) && (type == DICTIONARY_TYPE_INT64 || type == DICTIONARY_TYPE_FLOAT64) &&
           Dictionary_GetFloat64ByKey(info, key, value);
}

// The waiting rounds of a loop's step show the same entry but for its id: such entries share one
// copy, a shape, and each holds only the shape's key ("s1") until its task is heard of again.
bool ShapeKeyOf(WorkflowManager* manager, const char* id, char* key, int32_t capacity) {
    uint32_t type = 0;
    const char* held = nullptr;
    // A shared entry is stored as a string (the shape key) instead of a dictionary. The type check
    // is how the two are told apart, and a whole or missing entry yields false.
    if (!Dictionary_GetTypeByKey(manager->TaskEntries, id, &type) || type != DICTIONARY_TYPE_STRING ||
        !Dictionary_GetStringPtrByKey(manager->TaskEntries, id, &held) || !held)
        return false;
    String_CopyLength(key, held, capacity);
    return true;
}

Dictionary* ShapeEntry(WorkflowManager* manager, const char* key, Dictionary** shape) {
    Dictionary* shown = nullptr;
    *shape = nullptr;
    // On failure, *shape is null or the shape has no "entry", and null is returned.
    if (!Dictionary_GetDictionaryByKey(manager->EntryShapes, key, shape) || !*shape ||
        !Dictionary_GetDictionaryByKey(*shape, "entry", &shown))
        return nullptr;
    return shown;
}

void CountShape(Dictionary* shape, int32_t change) {
    int32_t count = 0;
    // A missing count reads as 0.
    Dictionary_GetInt32ByKey(shape, "count", &count);
    Dictionary_SetInt32ByKey(shape, "count", count + change);
}

// The entry of the task whole again, when it holds a shape's key; the shape goes with its last user.
void Unshare(WorkflowManager* manager, const char* id) {
    char key[WORKFLOWMANAGER_ID_SIZE];
    // Only entries that currently hold a shape key are touched.
    if (!ShapeKeyOf(manager, id, key, sizeof(key))) return;
    Dictionary* shape = nullptr;
    Dictionary* shown = ShapeEntry(manager, key, &shape);
    Dictionary* entry = nullptr;
    // The item is obtained as a dictionary again, and the shared copy is merged into it. The shape
    // stores "task" blank, so the task's own id is put back.
    if (!Dictionary_EnsureDictionary(manager->TaskEntries, id, nullptr, &entry) || !entry || !shown) return;
    Dictionary_Merge(entry, shown, 0);
    Dictionary_SetStringByKey(entry, "task", id);
    int32_t count = 0;
    Dictionary_GetInt32ByKey(shape, "count", &count);
    // The last user removes the shape; otherwise its count drops by one.
    if (count <= 1)
        Dictionary_RemoveByKey(manager->EntryShapes, key);
    else
        CountShape(shape, -1);
}

// The entry of `earlier` (a waiting round of a loop's step, just let go of its arguments) shares the
// shape of the round before it when it shows the same; an entry like no other stays whole.
void Share(WorkflowManager* manager, Workflow* workflow, Task* earlier, const char* name, const char* id,
           Dictionary* entry) {
    Task* before = nullptr;
    // before is the round preceding earlier, found as its nearest ancestor of the same name.
    if (!Workflow_GetParentTaskHandleByName(workflow, earlier, name, &before) || !before) return;
    char beforeId[40];
    Task_GetInstanceId(before, beforeId, sizeof(beforeId));
    char key[WORKFLOWMANAGER_ID_SIZE] = "";
    Dictionary* shape = nullptr;
    Dictionary* shown = nullptr;
    // "task" is blanked so that entries of different rounds compare equal when everything else
    // matches.
    Dictionary_SetStringByKey(entry, "task", "");
    // When the round before already shares a shape, earlier joins it only if the content is
    // identical; otherwise earlier stays whole.
    if (ShapeKeyOf(manager, beforeId, key, sizeof(key))) {
        shown = ShapeEntry(manager, key, &shape);
        if (!shown || !Dictionary_IsSameContent(shown, entry)) key[0] = 0;
    } else if (Dictionary_GetDictionaryByKey(manager->TaskEntries, beforeId, &shown) && shown) {
        // A whole previous entry is compared with its task blanked. A new key "s<hex serial>" is
        // made for each such comparison, whether or not the two match.
        Dictionary_SetStringByKey(shown, "task", "");
        const bool same = Dictionary_IsSameContent(shown, entry) == 1;
        uint32_t taken = 1;
        // A key still in use (the count has gone round) is not taken again.
        String_Print(key, sizeof(key), "s%x", ++manager->ShapeSerial);
        if (same) taken = Dictionary_ContainsKey(manager->EntryShapes, key) ? 1 : 0;
        // On a match, the shape starts with a copy of the previous entry and a count of 1, and the
        // previous task's item becomes the key. Adding earlier below brings the count to 2.
        if (same && !taken && Dictionary_EnsureDictionary(manager->EntryShapes, key, nullptr, &shape) && shape) {
            Dictionary* copy = nullptr;
            Dictionary_AddDictionary(shape, "entry", &copy, nullptr);
            if (copy) Dictionary_Merge(copy, shown, 0);
            Dictionary_SetInt32ByKey(shape, "count", 1);
            Dictionary_SetStringByKey(manager->TaskEntries, beforeId, key);
        } else {
            // The previous entry gets its id back, and no shape is made.
            Dictionary_SetStringByKey(shown, "task", beforeId);
            key[0] = 0;
        }
    }
    if (!key[0] || !shape) {
        // earlier's entry stays whole with its own id restored.
        Dictionary_SetStringByKey(entry, "task", id);
        return;
    }
    // earlier's dictionary is replaced by the key string, so only the shape holds that content
    // from now on.
    CountShape(shape, 1);
    Dictionary_SetStringByKey(manager->TaskEntries, id, key);
}

// A step of a loop starting again: the entry of the same step of the round before (its nearest
// ancestor of that name, waiting for the chain after it) lets go of its copy of that step's
// arguments, which its start has shown: a loop's entries would otherwise keep every round's. What
// the entry shows from then on is its name, type, workflow, status and completion, shared with the
// rounds before it that show the same.
void ForgetEarlierRoundArguments(WorkflowManager* manager, const char* taskId) {
    void* object = Class_ConvertFromInstanceId(taskId);
    if (!object || !Task_ValidHandle(object)) return;
    Task* task = static_cast<Task*>(object);
    Workflow* workflow = Task_GetWorkflowHandle(task);
    const char* name = nullptr;
    Task* earlier = nullptr;
    // The ancestor of the same name is the same step's previous round. If there is none, for
    // example on the first round, nothing changes.
    if (!workflow || !Task_GetNamePtr(task, &name) || !name ||
        !Workflow_GetParentTaskHandleByName(workflow, task, name, &earlier) || !earlier ||
        !Task_GetNamePtr(earlier, &name) || !name)
        return;
    char id[40];
    Task_GetInstanceId(earlier, id, sizeof(id));
    Dictionary* entry = nullptr;
    uint32_t type = 0;
    // The copy is the item named as the task; a name the entry uses for its own words is not it.
    if (!Dictionary_GetDictionaryByKey(manager->TaskEntries, id, &entry) || !entry || name[0] == '#' ||
        name[0] == '.' || strcmp(name, "status") == 0 || !Dictionary_GetTypeByKey(entry, name, &type) ||
        type != DICTIONARY_TYPE_DICTIONARY)
        return;
    // The arguments are dropped before sharing, so that entries of different rounds can compare
    // equal.
    Dictionary_RemoveByKey(entry, name);
    Share(manager, workflow, earlier, name, id, entry);
}

} // namespace

int64_t WorkflowManager_NormalizeTaskEvent(const char* kind, const char* task, Dictionary* info, Dictionary** entry) {
    ASSERT_POINTER(entry);
    *entry = nullptr;
    WorkflowManager* manager = Manager();
    if (!manager || manager->Worker || !kind || !task) return 0;
    // The entry is made whole first, so the merge below writes into the task's own entry and not
    // into a copy other rounds share.
    Unshare(manager, task);
    Dictionary* own = nullptr;
    if (!Dictionary_EnsureDictionary(manager->TaskEntries, task, nullptr, &own) || !own) return 0;
    // Status, error and warning details go into the entry's "status" sub-dictionary; the details
    // of other kinds are merged at the top level.
    const bool inStatus = strcmp(kind, "Status") == 0 || strcmp(kind, "Error") == 0 || strcmp(kind, "Warning") == 0;
    Dictionary* target = own;
    if (inStatus && (!Dictionary_EnsureDictionary(own, "status", nullptr, &target) || !target)) return 0;
    if (info) Dictionary_Merge(target, info, DICTIONARY_MERGE_OVERWRITE);
    // Signals are removed after the merge, so an incoming errors list never republishes them.
    RemoveSignals(target);
    Dictionary_RemoveByKey(target, "isRemote");
    char named[WORKFLOWMANAGER_ID_SIZE];
    // When info names a workflow, the local one takes its place. A different name is kept as
    // remoteWorkflow: info "W2" with local "W1" gives workflow "W1" and remoteWorkflow "W2". The
    // task id is set even when no local workflow is found.
    if (info && Dictionary_GetStringByKey(info, "workflow", named, sizeof(named)) && named[0]) {
        char localId[WORKFLOWMANAGER_ID_SIZE];
        if (LocalWorkflowOf(task, localId, sizeof(localId))) {
            if (strcmp(localId, named) != 0) Dictionary_SetStringByKey(own, "remoteWorkflow", named);
            Dictionary_SetStringByKey(own, "workflow", localId);
        }
        Dictionary_SetStringByKey(own, "task", task);
    }
    *entry = own;
    return 1;
}

int64_t WorkflowManager_FireTaskEvent(const char* kind, const char* task, Dictionary* entry) {
    WorkflowManager* manager = Manager();
    if (!manager || !kind || !entry) return 0;
    char name[40];
    // The notification name is "Task" followed by the kind, within 40 bytes: "Start" becomes
    // "TaskStart".
    String_CopyLength(name, "Task", sizeof(name));
    String_CopyLength(name + 4, kind, (int32_t)sizeof(name) - 4);
    if (manager->Verbose == 1) {
        WORKFLOWMANAGER_LOG("WorkflowManager - Task %s - %s\n", kind, task);
        Dictionary_Dump(entry);
    }
    return NotificationCenter_FireAfterDelay("WorkflowManager", name, manager->Header.InstanceId, 0, entry);
}

int64_t WorkflowManager_Notification_OnTask(void* user, const char*, const char* kind, const char* task,
                                            Dictionary* info) {
    WorkflowManager* manager = static_cast<WorkflowManager*>(user);
    if (!kind || !task) return 1;
    if (strcmp(kind, "Error") == 0 || strcmp(kind, "Warning") == 0) {
        // An error is republished only for a task whose entry already knows its workflow and name.
        // An error whose message is a signal is dropped.
        if (strcmp(kind, "Error") == 0) {
            // Whether the task is known is read from its whole entry; every other path makes the
            // entry whole as it normalises.
            Unshare(manager, task);
            Dictionary* known = nullptr;
            if (!Dictionary_GetDictionaryByKey(manager->TaskEntries, task, &known) || !known ||
                !Dictionary_ContainsKey(known, "workflow") || !Dictionary_ContainsKey(known, "name"))
                return 1;
            const char* message = nullptr;
            if (info && Dictionary_GetStringPtrByKey(info, "message", &message) && IsSignal(message)) return 1;
        }
        // Errors and warnings are republished from a copy without "message"; the caller's info is
        // left as it is.
        Dictionary* copy = CopyWithoutMessage(info);
        Dictionary* entry = nullptr;
        if (WorkflowManager_NormalizeTaskEvent(kind, task, copy, &entry)) WorkflowManager_FireTaskEvent(kind, task, entry);
        Dictionary_Release(&copy);
        return 1;
    }
    Dictionary* entry = nullptr;
    if (!WorkflowManager_NormalizeTaskEvent(kind, task, info, &entry)) return 1;
    WorkflowManager_FireTaskEvent(kind, task, entry);
    if (strcmp(kind, "Status") == 0 && info) {
        double value = 0;
        const char* workflow = nullptr;
        // aggregateProgress is preferred over overallProgress. The figure updates ActiveProgress
        // only for a workflow already tracked there, so it adds no new workflows.
        if ((NumberOf(info, "aggregateProgress", &value) || NumberOf(info, "overallProgress", &value)) &&
            Dictionary_GetStringPtrByKey(entry, "workflow", &workflow) && workflow &&
            Dictionary_ContainsKey(manager->ActiveProgress, workflow))
            Dictionary_SetFloat64ByKey(manager->ActiveProgress, workflow, value);
    } else if (strcmp(kind, "Complete") == 0) {
        // A completed task's entry is kept ten seconds after completion before
        // WorkflowManager_ExpireTaskEntries drops it.
        Dictionary_SetFloat64ByKey(entry, "expireTime", Time_GetCurrent() + 10.0);
    } else if (strcmp(kind, "Start") == 0) {
        // Runs after firing, so the start event still shows the previous round's arguments.
        ForgetEarlierRoundArguments(manager, task);
    }
    return 1;
}

int64_t WorkflowManager_SetTaskEntryAside(const char* task, char* key, int32_t capacity) {
    ASSERT_POINTER(task);
    ASSERT_POINTER(key);
    // key is always emptied first, so every return leaves it defined.
    if (capacity > 0) key[0] = 0;
    WorkflowManager* manager = Manager();
    // No entry means nothing to set aside: the call returns 1 with an empty key.
    if (!manager || manager->Worker || !Dictionary_ContainsKey(manager->TaskEntries, task)) return 1;
    // A whole entry is not moved and gives 0. A shared entry's key is copied out and the item
    // removed, to be restored by WorkflowManager_PutTaskEntryBack.
    if (!ShapeKeyOf(manager, task, key, capacity)) return 0;
    Dictionary_RemoveByKey(manager->TaskEntries, task);
    return 1;
}

int64_t WorkflowManager_PutTaskEntryBack(const char* task, const char* key) {
    ASSERT_POINTER(task);
    ASSERT_POINTER(key);
    WorkflowManager* manager = Manager();
    // An empty key means nothing was set aside. Neither call changes the shape's count, so the
    // set-aside entry still counts as a user.
    if (!manager || manager->Worker || !key[0]) return 1;
    return Dictionary_SetStringByKey(manager->TaskEntries, task, key);
}

void WorkflowManager_ExpireTaskEntries(WorkflowManager* manager, double now) {
    DictionaryItem* item = nullptr;
    Dictionary_ItemGetFirst(manager->TaskEntries, &item);
    while (item) {
        DictionaryItem* next = nullptr;
        // The next item is read before a possible removal, so the walk continues past removed
        // entries.
        Dictionary_ItemGetNext(manager->TaskEntries, item, &next);
        Dictionary* entry = nullptr;
        double expires = 0;
        // Only dictionary entries with an expiry are removed; entries held as shape keys are never
        // removed here. An expiry equal to now is kept.
        if (Dictionary_ItemGetDictionaryHandle(manager->TaskEntries, item, &entry) && entry &&
            Dictionary_GetFloat64ByKey(entry, "expireTime", &expires) && expires < now)
            Dictionary_Remove(manager->TaskEntries, &item);
        item = next;
    }
}

// ---- Status report -----------------------------------------------------------------------------

namespace {

// Adds the task names of every entry of a queue to report[workflow].
void AddQueued(Dictionary* report, Dictionary* queue) {
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(queue, &item); item; Dictionary_ItemGetNext(queue, item, &item)) {
        const char* id = nullptr;
        Dictionary* entry = nullptr;
        // Queue items are keyed by workflow id, and each is a container whose keys are task names.
        // Items that are not containers are skipped.
        if (!Dictionary_ItemGetKeyPtr(queue, item, &id) || !id || !Dictionary_ItemIsContainer(queue, item) ||
            !Dictionary_ItemGetDictionaryHandle(queue, item, &entry) || !entry)
            continue;
        Dictionary* names = nullptr;
        // The list for an id is reused, so names from both queues for one workflow end up in a
        // single list.
        Dictionary_EnsureList(report, id, nullptr, &names);
        DictionaryItem* task = nullptr;
        for (Dictionary_ItemGetFirst(entry, &task); task; Dictionary_ItemGetNext(entry, task, &task)) {
            const char* name = nullptr;
            if (names && Dictionary_ItemGetKeyPtr(entry, task, &name) && name)
                Dictionary_AddString(names, nullptr, name, nullptr);
        }
    }
}

void CopyTable(Dictionary* report, const char* key, Dictionary* table) {
    Dictionary* copy = nullptr;
    Dictionary_AddDictionary(report, key, &copy, nullptr);
    if (copy) {
        // Duplicates are allowed so that repeated keys, as in Dependencies, survive the merge.
        Dictionary_SetAllowDuplicates(copy, 1);
        Dictionary_Merge(copy, table, 0);
    }
}

} // namespace

void WorkflowManager_FireStatus(WorkflowManager* manager) {
    Dictionary* report = nullptr;
    if (!Dictionary_Create(&report)) return;
    Dictionary_SetInt32ByKey(report, "progress", manager->OverallProgress);
    CopyTable(report, "active", manager->Active);
    CopyTable(report, "available", manager->Available);
    CopyTable(report, "dependencies", manager->Dependencies);
    Dictionary* queued = nullptr;
    Dictionary_AddDictionary(report, "queued", &queued, nullptr);
    if (queued) {
        // "queued" combines both queues, while "queuedDependencies" lists only the dependency
        // queue.
        AddQueued(queued, manager->TaskQueue);
        AddQueued(queued, manager->DependencyQueue);
    }
    Dictionary* dependencies = nullptr;
    Dictionary_AddDictionary(report, "queuedDependencies", &dependencies, nullptr);
    if (dependencies) AddQueued(dependencies, manager->DependencyQueue);
    CopyTable(report, "workflowId", manager->WorkflowIds);
    NotificationCenter_FireAfterDelay("WorkflowManager", "Status", manager->Header.InstanceId, 0, report);
    Dictionary_Release(&report);
}
