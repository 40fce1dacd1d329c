// Tests of the Task object itself: the texts it keeps (its name, its type's name, its default
// certificate store) and the names of its events, each cut where its field always was.
#include "tests/workflow/task_fixture.h"

#include "core/runtime/memory.h"

namespace {

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new TaskEnvironment);
const bool g_bounded = BoundEveryTest();

int64_t CaptureEventName(void* user, const char*, const char*, const char*, Dictionary* info) {
    const char* name = nullptr;
    if (info && Dictionary_GetStringPtrByKey(info, "name", &name) && name)
        static_cast<std::vector<std::string>*>(user)->push_back(name);
    return 1;
}

TEST_F(TaskTest, TextsAreKeptWholeUpToTheirLimits) {
    const std::string longest(TASK_NAME_SIZE - 1, 'n'), over(TASK_NAME_SIZE + 80, 'o');
    const std::string store(TASK_STORE_NAME_SIZE + 10, 's');
    const struct {
        std::string given, name, store;
    } rows[] = {
        {"", "", "app"},
        {"t", "t", "t"},
        {longest, longest, longest.substr(0, TASK_STORE_NAME_SIZE - 1)},
        {over, over.substr(0, TASK_NAME_SIZE - 1), over.substr(0, TASK_STORE_NAME_SIZE - 1)},
        {store, store, store.substr(0, TASK_STORE_NAME_SIZE - 1)},
    };
    for (const auto& row : rows) {
        Task* task = nullptr;
        ASSERT_EQ(Task_Create(&task), 1);
        char text[512];
        EXPECT_EQ(Task_GetDefaultCertStore(task, text, sizeof(text)), 1);
        EXPECT_STREQ(text, "app");
        Task_SetName(task, "first");
        Task_SetName(task, row.given.c_str());
        if (!row.given.empty()) Task_SetDefaultCertStore(task, row.given.c_str());
        EXPECT_EQ(Task_GetName(task, text, sizeof(text)), 1);
        EXPECT_EQ(text, row.name) << row.given;
        const char* pointer = nullptr;
        Task_GetNamePtr(task, &pointer);
        EXPECT_EQ(pointer, row.name);
        Task_GetDefaultCertStore(task, text, sizeof(text));
        EXPECT_EQ(text, row.store) << row.given;
        // The name a completion's event carries is the task's.
        std::vector<std::string> names;
        NotificationCenter_AddObserver("TaskEvent", "Start", &names, CaptureEventName);
        Task_Start(task);
        Task_Complete(task, nullptr);
        Pump();
        NotificationCenter_RemoveObserver("TaskEvent", "Start", &names, CaptureEventName);
        ASSERT_EQ(names.size(), 3u) << row.given;
        EXPECT_EQ(names[0], row.name);
        EXPECT_EQ(names[1] + "," + names[2], "success,complete");
        Task_Release(&task);
        Pump();
    }
}

// A task renamed prints under its new name, and one given a type keeps the type's name after the
// record it was given goes; a task created and let go leaves nothing behind.
TEST_F(TaskTest, ANameFollowsItsTaskAndGoesWithIt) {
    auto blocks = [] {
        uint32_t count = 0;
        Memory_GetCount(&count);
        return count;
    };
    Task* task = Load(R"({"first": {}})", "first");
    Task_SetName(task, "second");
    Task_Print(task, "hello");
    EXPECT_TRUE(Printed("second")) << (lines.empty() ? "" : lines.back());
    EXPECT_FALSE(Printed("first"));
    std::string name = "Scratch";
    TaskInterface record = {name.c_str(), nullptr, nullptr, nullptr};
    Task_SetInterface(task, &record);
    name.assign("Changed");
    EXPECT_STREQ(Task_GetType(task), "Scratch");
    const uint32_t before = blocks();
    Task* other = nullptr;
    ASSERT_EQ(Task_Create(&other), 1);
    Task_SetName(other, "other");
    Task_SetInterface(other, &record);
    Task_SetDefaultCertStore(other, "mine");
    Task_Release(&other);
    Pump();
    EXPECT_EQ(blocks(), before);
}

} // namespace
