// The engine's count of steps waiting for the chain after them, where a step's completion does not
// end its count: a step whose result says it came from another process leaves the count only as
// it goes, and the engine's removal waits for it.
#include <gtest/gtest.h>

#include "tests/workflow/workflow_fixture.h"
#include "workflow/workflow_app.h"
#include "workflow/workflow_app_internal.h"

namespace {

// A step relaying another process's answer (its result carries "isRemote") hands over to a held
// step, and a step of its own that the removal will cancel.
constexpr const char* kRelay = R"({"relay": {"type": "Step", "result": {"isRemote": true}, "success": "held"},
    "held": {"type": "Step", "hold": true}, "other": {"type": "Step", "hold": true}})";

class WorkflowAppWaitingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(WorkflowApp_Init("workflow_app_waiting.log", DEBUG_FLAG_EXTERNAL_PRINT), 1);
        ASSERT_EQ(Workflow_Create(&workflow), 1);
        Workflow_RegisterTaskHandler(workflow, &StepTaskType);
        Dictionary* document = ParseJson(kRelay);
        Workflow_LoadDictionary(workflow, Root(document), 1);
        Dictionary_Release(&document);
    }
    void TearDown() override {
        if (workflow) Workflow_Release(&workflow);
        EXPECT_EQ(WorkflowApp_Remove(nullptr), 1);
    }
    void Passes(int count) {
        for (int i = 0; i < count; i++) {
            NotificationCenter_Process();
            EventQueue_Flush(nullptr);
        }
    }
    Task* Find(const char* name) {
        Task* task = nullptr;
        Workflow_FindTaskByName(workflow, name, &task);
        return task;
    }
    // Runs the relaying step and ends the chain after it, keeping a reference to the step when
    // `keep`: it has completed and is still counted. Returns the kept step.
    Task* RelayAndEnd(bool keep) {
        EXPECT_EQ(Workflow_RunTask(workflow, "relay", nullptr, nullptr, nullptr), 1);
        Passes(10);
        Task* relay = Find("relay");
        Task* held = Find("held");
        EXPECT_NE(relay, nullptr);
        EXPECT_NE(held, nullptr);
        if (!relay || !held) return nullptr;
        EXPECT_EQ(GlobalWorkflowApp->WaitingTasks, 1u);
        if (keep) Task_AddRef(relay);
        Task_Complete(held, nullptr);
        Passes(10);
        return keep ? relay : nullptr;
    }
    Workflow* workflow = nullptr;
};

// Lets go of the kept step at the centre's 50th pass: the removal's wait must still be going.
struct LateRelease {
    Task* task;
    int passes;
    bool released;
};
int64_t OnPass(void* user, const char*, const char*, const char*, Dictionary*) {
    LateRelease* late = static_cast<LateRelease*>(user);
    if (++late->passes == 50 && late->task) {
        Task_Release(&late->task);
        late->released = true;
    }
    return 1;
}

} // namespace

TEST_F(WorkflowAppWaitingTest, AStepWhoseCompletionIsRemoteLeavesTheCountAsItGoes) {
    Task* relay = RelayAndEnd(true);
    ASSERT_NE(relay, nullptr);
    // Its completion was said to come from elsewhere: the count holds it while it lives.
    EXPECT_EQ(GlobalWorkflowApp->WaitingTasks, 1u);
    EXPECT_EQ(WorkflowApp_IsBusy(), 1);
    Task_Release(&relay);
    EXPECT_EQ(GlobalWorkflowApp->WaitingTasks, 0u);
    EXPECT_EQ(WorkflowApp_IsBusy(), 0);
    // And without a reference of the test's, as the workflow lets go of the ended chain.
    RelayAndEnd(false);
    Passes(10);
    EXPECT_EQ(GlobalWorkflowApp->WaitingTasks, 0u);
    EXPECT_EQ(WorkflowApp_IsBusy(), 0);
}

TEST_F(WorkflowAppWaitingTest, TheRemovalWaitsWhileACountedStepLives) {
    LateRelease late{RelayAndEnd(true), 0, false};
    ASSERT_NE(late.task, nullptr);
    // A listed step for the removal to cancel: with nothing listed it has nothing to wait for.
    ASSERT_EQ(Workflow_RunTask(workflow, "other", nullptr, nullptr, nullptr), 1);
    Passes(10);
    ASSERT_EQ(GlobalWorkflowApp->WaitingTasks, 1u);
    NotificationCenter_AddProcessObserver(nullptr, &late, OnPass);
    WorkflowApp_RemoveMinimal();
    NotificationCenter_RemoveProcessObserver(nullptr, &late, OnPass);
    // Once the listed step was cancelled nothing was listed and the queues went idle: only the
    // count kept the removal passing until the kept step went.
    EXPECT_TRUE(late.released) << late.passes << " passes";
    if (late.task) Task_Release(&late.task);
    WorkflowApp_InitMinimal("prog");
}
