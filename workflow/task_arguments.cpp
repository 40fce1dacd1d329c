// Task arguments: loading a definition with its templates, the typed readers (each expanding the
// stored text first), the task's key provider, documents given as text and the trusted stores.
#include <cstdlib>
#include <cstring>

#include "core/certs/authenticate.h"
#include "core/certs/cert_store.h"
#include "core/certs/jws.h"
#include "core/formats/json.h"
#include "core/formats/url.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"
#include "core/web/web_get.h"
#include "workflow/task_internal.h"
#include "workflow/workflow.h"
#include "workflow/workflow_app.h"

namespace {

// Holds a template name: it is copied in bounded to this size and then expanded by the workflow in
// place before it is looked up.
constexpr int32_t kTemplateSize = 512;
// One word of a key path, the text between two dots; a longer word is cut to this size when it is
// copied.
constexpr int32_t kWordSize = 512;
// A key rebuilt from a token's name and argument, one byte more than STRING_EXPAND_TOKEN_SIZE.
constexpr int32_t kKeySize = STRING_EXPAND_TOKEN_SIZE + 1;
constexpr int32_t kScalarSize = 320;   // boolean and number texts: 319 characters
constexpr int32_t kDocumentSize = 16320; // document texts: 16319 characters
// Each item of a list argument is copied and expanded in this many bytes; an item that does not
// fit fails the whole multi-string read.
constexpr int32_t kItemSize = 1024;
// Buffers for the url argument, its form after URL_FixPath and the expanded content URLs in the
// default authenticate callback.
constexpr int32_t kUrlSize = 4096;
// A task tree deeper than this is taken to be a loop made by a broken workflow.
constexpr int32_t kMaxAncestors = 1024;

// A match only when the case-blind compare answers 0.
bool EqualsNoCase(const char* a, const char* b) {
    return String_CompareWithoutCaseReturn(a, b) == 0;
}

// The length check comes first, so the compare never runs past a shorter text; e.g. "parent:loop"
// against "parent:" compares 7 characters and matches.
bool BeginsNoCase(const char* text, const char* prefix) {
    const size_t n = strlen(prefix);
    return strlen(text) >= n && String_CompareLengthWithoutCase(text, prefix, (int32_t)n) == 1;
}

// The value text of an argument; false when the key is missing or its item has no text.
bool ArgumentText(Task* task, const char* key, const char** text, int32_t* length) {
    *text = nullptr;
    *length = 0;
    // The text points into the argument dictionary's storage and need not end where the length
    // says; callers copy it by its length.
    DictionaryItem* item = nullptr;
    if (!Dictionary_ItemFindByKey(task->Arguments, key, nullptr, &item) || !item) return false;
    return Dictionary_ItemGetBufferPtr(task->Arguments, item, text, length) && *text;
}

// Copies a value into the provider's buffer; false when it does not fit.
bool WriteValue(const char* text, int32_t length, char* value, int32_t capacity) {
    // Needs length plus one byte for the terminator: with capacity 4, "abc" fits and "abcd" is
    // refused.
    if (length < 0 || length >= capacity) return false;
    memcpy(value, text, (size_t)length);
    value[length] = 0;
    return true;
}

// A path lookup answers the dictionary that really holds the item, and the buffer is read from
// that holder, not from the dictionary searched; any failure leaves the caller to try other
// sources.
bool LookUpText(Dictionary* dict, const char* path, char* value, int32_t capacity) {
    DictionaryItem* item = nullptr;
    Dictionary* holder = nullptr;
    if (!Dictionary_ItemFindByPath(dict, path, &holder, &item) || !item || !holder) return false;
    const char* text = nullptr;
    int32_t length = 0;
    if (!Dictionary_ItemGetBufferPtr(holder, item, &text, &length) || !text) return false;
    return WriteValue(text, length, value, capacity);
}

// The object part of a key: which object its leading words select and where the rest begins.
struct PathWalk {
    // TASK_PATH_NONE while no selecting word has acted; the walk then leaves the key to the macro
    // chain.
    uint32_t kind = TASK_PATH_NONE;
    void* object = nullptr;
    const char* rest = nullptr; // null when the key holds only selecting words
    // A task's status the walk selected, held while it is read: a worker may read a status of a
    // step of a loop that the loop lets go on the main thread.
    Dictionary* held = nullptr;
    // Copies are deleted because the destructor releases the held status; two copies would release
    // it twice.
    PathWalk() = default;
    PathWalk(const PathWalk&) = delete;
    PathWalk& operator=(const PathWalk&) = delete;
    ~PathWalk() {
        if (held) Dictionary_Release(&held);
    }
};

// Skips leading braces, then reads words split at '.' or '}'; "this", "workflow", "parent",
// "parent:name", "args" and "status" select, and the first other word becomes rest. E.g.
// "this.parent.status.progress" selects the task, its parent, the parent's status, and leaves rest
// at "progress".
void Evaluate(Task* task, const char* key, PathWalk* walk) {
    const char* p = key;
    while (*p == '{') p++;
    while (*p) {
        const char* end = p;
        while (*end && *end != '.' && *end != '}') end++;
        char word[kWordSize];
        String_CopyLengthSafe(word, kWordSize, p, (int32_t)(end - p));
        bool selecting = true;
        bool lost = false;
        // "this" and "workflow" act only as the first selection; later in a key they are passed
        // over without effect.
        if (EqualsNoCase(word, "this")) {
            if (walk->kind == TASK_PATH_NONE) {
                walk->kind = TASK_PATH_TASK;
                walk->object = task;
            }
        } else if (EqualsNoCase(word, "workflow")) {
            if (walk->kind == TASK_PATH_NONE) {
                walk->kind = TASK_PATH_WORKFLOW;
                walk->object = task->Workflow_;
                lost = walk->object == nullptr;
            }
        } else if (EqualsNoCase(word, "parent") || BeginsNoCase(word, "parent:")) {
            if (walk->kind == TASK_PATH_TASK) {
                Task* selected = static_cast<Task*>(walk->object);
                Task* parent = nullptr;
                if (selected->Workflow_) {
                    // For "parent:name" the name starts after the colon, at word + 7; a task with
                    // no workflow has no parent and the walk is lost.
                    if (word[6] == ':')
                        Workflow_GetParentTaskHandleByName(selected->Workflow_, selected, word + 7, &parent);
                    else
                        Workflow_GetParentTaskHandle(selected->Workflow_, selected, &parent);
                }
                walk->object = parent;
                lost = parent == nullptr;
            }
        } else if (EqualsNoCase(word, "args") && walk->kind != TASK_PATH_NONE) {
            if (walk->kind == TASK_PATH_TASK) {
                walk->kind = TASK_PATH_DICTIONARY;
                walk->object = static_cast<Task*>(walk->object)->Arguments;
            }
        } else if (EqualsNoCase(word, "status") && walk->kind != TASK_PATH_NONE) {
            if (walk->kind == TASK_PATH_TASK) {
                walk->kind = TASK_PATH_DICTIONARY;
                // Only one status is held at a time; an earlier hold is let go before the next,
                // and the last one is released by the destructor.
                if (walk->held) Dictionary_Release(&walk->held);
                walk->held = Task_HoldStatus(static_cast<Task*>(walk->object), true);
                walk->object = walk->held;
            } else if (walk->kind == TASK_PATH_WORKFLOW) {
                walk->kind = TASK_PATH_DICTIONARY;
                Dictionary* status = nullptr;
                Workflow_GetStatusDictionaryHandle(static_cast<Workflow*>(walk->object), &status);
                walk->object = status;
                lost = walk->object == nullptr;
            }
        } else {
            // The first word that selects nothing ends the walk; rest points at it inside the
            // caller's key.
            selecting = false;
        }
        if (!selecting) {
            walk->rest = p;
            return;
        }
        // A lost step is printed and every field is reset, so callers see TASK_PATH_NONE with no
        // object and no rest.
        if (lost) {
            Task_Print(task, "Path could not be evaluated to an object (%s)\n", key);
            walk->kind = TASK_PATH_NONE;
            walk->object = nullptr;
            walk->rest = nullptr;
            return;
        }
        // Steps past the separator; at the terminator p stays there and the loop ends.
        p = *end ? end + 1 : end;
    }
}

// The macro's answer (1, or STRING_EXPAND_TEMPLATE for a template); 0 when none has the name.
int64_t MacroChain(Task* task, const char* key, char* value, int32_t capacity) {
    // Climbs from the task through its ancestors, at most kMaxAncestors steps; the first macro
    // dictionary holding the key wins, so a nearer task shadows its ancestors.
    Task* current = task;
    for (int32_t depth = 0; current && depth < kMaxAncestors; depth++) {
        const char* text = nullptr;
        int32_t length = 0;
        if (current->Macros && Dictionary_GetBufferPtrByKey(current->Macros, key, &text, &length) && text) {
            // The copy is limited by the capacity.
            String_CopyLengthSafe(value, capacity, text, length);
            return 1;
        }
        Task* parent = nullptr;
        // The climb ends at a task with no workflow or no parent.
        if (!current->Workflow_ || !Workflow_GetParentTaskHandle(current->Workflow_, current, &parent)) break;
        current = parent;
    }
    // Then the workflow answers, or the application when the task has no workflow; any answer
    // other than 1 or STRING_EXPAND_TEMPLATE counts as none.
    const int64_t answer = task->Workflow_ ? Workflow_ExpandKey(task->Workflow_, key, nullptr, value, capacity)
                                           : WorkflowApp_ExpandKey(nullptr, key, nullptr, value, capacity);
    return answer == 1 || answer == STRING_EXPAND_TEMPLATE ? answer : 0;
}

// Looks the store up first in the global table, then in the workflow's table; when neither has it,
// the message is printed and a CertStoreNull's interface is added in its place.
void AddStore(Task* task, CertStoreList* list, const char* name) {
    CertStoreInterface* store = nullptr;
    CertStoreTable* table = Authenticate_GetCertStoreTableHandle();
    if (!(table && CertStoreTable_GetInterfaceHandle(table, name, &store) && store)) {
        table = nullptr;
        if (task->Workflow_) Workflow_GetCertStoreTableHandle(task->Workflow_, &table);
        if (!(table && CertStoreTable_GetInterfaceHandle(table, name, &store) && store)) {
            Task_Print(task, "Unable to find certificate store (%s)", name);
            CertStoreNull* null = nullptr;
            if (!CertStoreNull_Create(&null)) return;
            store = CertStoreNull_GetInterfaceHandle(null);
            CertStoreNull_Release(&null);
        }
    }
    // The local reference is released once the list has had the store added.
    if (!store) return;
    CertStoreList_Add(list, store);
    CertStoreInterface_Release(&store);
}

} // namespace

// The expander calls Task_ExpandKey with this task as user for each token in the buffer.
int64_t Task_ExpandInPlace(Task* task, char* buffer, int32_t capacity) {
    return String_Expand(buffer, capacity, task, Task_ExpandKey);
}

// The buffer is empty on any failure; true only when the text fits and expansion answers 1.
bool Task_ReadExpanded(Task* task, const char* key, char* buffer, int32_t capacity) {
    buffer[0] = 0;
    const char* text = nullptr;
    int32_t length = 0;
    if (!ArgumentText(task, key, &text, &length) || !WriteValue(text, length, buffer, capacity)) {
        buffer[0] = 0;
        return false;
    }
    return Task_ExpandInPlace(task, buffer, capacity) == 1;
}

// ---- Loading -----------------------------------------------------------------------------------

namespace {

// The item whose key is exactly `name`: a key lookup would take "[2]" as the item at position 2.
DictionaryItem* FindExactKey(Dictionary* document, const char* name) {
    // Follows the document's own case rule; when the getter fails the compare stays
    // case-sensitive. A linear scan over every item.
    uint32_t sensitive = 1;
    Dictionary_GetCaseSensitive(document, &sensitive);
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(document, &item); item; Dictionary_ItemGetNext(document, item, &item)) {
        const char* key = nullptr;
        if (!Dictionary_ItemGetKeyPtr(document, item, &key) || !key) continue;
        if (sensitive == 1 ? strcmp(key, name) == 0 : String_CompareWithoutCaseReturn(key, name) == 0) return item;
    }
    return nullptr;
}

} // namespace

// Order: a bracketed name is matched only exactly and never falls back; a marked name is first
// looked up with private keys off; "#[x]" then tries "[x]" exactly when private keys are on;
// anything else, and a marked name not yet found, goes to a plain key lookup.
DictionaryItem* Task_FindDefinition(Dictionary* document, const char* name) {
    DictionaryItem* item = nullptr;
    // A name is its definition's key as written first: "#x" may be a definition's own name (read
    // from "##x"). Only then does the private-key rule let "#setup" name the private task "setup".
    // A name in brackets is a name too, never the position a key lookup would take it for.
    const bool marked = (name[0] == '#' || name[0] == '.') && name[1];
    if (name[0] == '[') {
        item = FindExactKey(document, name);
    } else if (marked) {
        uint32_t keys = 0;
        Dictionary_GetPrivateKeys(document, &keys);
        // The document's private-key setting is saved and restored around the lookup, so the
        // document keeps its rule.
        Dictionary_SetPrivateKeys(document, 0);
        Dictionary_ItemFindByKey(document, name, nullptr, &item);
        Dictionary_SetPrivateKeys(document, keys);
    }
    // A bracketed name ends here even when nothing matched.
    if (item || name[0] == '[') return item;
    if (marked && name[1] == '[') {
        uint32_t keys = 0;
        Dictionary_GetPrivateKeys(document, &keys);
        return keys == 1 ? FindExactKey(document, name + 1) : nullptr;
    }
    // Here the private-key rule is in force again, so "#setup" may find the private "setup".
    Dictionary_ItemFindByKey(document, name, nullptr, &item);
    return item;
}

// Answers 0 when the name is missing or its item is not a dictionary; the task is left unnamed
// then.
int64_t Task_LoadFromDictionary(Task* task, Dictionary* document, const char* name) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(document);
    ASSERT_POINTER(name);
    DictionaryItem* item = Task_FindDefinition(document, name);
    Dictionary* definition = nullptr;
    if (!item || !Dictionary_ItemCompareType(document, item, DICTIONARY_TYPE_DICTIONARY) ||
        !Dictionary_ItemGetDictionaryHandle(document, item, &definition) || !definition)
        return 0;
    const char* key = nullptr;
    Dictionary_ItemGetKeyPtr(document, item, &key);
    // The name is the item's key as stored, which may differ in case from the name asked for.
    Task_SetName(task, key ? key : "");
    // The print identifier points at the task's name buffer rather than a copy of it.
    task->Print.Identifier = task->Name.Text;
    uint32_t hidden = 0;
    Dictionary_ItemGetPrivate(document, item, &hidden);
    task->Private = hidden;

    // A "template" that is neither a string nor a list applies no template.
    uint32_t type = 0;
    Dictionary_GetTypeByKey(definition, "template", &type);
    // Each template is merged with overwrite, so a later template beats an earlier one and the
    // definition, merged after all of them, beats every template; e.g. with ["#base","#extra"]
    // both giving "url", "#extra" wins unless the definition has its own "url".
    auto apply = [&](const char* templateName) {
        char path[kTemplateSize];
        String_CopyLength(path, templateName, kTemplateSize);
        if (task->Workflow_) Workflow_ExpandString(task->Workflow_, path, kTemplateSize);
        // A template is a definition named as a task is ("#base" names the task read from "##base"),
        // else a path into the document.
        DictionaryItem* found = Task_FindDefinition(document, path);
        Dictionary* holder = found ? document : nullptr;
        Dictionary* source = nullptr;
        // A name that is no dictionary definition is tried as a path into the document.
        if (!found || !Dictionary_ItemCompareType(document, found, DICTIONARY_TYPE_DICTIONARY)) {
            found = nullptr;
            holder = nullptr;
            Dictionary_ItemFindByPath(document, path, &holder, &found);
        }
        // A template that resolves to the definition itself is skipped.
        if (found && holder &&
            Dictionary_ItemCompareType(holder, found, DICTIONARY_TYPE_DICTIONARY) &&
            Dictionary_ItemGetDictionaryHandle(holder, found, &source) && source && source != definition)
            Dictionary_Merge(task->Arguments, source, DICTIONARY_MERGE_OVERWRITE);
    };
    if (type == DICTIONARY_TYPE_STRING) {
        const char* text = nullptr;
        if (Dictionary_GetStringPtrByKey(definition, "template", &text) && text) apply(text);
    } else if (type == DICTIONARY_TYPE_LIST) {
        Dictionary* list = nullptr;
        Dictionary_GetListByKey(definition, "template", &list);
        DictionaryItem* entry = nullptr;
        for (Dictionary_ItemGetFirst(list, &entry); entry; Dictionary_ItemGetNext(list, entry, &entry)) {
            const char* text = nullptr;
            if (Dictionary_ItemGetStringPtr(list, entry, &text) && text) apply(text);
        }
    }
    Dictionary_Merge(task->Arguments, definition, DICTIONARY_MERGE_OVERWRITE);
    // Read after all merges, so a template may set "verbose"; the task's level changes only when
    // the argument is present.
    uint32_t verbose = 0;
    if (Task_GetBooleanArgument(task, "verbose", &verbose)) task->OwnVerbose = verbose;
    return 1;
}

// ---- Readers -----------------------------------------------------------------------------------

int64_t Task_HasArgument(Task* task, const char* key) {
    // True for a present key of any type, even one with no text.
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(key);
    return Dictionary_ContainsKey(task->Arguments, key);
}

// The out pointer is cleared before the checks so a failing caller sees null; the text is the
// stored one, unexpanded.
int64_t Task_GetArgumentPtr(Task* task, const char* key, const char** text) {
    ASSERT_POINTER(text);
    *text = nullptr;
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(key);
    int32_t length = 0;
    return ArgumentText(task, key, text, &length);
}

// The type is cleared to 0 first, so a missing key reads as type 0.
int64_t Task_GetArgumentType(Task* task, const char* key, uint32_t* type) {
    ASSERT_POINTER(type);
    *type = 0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(key);
    return Dictionary_GetTypeByKey(task->Arguments, key, type);
}

// Copies the stored text, then answers the expander's result; a text that does not fit answers 0
// with an empty buffer.
int64_t Task_GetStringArgument(Task* task, const char* key, char* buffer, int32_t capacity) {
    ASSERT_POINTER(buffer);
    if (capacity < 1) return 0;
    buffer[0] = 0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(key);
    const char* text = nullptr;
    int32_t length = 0;
    if (!ArgumentText(task, key, &text, &length) || !WriteValue(text, length, buffer, capacity)) return 0;
    return Task_ExpandInPlace(task, buffer, capacity);
}

// A non-list or empty list falls back to the plain string read. Each item is quoted and followed
// by a space: ["a b","c"] gives "a b" and "c" in quotes, 10 characters, and needs capacity 11.
int64_t Task_GetMultiStringArgument(Task* task, const char* key, char* buffer, int32_t capacity) {
    ASSERT_POINTER(buffer);
    if (capacity < 1) return 0;
    buffer[0] = 0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(key);
    Dictionary* list = nullptr;
    uint32_t count = 0;
    uint32_t type = 0;
    if (!Dictionary_GetTypeByKey(task->Arguments, key, &type) || type != DICTIONARY_TYPE_LIST ||
        !Dictionary_GetListByKey(task->Arguments, key, &list) || !Dictionary_ItemGetCount(list, &count) || count == 0)
        return Task_GetStringArgument(task, key, buffer, capacity);
    int32_t used = 0;
    DictionaryItem* item = nullptr;
    for (Dictionary_ItemGetFirst(list, &item); item; Dictionary_ItemGetNext(list, item, &item)) {
        const char* text = nullptr;
        int32_t length = 0;
        // Items with no text are skipped and add nothing.
        if (!Dictionary_ItemGetBufferPtr(list, item, &text, &length) || !text) continue;
        char scratch[kItemSize];
        // A cut item or a cut list would hand a different command line to whoever runs it.
        if (!WriteValue(text, length, scratch, kItemSize) || !Task_ExpandInPlace(task, scratch, kItemSize)) {
            buffer[0] = 0;
            return 0;
        }
        const int32_t n = (int32_t)strlen(scratch);
        // The 3 covers the two quotes and the space; >= keeps one byte for the terminator.
        if (used + n + 3 >= capacity) {
            buffer[0] = 0;
            return 0;
        }
        buffer[used++] = '"';
        memcpy(buffer + used, scratch, (size_t)n);
        used += n;
        buffer[used++] = '"';
        buffer[used++] = ' ';
        buffer[used] = 0;
    }
    return 1;
}

// Answers 1 whenever the key is present, even with no text; the value is 1 only when the decoded
// result is nonzero.
int64_t Task_GetBooleanArgument(Task* task, const char* key, uint32_t* value) {
    ASSERT_POINTER(value);
    *value = 0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(key);
    if (!Dictionary_ContainsKey(task->Arguments, key)) return 0;
    char text[kScalarSize];
    const char* stored = nullptr;
    int32_t length = 0;
    text[0] = 0;
    if (ArgumentText(task, key, &stored, &length)) {
        String_CopyLengthSafe(text, kScalarSize, stored, length);
        // The expansion's answer is not checked, so a text that did not expand is decoded as it
        // stands.
        Task_ExpandInPlace(task, text, kScalarSize);
    }
    int64_t decoded = 0;
    String_DecodeBoolean(text, &decoded, 0);
    *value = decoded != 0;
    return 1;
}

int64_t Task_GetNumberArgument(Task* task, const char* key, double* value) {
    ASSERT_POINTER(value);
    *value = 0.0;
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(key);
    // A number item is read as the Dictionary's getters read it, so every reader of the item
    // agrees. A text, expanded, must be wholly one number in the same spellings (the ones the
    // program writes, "2.5e-06" and "1e+21" among them), so that a word that merely begins like
    // a number is no number.
    uint32_t type = 0;
    if (Dictionary_GetTypeByKey(task->Arguments, key, &type) &&
        (type == DICTIONARY_TYPE_INT64 || type == DICTIONARY_TYPE_FLOAT64)) {
        const char* stored = nullptr;
        int32_t length = 0;
        // A number item without text answers 0; its stored text is read unexpanded.
        if (!ArgumentText(task, key, &stored, &length)) return 0;
        return String_ParseNumberText(stored, value, nullptr);
    }
    char text[kScalarSize];
    // A text that does not fit or does not expand answers 0 and leaves the value 0.0.
    if (!Task_ReadExpanded(task, key, text, kScalarSize)) return 0;
    return String_ParseNumberText(text, value, nullptr);
}

// A dictionary is merged into the target with overwrite; a list is added as a new unnamed list in
// the target and its items merged; any other item is decoded as a document through Task_DecodeJSON
// and its root merged.
int64_t Task_GetDictionaryArgument(Task* task, const char* key, Dictionary* target) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(key);
    ASSERT_POINTER(target);
    uint32_t type = 0;
    if (!Dictionary_GetTypeByKey(task->Arguments, key, &type)) return 0;
    Dictionary* child = nullptr;
    if (type == DICTIONARY_TYPE_DICTIONARY) {
        Dictionary_GetDictionaryByKey(task->Arguments, key, &child);
        return child && Dictionary_Merge(target, child, DICTIONARY_MERGE_OVERWRITE);
    }
    if (type == DICTIONARY_TYPE_LIST) {
        Dictionary_GetListByKey(task->Arguments, key, &child);
        Dictionary* list = nullptr;
        if (!child || !Dictionary_AddList(target, nullptr, &list, nullptr) || !list) return 0;
        return Dictionary_Merge(list, child, 0);
    }
    const char* stored = nullptr;
    int32_t length = 0;
    // A text of kDocumentSize or more is refused before any allocation.
    if (!ArgumentText(task, key, &stored, &length) || length >= kDocumentSize) return 0;
    // The buffer is freed with the same size on every path below.
    char* text = static_cast<char*>(Memory_Alloc(kDocumentSize));
    if (!text) return 0;
    memcpy(text, stored, (size_t)length);
    text[length] = 0;
    // Texts longer than the expander's work buffer are decoded as stored.
    if (length < STRING_EXPAND_WORK_SIZE && !Task_ExpandInPlace(task, text, kDocumentSize)) {
        Memory_Free(text, kDocumentSize);
        return 0;
    }
    Dictionary* document = nullptr;
    int64_t result = 0;
    if (Dictionary_Create(&document)) {
        if (Task_DecodeJSON(task, text, (int32_t)strlen(text), document)) {
            Dictionary* root = nullptr;
            // The decoded document's root dictionary is what gets merged, not the document itself.
            Dictionary_SkipRoot(document, &root);
            result = root && Dictionary_Merge(target, root, DICTIONARY_MERGE_OVERWRITE);
        }
        Dictionary_Release(&document);
    }
    Memory_Free(text, kDocumentSize);
    return result;
}

// Either form counts: a "keyValuePairs" key, or both "key" and "value".
int64_t Task_HasKeyValuePairs(Task* task) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    return Dictionary_ContainsKey(task->Arguments, "keyValuePairs") ||
           (Dictionary_ContainsKey(task->Arguments, "key") && Dictionary_ContainsKey(task->Arguments, "value"));
}

// The dictionary form hands each item with its expanded key and stops at the first 0 from the
// callback, answering 1 once any call answered nonzero; a non-dictionary or empty "keyValuePairs"
// falls to the single "key"/"value" form.
int64_t Task_EnumerateKeyValuePairs(Task* task, void* user, TaskKeyValuePairCallback callback) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(callback);
    Dictionary* pairs = nullptr;
    uint32_t count = 0;
    uint32_t type = 0;
    if (Dictionary_GetTypeByKey(task->Arguments, "keyValuePairs", &type) && type == DICTIONARY_TYPE_DICTIONARY &&
        Dictionary_GetDictionaryByKey(task->Arguments, "keyValuePairs", &pairs) && pairs &&
        Dictionary_ItemGetCount(pairs, &count) && count > 0) {
        int64_t any = 0;
        DictionaryItem* item = nullptr;
        for (Dictionary_ItemGetFirst(pairs, &item); item; Dictionary_ItemGetNext(pairs, item, &item)) {
            char key[kScalarSize];
            Dictionary_ItemGetKey(pairs, item, key, kScalarSize);
            Task_ExpandInPlace(task, key, kScalarSize);
            if (!callback(user, key, pairs, item)) break;
            any = 1;
        }
        return any;
    }
    char key[kScalarSize];
    DictionaryItem* value = nullptr;
    if (!Task_ReadExpanded(task, "key", key, kScalarSize) ||
        !Dictionary_ItemFindByKey(task->Arguments, "value", nullptr, &value) || !value)
        return 0;
    // Only "key" is expanded; the "value" item goes to the callback as stored, and the answer is 1
    // only when the callback answers 1.
    return callback(user, key, task->Arguments, value) == 1;
}

// ---- Key provider ------------------------------------------------------------------------------

int64_t Task_ExpandKey(void* user, const char* name, char* argument, char* value, int32_t capacity) {
    // Order: walk the key's selecting words; read a selected dictionary by path; for a selected
    // task give its name or ask its type's provider; else ask the macro chain with the whole key.
    Task* task = static_cast<Task*>(user);
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(name);
    ASSERT_POINTER(value);
    // The expander cuts a token at its first ':'; the key is the whole token again.
    char key[kKeySize];
    if (argument)
        String_Print(key, kKeySize, "%s:%s", name, argument);
    else
        String_CopyLength(key, name, kKeySize);

    // The walk may hold a status, released when walk leaves this function.
    PathWalk walk;
    Evaluate(task, key, &walk);
    // A key made only of selecting words names an object, not a value.
    if (walk.kind != TASK_PATH_NONE && !walk.rest) return 0;
    if (walk.kind == TASK_PATH_DICTIONARY && walk.object) {
        Dictionary* dict = static_cast<Dictionary*>(walk.object);
        if (LookUpText(dict, walk.rest, value, capacity)) return 1;
        // A path starting with a capital A to Z is tried again with that one letter lowered:
        // "Progress" then "progress".
        if (walk.rest[0] >= 'A' && walk.rest[0] <= 'Z') {
            char lowered[kKeySize];
            String_CopyLength(lowered, walk.rest, kKeySize);
            lowered[0] = (char)(lowered[0] - 'A' + 'a');
            if (LookUpText(dict, lowered, value, capacity)) return 1;
        }
    } else if (walk.kind == TASK_PATH_TASK && walk.object) {
        Task* selected = static_cast<Task*>(walk.object);
        // A name that does not fit answers 0 at once, without asking the provider or the macros.
        if (EqualsNoCase(walk.rest, "name")) return WriteValue(selected->Name.Text, (int32_t)strlen(selected->Name.Text), value,
                                                               capacity);
        void* callbackUser = nullptr;
        TaskExpandStringCallback callback = nullptr;
        // The provider is the selected task's, which may be a parent rather than the task
        // expanding.
        if (CallbackBase_Get(&selected->ExpandStringCallback, &callbackUser, &callback) && callback &&
            callback(selected, callbackUser, walk.rest, value, capacity) == 1)
            return 1;
    }
    // Cleared before the macro chain so a partial write from the lookups above is not returned.
    value[0] = 0;
    if (const int64_t answer = MacroChain(task, key, value, capacity)) return answer;
    value[0] = 0;
    return 0;
}

int64_t Task_ExpandString(Task* task, char* buffer, int32_t capacity) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(buffer);
    return Task_ExpandInPlace(task, buffer, capacity);
}

// Every string in the dictionary is expanded through this task's key provider.
int64_t Task_ExpandDictionary(Task* task, Dictionary* dict) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(dict);
    return String_ExpandDictionary(dict, task, Task_ExpandKey);
}

// Answers 0 when no object was selected; e.g. "this.args" gives TASK_PATH_DICTIONARY and the
// task's arguments.
int64_t Task_EvaluatePathToObject(Task* task, const char* path, uint32_t* kind, void** object) {
    ASSERT_POINTER(kind);
    ASSERT_POINTER(object);
    *kind = TASK_PATH_NONE;
    *object = nullptr;
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(path);
    PathWalk walk;
    Evaluate(task, path, &walk);
    if (!walk.object) return 0;
    *kind = walk.kind;
    *object = walk.object;
    return 1;
}

// ---- Documents and trust -----------------------------------------------------------------------

int64_t Task_GetCertStoreListHandle(Task* task, CertStoreList** list) {
    ASSERT_POINTER(list);
    *list = nullptr;
    CLASS_CHECK(task, TASK_CLASS_ID);
    // Built once, on the first call, and kept in the task; later calls return the same list even
    // if "store" changes.
    if (!task->CertStores) {
        if (!CertStoreList_Create(&task->CertStores)) return 0;
        uint32_t type = 0;
        Dictionary_GetTypeByKey(task->Arguments, "store", &type);
        if (type == DICTIONARY_TYPE_LIST) {
            Dictionary* names = nullptr;
            Dictionary_GetListByKey(task->Arguments, "store", &names);
            DictionaryItem* item = nullptr;
            for (Dictionary_ItemGetFirst(names, &item); item; Dictionary_ItemGetNext(names, item, &item)) {
                const char* name = nullptr;
                if (Dictionary_ItemGetStringPtr(names, item, &name) && name) AddStore(task, task->CertStores, name);
            }
        } else if (type == DICTIONARY_TYPE_STRING) {
            const char* name = nullptr;
            Dictionary_GetStringPtrByKey(task->Arguments, "store", &name);
            if (name) AddStore(task, task->CertStores, name);
        } else {
            // Neither a list nor a string: the task's default store name is used.
            AddStore(task, task->CertStores, task->DefaultCertStore.Text);
        }
    }
    *list = task->CertStores;
    return 1;
}

// Whether signing is required comes from the task's authenticate callback, 1 when none is set. The
// text is first decoded as a JWS with the task's stores; when that fails and signing is not
// required, it is loaded as plain JSON.
int64_t Task_DecodeJSON(Task* task, const char* buffer, int32_t length, Dictionary* target) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    ASSERT_POINTER(buffer);
    ASSERT_POINTER(target);
    void* user = nullptr;
    TaskAuthenticateCallback authenticate = nullptr;
    const int64_t required =
        CallbackBase_Get(&task->AuthenticateCallback, &user, &authenticate) && authenticate ? authenticate(task, user)
                                                                                            : 1;
    JSON* json = nullptr;
    // A negative length answers 0 before anything is created.
    if (length < 0 || !JSON_Create(&json)) return 0;
    JSON_SetDictionaryHandle(json, target);
    CertStoreList* list = nullptr;
    CertStoreInterface* store = nullptr;
    // With no list or no store the result stays 0 and counts as a failed decode.
    if (Task_GetCertStoreListHandle(task, &list) && list) store = CertStoreList_GetInterfaceHandle(list);
    int64_t result = store ? JWS_Decode(json, nullptr, store, buffer, (uint32_t)length, 1) : 0;
    CertStoreInterface_Release(&store);
    uint32_t code = 0;
    if (result != 1 && !required) {
        JSON_GetLastError(json, &code);
        // When the JSON reader's last error is 10, the plain load is not tried.
        if (code != 10) {
            // The target is cleared of whatever the failed decode left before the plain load.
            Dictionary_Reset(target);
            result = JSON_LoadBuffer(json, buffer, (uint32_t)length);
        }
    }
    // The error added is "Json_Error_" with the error's name, or with its code when the name is
    // missing, "Unknown" or "None".
    if (result != 1) {
        code = 0;
        JSON_GetLastError(json, &code);
        const char* name = JSON_TranslateError(code);
        if (!name || strcmp(name, "Unknown") == 0 || strcmp(name, "None") == 0)
            Task_AddError(task, "%s_%d", "Json_Error", (int32_t)code);
        else
            Task_AddError(task, "%s_%s", "Json_Error", name);
    }
    JSON_Release(&json);
    return result == 1;
}

// Starts at required. With a url: an explicit "authenticate" decides, else only an http-like URL
// requires signing; a URL under the expanded content URL, other than its datastore URL, that
// WebGet_Authorize answers 1 for, needs none. Without a url only "authenticate" decides.
int64_t Task_DefaultAuthenticateCallback(Task* task, void*) {
    CLASS_CHECK(task, TASK_CLASS_ID);
    int64_t required = 1;
    uint32_t authenticate = 0;
    const bool hasAuthenticate = Task_HasArgument(task, "authenticate") != 0;
    if (hasAuthenticate) Task_GetBooleanArgument(task, "authenticate", &authenticate);
    char url[kUrlSize];
    if (Task_GetStringArgument(task, "url", url, kUrlSize)) {
        char fixed[kUrlSize];
        // Comparisons below use the form URL_FixPath writes, not the url as read.
        URL_FixPath(url, 0, fixed, kUrlSize);
        // An explicit "authenticate" is the definition's own word and holds for https as well:
        // a transport that is private says nothing about who wrote the document.
        const bool https = BeginsNoCase(fixed, "https:");
        required = hasAuthenticate ? authenticate : !https;
        // Both are expanded through the task's own key provider, so macros and the workflow supply
        // the content URL.
        char content[kUrlSize] = "{contentUrl}";
        char datastore[kUrlSize] = "{contentUrl}datastore";
        // A content URL that is empty or did not expand would vouch for every URL.
        if (Task_ExpandInPlace(task, content, kUrlSize) && content[0] && strchr(content, '{') == nullptr &&
            Task_ExpandInPlace(task, datastore, kUrlSize) && BeginsNoCase(fixed, content) &&
            !EqualsNoCase(fixed, datastore) && WebGet_Authorize(fixed) == 1)
            required = 0;
    } else if (hasAuthenticate) {
        required = authenticate;
    }
    // Checked last: with authentication disabled the answer is 0 whatever the arguments say.
    if (!Authenticate_Enabled()) return 0;
    // A "store" argument asks for signing even when "authenticate" is false.
    if (Task_HasArgument(task, "store")) return 1;
    return required;
}
