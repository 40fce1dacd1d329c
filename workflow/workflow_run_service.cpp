// The run service (runs started by "WorkflowRun"/"Start", here or relayed from the other process),
// the worker's command line, and the worker's side of the endpoint token handed over on its
// standard input.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/string.h"
#include "core/runtime/string_expand.h"
#include "core/runtime/string_print.h"
#include "workflow/notification_endpoint.h"
#include "workflow/workflow_app.h"
#include "workflow/workflow_run_internal.h"

namespace {

// Buffer size for the instance-id texts kept here; WorkflowRun_SetNotificationEndPointHandle
// copies at most 36 characters into one.
constexpr int32_t kIdSize = 40;

// A run the service started and still holds.
struct ServiceRun {
    // The service's reference to the run's task; OnRunComplete or WorkflowRun_Remove releases it
    // once the node is taken off the list.
    Task* Owned;
    ServiceRun* Next;
};

// Runs is a singly linked list with new runs pushed at its head. Running goes up once per accepted
// start in OnServiceStart and down once per "Stop" in OnServiceStop, and is never taken below
// zero.
struct RunService {
    NotificationEndPoint* EndPoint = nullptr;
    // The endpoint's id as observers name it: kept as text, since the endpoint may go first.
    char EndPointId[kIdSize] = {};
    ServiceRun* Runs = nullptr;
    std::atomic<uint32_t> Running{0};
    bool Started = false;
};
RunService g_service;

// Stores the string, then looks the same key up again to mark that item private.
void SetPrivateString(Dictionary* dict, const char* key, const char* text) {
    Dictionary_SetStringByKey(dict, key, text);
    DictionaryItem* item = nullptr;
    if (Dictionary_ItemFindByKey(dict, key, nullptr, &item) && item) Dictionary_ItemSetPrivate(dict, item, 1);
}

int64_t OnRunDisconnected(void* user, const char*, const char*, const char*, Dictionary*);
int64_t OnRunComplete(void* user, const char*, const char*, const char*, Dictionary*);

// Both observers carry the task as their user pointer. The "Disconnected" observer is added only
// while an endpoint id is known, so runs started before WorkflowRun_SetNotificationEndPointHandle
// are not cancelled by a lost link.
void ObserveRun(Task* task, bool on) {
    char id[kIdSize];
    Task_GetInstanceId(task, id, kIdSize);
    const char* endpoint = g_service.EndPointId[0] ? g_service.EndPointId : nullptr;
    if (on) {
        if (endpoint)
            NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Disconnected", endpoint, task,
                                                   OnRunDisconnected);
        NotificationCenter_AddInstanceObserver("Task", "Complete", id, task, OnRunComplete);
    } else {
        if (endpoint)
            NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Disconnected", endpoint, task,
                                                      OnRunDisconnected);
        NotificationCenter_RemoveInstanceObserver("Task", "Complete", id, task, OnRunComplete);
    }
}

// Cancelling only asks the task to end; its "Task"/"Complete" event, seen by OnRunComplete, does
// the rest.
int64_t OnRunDisconnected(void* user, const char*, const char*, const char*, Dictionary*) {
    Task_Cancel(static_cast<Task*>(user));
    return 1;
}

// Takes the task off the service's list; false when the service no longer holds it.
bool Forget(Task* task) {
    // Walking the link fields themselves unlinks a head node and an inner node the same way. Only
    // the list node is freed; the task reference stays with the caller.
    for (ServiceRun** link = &g_service.Runs; *link; link = &(*link)->Next) {
        if ((*link)->Owned != task) continue;
        ServiceRun* run = *link;
        *link = run->Next;
        Memory_Free(run, sizeof(ServiceRun));
        return true;
    }
    return false;
}

// The observers come off first, so a later disconnect cannot cancel a task that is being released.
// When Forget finds nothing, WorkflowRun_Remove has already let the run go, and no "Stop" is
// fired.
int64_t OnRunComplete(void* user, const char*, const char*, const char*, Dictionary* result) {
    Task* task = static_cast<Task*>(user);
    ObserveRun(task, false);
    if (!Forget(task)) return 1;
    Dictionary* stop = nullptr;
    Dictionary_Create(&stop);
    Dictionary_SetBooleanByKey(stop, "canRemote", 0);
    if (result) Dictionary_Merge(stop, result, 0);
    Task_CopyErrors(task, nullptr, stop);
    Task_CopyWarnings(task, nullptr, stop);
    char sender[kIdSize] = {};
    // "workflow" holds the sender of the original start, set in OnServiceStart. It becomes the
    // "Stop" sender, which OnServiceStop turns into the "Complete" instance id.
    Task_GetStringArgument(task, "workflow", sender, kIdSize);
    // Fired after a zero delay rather than at once, so "Stop" is handled outside this completion
    // callback.
    NotificationCenter_FireAfterDelay("WorkflowRun", "Stop", sender[0] ? sender : nullptr, 0, stop);
    Dictionary_Release(&stop);
    // The completion's own event holds the task until it has ended.
    Task_Release(&task);
    return 1;
}

// A start from the other process (isRemote) needs its "_remote" arguments or it is dropped. A
// local-only refusal (canLocal false) that carries "_remote" is dropped here. Every other start
// joins a waiting run or becomes a new task.
int64_t OnServiceStart(void*, const char*, const char*, const char* sender, Dictionary* info) {
    uint32_t flag = 0;
    Dictionary* remote = nullptr;
    if (info && Dictionary_GetBooleanByKey(info, "isRemote", &flag) && flag) {
        if (!Dictionary_GetDictionaryByKey(info, "_remote", &remote) || !remote) return 1;
    } else if (info && Dictionary_GetBooleanByKey(info, "canLocal", &flag) && !flag) {
        // A run sent with its "_remote" arguments is the worker's (a link that dropped meanwhile
        // ends its run through the endpoint's "Disconnected"). Any other start that may not run
        // here is made a run only to be refused, so that its asker hears of it.
        Dictionary* sent = nullptr;
        if (Dictionary_GetDictionaryByKey(info, "_remote", &sent) && sent) return 1;
    }
    if (!remote)
        for (ServiceRun* held = g_service.Runs; held; held = held->Next)
            if (WorkflowRun_JoinWaiting(held->Owned, sender, info)) return 1;
    // Counted before the task exists; the matching decrement happens only when this run's "Stop"
    // reaches OnServiceStop.
    g_service.Running++;
    Task* task = nullptr;
    Task_Create(&task);
    Task_SetName(task, "global");
    Task_SetPrivate(task, 1);
    Task_SetPrintIdentifier(task, "global");
    Dictionary* arguments = Task_GetDictionaryHandle(task);
    if (remote) {
        // Remote runs take the relayed arguments first, then let the message's own keys overwrite
        // them. The copied "_remote" entry is removed so it is not handed on.
        Dictionary_Merge(arguments, remote, DICTIONARY_MERGE_OVERWRITE);
        Dictionary_Merge(arguments, info, DICTIONARY_MERGE_OVERWRITE);
        Dictionary_RemoveByKey(arguments, "_remote");
    }
    Dictionary_SetStringByKey(arguments, "workflow", sender ? sender : "");
    if (info) {
        const char* text = nullptr;
        // url, callbackId, id and priority are placed explicitly before the rest of info is
        // merged. Unlike the remote merge above, that merge uses flag 0 instead of
        // DICTIONARY_MERGE_OVERWRITE.
        if (Dictionary_GetStringPtrByKey(info, "url", &text) && text) Dictionary_SetStringByKey(arguments, "url", text);
        for (const char* key : {"callbackId", "id"})
            if (Dictionary_GetStringPtrByKey(info, key, &text) && text) SetPrivateString(arguments, key, text);
        int32_t priority = 0;
        if (Dictionary_GetInt32ByKey(info, "priority", &priority)) {
            Dictionary_SetInt32ByKey(arguments, "priority", priority);
            DictionaryItem* item = nullptr;
            if (Dictionary_ItemFindByKey(arguments, "priority", nullptr, &item) && item)
                Dictionary_ItemSetPrivate(arguments, item, 1);
        }
        Dictionary_Merge(arguments, info, 0);
    }
    Task_SetInterface(task, &WorkflowRun_Interface);
    Task_Print(task, "Trigger workflow with parameters");
    Task_Dump(task);
    // Observers are added and the node is listed before Task_Start. If the task completes inside
    // Task_Start, OnRunComplete still finds it held and fires "Stop".
    ObserveRun(task, true);
    ServiceRun* held = static_cast<ServiceRun*>(Memory_AllocZero(sizeof(ServiceRun)));
    held->Owned = task;
    held->Next = g_service.Runs;
    g_service.Runs = held;
    Task_Start(task);
    return 1;
}

// The run's id comes from the payload's "workflow" key, or else from the sender. OnRunComplete
// passes it as the sender, so a run started by sender "abc" completes as instance "abc".
int64_t OnServiceStop(void*, const char*, const char*, const char* sender, Dictionary* info) {
    char id[kIdSize] = {};
    Dictionary* copy = nullptr;
    Dictionary_Create(&copy);
    if (info) {
        Dictionary_Merge(copy, info, DICTIONARY_MERGE_OVERWRITE);
        Dictionary_GetStringByKey(info, "workflow", id, kIdSize);
    }
    if (!id[0] && sender) String_CopyLength(id, sender, kIdSize);
    // canRemote, set false by OnRunComplete, is stripped before the payload goes out as
    // "Complete".
    Dictionary_RemoveByKey(copy, "canRemote");
    NotificationCenter_Fire("WorkflowRun", "Complete", id[0] ? id : nullptr, copy);
    Dictionary_Release(&copy);
    if (g_service.Running > 0) g_service.Running--;
    return 1;
}

// Monotonic milliseconds with a fractional part, so changes to the wall clock cannot move the
// token-read deadline.
double MonotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}

// ASCII letters and digits only; no other byte may appear in an endpoint token.
bool IsTokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

NotificationEndPoint* WorkflowRun_ServiceEndPoint() {
    return g_service.EndPoint;
}

// Calling it again while started does nothing, so the observers are never added twice.
int64_t WorkflowRun_Init() {
    if (g_service.Started) return 1;
    g_service.Started = true;
    g_service.Running = 0;
    NotificationCenter_AddObserver("WorkflowRun", "Start", nullptr, OnServiceStart);
    NotificationCenter_AddObserver("WorkflowRun", "Stop", nullptr, OnServiceStop);
    return 1;
}

// Start and stop observers come off first so no new run arrives during the drain. Each pass takes
// the current head, which Forget then unlinks, so the loop ends.
int64_t WorkflowRun_Remove() {
    if (!g_service.Started) return 1;
    NotificationCenter_RemoveObserver("WorkflowRun", "Stop", nullptr, OnServiceStop);
    NotificationCenter_RemoveObserver("WorkflowRun", "Start", nullptr, OnServiceStart);
    // Runs still under way when the process ends are let go without reporting an end.
    while (ServiceRun* run = g_service.Runs) {
        Task* task = run->Owned;
        ObserveRun(task, false);
        Forget(task);
        Task_Release(&task);
    }
    g_service.Running = 0;
    g_service.EndPoint = nullptr;
    g_service.EndPointId[0] = 0;
    g_service.Started = false;
    return 1;
}

int64_t WorkflowRun_SetNotificationEndPointHandle(NotificationEndPoint* endpoint) {
    g_service.EndPoint = endpoint;
    // The id is cleared first, so a null handle leaves it empty and ObserveRun then skips the
    // "Disconnected" observer for later runs.
    g_service.EndPointId[0] = 0;
    // A handle is also its id text.
    if (endpoint) String_CopyLengthSafe(g_service.EndPointId, kIdSize, Class_ConvertToInstanceId(endpoint), 36);
    return 1;
}

int64_t WorkflowRun_GetRunningCount(uint32_t* count) {
    ASSERT_POINTER(count);
    *count = g_service.Running.load();
    return 1;
}

// ---- Worker command line ------------------------------------------------------------------------

int64_t WorkflowRun_BuildWorkerArguments(Dictionary* items, const char* endpointUrl, char* buffer,
                                         int32_t capacity, const char** why) {
    ASSERT_POINTER(buffer);
    ASSERT_POINTER(endpointUrl);
    // why is optional; a local absorbs the reason when the caller passes none.
    const char* reason = nullptr;
    if (!why) why = &reason;
    *why = nullptr;
    if (capacity < 1) return 0;
    buffer[0] = 0;
    int32_t used = 0;
    // Room must remain for the terminator: with capacity 10 and used 7, a 3-character text fails
    // because 7+3 >= 10. The buffer is terminated after every append that succeeds.
    auto append = [&](const char* text) {
        const int32_t n = (int32_t)strlen(text);
        if (used + n >= capacity) return false;
        memcpy(buffer + used, text, (size_t)n + 1);
        used += n;
        return true;
    };
    DictionaryItem* item = nullptr;
    if (items) Dictionary_ItemGetFirst(items, &item);
    for (; item; Dictionary_ItemGetNext(items, item, &item)) {
        const char* text = nullptr;
        Dictionary_ItemGetStringPtr(items, item, &text);
        if (!text) text = "";
        // Inside quotes every character but a double quote is kept as it is; a double quote would
        // end the argument and let the rest stand as arguments of their own.
        if (strchr(text, '"')) {
            *why = "an argument holds a double quote";
            buffer[0] = 0;
            return 0;
        }
        // An item is handed over unexpanded: a location in it is one nobody named, and a path that
        // begins in a refused folder is no place of ours; either would be taken in whatever folder
        // the worker starts in.
        if (String_ExpandFindLocation(text, nullptr, 0)) {
            *why = "an argument names a location without its folder, or a refused folder";
            buffer[0] = 0;
            return 0;
        }
        // Leading dashes are stripped, and the name runs up to the first '='. Only an item that
        // had a dash is checked, so "-Abc=1" is compared as "Abc" against each table entry of
        // length 3, ignoring case, while "Abc=1" is never checked. A compare result of 1 counts as
        // a match.
        const char* name = text;
        while (*name == '-') name++;
        const size_t nameLength = strcspn(name, "=");
        for (const char* own : Workflow_SwitchFilterTable) {
            if (name != text && nameLength == strlen(own) &&
                String_CompareLengthWithoutCase(name, own, (int32_t)nameLength) == 1) {
                *why = "an argument names a switch of the engine";
                buffer[0] = 0;
                return 0;
            }
        }
        // Each item is emitted as "text" plus a space; a failure after the opening quote still
        // empties the buffer.
        if (!append("\"") || !append(text) || !append("\" ")) {
            *why = "the arguments are too long";
            buffer[0] = 0;
            return 0;
        }
    }
    // 96 bytes are allowed beyond the URL for the fixed switches. A printed length reaching
    // sizeof(tail)-1 is treated as too long, as is a URL holding a double quote.
    char tail[WORKFLOWRUN_ENDPOINT_URL_SIZE + 96];
    const int32_t n = String_Print(tail, (int32_t)sizeof(tail), " --debugfileid=elevated --%s --%s=\"%s\"", "wfworker",
                                   "wfendpoint", endpointUrl);
    if (n < 0 || n >= (int32_t)sizeof(tail) - 1 || strchr(endpointUrl, '"') || !append(tail)) {
        *why = "the arguments are too long";
        buffer[0] = 0;
        return 0;
    }
    return 1;
}

// ---- Endpoint token ----------------------------------------------------------------------------

int64_t WorkflowRun_ParseEndPointToken(const char* bytes, int32_t length, char* token, int32_t capacity) {
    ASSERT_POINTER(token);
    if (capacity > 0) token[0] = 0;
    // Accepted input is exactly kNotificationEndPointTokenLength letters or digits, optionally
    // followed by one '\n' and nothing else. capacity needs one byte beyond the token for the
    // terminator.
    if (!bytes || length < kNotificationEndPointTokenLength || capacity <= kNotificationEndPointTokenLength) return 0;
    if (length > kNotificationEndPointTokenLength + 1) return 0;
    for (int32_t i = 0; i < kNotificationEndPointTokenLength; i++)
        if (!IsTokenCharacter(bytes[i])) return 0;
    if (length == kNotificationEndPointTokenLength + 1 && bytes[length - 1] != '\n') return 0;
    memcpy(token, bytes, (size_t)kNotificationEndPointTokenLength);
    token[kNotificationEndPointTokenLength] = 0;
    return 1;
}

int64_t WorkflowRun_ReadEndPointToken(int fd, int32_t timeoutMs, char* token, int32_t capacity) {
    ASSERT_POINTER(token);
    if (capacity > 0) token[0] = 0;
    char line[kNotificationEndPointTokenLength + 1];
    int32_t length = 0;
    // With a timeout of zero or less the deadline is already due, so nothing is read and the call
    // returns 0.
    const double deadline = MonotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
    // One byte at a time: nothing past the line end is taken from whoever shares the input.
    while (length < (int32_t)sizeof(line)) {
        const double left = deadline - MonotonicMs();
        if (left <= 0) break;
        struct pollfd waiter = {fd, POLLIN, 0};
        // Adding 1 before truncating keeps a fractional remainder from becoming a zero timeout:
        // 0.4 ms left waits 1 ms.
        const int ready = poll(&waiter, 1, (int)(left + 1));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = read(fd, line + length, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        // The loop also stops when the buffer fills. In that case the last byte must be '\n' or
        // the parse fails.
        if (line[length++] == '\n') break;
    }
    const int64_t ok = WorkflowRun_ParseEndPointToken(line, length, token, capacity);
    // The raw bytes are wiped, so the token remains only in the caller's buffer.
    memset(line, 0, sizeof(line));
    return ok;
}

int64_t WorkflowRun_GetWorkerEndPointUrl(const char* url, uint32_t isWorker, char* buffer, int32_t capacity) {
    ASSERT_POINTER(url);
    ASSERT_POINTER(buffer);
    if (capacity < 1) return 0;
    buffer[0] = 0;
    const size_t length = strlen(url);
    // Without worker mode, or when the URL does not end in '/', the URL is copied unchanged and no
    // token is read.
    if (!isWorker || length == 0 || url[length - 1] != '/') {
        if ((int32_t)length >= capacity) return 0;
        memcpy(buffer, url, length + 1);
        return 1;
    }
    // Standard input holds one token, for the first link this process makes.
    static char token[kNotificationEndPointTokenLength + 1];
    static bool taken = false;
    // taken is set before the read, so a failed read is never retried. Every later worker call
    // then returns 0 because the token stays empty.
    if (!taken) {
        taken = true;
        if (!WorkflowRun_ReadEndPointToken(STDIN_FILENO, WORKFLOWRUN_TOKEN_WAIT_MS, token, (int32_t)sizeof(token)))
            Log_Error("No endpoint token on standard input\n");
    }
    // The URL and token must fit with their terminator: "base/" plus the token needs capacity
    // greater than their combined length.
    if (!token[0] || (int32_t)(length + strlen(token)) >= capacity) return 0;
    memcpy(buffer, url, length);
    memcpy(buffer + length, token, strlen(token) + 1);
    return 1;
}
