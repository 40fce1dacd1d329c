// The Task object's layout and the helpers its files share.
#pragma once
#include "core/runtime/callback.h"
#include "core/runtime/class.h"
#include "core/runtime/dictionary.h"
#include "workflow/task.h"

struct TaskRequest;
struct WorkflowTaskNode;
struct TaskGhosts;

struct TaskText {
    char* Text;
    uint32_t Size;
};

struct Task {
    Class Header;
    const TaskVtbl* Vtbl;
    ClassPrint Print;
    uint32_t OwnVerbose;
    const TaskInterface* Interface; // points at InterfaceCopy while a type is bound
    // The bound record and its name, copied: a record handed out by a type list goes away with
    // its entry, while a task may outlive the list (held by a pending event or a script).
    TaskInterface InterfaceCopy;
    // Texts at their own length (cut where the fixed fields they stand for were), never null: a
    // step of a loop keeps its task until the chain after it ends. A size of 0 marks a constant.
    TaskText InterfaceName;
    void* Instance;
    TaskText Name;
    TaskText DefaultCertStore;
    uint32_t Completing;
    uint32_t Private;
    double StartTime;
    double EndTime;
    uint32_t DelayedCancel;
    uint32_t DelayedCancelFired;
    uint32_t ObservingStatus;
    // Counted by the engine as running while it waits for its outcome's chain, out of the table of
    // running tasks (see WorkflowApp_TaskHandedOver).
    uint32_t CountedWaiting;
    // The place of its entry in the engine's table of running tasks (0 when it has none): the
    // engine cancels in that order, and a step kept as a record keeps its place.
    uint64_t Entered;
    Dictionary* Arguments;
    Dictionary* Status; // made when first written: most steps of a loop publish none
    Dictionary* Macros;
    Workflow* Workflow_;
    WorkflowTaskNode* Node; // the task's node in its workflow's list, null when in none
    // A task with a node is told by its workflow when the workflow goes; a step made again from a
    // record has none, so it holds a reference on its workflow while it lives instead.
    uint32_t HoldsWorkflow;
    CertStoreList* CertStores;
    TaskRequest* Request; // the task's one web request, owned; null when none
    CallbackBase ExpandStringCallback;
    CallbackBase AuthenticateCallback;
    // The last line the task printed: what an error it adds next is about ("\"url\" argument
    // not defined"), carried as the error's "detail". Kept at its own length (owned, null before
    // the first line): a step of a loop waits with it for the whole chain after it.
    char* LastLine;
    int32_t LastLineSize;
    // The event of the task that ran this one as its sub-task, ended when this task completes
    // (right after this task's own "Task"/"Complete" observers). A key of observers per waiting
    // step would cost each step of a loop a notification key until the loop ends. Not held: the
    // event lives until it ends, and clears this when it goes first.
    TaskEvent* Waiting;
    // Instead of Waiting, when the step that ran this one waits as a record (see TaskGhosts in
    // task_lifecycle.cpp): the records of the steps above, owned, made again as the chain ends.
    TaskGhosts* Ghosts;
};

// A reference on the task's status (null when it has none; made first when `make`), for a reader
// that may run on another thread than the one letting the status go. Released by the reader.
Dictionary* Task_HoldStatus(Task* task, bool make);
// Lets the task's status go; a reader holding it keeps it until it lets go.
void Task_ForgetStatus(Task* task);

// Lets go of the instance of the task's type (its record stays: the task keeps its type's name).
void Task_ReleaseInstance(Task* task);

// The task's status held for as long as the object lives.
class HeldStatus {
  public:
    explicit HeldStatus(Task* task, bool make = false) : dict_(Task_HoldStatus(task, make)) {}
    ~HeldStatus() {
        if (dict_) Dictionary_Release(&dict_);
    }
    HeldStatus(const HeldStatus&) = delete;
    HeldStatus& operator=(const HeldStatus&) = delete;
    Dictionary* get() const { return dict_; }

  private:
    Dictionary* dict_;
};

// A task that has handed over to its outcome's chain leaves the engine's table of running tasks
// and is counted instead: every waiting step of a loop would otherwise keep an entry there until
// the loop ends. Its completion, or its end without one, takes it off the count.
void WorkflowApp_TaskHandedOver(Task* task);
void WorkflowApp_TaskEnded(Task* task);
// A waiting step kept as a record leaves the engine's table of tasks by workflow and stays in the
// count of waiting tasks without its object; made again, it comes back to both (`counted` as it
// was). Records let go of without being made again (their chain never ended) leave the count.
// One still listed as running leaves that table too: the place of its entry is returned (0 when
// it had none) and given back as it is made again.
uint64_t WorkflowApp_TaskSetAside(Task* task);
void WorkflowApp_TaskMadeAgain(Task* task, const char* workflow, uint32_t counted, uint64_t entered);
void WorkflowApp_RecordsEnded(uint32_t count);
// The workflow the engine has the task in (null when none).
const char* WorkflowApp_TaskWorkflowOf(Task* task);

// The likeness a step waiting as a record is made again from: a task with the given id, not
// announced, bound to no instance of its type, its arguments those given (shared).
struct TaskLikeness {
    const char* Name;
    const TaskInterface* Interface; // null when it had none
    Dictionary* Arguments;
    uint32_t Private;
};
Task* Task_MakeAgain(const TaskLikeness* likeness, uint64_t number, Task* like);
// Lets go of the records a task holds of the steps above it (their chain never ends).
void Task_ForgetGhosts(Task* task);
// Calls `each` with the place in the table of running tasks and the id of every step kept as a
// record that had one there.
void Task_ListEnteredRecords(void (*each)(void* user, uint64_t entered, const char* id), void* user);
// The step of that id made again from its record, waiting as it did, for whoever names it (null
// when no record has it, or off the main thread, where records are not touched).
void* Task_MakeRecordedAgain(const char* id);

// Lets go of the last line the task printed: a waiting round of a loop that has let its status go
// adds no error about what it printed rounds ago.
void Task_ForgetLastLine(Task* task);
// The last line the task printed ("" when none), whole, whichever thread printed it.
void Task_CopyLastLine(Task* task, char* buffer, int32_t capacity);
// Status observation between start and the end of completion.
void Task_ObserveStatus(Task* task, bool on);
// The one "Task"/"Status" observer of every live task (a NotificationObserverCallback).
int64_t Task_OnAnyStatus(void* user, const char* type, const char* name, const char* instance, Dictionary* info);
// Reads a text argument into a scratch of `capacity` bytes and expands it; false when missing or
// too long.
bool Task_ReadExpanded(Task* task, const char* key, char* buffer, int32_t capacity);
// Expands a text already in `buffer` with the task's key provider.
int64_t Task_ExpandInPlace(Task* task, char* buffer, int32_t capacity);
// The item of the definition named `name` in `document`, or null.
DictionaryItem* Task_FindDefinition(Dictionary* document, const char* name);
