// Task: the object itself, its accessors, printing and the operation table handed to task types.
#include "workflow/task.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/certs/cert_store.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/memory.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "core/runtime/time.h"
#include "workflow/task_internal.h"
#include "workflow/task_request.h"
#include "workflow/workflow.h"

namespace {

int64_t DeleteHandle(void** handle) {
    return Task_Delete(reinterpret_cast<Task**>(handle));
}

void PreparePrint(Task* task) {
    ClassPrint_Prepare(&task->Print, task, "Task", nullptr);
}

// A script that takes a reference on a task holds one of ours until it lets go. One observer
// serves every live task, found by the id the notification names: an observer of each task's own
// key cost every step of a loop a key in the centre until the loop ended.
std::atomic<int32_t> g_liveTasks{0};

int64_t OnInterop(void*, const char*, const char*, const char* instance, Dictionary* info) {
    void* object = instance ? Class_ConvertFromInstanceId(instance) : nullptr;
    if (!object || !Task_ValidHandle(object)) return 1;
    Task* task = static_cast<Task*>(object);
    uint32_t addRef = 0;
    if (info) Dictionary_GetBooleanByKey(info, "addRef", &addRef);
    if (addRef)
        Task_AddRef(task);
    else
        Task_Release(&task);
    return 1;
}

int64_t CreateDictionary(Task* task, Dictionary** dict) {
    if (!Dictionary_Create(dict)) return 0;
    PreparePrint(task);
    Dictionary_SetPrintCallback(*dict, task->Print.PrintUser, task->Print.PrintCallback);
    return 1;
}

char g_empty[] = "";
char g_defaultStore[] = "app";

void SetText(TaskText* field, const char* text, int32_t limit) {
    const uint32_t size = (uint32_t)strnlen(text, (size_t)limit - 1) + 1;
    char* copy = static_cast<char*>(Memory_Alloc(size));
    String_CopyLength(copy, text, (int32_t)size);
    if (field->Size) Memory_Free(field->Text, field->Size);
    field->Text = copy;
    field->Size = size;
}

void FreeText(TaskText* field) {
    if (field->Size) Memory_Free(field->Text, field->Size);
    *field = {g_empty, 0};
}

// A line may come from any thread that prints through the task (a repository's storage worker
// does) while the main thread reads the last one for an error: the line is swapped under a lock.
std::mutex g_lastLineLock;

void KeepLastLine(Task* task, const char* line) {
    std::lock_guard<std::mutex> hold(g_lastLineLock);
    const int32_t size = (int32_t)strlen(line) + 1;
    if (size != task->LastLineSize) {
        if (task->LastLine) Memory_Free(task->LastLine, (uint32_t)task->LastLineSize);
        task->LastLine = static_cast<char*>(Memory_Alloc((uint32_t)size));
        task->LastLineSize = size;
    }
    memcpy(task->LastLine, line, (size_t)size);
}

} // namespace

namespace {

// A task with the id of that number (a new one when null), known by the process's table and
// counted among the live tasks; its print block is prepared by the caller.
Task* NewTask(const uint64_t* number) {
    Task* task = static_cast<Task*>(Memory_AllocZero(sizeof(Task)));
    task->Header.ClassId = TASK_CLASS_ID;
    task->Header.RefCount = 1;
    task->Header.Delete = DeleteHandle;
    if (number)
        Class_SetInstanceNumber(task, *number);
    else
        Class_GenerateInstanceIdReal(task);
    Class_TrackInstance(task, task->Header.InstanceId, nullptr);
    task->Vtbl = &GlobalTaskVtbl;
    task->Name = {g_empty, 0};
    task->InterfaceName = {g_empty, 0};
    task->DefaultCertStore = {g_defaultStore, 0};
    CallbackBase_Set(&task->AuthenticateCallback, 0, task, Task_DefaultAuthenticateCallback);
    if (g_liveTasks.fetch_add(1) == 0) {
        NotificationCenter_AddObserver("NotificationCenter", "Interop", nullptr, OnInterop);
        NotificationCenter_AddObserver("Task", "Status", nullptr, Task_OnAnyStatus);
    }
    return task;
}

} // namespace

int64_t Task_Create(Task** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    Task* task = NewTask(nullptr);
    PreparePrint(task);
    CreateDictionary(task, &task->Arguments);
    // A status and macros of its own come to few tasks: made when first asked for.
    *handle = task;
    NotificationCenter_Fire("Task", "Create", task->Header.InstanceId, nullptr);
    return 1;
}

// As Task_Create, but with the id of the step it stands for and announced to nobody: the step
// was created, started and handed over long ago, and only its completion is still to be heard.
Task* Task_MakeAgain(const TaskLikeness* likeness, uint64_t number, Task* like) {
    Task* task = NewTask(&number);
    task->Workflow_ = like->Workflow_;
    if (task->Workflow_) {
        Workflow_AddRef(task->Workflow_);
        task->HoldsWorkflow = 1;
    }
    task->Print.PrintUser = like->Print.PrintUser;
    task->Print.PrintCallback = like->Print.PrintCallback;
    PreparePrint(task);
    Task_SetName(task, likeness->Name);
    task->Print.Identifier = task->Name.Text;
    if (likeness->Interface) {
        task->InterfaceCopy = *likeness->Interface;
        SetText(&task->InterfaceName, likeness->Interface->Name ? likeness->Interface->Name : "", TASK_NAME_SIZE);
        task->InterfaceCopy.Name = task->InterfaceName.Text;
        task->Interface = &task->InterfaceCopy;
    }
    task->Arguments = likeness->Arguments;
    Dictionary_AddRef(task->Arguments);
    task->Private = likeness->Private;
    task->Completing = 1;
    task->ObservingStatus = 1;
    return task;
}

int64_t Task_Delete(Task** handle) {
    ASSERT_POINTER(handle);
    Task* task = *handle;
    CLASS_CHECK(task, TASK_CLASS_ID);
    if (task->Request) Task_RequestDelete(task);
    if (task->CertStores) CertStoreList_Release(&task->CertStores);
    Task_SetInterface(task, nullptr);
    Task_ObserveStatus(task, false);
    WorkflowApp_TaskEnded(task);
    if (task->Ghosts) Task_ForgetGhosts(task);
    if (g_liveTasks.fetch_sub(1) == 1) {
        NotificationCenter_RemoveObserver("NotificationCenter", "Interop", nullptr, OnInterop);
        NotificationCenter_RemoveObserver("Task", "Status", nullptr, Task_OnAnyStatus);
    }
    Dictionary_Release(&task->Status);
    Dictionary_Release(&task->Macros);
    // Arguments the rounds of a loop share may outlive this task: they no longer print through it.
    if (task->Arguments && !Class_HasOneRef(task->Arguments)) Dictionary_SetPrintCallback(task->Arguments, nullptr, nullptr);
    Dictionary_Release(&task->Arguments);
    if (task->LastLine) Memory_Free(task->LastLine, (uint32_t)task->LastLineSize);
    FreeText(&task->Name);
    FreeText(&task->InterfaceName);
    FreeText(&task->DefaultCertStore);
    Class_UntrackInstance(task);
    task->Header.ClassId = 0;
    Workflow* workflow = task->HoldsWorkflow ? task->Workflow_ : nullptr;
    Memory_Free(task, sizeof(Task));
    *handle = nullptr;
    // Last: the workflow it held may go with it, and with the workflow its other tasks.
    if (workflow) Workflow_Release(&workflow);
    return 1;
}

void Task_ForgetLastLine(Task* task) {
    std::lock_guard<std::mutex> hold(g_lastLineLock);
    if (task->LastLine) Memory_Free(task->LastLine, (uint32_t)task->LastLineSize);
    task->LastLine = nullptr;
    task->LastLineSize = 0;
}

void Task_CopyLastLine(Task* task, char* buffer, int32_t capacity) {
    std::lock_guard<std::mutex> hold(g_lastLineLock);
    String_CopyLength(buffer, task->LastLine ? task->LastLine : "", capacity);
}

int64_t Task_AddRef(Task* task) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    Class_AddRef(task);
    return 1;
}

int64_t Task_Release(Task** handle) {
    ASSERT_POINTER(handle);
    if (*handle == nullptr) return 0;
    CLASS_CHECK(*handle, TASK_CLASS_ID);
    Class_Release(handle);
    return 1;
}

int64_t Task_ValidHandle(void* handle) {
    return handle && static_cast<Class*>(handle)->ClassId == TASK_CLASS_ID;
}

int64_t Task_GetInstanceId(Task* task, char* buffer, int32_t capacity) {
    ASSERT_POINTER(buffer);
    if (capacity > 0) buffer[0] = 0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    String_CopyLengthSafe(buffer, capacity, task->Header.InstanceId, 36);
    return 1;
}

// A callback the instance set on its task goes with it: the task may outlive it (a step of a loop
// lets its type go before its chain ends) and would call into freed memory.
static bool SetBy(CallbackBase* callback, void* instance) {
    void* user = nullptr;
    return instance && CallbackBase_GetReal(callback, &user, nullptr) && user == instance;
}

void Task_ReleaseInstance(Task* task) {
    if (SetBy(&task->ExpandStringCallback, task->Instance)) CallbackBase_Reset(&task->ExpandStringCallback);
    if (SetBy(&task->AuthenticateCallback, task->Instance))
        CallbackBase_Set(&task->AuthenticateCallback, 0, task, Task_DefaultAuthenticateCallback);
    if (task->Interface && task->Instance && task->Interface->Release) task->Interface->Release(&task->Instance);
    task->Instance = nullptr;
}

int64_t Task_SetInterface(Task* task, const TaskInterface* record) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    Task_ReleaseInstance(task);
    if (!record) {
        task->Interface = nullptr;
        return 1;
    }
    if (record != &task->InterfaceCopy) {
        task->InterfaceCopy = *record;
        SetText(&task->InterfaceName, record->Name ? record->Name : "", TASK_NAME_SIZE);
        task->InterfaceCopy.Name = task->InterfaceName.Text;
    }
    task->Interface = &task->InterfaceCopy;
    if (task->Interface->Create) return task->Interface->Create(&task->Instance, task);
    return 1;
}

int64_t Task_GetInterface(Task* task, const TaskInterface** record) {
    ASSERT_POINTER(record);
    *record = nullptr;
    CLASS_CHECK(task, TASK_CLASS_ID);
    *record = task->Interface;
    return *record != nullptr;
}

int64_t Task_GetInterfaceHandle(Task* task, void** instance) {
    ASSERT_POINTER(instance);
    *instance = nullptr;
    CLASS_CHECK(task, TASK_CLASS_ID);
    *instance = task->Instance;
    return *instance != nullptr;
}

int64_t Task_GetName(Task* task, char* buffer, int32_t capacity) {
    ASSERT_POINTER(buffer);
    if (capacity > 0) buffer[0] = 0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    return String_CopyLength(buffer, task->Name.Text, capacity) < capacity;
}

int64_t Task_GetNamePtr(Task* task, const char** name) {
    ASSERT_POINTER(name);
    *name = nullptr;
    CLASS_CHECK(task, TASK_CLASS_ID);
    *name = task->Name.Text;
    return 1;
}

int64_t Task_SetName(Task* task, const char* name) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(name);
    const bool identifies = task->Print.Identifier == task->Name.Text;
    SetText(&task->Name, name, TASK_NAME_SIZE);
    if (identifies) task->Print.Identifier = task->Name.Text;
    return 1;
}

const char* Task_GetType(Task* task) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    if (!task->Interface) Debug_Abort("Assertion failed (Task->Interface != NULL)\nTask interface is not set");
    return task->Interface->Name;
}

int64_t Task_SetPrivate(Task* task, uint32_t value) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    task->Private = value;
    return 1;
}

int64_t Task_GetPrivate(Task* task, uint32_t* value) {
    ASSERT_POINTER(value);
    *value = 0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    *value = task->Private;
    return 1;
}

int64_t Task_SetWorkflowHandle(Task* task, Workflow* workflow) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    // The workflow it holds, named again: the hold stays (letting it go could free that workflow).
    if (task->HoldsWorkflow && workflow == task->Workflow_) return 1;
    Workflow* held = task->HoldsWorkflow ? task->Workflow_ : nullptr;
    task->HoldsWorkflow = 0;
    task->Workflow_ = workflow;
    if (held) Workflow_Release(&held);
    return 1;
}

Workflow* Task_GetWorkflowHandle(Task* task) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    return task->Workflow_;
}

Dictionary* Task_GetDictionaryHandle(Task* task) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    return task->Arguments;
}

Dictionary* Task_GetStatusDictionaryHandle(Task* task) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    // Made when first asked for, by whichever thread asks first (an error may be added from a
    // worker while the main thread merges a status): one is kept, one made at the same instant goes.
    Dictionary* status = __atomic_load_n(&task->Status, __ATOMIC_ACQUIRE);
    if (status) return status;
    Dictionary* fresh = nullptr;
    if (!CreateDictionary(task, &fresh)) return nullptr;
    if (__atomic_compare_exchange_n(&task->Status, &status, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return fresh;
    Dictionary_Release(&fresh);
    return status;
}

// A status may leave its task while another thread reads it (a loop's step lets the status of its
// round before go): a reader holds a reference taken under this lock, the status leaves under it,
// and the last of the two to let go frees it.
std::mutex g_statusLock;

Dictionary* Task_HoldStatus(Task* task, bool make) {
    if (make) Task_GetStatusDictionaryHandle(task);
    std::lock_guard<std::mutex> hold(g_statusLock);
    Dictionary* status = __atomic_load_n(&task->Status, __ATOMIC_ACQUIRE);
    if (status) Dictionary_AddRef(status);
    return status;
}

void Task_ForgetStatus(Task* task) {
    Dictionary* status = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_statusLock);
        status = __atomic_exchange_n(&task->Status, nullptr, __ATOMIC_ACQ_REL);
    }
    if (status) Dictionary_Release(&status);
}

Dictionary* Task_GetMacroDictionaryHandle(Task* task) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    if (!task->Macros) CreateDictionary(task, &task->Macros);
    return task->Macros;
}

int64_t Task_SetDefaultCertStore(Task* task, const char* name) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(name);
    SetText(&task->DefaultCertStore, name, TASK_STORE_NAME_SIZE);
    return 1;
}

int64_t Task_GetDefaultCertStore(Task* task, char* buffer, int32_t capacity) {
    ASSERT_POINTER(buffer);
    if (capacity > 0) buffer[0] = 0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    return String_CopyLength(buffer, task->DefaultCertStore.Text, capacity) < capacity;
}

int64_t Task_SetExpandStringCallback(Task* task, void* user, TaskExpandStringCallback function) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    CallbackBase_Set(&task->ExpandStringCallback, 0, user, function);
    return 1;
}

int64_t Task_GetExpandStringCallback(Task* task, void** user, TaskExpandStringCallback* function) {
    ASSERT_POINTER(user);
    ASSERT_POINTER(function);
    *user = nullptr;
    *function = nullptr;
    CLASS_CHECK(task, TASK_CLASS_ID);
    return CallbackBase_Get(&task->ExpandStringCallback, user, function);
}

int64_t Task_SetAuthenticateCallback(Task* task, void* user, TaskAuthenticateCallback function) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    CallbackBase_Set(&task->AuthenticateCallback, 0, user, function);
    return 1;
}

int64_t Task_IsCompleted(Task* task) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    return task->EndTime != 0;
}

int64_t Task_IsHandedOver(Task* task) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    return task->Completing && task->EndTime == 0;
}

int64_t Task_GetTimeElapsed(Task* task, double* seconds) {
    ASSERT_POINTER(seconds);
    *seconds = 0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    const double end = task->EndTime != 0 ? task->EndTime : Time_GetCurrent();
    *seconds = end - task->StartTime;
    return 1;
}

// ---- Printing ----------------------------------------------------------------------------------

int64_t Task_PrintCallback(void* task, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int64_t result = Task_VPrint(static_cast<Task*>(task), 0, format, args);
    va_end(args);
    return result;
}

int64_t Task_VPrint(Task* task, int32_t indent, const char* format, va_list args) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(format);
    PreparePrint(task);
    va_list copy;
    va_copy(copy, args);
    char line[TASK_DETAIL_SIZE];
    String_VPrint(line, (int32_t)sizeof(line), format, copy);
    va_end(copy);
    KeepLastLine(task, line);
    return ClassPrint_VPrint(&task->Print, indent, format, args);
}

int64_t Task_Print(Task* task, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int64_t result = Task_VPrint(task, 0, format, args);
    va_end(args);
    return result;
}

int64_t Task_PrintTabbed(Task* task, int32_t indent, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int64_t result = Task_VPrint(task, indent, format, args);
    va_end(args);
    return result;
}

int64_t Task_VerboseLog(Task* task, int32_t level, const char* format, ...) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    PreparePrint(task);
    const bool own = level >= 0 && task->OwnVerbose >= (uint32_t)level && task->OwnVerbose != 0;
    if (!own && !ClassPrint_IsVerboseLevel(&task->Print, level)) return 0;
    va_list args;
    va_start(args, format);
    const int64_t result = Task_VPrint(task, 0, format, args);
    va_end(args);
    return result;
}

int64_t Task_SetPrintCallback(Task* task, void* user, ClassPrintCallback function) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    task->Print.PrintUser = user;
    task->Print.PrintCallback = function;
    PreparePrint(task);
    Dictionary* dicts[] = {task->Arguments, task->Status, task->Macros};
    for (Dictionary* dict : dicts)
        if (dict) Dictionary_SetPrintCallback(dict, task->Print.PrintUser, task->Print.PrintCallback);
    return 1;
}

int64_t Task_GetPrintCallback(Task* task, void** user, ClassPrintCallback* function) {
    ASSERT_POINTER(user);
    ASSERT_POINTER(function);
    *user = nullptr;
    *function = nullptr;
    CLASS_CHECK(task, TASK_CLASS_ID);
    PreparePrint(task);
    *user = task->Print.PrintUser;
    *function = task->Print.PrintCallback;
    return 1;
}

int64_t Task_SetPrintIdentifier(Task* task, const char* identifier) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    task->Print.Identifier = identifier;
    return 1;
}

int64_t Task_SetVerbose(Task* task, uint32_t level) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    task->OwnVerbose = level;
    return 1;
}

int64_t Task_GetVerbose(Task* task, uint32_t* level) {
    ASSERT_POINTER(level);
    *level = 0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    *level = task->OwnVerbose;
    return 1;
}

int64_t Task_Dump(Task* task) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    return Dictionary_Dump(task->Arguments);
}

int64_t Task_PrintInterop(Task* task, const char* text) {
    ASSERT_POINTER(text);
    return Task_Print(task, "%s", text);
}

// ---- Operation table ---------------------------------------------------------------------------

const TaskVtbl GlobalTaskVtbl = {
    Task_SubAction_Null,
    Task_SubAction_Complete,
    Task_IsCompleted,
    Task_IsCancelled,
    Task_GetType,
    Task_GetTimeElapsed,
    Task_GetName,
    Task_GetNamePtr,
    Task_HasArgument,
    Task_GetArgumentPtr,
    Task_GetArgumentType,
    Task_GetStringArgument,
    Task_GetMultiStringArgument,
    Task_GetBooleanArgument,
    Task_GetNumberArgument,
    Task_SetStatus,
    Task_SetStatusString,
    Task_SetStatusNumber,
    Task_SetStatusWithDictionary,
    Task_SetProgress,
    Task_RunSubAction,
    Task_RunSubTask,
    Task_Start,
    Task_Complete,
    Task_Cancel,
    Task_Dump,
    Task_Print,
    Task_VPrint,
    Task_VerboseLog,
    Task_ExpandString,
    Task_LoadFromDictionary,
    Task_HasError,
    Task_HasWarning,
    Task_GetErrorCount,
    Task_GetWarningCount,
    Task_AddError,
    Task_AddErrorFromMap,
    Task_GetError,
    Task_AddWarning,
    Task_GetWarning,
    Task_ClearErrors,
    Task_ClearWarnings,
    Task_SetDelayedCancel,
    Task_GetDelayedCancel,
    Task_GetWorkflowHandle,
    Task_GetDictionaryHandle,
    Task_GetStatusDictionaryHandle,
    Task_SetExpandStringCallback,
    Task_GetExpandStringCallback,
    Task_RequestURL,
};
