// The page side of the script bridge: the native functions of the page object, each turned into a
// synchronous request to the pseudo-host "interop" run as script in the calling page, and the
// callback message the browser process sends to a page.
#include "host/cef/cef_script_bridge.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/runtime/class_family.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "skin/script_invoker.h"

namespace {

struct InvokerHandler final : CEFV8Handler {
    CEF5414CEFScriptInvoker* Owner = nullptr;
    void AddRef() override;
    void Release() override;
    bool Execute(const char* name, CEFV8Value* object, int32_t count, CEFV8Value* const* arguments,
                 CEFV8Value** result, std::string* exception) override;
};

// Stored and loaded atomically, so any thread may read it.
std::atomic<CEFRenderEngine*> GlobalRenderEngine{nullptr};

// Room for the script around its values; a script never needs less.
constexpr int32_t kScriptSlack = 320;
// Size of the buffer the digest string is written into.
constexpr int32_t kHashSize = 320;
// The largest string length Hash accepts, in both bytes and UTF-16 units.
constexpr int64_t kMaxUnits = 2147483647;

} // namespace

struct CEF5414CEFScriptInvoker {
    Class Header;
    ClassPrint Print;
    // Created with the object and released on delete; it computes digests and reports their
    // errors.
    ScriptInvoker* Invoker;
    // The script of the call under way; grown on demand, never shrunk.
    char* Script;
    // The size that was allocated, which Memory_Free needs back.
    int32_t ScriptCapacity;
    // The object the engine holds; its references count on the whole invoker.
    InvokerHandler Handler;
};

namespace {

void PreparePrint(CEF5414CEFScriptInvoker* invoker) {
    ClassPrint_Prepare(&invoker->Print, invoker, "CEF5414CEFScriptInvoker", ClassPrint_DefaultCallback);
}

int64_t DeleteHandle(void** handle) {
    return CEF5414CEFScriptInvoker_Delete(reinterpret_cast<CEF5414CEFScriptInvoker**>(handle));
}

void InvokerHandler::AddRef() { Class_AddRef(Owner); }
// Class_ReleaseInt is given a local copy, so Owner stays intact.
void InvokerHandler::Release() {
    void* handle = Owner;
    Class_ReleaseInt(&handle, __FILE__, __LINE__);
}

// A non-zero answer means the call was handled, even when it ends in an exception.
bool InvokerHandler::Execute(const char* name, CEFV8Value* object, int32_t count, CEFV8Value* const* arguments,
                             CEFV8Value** result, std::string* exception) {
    return CEFScriptInvoker_Execute(this, name, object, count, arguments, result, exception) != 0;
}

// Releases the reference if there is one and nulls the pointer.
template <typename T> void Drop(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// The unreserved characters of RFC 3986, which a URL never encodes.
bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Appends text so that it reads back unchanged inside a '...' script literal: the literal can
// neither be closed nor escaped out of, and no line break ends it. With query set every byte
// outside the unreserved set is percent-encoded: a URL parser drops tabs and line breaks, trims
// spaces and splits at '&', '#' and '=', and the browser side percent-decodes the value whole.
void AppendLiteral(std::string* out, const std::string& text, bool query) {
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char c = (unsigned char)text[i];
        char escape[8];
        if (query && !Unreserved(c)) {
            // For example, "a b&c" becomes "a%20b%26c".
            snprintf(escape, sizeof(escape), "%%%02X", c);
            out->append(escape);
        } else if (c == '\\' || c == '\'') {
            out->push_back('\\');
            out->push_back((char)c);
        } else if (c < 0x20 || c == 0x7F) {
            // Control bytes become hex escapes; a newline becomes "\x0a".
            snprintf(escape, sizeof(escape), "\\x%02x", c);
            out->append(escape);
        } else if (c == 0xE2 && i + 2 < text.size() && (unsigned char)text[i + 1] == 0x80 &&
                   ((unsigned char)text[i + 2] == 0xA8 || (unsigned char)text[i + 2] == 0xA9)) {
            // U+2028 and U+2029 end a line in older script grammars.
            out->append((unsigned char)text[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
            // The two extra bytes of the sequence are consumed here.
            i += 2;
        } else {
            out->push_back((char)c);
        }
    }
}

// The value must be strictly shorter than the size, leaving room for a terminator: a size of 64
// accepts at most 63 bytes.
bool Fits(const std::string& value, int32_t size) { return value.size() < (size_t)size; }

bool HasApostrophe(const std::string& value) { return value.find('\'') != std::string::npos; }

// A null value reads as the empty string.
std::string StringArgument(CEFV8Value* value) { return value ? value->GetStringValue() : std::string(); }

// Checks the index against the count before touching the array.
bool IsString(int32_t count, CEFV8Value* const* arguments, int32_t index) {
    return index < count && arguments && arguments[index] && arguments[index]->IsString();
}

// UTF-16 units of UTF-8 text: one per character, two for one beyond the basic plane.
int64_t Utf16Units(const std::string& text) {
    int64_t units = 0;
    for (unsigned char c : text) {
        // Each byte that is not a continuation byte counts once, and a four-byte lead counts once
        // more. For example, "a€😀" gives 1 + 1 + 2 = 4.
        if ((c & 0xC0) != 0x80) units++;
        if (c >= 0xF0) units++;
    }
    return units;
}

// The UTF-16 form of the UTF-8 text the engine hands over (a byte that starts no valid sequence
// becomes U+FFFD, as the engine's own conversion does).
std::u16string ToUtf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = (unsigned char)text[i];
        // The lead byte gives the sequence length. A stray continuation byte, or a lead from F8
        // up, gives 0.
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        uint32_t point = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (size_t k = 1; k < n; k++) {
            // A sequence that is cut short or broken is treated as invalid.
            if (i + k >= text.size() || ((unsigned char)text[i + k] & 0xC0) != 0x80) {
                n = 0;
                break;
            }
            point = (point << 6) | ((unsigned char)text[i + k] & 0x3Fu);
        }
        // The minimums reject overlong forms. For example, C0 80 decodes to 0, which is below
        // 0x80, so it yields U+FFFD and the scan advances one byte; the lone 80 then yields a
        // second U+FFFD.
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (n == 0 || point < kMin[n] || point > 0x10FFFF || (point >= 0xD800 && point < 0xE000)) {
            out += (char16_t)0xFFFD;
            i++;
            continue;
        }
        i += n;
        // A surrogate pair is formed. For example, U+1F600 less 0x10000 is 0xF600, which gives
        // D83D and then DE00.
        if (point >= 0x10000) {
            out += (char16_t)(0xD800 + ((point - 0x10000) >> 10));
            out += (char16_t)(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            out += (char16_t)point;
        }
    }
    return out;
}

CEFV8Value* Bool(CEFRenderEngine* engine, bool value) { return engine->CreateBool(value); }

// Runs one request in the entered context and turns its [status, responseText] into the answer.
void Interop(CEF5414CEFScriptInvoker* invoker, const char* call, const char* method, const std::string& a,
             const std::string& b, const std::string& c, const std::string* body, const char* const labels[3],
             CEFV8Value** result, std::string* exception) {
    // An empty first value, or an apostrophe in any value, ends the call with neither a result nor
    // an exception.
    if (a.empty() || HasApostrophe(a) || HasApostrophe(b) || HasApostrophe(c)) return;
    CEFRenderEngine* engine = CEFRenderEngine_Get();
    if (!engine) return;
    // Values the browser side cannot hold whole are refused here, where the page learns why.
    const std::string* values[3] = {&a, &b, &c};
    // The first and third values are checked against the ID size and the second against the
    // type-name size.
    const int32_t sizes[3] = {CEFINTEROP_ID_SIZE, CEFINTEROP_TYPE_NAME_SIZE, CEFINTEROP_ID_SIZE};
    for (int32_t i = 0; i < 3; i++) {
        // A null label skips that value's check; Invoke checks only its instance ID.
        if (labels[i] && !Fits(*values[i], sizes[i])) {
            *exception = std::string(call) + " - Argument too long (" + labels[i] + ")";
            return;
        }
    }
    // The context's reference is dropped on every path below.
    CEFV8Context* context = engine->GetEnteredContext();
    if (!context) return;
    std::string script;
    CEFScriptInvoker_BuildScript(method, a, b, c, body, &script);
    // The count includes the terminating byte.
    const int64_t needed = (int64_t)script.size() + 1;
    if (needed > invoker->ScriptCapacity) {
        // The new capacity must still fit in an int32_t.
        if (needed + kScriptSlack > 0x7FFFFFFF) {
            *exception = std::string(call) + " - Argument too long";
            Drop(context);
            return;
        }
        if (invoker->Script) Memory_Free(invoker->Script, invoker->ScriptCapacity);
        // The buffer grows to the need plus the slack. For example, a 1000-byte script with a
        // capacity of 500 leads to a capacity of 1321.
        invoker->ScriptCapacity = (int32_t)(needed + kScriptSlack);
        invoker->Script = static_cast<char*>(Memory_Alloc(invoker->ScriptCapacity));
    }
    memcpy(invoker->Script, script.c_str(), (size_t)needed);
    CEF5414CEFScriptInvoker_VerboseLog(invoker, LOG_LEVEL_DEBUG, "%s %s\n", method, a.c_str());

    CEFV8Value* answer = nullptr;
    std::string thrown;
    // When evaluation fails, the page receives the thrown text as the exception.
    if (!engine->Eval(context, invoker->Script, &answer, &thrown)) {
        *exception = thrown;
        Drop(answer);
        Drop(context);
        return;
    }
    int32_t status = 0;
    std::string text;
    bool hasText = false;
    if (answer && answer->IsArray()) {
        CEFV8Value* first = answer->GetValueAt(0);
        CEFV8Value* second = answer->GetValueAt(1);
        if (first && first->IsInt()) status = first->GetIntValue();
        if (second && second->IsString()) {
            text = second->GetStringValue();
            hasText = !text.empty();
        }
        Drop(first);
        Drop(second);
    }
    // Status 200 or 201 gives the response text, or true when the text is empty. Any other status,
    // including 0 when the answer is not an array, gives false.
    if (status == 200 || status == 201)
        *result = hasText ? engine->CreateString(text.c_str()) : Bool(engine, true);
    else
        *result = Bool(engine, false);
    Drop(answer);
    Drop(context);
}

void Hash(CEF5414CEFScriptInvoker* invoker, const std::string& algorithm, const std::string& value,
          CEFV8Value** result, std::string* exception) {
    CEFRenderEngine* engine = CEFRenderEngine_Get();
    if (!engine) return;
    const int64_t units = Utf16Units(value);
    // A value that is too long is refused with an exception that gives its UTF-16 length.
    if (units >= kMaxUnits + 1 || value.size() > (size_t)kMaxUnits) {
        char text[96];
        snprintf(text, sizeof(text), "Data length (%zd) exceeds max size (%d)\n", (ssize_t)units, (int32_t)kMaxUnits);
        *exception = text;
        return;
    }
    // The page's string is digested as UTF-16; it arrives here as UTF-8.
    const std::u16string text = ToUtf16(value);
    char digest[kHashSize];
    // On success, the digest string becomes the result; otherwise the page receives the invoker's
    // error text.
    if (ScriptInvoker_HashUtf16(invoker->Invoker, algorithm.c_str(), reinterpret_cast<const uint16_t*>(text.data()),
                                (int32_t)text.size(), digest, (int32_t)sizeof(digest)))
        *result = engine->CreateString(digest);
    else
        *exception = ScriptInvoker_GetErrorString(invoker->Invoker);
}

} // namespace

int64_t CEFRenderEngine_Set(CEFRenderEngine* engine) {
    GlobalRenderEngine.store(engine);
    return 1;
}

CEFRenderEngine* CEFRenderEngine_Get() { return GlobalRenderEngine.load(); }

// Links the handler to its owner and creates the ScriptInvoker used for hashing. It returns 1.
int64_t CEF5414CEFScriptInvoker_Create(CEF5414CEFScriptInvoker** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    auto* invoker = Class_New(CEF5414CEFScriptInvoker, CEFSCRIPTINVOKER_CLASS_ID, DeleteHandle);
    invoker->Handler.Owner = invoker;
    ScriptInvoker_Create(&invoker->Invoker);
    *handle = invoker;
    return 1;
}

int64_t CEF5414CEFScriptInvoker_Delete(CEF5414CEFScriptInvoker** handle) {
    ASSERT_POINTER(handle);
    CEF5414CEFScriptInvoker* invoker = *handle;
    CLASS_CHECK(invoker, CEFSCRIPTINVOKER_CLASS_ID);
    // The script buffer is freed with the capacity it was allocated with.
    if (invoker->Script) Memory_Free(invoker->Script, invoker->ScriptCapacity);
    ScriptInvoker_Release(&invoker->Invoker);
    Class_Delete(invoker);
    *handle = nullptr;
    return 1;
}

CLASS_BASICS(CEF5414CEFScriptInvoker, CEF5414CEFScriptInvoker, CEFSCRIPTINVOKER_CLASS_ID)
CLASS_PRINT_FAMILY(CEF5414CEFScriptInvoker, CEF5414CEFScriptInvoker, CEFSCRIPTINVOKER_CLASS_ID, PreparePrint)

CEFV8Handler* CEF5414CEFScriptInvoker_GetV8Handler(CEF5414CEFScriptInvoker* invoker) {
    CLASS_CHECK(invoker, CEFSCRIPTINVOKER_CLASS_ID);
    invoker->Handler.AddRef();
    return &invoker->Handler;
}

int64_t CEFScriptInvoker_BuildScript(const char* method, const std::string& a, const std::string& b,
                                     const std::string& c, const std::string* body, std::string* script) {
    ASSERT_POINTER(method);
    ASSERT_POINTER(script);
    script->clear();
    // The body's share is doubled to allow for escapes.
    script->reserve(kScriptSlack + a.size() + b.size() + c.size() + (body ? body->size() * 2 : 0));
    script->append("(()=>{var req=new XMLHttpRequest();req.open('");
    AppendLiteral(script, method, false);
    script->append("','https://interop/?a=");
    AppendLiteral(script, a, true);
    if (body) {
        // The binding is data: parsed as JSON, never evaluated, and sent in its normalised form.
        script->append("',false);req.send(JSON.stringify(JSON.parse('");
        AppendLiteral(script, *body, false);
        script->append("')));");
    } else {
        script->append("&b=");
        AppendLiteral(script, b, true);
        script->append("&c=");
        AppendLiteral(script, c, true);
        script->append("',false);req.send(null);");
    }
    script->append("return[req.status,req.responseText];})()");
    return Fits(a, CEFINTEROP_ID_SIZE) && Fits(b, CEFINTEROP_TYPE_NAME_SIZE) && Fits(c, CEFINTEROP_ID_SIZE) ? 1 : 0;
}

// A null name or an unknown name returns 0, so the engine treats the call as unhandled. A known
// name returns 1, even when it is refused with an exception.
int64_t CEFScriptInvoker_Execute(CEFV8Handler* handler, const char* name, CEFV8Value*, int32_t count,
                                 CEFV8Value* const* arguments, CEFV8Value** result, std::string* exception) {
    ASSERT_POINTER(handler);
    ASSERT_POINTER(result);
    ASSERT_POINTER(exception);
    CEF5414CEFScriptInvoker* invoker = static_cast<InvokerHandler*>(handler)->Owner;
    CLASS_CHECK(invoker, CEFSCRIPTINVOKER_CLASS_ID);
    if (!name) return 0;
    const std::string call = name;
    // Sets the exception and reports the call as handled.
    auto refuse = [&](const char* text) {
        *exception = text;
        return 1;
    };
    // invoke sends its second argument as a JSON body by POST; only the instance ID is checked for
    // length.
    if (call == "invoke") {
        if (count < 2) return refuse("Invoke - Invalid argument count");
        if (!IsString(count, arguments, 0)) return refuse("Invoke - Invalid argument type (instanceId)");
        if (!IsString(count, arguments, 1)) return refuse("Invoke - Invalid argument type (method)");
        const std::string binding = StringArgument(arguments[1]);
        static const char* const labels[3] = {"instanceId", nullptr, nullptr};
        Interop(invoker, "Invoke", "POST", StringArgument(arguments[0]), "", "", &binding, labels, result, exception);
        return 1;
    }
    if (call == "createInstance") {
        if (count < 2) return refuse("CreateInstance - Invalid argument count");
        if (!IsString(count, arguments, 0)) return refuse("CreateInstance - Invalid argument type (window instance id)");
        if (!IsString(count, arguments, 1)) return refuse("CreateInstance - Invalid argument type (type name)");
        // The third argument is optional and becomes empty when it is not a string.
        const std::string c = IsString(count, arguments, 2) ? StringArgument(arguments[2]) : std::string();
        static const char* const labels[3] = {"window instance id", "type name", "instance id"};
        Interop(invoker, "CreateInstance", "GET", StringArgument(arguments[0]), StringArgument(arguments[1]), c,
                nullptr, labels, result, exception);
        return 1;
    }
    // releaseInstance and hasInstance differ only in their name strings and method, DELETE or
    // HEAD.
    if (call == "releaseInstance" || call == "hasInstance") {
        const bool release = call == "releaseInstance";
        if (count < 1) return refuse(release ? "ReleaseInstance - Invalid argument count" : "HasInstance - Invalid argument count");
        if (!IsString(count, arguments, 0))
            return refuse(release ? "ReleaseInstance - Invalid argument type (instance id)"
                                  : "HasInstance - Invalid argument type (instance id)");
        static const char* const labels[3] = {"instance id", nullptr, nullptr};
        Interop(invoker, release ? "ReleaseInstance" : "HasInstance", release ? "DELETE" : "HEAD",
                StringArgument(arguments[0]), "", "", nullptr, labels, result, exception);
        return 1;
    }
    if (call == "hash") {
        if (count < 2) return refuse("Hash - Invalid argument count");
        if (!IsString(count, arguments, 0)) return refuse("Hash - Invalid argument type (algorithm)");
        if (!IsString(count, arguments, 1)) return refuse("Hash - Invalid argument type (value)");
        Hash(invoker, StringArgument(arguments[0]), StringArgument(arguments[1]), result, exception);
        return 1;
    }
    return 0;
}

// Sends a "CEFScriptTask_Run" message to the render process of the browser's main frame, with null
// strings sent as empty. It returns 1 once the message is sent, and 0 when there is no browser,
// engine, frame or message.
int64_t CEF5414CEFScriptTask_Run(CEFBrowser* browser, const char* first, const char* second) {
    CEFEngine* engine = CEFEngine_Get();
    if (!browser || !engine) return 0;
    CEFFrame* frame = browser->GetMainFrame();
    if (!frame) return 0;
    CEFProcessMessage* message = engine->CreateProcessMessage("CEFScriptTask_Run");
    if (!message) {
        Drop(frame);
        return 0;
    }
    message->SetString(0, first ? first : "");
    message->SetString(1, second ? second : "");
    frame->SendProcessMessage(CEF_PROCESS_RENDERER, message);
    Drop(message);
    Drop(frame);
    return 1;
}
