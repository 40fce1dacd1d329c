// Task lifecycle: start, the outcome chain that runs the next task before the task reports its
// own completion, sub-actions and sub-tasks carried by TaskEvents, and cancelling.
#include <cstring>
#include <mutex>

#include "core/formats/interop.h"
#include "core/formats/json.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/memory.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/string.h"
#include "core/runtime/thread.h"
#include "core/runtime/time.h"
#include "workflow/task_internal.h"
#include "workflow/workflow.h"
#include "workflow/workflow_app.h"
#include "workflow/workflow_internal.h"
#include "workflow/workflow_manager.h"

struct TaskEvent {
    Class Header;
    // The task's or sub-action's name, at its own length (set as the event starts): a step of a
    // loop keeps two events until the chain after it ends.
    char* Name;
    uint32_t NameSize;
    Task* Owner;
    Task* Sub; // the sub-task whose completion ends the event, referenced until then
    Dictionary* Completion;
    CallbackBase Callback;
    uint32_t Started;
    uint32_t Completed;
    // A task's completion that is only its two flags waits as flags, not as a dictionary: the
    // completion of a step of a loop waits for the whole chain after it.
    uint32_t HasFlags;
    uint32_t Successful;
    uint32_t Cancelled;
};

// The records of consecutive steps above a task, the newest last; held by the task below them.
struct TaskGhosts {
    TaskEvent* Top;  // the event the topmost step's completion ends (its parent's, live)
    Task* Holder;    // the task below the newest record, whose Ghosts this is
    TaskGhosts* Next; // the process's chains, where an id only a record still has is looked for
    TaskGhosts* Previous;
    uint8_t* Bytes;
    uint32_t Size, Capacity;
    uint64_t Base, BaseStart; // what the oldest record's numbers are told from
    uint64_t Last;   // the number of the newest record's task id
    uint64_t LastStart; // the newest record's start time, in microseconds
    uint32_t Count, Counted;
};

namespace {

constexpr int32_t kTextSize = 1024;
constexpr int32_t kSubTaskNameSize = 512;

int64_t DeleteEvent(void** handle) {
    TaskEvent* event = static_cast<TaskEvent*>(*handle);
    CLASS_CHECK(event, TASKEVENT_CLASS_ID);
    if (event->Sub && event->Sub->Waiting == event) event->Sub->Waiting = nullptr;
    if (event->Sub) Task_Release(&event->Sub);
    if (event->Owner) Task_Release(&event->Owner);
    if (event->Completion) Dictionary_Release(&event->Completion);
    if (event->Name) Memory_Free(event->Name, event->NameSize);
    event->Header.ClassId = 0;
    Memory_Free(event, sizeof(TaskEvent));
    *handle = nullptr;
    return 1;
}

// What the event's notifications carry, {"task", "name"}: made for each pair of posts (which copy
// it), since an event that waits for a long chain to end would otherwise hold it all that time.
Dictionary* EventInfo(TaskEvent* event) {
    Dictionary* info = nullptr;
    if (!Dictionary_Create(&info)) return nullptr;
    Dictionary_SetStringByKey(info, "task", event->Owner->Header.InstanceId);
    Dictionary_SetStringByKey(info, "name", event->Name);
    return info;
}

Dictionary* CompletionOf(TaskEvent* event) {
    if (event->Completion || !Dictionary_Create(&event->Completion)) return event->Completion;
    if (event->HasFlags) {
        Dictionary_SetBooleanByKey(event->Completion, "successful", event->Successful);
        Dictionary_SetBooleanByKey(event->Completion, "cancelled", event->Cancelled);
    }
    return event->Completion;
}

bool HasList(Task* task, const char* key) {
    HeldStatus status(task);
    Dictionary* list = nullptr;
    return status.get() && Dictionary_GetListByKey(status.get(), key, &list) && list;
}

int64_t OnEventComplete(void* user, const char*, const char*, const char*, Dictionary*) {
    TaskEvent* event = static_cast<TaskEvent*>(user);
    NotificationCenter_RemoveInstanceObserver("TaskEvent", "Complete", event->Header.InstanceId, event,
                                              OnEventComplete);
    void* callbackUser = nullptr;
    TaskSubActionCallback callback = nullptr;
    if (CallbackBase_Get(&event->Callback, &callbackUser, &callback) && callback && event->Owner)
        callback(event->Owner, callbackUser, event->HasFlags ? CompletionOf(event) : event->Completion);
    if (event->Owner) Task_VerboseLog(event->Owner, 1, "Event %s completed", event->Name);
    TaskEvent_Release(&event);
    return 1;
}

// The text of `key` as the start and completion publish it: the String, or the item at `index`
// of a List; expanded in 1024 bytes.
bool StatusText(Task* task, int32_t index, char* text) {
    text[0] = 0;
    Dictionary* args = Task_GetDictionaryHandle(task);
    uint32_t type = 0;
    Dictionary_GetTypeByKey(args, "status", &type);
    const char* stored = nullptr;
    if (type == DICTIONARY_TYPE_LIST) {
        Dictionary* list = nullptr;
        DictionaryItem* item = nullptr;
        if (!Dictionary_GetListByKey(args, "status", &list) ||
            !Dictionary_ItemFindByIndex(list, index, nullptr, &item) || !item ||
            !Dictionary_ItemGetStringPtr(list, item, &stored))
            return false;
    } else if (type == DICTIONARY_TYPE_STRING && index == 0) {
        Dictionary_GetStringPtrByKey(args, "status", &stored);
    }
    if (!stored) return false;
    String_CopyLength(text, stored, kTextSize);
    Task_ExpandString(task, text, kTextSize);
    return true;
}

bool IsBoolean(Dictionary* dict, const char* key, uint32_t* value) {
    *value = 0;
    return Dictionary_GetBooleanByKey(dict, key, value) == 1;
}

// Replaces the list `key` of `target` with that of `source` when the source's is not empty.
void ReplaceList(Dictionary* target, Dictionary* source, const char* key) {
    Dictionary* from = nullptr;
    uint32_t count = 0;
    if (!Dictionary_GetListByKey(source, key, &from) || !Dictionary_ItemGetCount(from, &count) || count == 0) return;
    Dictionary* to = nullptr;
    if (!Dictionary_EnsureList(target, key, nullptr, &to) || !to) return;
    Dictionary_Reset(to);
    Dictionary_Merge(to, from, 0);
}

// ---- Steps waiting as records -------------------------------------------------------------------
//
// A loop by outcomes lets none of its steps go until it ends: each waits for the chain after it
// to pass its result up. A step two rounds back that only waits so (handed over, its instance,
// status and last line let go, its arguments shared with the rounds before it, no "complete" of
// its own, held by nobody else) is kept as a record of a few bytes instead of its task, its two
// events, its node and its entries in the engine's and the manager's tables. The record names a
// likeness (what every round of that step is alike in, kept once for all) and the numbers of the
// three ids. When the chain below ends, the step is made again as it was, with its ids, and ends
// through the same code as a live one: its notifications are those it would have sent.
//
// So is a step that has not completed but waits for the chain after it to end and then completes
// with that chain's result (a poll), two rounds back, its type done with: its record holds the
// place of its entry in the engine's table of running tasks instead of a completion event's id.
// It can still be named: the engine's cancel at its removal walks that table in order, and a page
// may look an older poll up by its id. Either makes it again where it stands: the chain is split,
// the records older than it go with it and the newer ones stay with the step below them.

int64_t OnOutcomeDone(Task* task, void* user, Dictionary* result);

struct GhostShape {
    TaskLikeness Likeness;
    TaskInterface Interface;
    char* Name;      // the step's name (its completion event's too)
    char* Event;     // its outcome event's name: the step after it
    char* TypeName;
    uint32_t NameSize, EventSize, TypeNameSize;
    uint32_t Counted;
    char Entry[40];  // the key of the shape its entry in the manager's table shares
    uint32_t Users;
    uint32_t Polls;  // a step that completes as its chain ends, not one that has completed
    uint32_t DelayedCancel; // such a step's: its cancel is told to its type's instance, if any
};


constexpr uint32_t kMaxShapes = 256;
std::mutex g_shapeLock;
GhostShape* g_shapes[kMaxShapes];

char* CopyText(const char* text, uint32_t* size) {
    *size = (uint32_t)strlen(text) + 1;
    char* copy = static_cast<char*>(Memory_Alloc(*size));
    memcpy(copy, text, *size);
    return copy;
}

bool SameInterface(const TaskInterface* a, const TaskInterface* b) {
    if (!a || !b) return a == b;
    return a->Create == b->Create && a->AddRef == b->AddRef && a->Release == b->Release &&
           strcmp(a->Name ? a->Name : "", b->Name ? b->Name : "") == 0;
}

// The index of the likeness of `task`, one more user of it; -1 when the table is full.
int32_t TakeShape(Task* task, const char* event, uint32_t counted, const char* entry, uint32_t polls) {
    const uint32_t delayed = polls ? task->DelayedCancel : 0;
    std::lock_guard<std::mutex> hold(g_shapeLock);
    int32_t free = -1;
    for (uint32_t i = 0; i < kMaxShapes; i++) {
        GhostShape* shape = g_shapes[i];
        if (!shape) {
            if (free < 0) free = (int32_t)i;
            continue;
        }
        if (shape->Likeness.Arguments == task->Arguments && shape->Likeness.Private == task->Private &&
            shape->Counted == counted && shape->Polls == polls && shape->DelayedCancel == delayed && strcmp(shape->Name, task->Name.Text) == 0 &&
            strcmp(shape->Event, event) == 0 && strcmp(shape->Entry, entry) == 0 &&
            SameInterface(shape->Likeness.Interface, task->Interface)) {
            shape->Users++;
            return (int32_t)i;
        }
    }
    if (free < 0) return -1;
    GhostShape* shape = static_cast<GhostShape*>(Memory_AllocZero(sizeof(GhostShape)));
    shape->Name = CopyText(task->Name.Text, &shape->NameSize);
    shape->Event = CopyText(event, &shape->EventSize);
    shape->Likeness.Name = shape->Name;
    if (task->Interface) {
        // The task's copy of its type's name goes with the task: the likeness keeps its own.
        shape->Interface = *task->Interface;
        shape->TypeName = CopyText(task->Interface->Name ? task->Interface->Name : "", &shape->TypeNameSize);
        shape->Interface.Name = shape->TypeName;
        shape->Likeness.Interface = &shape->Interface;
    }
    shape->Likeness.Arguments = task->Arguments;
    Dictionary_AddRef(task->Arguments);
    shape->Likeness.Private = task->Private;
    shape->Counted = counted;
    shape->Polls = polls;
    shape->DelayedCancel = delayed;
    String_CopyLength(shape->Entry, entry, sizeof(shape->Entry));
    shape->Users = 1;
    g_shapes[free] = shape;
    return free;
}

void LeaveShape(uint32_t index) {
    std::lock_guard<std::mutex> hold(g_shapeLock);
    GhostShape* shape = g_shapes[index];
    if (!shape || --shape->Users > 0) return;
    g_shapes[index] = nullptr;
    Dictionary_Release(&shape->Likeness.Arguments);
    Memory_Free(shape->Name, shape->NameSize);
    Memory_Free(shape->Event, shape->EventSize);
    if (shape->TypeName) Memory_Free(shape->TypeName, shape->TypeNameSize);
    Memory_Free(shape, sizeof(GhostShape));
}

void PutNumber(TaskGhosts* chain, uint64_t value) {
    do {
        if (chain->Size == chain->Capacity) {
            const uint32_t capacity = chain->Capacity ? chain->Capacity * 2 : 16;
            uint8_t* bytes = static_cast<uint8_t*>(Memory_Alloc(capacity));
            if (chain->Size) memcpy(bytes, chain->Bytes, chain->Size);
            if (chain->Bytes) Memory_Free(chain->Bytes, chain->Capacity);
            chain->Bytes = bytes;
            chain->Capacity = capacity;
        }
        const uint8_t low = (uint8_t)(value & 0x7F);
        value >>= 7;
        chain->Bytes[chain->Size++] = value ? (uint8_t)(low | 0x80) : low;
    } while (value);
}

uint64_t GetNumber(const uint8_t* bytes, uint32_t* at) {
    uint64_t value = 0;
    for (int32_t shift = 0; shift < 64; shift += 7) {
        const uint8_t byte = bytes[(*at)++];
        value |= (uint64_t)(byte & 0x7F) << shift;
        if (!(byte & 0x80)) break;
    }
    return value;
}

uint64_t Zigzag(uint64_t to, uint64_t from) {
    const int64_t difference = (int64_t)(to - from);
    return ((uint64_t)difference << 1) ^ (uint64_t)(difference >> 63);
}

uint64_t Unzigzag(uint64_t from, uint64_t value) {
    return from + (uint64_t)((int64_t)(value >> 1) ^ -(int64_t)(value & 1));
}

// One record: the likeness, the task's number from the record before, the events' from the
// task's, and the record's length, so that the newest is read from the end.
void PutRecord(TaskGhosts* chain, uint32_t shape, uint64_t task, uint64_t completion, uint64_t outcome,
               uint64_t started) {
    const uint32_t start = chain->Size;
    PutNumber(chain, shape);
    PutNumber(chain, Zigzag(task, chain->Last));
    PutNumber(chain, Zigzag(completion, task));
    PutNumber(chain, Zigzag(outcome, task));
    PutNumber(chain, Zigzag(started, chain->LastStart));
    PutNumber(chain, chain->Size - start);
    chain->Last = task;
    chain->LastStart = started;
    chain->Count++;
}

// The difference a record's field added to the record before it.
int64_t Added(uint64_t value) {
    return (int64_t)(value >> 1) ^ -(int64_t)(value & 1);
}

void TakeRecord(TaskGhosts* chain, uint32_t* shape, uint64_t* task, uint64_t* completion, uint64_t* outcome,
                uint64_t* started) {
    const uint32_t length = chain->Bytes[chain->Size - 1];
    uint32_t at = chain->Size - 1 - length;
    chain->Size = at;
    *shape = (uint32_t)GetNumber(chain->Bytes, &at);
    const uint64_t fromBefore = GetNumber(chain->Bytes, &at);
    *completion = Unzigzag(chain->Last, GetNumber(chain->Bytes, &at));
    *outcome = Unzigzag(chain->Last, GetNumber(chain->Bytes, &at));
    const uint64_t startedAfter = GetNumber(chain->Bytes, &at);
    *task = chain->Last;
    *started = chain->LastStart;
    // The record before is this one's numbers less what this one added to them.
    chain->Last = *task - (uint64_t)Added(fromBefore);
    chain->LastStart = *started - (uint64_t)Added(startedAfter);
    chain->Count--;
}

GhostShape* ShapeAt(uint32_t index) {
    std::lock_guard<std::mutex> hold(g_shapeLock);
    return g_shapes[index];
}

// The process's chains: a chain goes with its holder, which may be let go of on any thread.
std::mutex g_chainLock;
TaskGhosts* g_chains = nullptr;

TaskGhosts* NewChain(TaskEvent* top) {
    TaskGhosts* chain = static_cast<TaskGhosts*>(Memory_AllocZero(sizeof(TaskGhosts)));
    chain->Top = top;
    std::lock_guard<std::mutex> hold(g_chainLock);
    chain->Next = g_chains;
    if (g_chains) g_chains->Previous = chain;
    g_chains = chain;
    return chain;
}

// Out of the process's list, so that no lookup reads it from then on.
void UnlinkChain(TaskGhosts* chain) {
    std::lock_guard<std::mutex> hold(g_chainLock);
    if (chain->Previous) chain->Previous->Next = chain->Next;
    else g_chains = chain->Next;
    if (chain->Next) chain->Next->Previous = chain->Previous;
    chain->Previous = chain->Next = nullptr;
}

void FreeUnlinkedChain(TaskGhosts* chain) {
    if (chain->Bytes) Memory_Free(chain->Bytes, chain->Capacity);
    Memory_Free(chain, sizeof(TaskGhosts));
}

void FreeChain(TaskGhosts* chain) {
    UnlinkChain(chain);
    FreeUnlinkedChain(chain);
}

// A record read from the oldest end: its fields, where its bytes are, and whether it is counted.
struct Record {
    uint32_t Shape;
    uint64_t Task, Completion, Outcome, Started;
    uint32_t At, End;
};

// The record at `at`, told from the numbers of the record before it.
void ReadRecord(const TaskGhosts* chain, uint32_t at, uint64_t before, uint64_t beforeStart, Record* record) {
    record->At = at;
    record->Shape = (uint32_t)GetNumber(chain->Bytes, &at);
    record->Task = before + (uint64_t)Added(GetNumber(chain->Bytes, &at));
    record->Completion = Unzigzag(record->Task, GetNumber(chain->Bytes, &at));
    record->Outcome = Unzigzag(record->Task, GetNumber(chain->Bytes, &at));
    record->Started = beforeStart + (uint64_t)Added(GetNumber(chain->Bytes, &at));
    GetNumber(chain->Bytes, &at);
    record->End = at;
}

TaskEvent* EventWithNumber(uint64_t number, Task* owner, const char* name) {
    TaskEvent* event = static_cast<TaskEvent*>(Memory_AllocZero(sizeof(TaskEvent)));
    event->Header.ClassId = TASKEVENT_CLASS_ID;
    event->Header.RefCount = 1;
    event->Header.Delete = DeleteEvent;
    Class_SetInstanceNumber(event, number);
    event->Owner = owner;
    Task_AddRef(owner);
    event->NameSize = (uint32_t)strlen(name) + 1;
    event->Name = static_cast<char*>(Memory_Alloc(event->NameSize));
    memcpy(event->Name, name, event->NameSize);
    event->Started = 1;
    return event;
}

// The step of `record` made again, waiting as it did, with its ids and its start: above it the
// records older than it (`older`, its own from now) or, when none, the event `top` its completion
// ends; below it `child`, which ends its outcome event, or (null) the chain of the records newer
// than it, whose top that event becomes. Returns the outcome event; the events hold the task.
TaskEvent* Remake(const Record& record, Task* like, TaskGhosts* older, TaskEvent* top, Task* child) {
    GhostShape* shape = ShapeAt(record.Shape);
    Task* task = Task_MakeAgain(&shape->Likeness, record.Task, like);
    // Its own start, so the time it took is told as a live step's is.
    task->StartTime = (double)record.Started / 1e6;
    if (shape->Polls) {
        task->Completing = 0;
        task->DelayedCancel = shape->DelayedCancel;
    }
    WorkflowApp_TaskMadeAgain(task, WorkflowApp_TaskWorkflowOf(like), shape->Counted,
                              shape->Polls ? record.Completion : 0);
    WorkflowManager_PutTaskEntryBack(task->Header.InstanceId, shape->Entry);
    TaskEvent* outcome = EventWithNumber(record.Outcome, task, shape->Event);
    if (shape->Polls) {
        CallbackBase_Set(&outcome->Callback, 0, nullptr, Task_SubAction_Complete);
    } else {
        TaskEvent* completion = EventWithNumber(record.Completion, task, shape->Name);
        // Its flags go unread: the chain's result, which carries both, overrides them as it ends.
        completion->HasFlags = 1;
        CallbackBase_Set(&outcome->Callback, 0, completion, OnOutcomeDone);
    }
    if (child) {
        outcome->Sub = child;
        Task_AddRef(child);
        child->Waiting = outcome;
    }
    if (older) {
        task->Ghosts = older;
        older->Holder = task;
    } else {
        task->Waiting = top;
        if (top) {
            top->Sub = task;
            Task_AddRef(task);
        }
    }
    LeaveShape(record.Shape);
    // The events hold the task from now, as a live step's do; the workflow's list holds no node of
    // it (its place in the tree went to the steps below when it was set aside).
    Task_Release(&task);
    return outcome;
}

// The step above `child` made again from its record as the child ends, waiting as it did: the
// outcome event the child ends is returned.
TaskEvent* MakeStepAgain(Task* child) {
    TaskGhosts* chain = child->Ghosts;
    child->Ghosts = nullptr;
    Record record{};
    TakeRecord(chain, &record.Shape, &record.Task, &record.Completion, &record.Outcome, &record.Started);
    if (ShapeAt(record.Shape)->Counted) chain->Counted--;
    TaskEvent* top = chain->Top;
    TaskGhosts* older = chain;
    if (chain->Count == 0) {
        FreeChain(chain);
        older = nullptr;
    }
    return Remake(record, child, older, top, child);
}

// The step of the record at `index` of `chain` (read as `record`, after `before` counted records)
// made again where it stands, for whoever names it: the records older than it go with it, the
// newer ones stay with the holder. Returns the task, held by its events.
Task* MakeStepAgainAt(TaskGhosts* chain, uint32_t index, const Record& record, uint64_t last, uint64_t lastStart,
                      uint32_t before) {
    TaskGhosts* older = nullptr;
    if (index > 0) {
        older = NewChain(chain->Top);
        older->Capacity = record.At;
        older->Bytes = static_cast<uint8_t*>(Memory_Alloc(older->Capacity));
        memcpy(older->Bytes, chain->Bytes, record.At);
        older->Size = record.At;
        older->Base = chain->Base;
        older->BaseStart = chain->BaseStart;
        older->Last = last;
        older->LastStart = lastStart;
        older->Count = index;
        older->Counted = before;
    }
    TaskEvent* top = chain->Top;
    memmove(chain->Bytes, chain->Bytes + record.End, chain->Size - record.End);
    chain->Size -= record.End;
    chain->Base = record.Task;
    chain->BaseStart = record.Started;
    chain->Count -= index + 1;
    chain->Counted -= before + (ShapeAt(record.Shape)->Counted ? 1u : 0u);
    Task* holder = chain->Holder;
    Task* child = nullptr;
    if (chain->Count == 0) {
        // It was the newest: the holder is its child again.
        holder->Ghosts = nullptr;
        FreeChain(chain);
        chain = nullptr;
        child = holder;
    }
    TaskEvent* outcome = Remake(record, holder, older, top, child);
    if (chain) chain->Top = outcome;
    return outcome->Owner;
}

// The child of `ancestor` on the way up from `task` (null when the ancestor is not above it).
Task* ChildBelow(Task* task, Task* ancestor) {
    Task* below = task;
    Task* parent = nullptr;
    while (Workflow_GetParentTaskHandle(task->Workflow_, below, &parent) && parent && parent != ancestor)
        below = parent;
    return parent == ancestor ? below : nullptr;
}

bool NamedAside(Task* step) {
    return String_CompareWithoutCaseReturn(step->Name.Text, "global") != 0 &&
           String_CompareWithoutCaseReturn(step->Name.Text, "unload") != 0;
}

// What any step set aside has let go of, so that nothing of it is lost with its object.
bool HoldsNothing(Task* step) {
    return step->EndTime == 0 && !step->Instance && !step->Macros && !step->LastLine && !step->Request &&
           !step->CertStores && !step->DelayedCancelFired && step->Node && step->Arguments &&
           !__atomic_load_n(&step->Status, __ATOMIC_ACQUIRE) && (step->Waiting != nullptr) != (step->Ghosts != nullptr) &&
           !Dictionary_ContainsKey(step->Arguments, "complete") && NamedAside(step);
}

bool OnlyWaits(Task* step) {
    return step->Completing && HoldsNothing(step);
}

// A poll made again has no node: nothing it runs as it completes (an outcome of its own, a status
// to expand) may need to look up past it.
bool OnlyPolls(Task* step) {
    return !step->Completing && HoldsNothing(step) &&
           !Dictionary_ContainsKey(step->Arguments, "success") && !Dictionary_ContainsKey(step->Arguments, "failure") &&
           !Dictionary_ContainsKey(step->Arguments, "status");
}

bool PendingAsLeft(TaskEvent* event, Task* owner) {
    return event && event->Owner == owner && event->Started && !event->Completed && !event->Completion &&
           event->Header.RefCount == 1;
}

// Whether the child of a step set aside could still look up past it (a step set aside leaves the
// tree, its children go to its parent): a child someone else holds, one with a "complete" of its
// own (the task it runs at the end looks up its ancestors), or one not handed over yet whose end
// expands a status or runs an outcome.
bool MayLookUp(Task* child) {
    const uint32_t own = child->Completing ? 2u : 1u;
    if (child->Header.RefCount != 2u + own || Dictionary_ContainsKey(child->Arguments, "complete")) return true;
    return !child->Completing && (Dictionary_ContainsKey(child->Arguments, "success") ||
                                  Dictionary_ContainsKey(child->Arguments, "failure") ||
                                  Dictionary_ContainsKey(child->Arguments, "status"));
}

// Sets the step (below `task`, two rounds up) aside as a record, when all it does is wait: for its
// chain to pass its result up (`polls`: for its chain to end, to complete with that result).
void SetAside(Task* task, Task* step, bool polls) {
    if (!(polls ? OnlyPolls(step) : OnlyWaits(step)) || step->Workflow_ != task->Workflow_) return;
    Task* child = ChildBelow(task, step);
    if (!child || MayLookUp(child)) return;
    TaskEvent* outcome = child->Waiting;
    void* user = nullptr;
    TaskSubActionCallback callback = nullptr;
    if (!PendingAsLeft(outcome, step) || outcome->Sub != child ||
        !CallbackBase_Get(&outcome->Callback, &user, &callback) ||
        callback != (polls ? Task_SubAction_Complete : OnOutcomeDone))
        return;
    TaskEvent* completion = polls ? nullptr : static_cast<TaskEvent*>(user);
    if (polls && user) return;
    if (completion) {
        void* completionUser = nullptr;
        TaskSubActionCallback completionCallback = nullptr;
        CallbackBase_Get(&completion->Callback, &completionUser, &completionCallback);
        if (!PendingAsLeft(completion, step) || !completion->HasFlags || completionCallback) return;
    }
    // Held by its node, its events and the event of the step above when that one is live: anyone
    // else holding it (a script) keeps it as it is.
    if (step->Header.RefCount != (polls ? 2u : 3u) + (step->Waiting ? 1u : 0u)) return;
    if (step->Waiting && (step->Waiting->Sub != step || !step->Waiting->Started || step->Waiting->Completed)) return;
    uint64_t number = 0, completionNumber = 0, outcomeNumber = 0;
    if (!Class_GetInstanceNumber(step, &number) || !Class_GetInstanceNumber(outcome, &outcomeNumber) ||
        (completion && !Class_GetInstanceNumber(completion, &completionNumber)))
        return;
    char entry[40];
    if (!WorkflowManager_SetTaskEntryAside(step->Header.InstanceId, entry, sizeof(entry))) return;
    const uint32_t counted = step->CountedWaiting;
    const int32_t index = TakeShape(step, outcome->Name, counted, entry, polls ? 1u : 0u);
    if (index < 0) {
        WorkflowManager_PutTaskEntryBack(step->Header.InstanceId, entry);
        return;
    }
    TaskGhosts* chain = step->Ghosts;
    step->Ghosts = nullptr;
    if (!chain) {
        chain = NewChain(step->Waiting);
        step->Waiting = nullptr;
        Task_Release(&chain->Top->Sub);
    }
    const uint64_t entered = WorkflowApp_TaskSetAside(step);
    PutRecord(chain, (uint32_t)index, number, polls ? entered : completionNumber, outcomeNumber,
              step->StartTime > 0 ? (uint64_t)(step->StartTime * 1e6 + 0.5) : 0);
    if (counted) chain->Counted++;
    child->Waiting = nullptr;
    child->Ghosts = chain;
    chain->Holder = child;
    TaskEvent_Release(&outcome);
    if (completion) TaskEvent_Release(&completion);
    Workflow_RemoveNode(step->Workflow_, step->Node, false);
}

// A step of a loop that has let go of its type holds the arguments of that step a round earlier
// (let go of its type too) when they are the same, not a copy of its own: every waiting round of
// a step then shares the first round's copy.
void ShareEarlierArguments(Task* task) {
    Task* earlier = nullptr;
    if (!Workflow_GetParentTaskHandleByName(task->Workflow_, task, task->Name.Text, &earlier) || !earlier ||
        earlier->Instance || earlier->Arguments == task->Arguments || !Dictionary_IsSameContent(earlier->Arguments, task->Arguments))
        return;
    Dictionary_Release(&task->Arguments);
    task->Arguments = earlier->Arguments;
    Dictionary_AddRef(task->Arguments);
}

// A step of a loop handing over again: the same step of the round before (its nearest ancestor of
// that name, handed over too and waiting for the chain) lets go of its type's instance, done with
// since it handed over (what the instance observes of its task's completion it hears as it goes),
// of its own copy of arguments the round before it has too, of its last printed line and of its
// published status, so that what a loop shows is its last round, not every round. One that carries
// errors or warnings keeps them: they are what a reader looks for. Not the step itself: its type's
// code is still on the stack while it hands over.
void ForgetEarlierRound(Task* task) {
    Task* earlier = nullptr;
    if (!task->Workflow_ || !Workflow_GetParentTaskHandleByName(task->Workflow_, task, task->Name.Text, &earlier) ||
        !earlier || !earlier->Completing)
        return;
    Task_ReleaseInstance(earlier);
    ShareEarlierArguments(earlier);
    Task_ForgetLastLine(earlier);
    if (!HasList(earlier, "errors") && !HasList(earlier, "warnings")) Task_ForgetStatus(earlier);
    // The round before that one (the arguments it shares are shared now) waits as a record.
    Task* older = nullptr;
    if (Workflow_GetParentTaskHandleByName(task->Workflow_, earlier, task->Name.Text, &older) && older)
        SetAside(task, older, false);
}

// A step of a loop whose type waits for its outcome's chain and then completes with that chain's
// result (as a polling step does) handing over again: the same step of the round before, still
// waiting so, needs nothing of its type any more: its completion is the plain one. Its status
// stays (it has not completed: what it shows is still its own). Found as the nearest ancestor of
// that name whose pending sub-action (the event its child ends) has that callback; the callback's
// reference to the instance goes with the instance.
void ForgetEarlierWait(Task* task) {
    Task* earlier = nullptr;
    if (!task->Workflow_ || !Workflow_GetParentTaskHandleByName(task->Workflow_, task, task->Name.Text, &earlier) ||
        !earlier || earlier->Completing || earlier->EndTime != 0)
        return;
    Task* below = task;
    Task* parent = nullptr;
    while (Workflow_GetParentTaskHandle(task->Workflow_, below, &parent) && parent && parent != earlier)
        below = parent;
    TaskEvent* pending = parent == earlier ? below->Waiting : nullptr;
    void* user = nullptr;
    TaskSubActionCallback callback = nullptr;
    if (!pending || pending->Owner != earlier || !CallbackBase_Get(&pending->Callback, &user, &callback) ||
        callback != Task_SubAction_Complete)
        return;
    CallbackBase_Set(&pending->Callback, 0, nullptr, Task_SubAction_Complete);
    Task_ReleaseInstance(earlier);
    ShareEarlierArguments(earlier);
    Task_ForgetLastLine(earlier);
    // The round before that one waits as a record.
    Task* older = nullptr;
    if (Workflow_GetParentTaskHandleByName(task->Workflow_, earlier, task->Name.Text, &older) && older)
        SetAside(task, older, true);
}

int64_t Finish(Task* task, TaskEvent* event, Dictionary* result) {
    task->EndTime = Time_GetCurrent();
    if (task->EndTime == 0) task->EndTime = 1e-9;
    task->Completing = 0;
    Dictionary* completion = CompletionOf(event);
    if (result && result != completion) {
        uint32_t value = 0;
        if (IsBoolean(result, "successful", &value)) Dictionary_SetBooleanByKey(completion, "successful", value);
        if (IsBoolean(result, "cancelled", &value)) Dictionary_SetBooleanByKey(completion, "cancelled", value);
        ReplaceList(completion, result, "errors");
        ReplaceList(completion, result, "warnings");
    }
    NotificationCenter_Fire("Task", "Complete", task->Header.InstanceId, completion);
    if (!task->Waiting && task->Ghosts) MakeStepAgain(task);
    if (TaskEvent* waiting = task->Waiting) {
        task->Waiting = nullptr;
        TaskEvent_Complete(waiting, completion);
    }
    Task_ObserveStatus(task, false);
    TaskEvent_Complete(event, nullptr);
    return 1;
}

int64_t OnChainDone(Task* task, void* user, Dictionary* result) {
    return Finish(task, static_cast<TaskEvent*>(user), result);
}

int64_t OnOutcomeDone(Task* task, void* user, Dictionary* result) {
    return Task_RunSubActionNext(task, "complete", result, user, OnChainDone);
}

bool MayRunDuringShutdown(Task* task) {
    if (String_CompareWithoutCaseReturn(task->Name.Text, "unload") == 0) return true;
    Task* ancestor = nullptr;
    return task->Workflow_ && Workflow_GetParentTaskHandleByName(task->Workflow_, task, "unload", &ancestor) &&
           ancestor;
}

} // namespace

void Task_ForgetGhosts(Task* task) {
    TaskGhosts* chain = task->Ghosts;
    task->Ghosts = nullptr;
    // Unlinked before its records are taken: a lookup on the main thread reads the listed chains.
    UnlinkChain(chain);
    WorkflowApp_RecordsEnded(chain->Counted);
    while (chain->Count > 0) {
        uint32_t index = 0;
        uint64_t number = 0, completion = 0, outcome = 0;
        uint64_t started = 0;
        TakeRecord(chain, &index, &number, &completion, &outcome, &started);
        LeaveShape(index);
    }
    FreeUnlinkedChain(chain);
}

void Task_ListEnteredRecords(void (*each)(void* user, uint64_t entered, const char* id), void* user) {
    std::lock_guard<std::mutex> hold(g_chainLock);
    for (TaskGhosts* chain = g_chains; chain; chain = chain->Next) {
        Record record{};
        uint64_t last = chain->Base, lastStart = chain->BaseStart;
        for (uint32_t i = 0, at = 0; i < chain->Count; i++, at = record.End) {
            ReadRecord(chain, at, last, lastStart, &record);
            last = record.Task;
            lastStart = record.Started;
            if (!ShapeAt(record.Shape)->Polls || record.Completion == 0) continue;
            Class id{};
            Class_SetInstanceNumber(&id, record.Task);
            each(user, record.Completion, id.InstanceId);
        }
    }
}

void* Task_MakeRecordedAgain(const char* id) {
    // Chains change on the main thread only.
    if (!id || strnlen(id, 33) != 32 || Thread_GetCurrentId() != Thread_GetMainId()) return nullptr;
    Class probe{};
    memcpy(probe.InstanceId, id, 33);
    uint64_t number = 0;
    if (!Class_GetInstanceNumber(&probe, &number)) return nullptr;
    TaskGhosts* found = nullptr;
    Record record{};
    uint64_t last = 0, lastStart = 0;
    uint32_t index = 0, counted = 0;
    {
        std::lock_guard<std::mutex> hold(g_chainLock);
        for (TaskGhosts* chain = g_chains; chain && !found; chain = chain->Next) {
            // A chain's steps were made in order, each above the next: its numbers rise.
            if (chain->Count == 0 || number > chain->Last) continue;
            last = chain->Base;
            lastStart = chain->BaseStart;
            counted = 0;
            for (uint32_t i = 0, at = 0; i < chain->Count && !found; i++, at = record.End) {
                ReadRecord(chain, at, last, lastStart, &record);
                if (record.Task > number) break;
                if (record.Task == number) {
                    found = chain;
                    index = i;
                    break;
                }
                last = record.Task;
                lastStart = record.Started;
                if (ShapeAt(record.Shape)->Counted) counted++;
            }
        }
    }
    return found ? MakeStepAgainAt(found, index, record, last, lastStart, counted) : nullptr;
}

// ---- TaskEvent ---------------------------------------------------------------------------------

int64_t TaskEvent_Create(TaskEvent** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    TaskEvent* event = static_cast<TaskEvent*>(Memory_AllocZero(sizeof(TaskEvent)));
    event->Header.ClassId = TASKEVENT_CLASS_ID;
    event->Header.RefCount = 1;
    event->Header.Delete = DeleteEvent;
    // Its id names it in notifications only: nothing turns an event's id back into the event, so
    // the process's table of live objects does not hold the two events every step of a loop keeps.
    Class_GenerateInstanceIdReal(event);
    *handle = event;
    return 1;
}

int64_t TaskEvent_AddRef(TaskEvent* event) {
    CLASS_CHECK(event, TASKEVENT_CLASS_ID);
    Class_AddRef(event);
    return 1;
}

int64_t TaskEvent_Release(TaskEvent** handle) {
    ASSERT_POINTER(handle);
    if (*handle == nullptr) return 0;
    CLASS_CHECK(*handle, TASKEVENT_CLASS_ID);
    Class_Release(handle);
    return 1;
}

int64_t TaskEvent_GetInstanceId(TaskEvent* event, char* buffer, int32_t capacity) {
    ASSERT_POINTER(buffer);
    if (capacity > 0) buffer[0] = 0;
    CLASS_CHECK(event, TASKEVENT_CLASS_ID);
    String_CopyLengthSafe(buffer, capacity, event->Header.InstanceId, 36);
    return 1;
}

int64_t TaskEvent_SetTaskHandle(TaskEvent* event, Task* task) {
    CLASS_CHECK(event, TASKEVENT_CLASS_ID);
    CLASS_CHECK(task, TASK_CLASS_ID);
    if (event->Started) return 0;
    if (event->Owner) Task_Release(&event->Owner);
    event->Owner = task;
    Task_AddRef(task);
    return 1;
}

int64_t TaskEvent_SetCompleteCallback(TaskEvent* event, void* user, TaskSubActionCallback function) {
    CLASS_CHECK(event, TASKEVENT_CLASS_ID);
    CallbackBase_Set(&event->Callback, 0, user, function);
    return 1;
}

int64_t TaskEvent_SetCompleteDictionary(TaskEvent* event, Dictionary* dict) {
    CLASS_CHECK(event, TASKEVENT_CLASS_ID);
    ASSERT_POINTER(dict);
    Dictionary* completion = CompletionOf(event);
    return completion && Dictionary_Merge(completion, dict, DICTIONARY_MERGE_OVERWRITE);
}

int64_t TaskEvent_Start(TaskEvent* event, const char* name) {
    CLASS_CHECK(event, TASKEVENT_CLASS_ID);
    ASSERT_POINTER(name);
    // An event without its task, or started twice, would end (and free itself) more than once.
    if (!event->Owner || event->Started) return 0;
    event->Started = 1;
    event->NameSize = (uint32_t)strnlen(name, TASK_NAME_SIZE - 1) + 1;
    event->Name = static_cast<char*>(Memory_Alloc(event->NameSize));
    String_CopyLength(event->Name, name, (int32_t)event->NameSize);
    Task_VerboseLog(event->Owner, 1, "%s ready", event->Name);
    Dictionary* info = EventInfo(event);
    NotificationCenter_FireAfterDelay("Task", "SubActionStart", event->Owner->Header.InstanceId, 0, info);
    NotificationCenter_FireAfterDelay("TaskEvent", "Start", event->Header.InstanceId, 0, info);
    Dictionary_Release(&info);
    return 1;
}

int64_t TaskEvent_Complete(TaskEvent* event, Dictionary* dict) {
    CLASS_CHECK(event, TASKEVENT_CLASS_ID);
    // Only a started event ends, and once: a second end would free it twice.
    if (!event->Started || event->Completed) return 0;
    event->Completed = 1;
    if (dict) {
        Dictionary* completion = CompletionOf(event);
        if (completion != dict) Dictionary_Merge(completion, dict, DICTIONARY_MERGE_OVERWRITE);
    }
    // The event hears its own end only from now: an outcome's event waits for the whole chain after
    // it, and a loop's chain has no end. Its observer goes first, as it did when added at the start
    // (before anyone else could know the event), so its callback runs before the others hear of it.
    NotificationCenter_AddInstanceObserverFirst("TaskEvent", "Complete", event->Header.InstanceId, event,
                                                OnEventComplete);
    Dictionary* info = EventInfo(event);
    NotificationCenter_FireAfterDelay("TaskEvent", "Complete", event->Header.InstanceId, 0, info);
    NotificationCenter_FireAfterDelay("Task", "SubActionComplete", event->Owner->Header.InstanceId, 0, info);
    Dictionary_Release(&info);
    return 1;
}

// ---- Task --------------------------------------------------------------------------------------

int64_t Task_SubAction_Null(Task*, void*, Dictionary*) {
    return 1;
}

int64_t Task_SubAction_Complete(Task* task, void*, Dictionary* result) {
    Task_Complete(task, result);
    return 1;
}

int64_t Task_Start(Task* task) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    task->StartTime = Time_GetCurrent();
    task->EndTime = 0;
    Task_ObserveStatus(task, true);
    Dictionary* start = nullptr;
    if (!Dictionary_Create(&start)) return 0;
    // The task's name is a key as written; its arguments keep their private items.
    Dictionary_SetPrivateKeys(start, 0);
    Dictionary* copy = nullptr;
    if (Dictionary_AddDictionary(start, task->Name.Text, &copy, nullptr) && copy) {
        Dictionary_SetPrivateKeys(copy, 1);
        Dictionary_Merge(copy, task->Arguments, 0);
    }
    Dictionary_SetStringByKey(start, "type", task->Interface && task->Interface->Name ? task->Interface->Name : "");
    Dictionary_SetStringByKey(start, "name", task->Name.Text);
    const char* workflow = nullptr;
    if (Dictionary_GetStringPtrByKey(task->Arguments, "workflow", &workflow) && workflow)
        Dictionary_SetStringByKey(start, "workflow", workflow);
    else if (task->Workflow_)
        Dictionary_SetStringByKey(start, "workflow", reinterpret_cast<const Class*>(task->Workflow_)->InstanceId);
    char text[kTextSize];
    const char* title = nullptr;
    if (Dictionary_GetBufferPtrByKey(task->Arguments, "title", &title, nullptr) && title) {
        String_CopyLength(text, title, kTextSize);
        Task_ExpandString(task, text, kTextSize);
        Dictionary_SetStringByKey(start, "title", text);
    }
    if (StatusText(task, 0, text)) Dictionary_SetStringByKey(start, "status", text);
    NotificationCenter_FireAfterDelay("Task", "Start", task->Header.InstanceId, 0, start);
    Dictionary_Release(&start);
    return 1;
}

int64_t Task_Complete(Task* task, Dictionary* result) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    if (task->Completing || task->EndTime != 0) return 1;
    task->Completing = 1;
    const bool hasErrors = Task_HasError(task, nullptr) != 0;
    uint32_t cancelled = Task_IsCancelled(task) != 0;
    uint32_t successful = !hasErrors;
    if (result) {
        uint32_t value = 0;
        if (!hasErrors && IsBoolean(result, "successful", &value)) successful = value;
        if (!cancelled && IsBoolean(result, "cancelled", &value)) cancelled = value;
    }
    const bool success = successful && !cancelled;
    char text[kTextSize];
    if (success && StatusText(task, 1, text)) Task_SetStatus(task, text);

    TaskEvent* event = nullptr;
    if (!TaskEvent_Create(&event)) return 0;
    TaskEvent_SetTaskHandle(event, task);
    event->HasFlags = 1;
    event->Successful = successful;
    event->Cancelled = cancelled;
    if (HasList(task, "errors") || HasList(task, "warnings")) {
        Task_CopyErrors(task, nullptr, CompletionOf(event));
        Task_CopyWarnings(task, nullptr, CompletionOf(event));
    }
    if (result) {
        Dictionary* completion = CompletionOf(event);
        Dictionary_Merge(completion, result, DICTIONARY_MERGE_OVERWRITE);
        // The result's own words were weighed above: a task with errors that passes
        // "successful": true must not be reported as a success.
        Dictionary_SetBooleanByKey(completion, "successful", successful);
        Dictionary_SetBooleanByKey(completion, "cancelled", cancelled);
    }
    TaskEvent_Start(event, task->Name.Text);
    if (Task_IsCancelled(task)) {
        Task_VerboseLog(task, 1, "Cancelled");
        return Finish(task, event, nullptr);
    }
    Task_VerboseLog(task, 1, "Completed");
    WorkflowApp_TaskHandedOver(task);
    ForgetEarlierRound(task);
    return Task_RunSubActionNext(task, success ? "success" : "failure", nullptr, event, OnOutcomeDone);
}

int64_t Task_CompleteInterop(Task* task, const char* json) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(json);
    Dictionary* dict = nullptr;
    JSON* reader = nullptr;
    if (!Dictionary_Create(&dict)) return 0;
    int64_t result = 0;
    if (JSON_Create(&reader)) {
        JSON_SetDictionaryHandle(reader, dict);
        result = JSON_LoadBuffer(reader, json, (uint32_t)strlen(json)) == 1;
        JSON_Release(&reader);
    }
    Dictionary* root = nullptr;
    Dictionary_SkipRoot(dict, &root);
    Task_Complete(task, result && root ? root : nullptr);
    Dictionary_Release(&dict);
    return result;
}

int64_t Task_Cancel(Task* task) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    if (task->EndTime != 0 || task->Completing || Task_IsCancelled(task) || task->DelayedCancelFired) return 0;
    if (!task->DelayedCancel) {
        Task_Print(task, "Cancel");
        Task_AddError(task, "Task_Error_Cancelled");
        Task_Complete(task, nullptr);
        return 1;
    }
    Task_Print(task, "Cancel delayed");
    NotificationCenter_Fire("Task", "Cancel", task->Header.InstanceId, nullptr);
    task->DelayedCancelFired = 1;
    return 1;
}

int64_t Task_SetDelayedCancel(Task* task, uint32_t flag) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    task->DelayedCancel = flag;
    return 1;
}

int64_t Task_GetDelayedCancel(Task* task, uint32_t* flag) {
    ASSERT_POINTER(flag);
    *flag = 0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    *flag = task->DelayedCancel;
    return 1;
}

int64_t Task_GetDelayedCancelFired(Task* task, uint32_t* flag) {
    ASSERT_POINTER(flag);
    *flag = 0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    *flag = task->DelayedCancelFired;
    return 1;
}

int64_t Task_RunSubAction(Task* task, const char* key, void* user, TaskSubActionCallback callback) {
    return Task_RunSubActionNext(task, key, nullptr, user, callback);
}

int64_t Task_RunSubActionNext(Task* task, const char* key, Dictionary* carried, void* user,
                              TaskSubActionCallback callback) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(key);
    uint32_t type = 0;
    Dictionary_GetTypeByKey(task->Arguments, key, &type);
    // A null value names nothing, like a missing key: it is not a task called "null".
    if (type == DICTIONARY_TYPE_STRING || type == DICTIONARY_TYPE_BOOLEAN || type == DICTIONARY_TYPE_INT64 ||
        type == DICTIONARY_TYPE_FLOAT64) {
        const char* text = nullptr;
        if (Dictionary_GetBufferPtrByKey(task->Arguments, key, &text, nullptr) && text)
            return Task_RunSubTask(task, text, nullptr, user, callback);
    } else if (type == DICTIONARY_TYPE_DICTIONARY) {
        Dictionary* value = nullptr;
        const char* action = nullptr;
        Dictionary_GetDictionaryByKey(task->Arguments, key, &value);
        if (value && Dictionary_GetStringPtrByKey(value, "action", &action) && action) {
            char name[kSubTaskNameSize];
            String_CopyLength(name, action, kSubTaskNameSize);
            Dictionary* arguments = nullptr;
            if (!Dictionary_Create(&arguments)) return 0;
            Dictionary_Merge(arguments, value, 0);
            Dictionary_RemoveByKey(arguments, "action");
            const int64_t result = Task_RunSubTask(task, name, arguments, user, callback);
            Dictionary_Release(&arguments);
            return result;
        }
    }
    TaskEvent* event = nullptr;
    if (!TaskEvent_Create(&event)) return 0;
    TaskEvent_SetTaskHandle(event, task);
    TaskEvent_SetCompleteCallback(event, user, callback);
    TaskEvent_Start(event, key);
    TaskEvent_Complete(event, carried);
    return 1;
}

int64_t Task_RunSubTask(Task* task, const char* name, Dictionary* arguments, void* user,
                        TaskSubActionCallback callback) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(name);
    char expanded[kSubTaskNameSize];
    String_CopyLength(expanded, name, kSubTaskNameSize);
    Task_ExpandString(task, expanded, kSubTaskNameSize);
    Task_Print(task, "Running subtask %s", expanded);
    TaskEvent* event = nullptr;
    if (!TaskEvent_Create(&event)) return 0;
    TaskEvent_SetTaskHandle(event, task);
    TaskEvent_SetCompleteCallback(event, user, callback);
    TaskEvent_Start(event, expanded);
    if (Task_IsCancelled(task)) {
        Task_Print(task, "Cancelled subtask %s", expanded);
        return TaskEvent_Complete(event, nullptr);
    }
    if (WorkflowApp_IsShuttingDown() && !MayRunDuringShutdown(task)) {
        Task_Print(task, "Shutdown prevented subtask from running (%s)", expanded);
        Task_AddError(task, "Task_Error_Cancelled");
        return TaskEvent_Complete(event, nullptr);
    }
    if (callback == Task_SubAction_Complete) ForgetEarlierWait(task);
    Task* sub = nullptr;
    if (!task->Workflow_ || !Workflow_CreateTask(task->Workflow_, expanded, arguments, task, &sub) || !sub) {
        Task_Print(task, "Next task \"%s\" cannot be created", expanded);
        Task_AddError(task, "Task_Error_MissingSubTask");
        // The outcome was weighed before the chain ran: a chain that cannot go on is a failure of
        // its task, not a success that silently skipped its next step.
        Dictionary* failed = nullptr;
        if (!Dictionary_Create(&failed)) return TaskEvent_Complete(event, nullptr);
        Dictionary_SetBooleanByKey(failed, "successful", 0);
        Task_CopyErrors(task, nullptr, failed);
        const int64_t result = TaskEvent_Complete(event, failed);
        Dictionary_Release(&failed);
        return result;
    }
    // The workflow's list holds the sub-task's reference; the event holds its own until it ends.
    Task_AddRef(sub);
    event->Sub = sub;
    sub->Waiting = event;
    Task_Start(sub);
    return 1;
}

namespace {

int64_t OnInteropSubAction(Task* task, void* user, Dictionary* result) {
    InteropCallback* callback = static_cast<InteropCallback*>(user);
    Dictionary* record = nullptr;
    if (Dictionary_Create(&record)) {
        Dictionary_SetStringByKey(record, "callbackId", Interop_GetCallbackId(callback));
        Dictionary_SetStringByKey(record, "type", "Task");
        Dictionary_SetStringByKey(record, "sender", task->Header.InstanceId);
        Dictionary* child = nullptr;
        Dictionary_AddDictionary(record, "info", &child, nullptr);
        if (result && child) Dictionary_Merge(child, result, DICTIONARY_MERGE_OVERWRITE);
        Interop_RaiseCallback(callback, record);
        Dictionary_Release(&record);
    }
    Interop_ReleaseCallback(&callback);
    return 1;
}

} // namespace

int64_t Task_RunSubActionInterop(Task* task, const char* key, const char* callbackId) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(key);
    InteropCallback* callback = nullptr;
    if (!Interop_AddCallback(callbackId, nullptr, Interop_Execute, &callback) || !callback) return 0;
    return Task_RunSubAction(task, key, callback, OnInteropSubAction);
}
