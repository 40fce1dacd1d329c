// The core script library's entry points, the instances its classes hand to the bridge, the
// argument reader every class shares, and the three small classes: notifications, the HTTP
// client's redirect rules and analytics.
#include "core/web/core_interop.h"

#include <cstring>

#include "core/formats/interop_request.h"
#include "core/linux/platform_process.h"
#include "core/platform/pipe.h"
#include "core/platform/process.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/notification_center.h"
#include "core/runtime/string_expand.h"
#include "core/web/analytics.h"
#include "core/web/core_interop_internal.h"
#include "core/web/web_get.h"
#include "core/web/web_get_redirect.h"

// ---- Arguments and answers ---------------------------------------------------------------------

const char* CoreInteropArgs::String(const char* name) {
    // Every reader shares the sticky ok_ flag. Once one argument is missing or of the wrong type,
    // each later read skips the request and returns its empty default, so a method can read all
    // its arguments first and test Ok() once. String answers "" rather than null on failure,
    // including when the request yields a null pointer, so callers can pass the result on without
    // a null check.
    const char* value = nullptr;
    if (!ok_ || !ApiGen_GetStringPtr(request_, className_, method_, name, &value) || !value) {
        ok_ = false;
        return "";
    }
    return value;
}

// Path reads the argument as a string, then asks String_ExpandRefuseArgument whether the text may
// be used as a path. A refusal logs the message written into line and sets refused_ but leaves ok_
// true, so the call still counts as well formed while the caller can see the value was refused.
// The text is returned either way.
const char* CoreInteropArgs::Path(const char* name) {
    const char* value = String(name);
    // Once an earlier read failed or was refused, no further check runs, so only the first refusal
    // of a call is logged.
    if (!ok_ || refused_) return value;
    CoreInteropText line;
    if (String_ExpandRefuseArgument(name, value, line.Text, CORE_INTEROP_TEXT_SIZE)) {
        Log_Error("%s.%s: %s\n", className_, method_, line.Text);
        refused_ = true;
    }
    return value;
}

// Arguments splits a command line into words and checks each with the program-argument rule. The
// caller still gets the whole original text, never the split words.
const char* CoreInteropArgs::Arguments(const char* name) {
    const char* value = String(name);
    if (!ok_ || refused_) return value;
    int32_t count = 0;
    char** words = nullptr;
    // A text that cannot be split counts as a malformed argument, which clears ok_, not as a
    // refusal.
    if (!CommandLineToMutableArray(value, &count, &words)) {
        ok_ = false;
        return "";
    }
    CoreInteropText line;
    // The loop stops at the first refused word, so one message is logged per call. For example,
    // with three words where the second is refused, the third is never checked.
    for (int32_t i = 0; i < count && !refused_; i++)
        if (String_ExpandRefuseProgramArgument(name, words[i], line.Text, CORE_INTEROP_TEXT_SIZE)) {
            Log_Error("%s.%s: %s\n", className_, method_, line.Text);
            refused_ = true;
        }
    // The split words are freed whether or not a word was refused; only the text read from the
    // request is handed back.
    CommandLineFreeMutableArray(&count, &words);
    return value;
}

// The buffer must hold CORE_INTEROP_TEXT_SIZE bytes. It is emptied first, so even a read skipped
// after an earlier failure leaves a valid empty string. A failed copy empties it again.
void CoreInteropArgs::CopyString(const char* name, char* buffer) {
    buffer[0] = 0;
    if (ok_ && !ApiGen_GetString(request_, className_, method_, name, buffer, CORE_INTEROP_TEXT_SIZE)) {
        buffer[0] = 0;
        ok_ = false;
    }
}

// The numeric readers share one pattern: the default is 0, a failed read clears ok_, and the value
// is returned only while ok_ still holds, so a failed call never hands back a partly read result.
uint32_t CoreInteropArgs::Boolean(const char* name) {
    uint32_t value = 0;
    if (ok_ && !ApiGen_GetBoolean(request_, className_, method_, name, &value)) ok_ = false;
    return ok_ ? value : 0;
}

int32_t CoreInteropArgs::Int32(const char* name) {
    int32_t value = 0;
    if (ok_ && !ApiGen_GetInt32(request_, className_, method_, name, &value)) ok_ = false;
    return ok_ ? value : 0;
}

int64_t CoreInteropArgs::Int64(const char* name) {
    int64_t value = 0;
    if (ok_ && !ApiGen_GetInt64(request_, className_, method_, name, &value)) ok_ = false;
    return ok_ ? value : 0;
}

double CoreInteropArgs::Float64(const char* name) {
    double value = 0;
    if (ok_ && !ApiGen_GetFloat64(request_, className_, method_, name, &value)) ok_ = false;
    return ok_ ? value : 0;
}

// A null dictionary also counts as a failure, so a caller that has checked Ok() never receives
// nullptr.
Dictionary* CoreInteropArgs::Object(const char* name) {
    Dictionary* value = nullptr;
    if (ok_ && (!ApiGen_GetDictionary(request_, className_, method_, name, &value) || !value)) ok_ = false;
    return ok_ ? value : nullptr;
}

// Each Return helper always writes "returnValue", falling back to false, 0 or "" once the
// arguments failed. It returns 1 only when every argument was read, so the response carries the
// key either way. ReturnBoolean also folds any nonzero value to 1; for example, a result of 42 is
// sent as true.
int64_t CoreInterop_ReturnBoolean(Dictionary* response, const CoreInteropArgs& args, int64_t value) {
    Dictionary_SetBooleanByKey(response, "returnValue", args.Ok() && value ? 1 : 0);
    return args.Ok() ? 1 : 0;
}

int64_t CoreInterop_ReturnInt32(Dictionary* response, const CoreInteropArgs& args, int64_t value) {
    // The 64-bit value is cast to 32 bits, so callers must pass values that fit; 0x100000001 would
    // be sent as 1.
    Dictionary_SetInt32ByKey(response, "returnValue", args.Ok() ? (int32_t)value : 0);
    return args.Ok() ? 1 : 0;
}

int64_t CoreInterop_ReturnInt64(Dictionary* response, const CoreInteropArgs& args, int64_t value) {
    Dictionary_SetInt64ByKey(response, "returnValue", args.Ok() ? value : 0);
    return args.Ok() ? 1 : 0;
}

int64_t CoreInterop_ReturnFloat64(Dictionary* response, const CoreInteropArgs& args, double value) {
    Dictionary_SetFloat64ByKey(response, "returnValue", args.Ok() ? value : 0);
    return args.Ok() ? 1 : 0;
}

// A null text is sent as "" rather than leaving the key out.
int64_t CoreInterop_ReturnString(Dictionary* response, const CoreInteropArgs& args, const char* text) {
    Dictionary_SetStringByKey(response, "returnValue", args.Ok() && text ? text : "");
    return args.Ok() ? 1 : 0;
}

// The bytes go out as Base64 text. Null bytes or a failed encoding send an explicit null, which
// differs from the "" sent when the arguments failed.
int64_t CoreInterop_ReturnData(Dictionary* response, const CoreInteropArgs& args, const uint8_t* bytes,
                               uint32_t length) {
    if (!args.Ok()) return CoreInterop_ReturnString(response, args, "");
    char* text = nullptr;
    uint32_t size = 0;
    if (bytes && ApiGen_CreateBase64EncodedBuffer(bytes, length, &text, &size) && text)
        Dictionary_SetStringByKey(response, "returnValue", text);
    else
        Dictionary_AddNull(response, "returnValue", nullptr);
    // The encoded buffer is released on both branches, after the dictionary has been given its
    // text.
    ApiGen_DeleteBase64EncodedBuffer(&text, &size);
    // Once the arguments were read, the call counts as answered even when encoding failed.
    return 1;
}

// args is used only to name the class, method and parameter in the log line. On success, the
// decoded buffer, its length and its size come back through the three out pointers.
int64_t CoreInterop_DecodeData(const CoreInteropArgs& args, const char* name, const char* text,
                               uint8_t** bytes, uint32_t* length, uint32_t* size) {
    if (ApiGen_CreateBase64DecodedBuffer(text, bytes, length, size)) return 1;
    Log_Error("Parameter is not Base64 (%s.%s::%s)\n", args.ClassName(), args.Method(), name);
    return 0;
}

// ---- Instances ---------------------------------------------------------------------------------

namespace {

// Each release callback takes the instance out of the bridge's slot before releasing it, so the
// slot holds null afterwards. The process callbacks forward to the instance's own process step.
int64_t ReleaseProcess(void** userContext) {
    Process* process = static_cast<Process*>(*userContext);
    *userContext = nullptr;
    return Process_Release(&process);
}

int64_t ProcessProcess(void* userContext) {
    return Process_Process(static_cast<Process*>(userContext));
}

int64_t ReleasePipe(void** userContext) {
    Pipe* pipe = static_cast<Pipe*>(*userContext);
    *userContext = nullptr;
    return Pipe_Release(&pipe);
}

int64_t ProcessPipe(void* userContext) {
    return Pipe_Process(static_cast<Pipe*>(userContext));
}

// The bridge hands out one execute registration per script context, so every notification centre
// instance of a context holds the same one. Each instance gets its own holder, and the
// registration goes only with the last holder of it: releasing one instance must not free what
// another still uses. Main thread only, as the registrations are.
struct CoreInteropObserver {
    InteropExecuteCallback* Callback;
    CoreInteropObserver* Next;
};

CoreInteropObserver* GlobalCoreInteropObservers = nullptr;

// One pass over the global list unlinks this holder and also notes whether any other holder still
// refers to the same registration. For example, if instances A and B share callback C, releasing A
// finds B still holding C and keeps it. Releasing B afterwards finds no other holder, so C is
// removed.
int64_t ReleaseObserver(void** userContext) {
    CoreInteropObserver* holder = static_cast<CoreInteropObserver*>(*userContext);
    *userContext = nullptr;
    // An empty slot answers 0, as there is nothing to release.
    if (!holder) return 0;
    bool shared = false;
    // Walking by pointer-to-link lets the head and inner nodes be unlinked in the same way.
    for (CoreInteropObserver** link = &GlobalCoreInteropObservers; *link;) {
        if (*link == holder) {
            *link = holder->Next;
            // After unlinking, *link already names the next node, so the advance below must be
            // skipped or that node would go unchecked.
            continue;
        }
        if ((*link)->Callback == holder->Callback) shared = true;
        link = &(*link)->Next;
    }
    // The callback is saved first because the holder cannot be read once it is freed.
    InteropExecuteCallback* callback = holder->Callback;
    Memory_Free(holder, sizeof(CoreInteropObserver));
    if (!shared && callback) Interop_RemoveExecuteCallback(&callback);
    return 1;
}

// This maps a script class name to the invoke function the bridge calls for its methods.
// CreateInstance also compares that function pointer to choose which instance, if any, to build.
struct CoreInteropClass {
    const char* Name;
    InteropInvokeFunc Invoke;
};

const CoreInteropClass kClasses[] = {
    {"QVR.Process", Process_Invoke},     {"QVR.Pipe", Pipe_Invoke},
    {"QVR.NotificationCenter", NotificationCenter_Invoke},
    {"QVR.Registry", Registry_Invoke},   {"QVR.FileSystem", Path_Invoke},
    {"QVR.Platform", Platform_Invoke},   {"QVR.Analytics", Analytics_Invoke},
    {"QVR.WebGet", WebGet_Invoke},
};

} // namespace

// These four entry points do no work and report success, so the bridge may call them in any order.
int64_t CoreInterop_Init() {
    return 1;
}

int64_t CoreInterop_Remove() {
    return 1;
}

int64_t CoreInterop_SetOverride(const char*, void*) {
    return 1;
}

int64_t CoreInterop_SetOption(const char*, const char*) {
    return 1;
}

int64_t CoreInterop_CreateInstance(const char* className, char* id, int32_t idSize, void* executeUser,
                                   InteropExecuteFunc executeFunction, InteropInvokeFunc* invoke,
                                   InteropReleaseFunc* release, InteropProcessFunc* process,
                                   void** userContext) {
    // The four out pointers are required. They are cleared first, so every failure return below
    // leaves no invoke, release, process function or context behind.
    ASSERT_POINTER(invoke);
    ASSERT_POINTER(release);
    ASSERT_POINTER(process);
    ASSERT_POINTER(userContext);
    *invoke = nullptr;
    *release = nullptr;
    *process = nullptr;
    *userContext = nullptr;
    // Class names are matched exactly, case included, by strcmp; an unknown or null name answers
    // 0.
    if (!className) return 0;
    const CoreInteropClass* found = nullptr;
    for (const CoreInteropClass& c : kClasses) {
        if (strcmp(c.Name, className) == 0) found = &c;
    }
    if (!found) return 0;
    // The id is optional: a null buffer or a size of 0 or less skips writing it.
    const bool hasId = id && idSize > 0;
    // Only Process and Pipe get an object of their own with release and process functions. A
    // notification centre gets a holder with a release function but no process function. Every
    // other class in the table gets just its invoke function and a null context.
    if (found->Invoke == Process_Invoke) {
        Process* made = nullptr;
        if (!Process_Create(&made) || !made) return 0;
        if (hasId) Process_GetInstanceId(made, id, idSize);
        *release = ReleaseProcess;
        *process = ProcessProcess;
        *userContext = made;
    } else if (found->Invoke == Pipe_Invoke) {
        Pipe* made = nullptr;
        if (!Pipe_Create(&made) || !made) return 0;
        if (hasId) Pipe_GetInstanceId(made, id, idSize);
        *release = ReleasePipe;
        *process = ProcessPipe;
        *userContext = made;
    } else if (found->Invoke == NotificationCenter_Invoke) {
        InteropExecuteCallback* callback = nullptr;
        // Each notification centre instance registers the bridge's execute function, then records
        // that registration in a new holder pushed on the head of the global list. ReleaseObserver
        // scans that list to tell whether a registration is still shared.
        if (!Interop_AddExecuteCallback(&callback, executeUser, executeFunction) || !callback) return 0;
        CoreInteropObserver* holder =
            static_cast<CoreInteropObserver*>(Memory_AllocZero(sizeof(CoreInteropObserver)));
        holder->Callback = callback;
        holder->Next = GlobalCoreInteropObservers;
        GlobalCoreInteropObservers = holder;
        *release = ReleaseObserver;
        *userContext = holder;
    }
    *invoke = found->Invoke;
    return 1;
}

// ---- QVR.NotificationCenter -------------------------------------------------------------------

int64_t NotificationCenter_Invoke(void*, Dictionary* request, Dictionary* response) {
    // ApiGen_GetMethod yields the method name and its hash. A request without a readable method
    // answers 0 and leaves the response untouched.
    const char* method = nullptr;
    uint32_t hash = 0;
    if (!ApiGen_GetMethod(request, "NotificationCenter", &method, &hash)) return 0;
    // A fresh reader for each call, carrying the class and method names so that its failures and
    // log lines name the call.
    CoreInteropArgs a(request, "NotificationCenter", method);
    int64_t result = 0;
    // Each case reads all of its arguments before testing Ok() once, so one missing or mistyped
    // argument skips the operation, and ReturnBoolean then sends false and returns 0.
    switch (hash) {
    case 0x2465756e: { // addObserver
        const char* type = a.String("type");
        const char* notification = a.String("notification");
        const char* callbackId = a.String("callbackId");
        if (a.Ok()) result = NotificationCenter_AddObserverInterop(type, notification, callbackId);
        break;
    }
    case 0x534c5815: { // releaseInteropReference
        const char* instanceId = a.String("instanceId");
        if (a.Ok()) result = NotificationCenter_ReleaseInteropReference(instanceId);
        break;
    }
    case 0x562fa096: { // removeObserver
        const char* type = a.String("type");
        const char* notification = a.String("notification");
        const char* callbackId = a.String("callbackId");
        if (a.Ok()) result = NotificationCenter_RemoveObserverInterop(type, notification, callbackId);
        break;
    }
    case 0x580d3f03: { // removeInstanceObserver
        const char* type = a.String("type");
        const char* notification = a.String("notification");
        const char* sender = a.String("sender");
        const char* callbackId = a.String("callbackId");
        if (a.Ok())
            result = NotificationCenter_RemoveInstanceObserverInterop(type, notification, sender, callbackId);
        break;
    }
    case 0x58de09cf: { // fire
        const char* type = a.String("type");
        const char* notification = a.String("notification");
        const char* sender = a.String("sender");
        const char* info = a.String("info");
        if (a.Ok()) result = NotificationCenter_FireInterop(type, notification, sender, info);
        break;
    }
    case 0x9936d42f: { // fireAfterDelay
        const char* type = a.String("type");
        const char* notification = a.String("notification");
        const char* sender = a.String("sender");
        const int32_t delay = a.Int32("delay");
        const char* info = a.String("info");
        if (a.Ok()) result = NotificationCenter_FireAfterDelayInterop(type, notification, sender, delay, info);
        break;
    }
    case 0x9bef5c22: { // addRefInteropReference
        const char* instanceId = a.String("instanceId");
        if (a.Ok()) result = NotificationCenter_AddRefInteropReference(instanceId);
        break;
    }
    case 0xa0a986bb: { // addInstanceObserver
        const char* type = a.String("type");
        const char* notification = a.String("notification");
        const char* sender = a.String("sender");
        const char* callbackId = a.String("callbackId");
        if (a.Ok())
            result = NotificationCenter_AddInstanceObserverInterop(type, notification, sender, callbackId);
        break;
    }
    // An unknown hash answers 0 without writing returnValue.
    default:
        return 0;
    }
    return CoreInterop_ReturnBoolean(response, a, result);
}

// ---- QVR.WebGet ----------------------------------------------------------------------------------

int64_t WebGet_Invoke(void*, Dictionary* request, Dictionary* response) {
    const char* method = nullptr;
    uint32_t hash = 0;
    if (!ApiGen_GetMethod(request, "WebGet", &method, &hash)) return 0;
    CoreInteropArgs a(request, "WebGet", method);
    int64_t result = 0;
    switch (hash) {
    case 0x077907eb: { // redirectAddMacro
        const char* key = a.String("key");
        const char* value = a.String("value");
        if (a.Ok()) result = WebGet_RedirectAddMacro(key, value);
        break;
    }
    case 0x173b777a: { // redirectAdd
        const char* name = a.String("name");
        // flags is read as a signed integer and cast to unsigned for the rule; for example, -1
        // arrives as 0xFFFFFFFF with every bit set.
        const int32_t flags = a.Int32("flags");
        const uint32_t mutableRule = a.Boolean("mutable");
        const char* pattern = a.String("pattern");
        const char* replacement = a.String("replacement");
        const int32_t compileOptions = a.Int32("compileOptions");
        const int32_t subOptions = a.Int32("subOptions");
        if (a.Ok())
            result = WebGet_RedirectAdd(name, (uint32_t)flags, mutableRule, pattern, replacement, compileOptions,
                                        subOptions);
        break;
    }
    // No argument is read here, so a.Ok() stays true and the result is always reported.
    case 0x8df35bcb: // redirectClearAll
        result = WebGet_RedirectClearAll();
        break;
    case 0xb54ee323: { // redirectRemove
        const char* name = a.String("name");
        if (a.Ok()) result = WebGet_RedirectRemove(name);
        break;
    }
    case 0xc07b1b3d: { // authorize
        const char* url = a.String("url");
        if (a.Ok()) result = WebGet_Authorize(url);
        break;
    }
    case 0xc30c9e2b: { // redirect
        const int32_t flags = a.Int32("flags");
        const char* url = a.String("url");
        // The rewritten URL is written into a local buffer and returned as a string instead of a
        // boolean. When the arguments failed, the redirect is skipped and "" is sent.
        CoreInteropText out;
        if (a.Ok()) WebGet_RedirectInterop((uint32_t)flags, url, out.Text, CORE_INTEROP_TEXT_SIZE);
        return CoreInterop_ReturnString(response, a, out.Text);
    }
    case 0xce53a872: { // redirectRemoveMacro
        const char* key = a.String("key");
        if (a.Ok()) result = WebGet_RedirectRemoveMacro(key);
        break;
    }
    default:
        return 0;
    }
    return CoreInterop_ReturnBoolean(response, a, result);
}

// ---- QVR.Analytics -------------------------------------------------------------------------------

int64_t Analytics_Invoke(void*, Dictionary* request, Dictionary* response) {
    const char* method = nullptr;
    uint32_t hash = 0;
    if (!ApiGen_GetMethod(request, "Analytics", &method, &hash)) return 0;
    CoreInteropArgs a(request, "Analytics", method);
    int64_t result = 0;
    switch (hash) {
    case 0x3bb9492c: { // extend
        const char* info = a.String("info");
        if (a.Ok()) result = Analytics_ExtendInterop(info);
        break;
    }
    case 0xc232500a: { // setEnabled
        const uint32_t enabled = a.Boolean("enabled");
        if (a.Ok()) result = Analytics_SetEnabled(enabled);
        break;
    }
    // Both texts must be present; a missing info skips the event just as a missing name does.
    case 0xc38ded2b: { // sendEvent
        const char* eventName = a.String("eventName");
        const char* info = a.String("info");
        if (a.Ok()) result = Analytics_SendEventInterop(eventName, info);
        break;
    }
    default:
        return 0;
    }
    return CoreInterop_ReturnBoolean(response, a, result);
}
