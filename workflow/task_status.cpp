// Task status: publishing status values, and the task's error and warning lists with their
// ignore rule, error maps and identifiers made from lower-layer codes.
#include <cstring>

#include "core/formats/json.h"
#include "core/formats/xml.h"
#include "core/linux/platform_error.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "core/web/web_get.h"
#include "workflow/task_internal.h"

namespace {

// Copies the list `key` of the status into `target` as a new list and appends `text` when the
// list does not hold it yet.
void ExtendedList(Task* task, const char* key, const char* text, Dictionary* target) {
    // The new list is attached to target before it is filled, so the copied entries land in target
    // even when the task has no status or no list under key.
    Dictionary* list = nullptr;
    Dictionary_AddList(target, key, &list, nullptr);
    HeldStatus status(task);
    Dictionary* current = nullptr;
    if (status.get() && Dictionary_GetListByKey(status.get(), key, &current)) {
        DictionaryItem* item = nullptr;
        for (Dictionary_ItemGetFirst(current, &item); item; Dictionary_ItemGetNext(current, item, &item)) {
            const char* value = nullptr;
            if (Dictionary_ItemGetStringPtr(current, item, &value) && value) Dictionary_AddString(list, nullptr, value, nullptr);
        }
    }
    // A text already present is not added twice. For example, with a status list ["A"], text "A"
    // leaves ["A"] and text "B" gives ["A","B"].
    if (text && !Dictionary_ContainsString(list, text)) Dictionary_AddString(list, nullptr, text, nullptr);
}

// Outside the status window the lists are written straight into the status.
void KeepList(Task* task, Dictionary* dict, const char* key) {
    // While observing, Task_OnAnyStatus merges each published dictionary into the status itself,
    // so only outside that window is the list written here.
    if (task->ObservingStatus) return;
    Dictionary* list = nullptr;
    if (!Dictionary_GetListByKey(dict, key, &list)) return;
    HeldStatus status(task, true);
    Dictionary* kept = nullptr;
    if (status.get()) Dictionary_EnsureList(status.get(), key, nullptr, &kept);
    if (kept) {
        // The published list is already the whole list (old entries plus the new one), so it
        // replaces the kept list instead of being merged onto it. ListClear's empty list thus
        // empties it.
        Dictionary_Reset(kept);
        Dictionary_Merge(kept, list, 0);
    }
}

// The list is kept after the fire, and the result of the fire is what is returned.
int64_t Publish(Task* task, Dictionary* dict, const char* listKey) {
    const int64_t result = NotificationCenter_Fire("Task", "Status", task->Header.InstanceId, dict);
    KeepList(task, dict, listKey);
    return result;
}

bool Ignored(Task* task, const char* text) {
    // A cancel is not an error the definition may wave through: ignored, the task would run its
    // "success" chain, and a looping workflow could never be stopped.
    if (strcmp(text, "Task_Error_Cancelled") == 0) return false;
    // ignoreError is read as a list of exact texts or as a boolean. With ["Http_Error_404"], only
    // that text is ignored. With true, every text except a cancel is ignored.
    uint32_t type = 0;
    if (Task_GetArgumentType(task, "ignoreError", &type) && type == DICTIONARY_TYPE_LIST) {
        Dictionary* list = nullptr;
        return Dictionary_GetListByKey(task->Arguments, "ignoreError", &list) && Dictionary_ContainsString(list, text);
    }
    uint32_t value = 0;
    return Task_GetBooleanArgument(task, "ignoreError", &value) && value;
}

int64_t AddErrorText(Task* task, char* text) {
    // Expansion comes first, so ignoreError entries are compared with the expanded text.
    Task_ExpandInPlace(task, text, TASK_MESSAGE_SIZE);
    const bool ignored = Ignored(task, text);
    char detail[TASK_DETAIL_SIZE];
    // The last line is copied before Task_Print writes the "Error - " line, so detail holds the
    // line printed just before this error.
    Task_CopyLastLine(task, detail, (int32_t)sizeof(detail));
    Task_Print(task, "Error - %s%s", text, ignored ? " (Ignored)" : "");
    // An ignored error is printed but neither added to the list nor published, and it still counts
    // as success.
    if (ignored) return 1;
    Dictionary* dict = nullptr;
    if (!Dictionary_Create(&dict)) return 0;
    ExtendedList(task, "errors", text, dict);
    Publish(task, dict, "errors");
    // The message is set only after Publish, so the status receives just the list. The Error
    // notification then carries the list, the message and any detail.
    Dictionary_SetStringByKey(dict, "message", text);
    // Detail is skipped when it is empty or is itself an earlier error line.
    if (detail[0] && strncmp(detail, "Error - ", 8) != 0) Dictionary_SetStringByKey(dict, "detail", detail);
    NotificationCenter_Fire("Task", "Error", task->Header.InstanceId, dict);
    Dictionary_Release(&dict);
    return 1;
}

int64_t AddWarningText(Task* task, char* text) {
    Task_ExpandInPlace(task, text, TASK_MESSAGE_SIZE);
    Task_Print(task, "Warning - %s", text);
    Dictionary* dict = nullptr;
    // Unlike errors, the Warning notification uses a fresh dictionary that holds only the message,
    // and warnings have no ignore rule.
    if (!Dictionary_Create(&dict)) return 0;
    ExtendedList(task, "warnings", text, dict);
    Publish(task, dict, "warnings");
    Dictionary_Release(&dict);
    if (!Dictionary_Create(&dict)) return 0;
    Dictionary_SetStringByKey(dict, "message", text);
    NotificationCenter_Fire("Task", "Warning", task->Header.InstanceId, dict);
    Dictionary_Release(&dict);
    return 1;
}

int64_t AddNamedError(Task* task, const char* prefix, const char* name, int32_t number) {
    // A missing or uninformative name falls back to the number, so prefix "Xml_Error", number 5
    // and name "Unknown" give "Xml_Error_5".
    if (!name || strcmp(name, "Unknown") == 0 || strcmp(name, "None") == 0)
        return Task_AddError(task, "%s_%d", prefix, number);
    return Task_AddError(task, "%s_%s", prefix, name);
}

int64_t ListCount(Task* task, const char* key, uint32_t* count) {
    ASSERT_POINTER(count);
    *count = 0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    HeldStatus status(task);
    Dictionary* list = nullptr;
    // A task without a status or without the list counts zero and still succeeds.
    if (!status.get() || !Dictionary_GetListByKey(status.get(), key, &list)) return 1;
    return Dictionary_ItemGetCount(list, count);
}

int64_t ListHas(Task* task, const char* key, const char* text) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    HeldStatus status(task);
    Dictionary* list = nullptr;
    if (!status.get() || !Dictionary_GetListByKey(status.get(), key, &list)) return 0;
    // A null text asks whether the list has any entry at all.
    if (!text) {
        uint32_t count = 0;
        Dictionary_ItemGetCount(list, &count);
        return count > 0;
    }
    return Dictionary_ContainsString(list, text);
}

int64_t ListGet(Task* task, const char* key, int32_t index, char* buffer, int32_t capacity) {
    ASSERT_POINTER(buffer);
    if (capacity > 0) buffer[0] = 0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    HeldStatus status(task);
    Dictionary* list = nullptr;
    // A negative index fails with the buffer left empty when capacity is positive.
    if (index < 0 || !status.get() || !Dictionary_GetListByKey(status.get(), key, &list)) return 0;
    char path[24];
    // Index 3 becomes the path "[3]". Twenty-four bytes hold any int32 in this form.
    String_Print(path, sizeof(path), "[%d]", index);
    return Dictionary_GetStringByPath(list, path, buffer, capacity);
}

int64_t ListClear(Task* task, const char* key, const char* notification) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    Dictionary* dict = nullptr;
    if (!Dictionary_Create(&dict)) return 0;
    // Clearing publishes an empty list under key, then fires the named notification with that same
    // dictionary, which has no message.
    Dictionary_AddList(dict, key, nullptr, nullptr);
    Publish(task, dict, key);
    NotificationCenter_Fire("Task", notification, task->Header.InstanceId, dict);
    Dictionary_Release(&dict);
    return 1;
}

int64_t AddFromList(Task* task, Dictionary* dict, const char* key, bool errors) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(dict);
    Dictionary* list = nullptr;
    // A dictionary without the list is not an error.
    if (!Dictionary_GetListByKey(dict, key, &list)) return 1;
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(list, &item); item; Dictionary_ItemGetNext(list, item, &item)) {
        const char* text = nullptr;
        // Each entry goes through Task_AddError or Task_AddWarning, so expansion, the ignore rule
        // and the duplicate check apply to it.
        if (!Dictionary_ItemGetStringPtr(list, item, &text) || !text) continue;
        // Passed as an argument, never as the format: the texts come from documents and peers.
        if (errors)
            Task_AddError(task, "%s", text);
        else
            Task_AddWarning(task, "%s", text);
    }
    return 1;
}

int64_t CopyList(Task* task, Dictionary* source, Dictionary* target, const char* key) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(target);
    HeldStatus status(task);
    // A null source means the task's own status.
    if (!source) source = status.get();
    Dictionary* from = nullptr;
    if (!source || !Dictionary_GetListByKey(source, key, &from)) return 1;
    Dictionary* to = nullptr;
    if (!Dictionary_EnsureList(target, key, nullptr, &to) || !to) return 0;
    uint32_t count = 0;
    Dictionary_ItemGetCount(from, &count);
    // An empty source leaves the target's list untouched (created empty if it was absent). When
    // source and target are the same list, resetting it would erase what is to be merged, so that
    // case returns early.
    if (count == 0 || from == to) return 1;
    Dictionary_Reset(to);
    return Dictionary_Merge(to, from, 0);
}

} // namespace

void Task_ObserveStatus(Task* task, bool on) {
    // The flag decides who stores published lists: Task_OnAnyStatus while it is set, KeepList
    // while it is clear.
    task->ObservingStatus = on;
}

// Between its start and the end of its completion a task keeps what anyone publishes as its
// status, also for it (progress reports other tasks' figures). One observer serves every task,
// found by the id the notification names: a key of each task's own in the centre cost every
// waiting step of a loop one until the loop ended.
int64_t Task_OnAnyStatus(void*, const char*, const char*, const char* instance, Dictionary* info) {
    // The object is converted from the id only when both the id and the info are present, and it
    // is checked as a valid task before the cast.
    void* object = instance && info ? Class_ConvertFromInstanceId(instance) : nullptr;
    if (!object || !Task_ValidHandle(object)) return 1;
    Task* task = static_cast<Task*>(object);
    if (!task->ObservingStatus) return 1;
    HeldStatus status(task, true);
    if (status.get()) Dictionary_Merge(status.get(), info, DICTIONARY_MERGE_OVERWRITE);
    return 1;
}

// ---- Status ------------------------------------------------------------------------------------

int64_t Task_SetStatusWithDictionary(Task* task, Dictionary* dict) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    // This only fires. Unlike Publish it does not call KeepList, so outside the observing window
    // these values are not written into the status here.
    return NotificationCenter_Fire("Task", "Status", task->Header.InstanceId, dict);
}

int64_t Task_SetStatusString(Task* task, const char* key, const char* text) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(key);
    ASSERT_POINTER(text);
    Dictionary* dict = nullptr;
    if (!Dictionary_Create(&dict)) return 0;
    Dictionary_SetStringByKey(dict, key, text);
    const int64_t result = Task_SetStatusWithDictionary(task, dict);
    Dictionary_Release(&dict);
    return result;
}

int64_t Task_SetStatus(Task* task, const char* text) {
    return Task_SetStatusString(task, "status", text);
}

int64_t Task_SetStatusNumber(Task* task, const char* key, double number) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(key);
    Dictionary* dict = nullptr;
    if (!Dictionary_Create(&dict)) return 0;
    Dictionary_SetFloat64ByKey(dict, key, number);
    const int64_t result = Task_SetStatusWithDictionary(task, dict);
    Dictionary_Release(&dict);
    return result;
}

int64_t Task_SetProgress(Task* task, double number) {
    return Task_SetStatusNumber(task, "progress", number);
}

// ---- Errors ------------------------------------------------------------------------------------

int64_t Task_AddError(Task* task, const char* format, ...) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(format);
    // String_VPrint bounds the formatted text by TASK_MESSAGE_SIZE. The writable buffer lets
    // AddErrorText expand it in place within that same size.
    char text[TASK_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    String_VPrint(text, sizeof(text), format, args);
    va_end(args);
    return AddErrorText(task, text);
}

int64_t Task_AddErrorFromMap(Task* task, int32_t code, const char* defaultIdentifier) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    Dictionary* map = nullptr;
    // When errorMap exists, only the codes it lists raise an error, and defaultIdentifier is not
    // used. With {"404":"NotFound"}, code 404 adds "NotFound", while code 500 adds nothing and
    // returns 1.
    if (Dictionary_GetDictionaryByKey(task->Arguments, "errorMap", &map)) {
        char key[24];
        String_Print(key, sizeof(key), "%d", code);
        const char* text = nullptr;
        if (!Dictionary_GetStringPtrByKey(map, key, &text) || !text) return 1;
        return Task_AddError(task, "%s", text);
    }
    if (defaultIdentifier) return Task_AddError(task, "%s", defaultIdentifier);
    return 1;
}

int64_t Task_AddErrorFromCode(Task* task, int32_t code, int32_t extendedCode) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    // For these three codes the name comes from extendedCode through the XML, JSON or platform
    // translator. Every other code is translated and numbered as a WebGet code itself.
    switch (code) {
    case 992: return AddNamedError(task, "Xml_Error", XML_TranslateError((uint32_t)extendedCode), extendedCode);
    case 987: return AddNamedError(task, "Json_Error", JSON_TranslateError((uint32_t)extendedCode), extendedCode);
    case 964: return AddNamedError(task, "Platform_Error", Platform_TranslateError(extendedCode), extendedCode);
    default: return AddNamedError(task, "WebGet_Error", WebGet_TranslateError(code), code);
    }
}

int64_t Task_AddErrorFromTranslate(Task* task, const char* prefix, uint32_t code, TaskTranslateFunc translate) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(prefix);
    ASSERT_POINTER(translate);
    // The cast means a code above INT32_MAX falls back to a negative number, so 0x80000000 prints
    // as -2147483648.
    return AddNamedError(task, prefix, translate(code), (int32_t)code);
}

int64_t Task_AddErrorFromDictionary(Task* task, Dictionary* dict) {
    return AddFromList(task, dict, "errors", true);
}

int64_t Task_HasError(Task* task, const char* identifier) {
    return ListHas(task, "errors", identifier);
}

int64_t Task_IsCancelled(Task* task) {
    // A cancel is recorded as this error text, which Ignored never waves through.
    return Task_HasError(task, "Task_Error_Cancelled");
}

int64_t Task_GetErrorCount(Task* task, uint32_t* count) {
    return ListCount(task, "errors", count);
}

int64_t Task_GetError(Task* task, int32_t index, char* buffer, int32_t capacity) {
    return ListGet(task, "errors", index, buffer, capacity);
}

int64_t Task_ClearErrors(Task* task) {
    // Clearing fires "Error" with an empty list and no message.
    return ListClear(task, "errors", "Error");
}

int64_t Task_CopyErrors(Task* task, Dictionary* source, Dictionary* target) {
    return CopyList(task, source, target, "errors");
}

// ---- Warnings ----------------------------------------------------------------------------------

int64_t Task_AddWarning(Task* task, const char* format, ...) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(format);
    char text[TASK_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    String_VPrint(text, sizeof(text), format, args);
    va_end(args);
    // The formatted warning goes through the same in-place expansion as errors before it is
    // printed and published.
    return AddWarningText(task, text);
}

int64_t Task_AddWarningFromDictionary(Task* task, Dictionary* dict) {
    return AddFromList(task, dict, "warnings", false);
}

int64_t Task_HasWarning(Task* task, const char* text) {
    return ListHas(task, "warnings", text);
}

int64_t Task_GetWarningCount(Task* task, uint32_t* count) {
    return ListCount(task, "warnings", count);
}

int64_t Task_GetWarning(Task* task, int32_t index, char* buffer, int32_t capacity) {
    return ListGet(task, "warnings", index, buffer, capacity);
}

int64_t Task_ClearWarnings(Task* task) {
    return ListClear(task, "warnings", "Warning");
}

int64_t Task_CopyWarnings(Task* task, Dictionary* source, Dictionary* target) {
    // The copy is never deduplicated against entries that the target had before, because the
    // target's list is reset first.
    return CopyList(task, source, target, "warnings");
}
