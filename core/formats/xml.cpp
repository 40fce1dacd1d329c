// The XML object: creation, settings, the print family, the load entry points that feed the
// scanner, and the tree builders used to make documents in code.
#include "core/formats/xml.h"

#include "core/runtime/class_family.h"

#include <cstring>

#include "core/formats/xml_internal.h"
#include "core/platform/document_stream.h"
#include "core/platform/buffered_stream.h"
#include "core/platform/file.h"
#include "core/platform/memory_stream.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"

// Each entry pairs an error code with its name. XML_TranslateError scans the entries in order and
// answers the first name whose code matches.
const XmlErrorString XML_ErrorStringTable[8] = {
    {0, "Unknown"},    {1, "ZeroLength"},     {2, "Truncated"}, {3, "Syntax"},
    {4, "Depth"},      {5, "NameLength"},     {6, "Encoding"},  {7, "Reference"},
};

namespace {

// XML_LoadStream allocates one 64 KiB buffer for each load and reads the stream in pieces of this
// size until it ends or scanning fails.
constexpr uint32_t kReadChunk = 64 * 1024;
// The token buffer starts with 256 bytes and holds an empty string when the object is created.
constexpr int32_t kTokenStart = 256;

// This adapter has the signature the class header expects, so the header can free an XML through
// an untyped handle. XML_Delete then nulls that handle.
int64_t DeleteHandle(void** handle) {
    return XML_Delete(reinterpret_cast<XML**>(handle));
}

// This binds the print state to this object under the class name "XML", with XML_PrintInternal as
// its output.
void PreparePrint(XML* xml) {
    ClassPrint_Prepare(&xml->Print, xml, "XML", XML_PrintInternal);
}

// The key of an attribute: "-" and the name, at most 319 bytes.
void AttributeKey(char* key, const char* name) {
    // The '-' prefix keeps attribute keys apart from element keys in the same dictionary, as
    // "-version" under "?xml" shows.
    key[0] = '-';
    // The name goes after the one-byte prefix, so the copy is given one byte less than the key
    // buffer.
    String_CopyLengthSafe(key + 1, XML_KEY_TEXT_SIZE - 1, name, (int32_t)strlen(name));
}

} // namespace

// The object pointer is ignored. The message goes to the log at debug level, and the function
// always answers 1.
int64_t XML_PrintInternal(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Log_PrintVInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, format, 1, args);
    va_end(args);
    return 1;
}

int64_t XML_Create(XML** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    // The memory is zeroed, so every field not set below starts at zero or null. This covers the
    // dictionary, the error, the text buffers, KeepText and the callback.
    XML* xml = static_cast<XML*>(Memory_AllocZero(sizeof(XML)));
    xml->Header.ClassId = XML_CLASS_ID;
    // The count of 1 is the caller's reference.
    xml->Header.RefCount = 1;
    xml->Header.Delete = DeleteHandle;
    // Minify is the only setting with a non-zero default.
    xml->Minify = 1;
    xml->TokenCapacity = kTokenStart;
    xml->Token = static_cast<char*>(Memory_Alloc(kTokenStart));
    // The buffer is terminated at once, so the token reads as an empty string before any scan.
    xml->Token[0] = 0;
    XML_ResetState(xml);
    *handle = xml;
    return 1;
}

int64_t XML_Delete(XML** handle) {
    ASSERT_POINTER(handle);
    XML* xml = *handle;
    CLASS_CHECK(xml, XML_CLASS_ID);
    // Each buffer is freed with the capacity recorded for it. The capacity fields must therefore
    // always match the real allocation sizes.
    if (xml->Token) Memory_Free(xml->Token, xml->TokenCapacity);
    if (xml->PendingText) Memory_Free(xml->PendingText, xml->PendingTextCapacity);
    if (xml->HeldText) Memory_Free(xml->HeldText, xml->HeldTextCapacity);
    // The class id is cleared before the block is freed, so the header no longer matches
    // XML_CLASS_ID. The bound dictionary is not freed here, because it belongs to the caller.
    xml->Header.ClassId = 0;
    Memory_Free(xml, sizeof(XML));
    *handle = nullptr;
    return 1;
}

CLASS_BASICS(XML, XML, XML_CLASS_ID)

int64_t XML_SetDictionaryHandle(XML* xml, Dictionary* dict) {
    CLASS_CHECK(xml, XML_CLASS_ID);
    // The dictionary is only referenced, not owned. XML_Reset and every load empty it, so it must
    // stay alive while it is bound.
    xml->Dict = dict;
    return 1;
}

int64_t XML_GetDictionaryHandle(XML* xml, Dictionary** dict) {
    CLASS_CHECK(xml, XML_CLASS_ID);
    ASSERT_POINTER(dict);
    *dict = xml->Dict;
    // When no dictionary is bound, this answers 0 and still writes null to *dict.
    return xml->Dict != nullptr;
}

int64_t XML_SetMinify(XML* xml, uint32_t value) {
    CLASS_CHECK(xml, XML_CLASS_ID);
    // Any value is stored as given, whereas KeepText is reduced to 0 or 1.
    xml->Minify = value;
    return 1;
}

int64_t XML_GetMinify(XML* xml, uint32_t* value) {
    CLASS_CHECK(xml, XML_CLASS_ID);
    ASSERT_POINTER(value);
    *value = xml->Minify;
    return 1;
}

int64_t XML_SetKeepText(XML* xml, uint32_t value) {
    CLASS_CHECK(xml, XML_CLASS_ID);
    xml->KeepText = value ? 1 : 0;
    return 1;
}

int64_t XML_SetValueCallback(XML* xml, void* user, XmlValueCallback callback) {
    CLASS_CHECK(xml, XML_CLASS_ID);
    // The user pointer and the callback are replaced together.
    xml->CallbackUser = user;
    xml->Callback = callback;
    return 1;
}

int64_t XML_SetLastError(XML* xml, uint32_t code) {
    CLASS_CHECK(xml, XML_CLASS_ID);
    // Any code is stored. A non-zero code ends XML_LoadStream's read loop at the loop's next
    // check.
    xml->Error = code;
    return 1;
}

int64_t XML_GetLastError(XML* xml, uint32_t* code) {
    CLASS_CHECK(xml, XML_CLASS_ID);
    ASSERT_POINTER(code);
    *code = xml->Error;
    return 1;
}

const char* XML_TranslateError(uint32_t code) {
    for (const XmlErrorString& entry : XML_ErrorStringTable)
        if (entry.Code == code) return entry.Name;
    return "Unknown";
}

int64_t XML_Reset(XML* xml) {
    CLASS_CHECK(xml, XML_CLASS_ID);
    // Every load entry point calls this first, so a new document is never scanned on top of the
    // state or tree of an earlier one.
    XML_ResetState(xml);
    if (xml->Dict) Dictionary_Reset(xml->Dict);
    return 1;
}

int64_t XML_LoadStream(XML* xml, Stream* stream) {
    CLASS_CHECK(xml, XML_CLASS_ID);
    ASSERT_POINTER(stream);
    XML_Reset(xml);
    // The stream's error is cleared so the checks after the loop see only failures from this load.
    Stream_ClearLastError(stream);
    uint8_t* chunk = static_cast<uint8_t*>(Memory_Alloc(kReadChunk));
    bool any = false;
    bool streamFailed = false;
    // The loop stops as soon as scanning sets an error, leaving the rest of the stream unread.
    while (xml->Error == 0) {
        uint32_t read = 0;
        const int64_t ok = Stream_Read(stream, chunk, kReadChunk, &read);
        // A failed read counts as a stream failure only when the stream also reports an error. A
        // read of zero bytes without an error is the end of the input.
        if (!ok && Stream_HasError(stream)) streamFailed = true;
        if (read == 0 || streamFailed) break;
        any = true;
        XML_ScanBytes(xml, chunk, read);
    }
    Memory_Free(chunk, kReadChunk);
    // After a stream failure the scan is not finished and xml->Error stays as it was. The stream's
    // own error is what the caller sees.
    if (streamFailed) return 0;
    // A stream that gave no bytes at all is reported as ZeroLength.
    if (!any && xml->Error == 0) xml->Error = XML_ERROR_ZERO_LENGTH;
    // The scan is finished only after all input has been scanned without error.
    if (xml->Error == 0) XML_ScanFinish(xml);
    if (xml->Error != 0) {
        // The XML error code is copied onto the stream unless the stream already holds an error of
        // its own.
        if (!Stream_HasError(stream)) Stream_SetLastError(stream, (int32_t)xml->Error);
        return 0;
    }
    return Stream_HasError(stream) ? 0 : 1;
}

int64_t XML_LoadBuffer(XML* xml, const void* bytes, uint32_t length) {
    CLASS_CHECK(xml, XML_CLASS_ID);
    XML_Reset(xml);
    // The length is checked before the pointer, so a null pointer with length 0 is allowed and
    // ends as ZeroLength.
    if (length == 0) {
        xml->Error = XML_ERROR_ZERO_LENGTH;
        return 0;
    }
    ASSERT_POINTER(bytes);
    // The whole buffer goes to the scanner in one call, and the load's result is whatever
    // XML_ScanFinish answers.
    XML_ScanBytes(xml, static_cast<const uint8_t*>(bytes), length);
    return XML_ScanFinish(xml);
}

int64_t XML_LoadStringV(XML* document, const char* format, va_list args) {
    CLASS_CHECK(document, XML_CLASS_ID);
    ASSERT_POINTER(format);
    // The text is formatted first and then loaded through XML_LoadBuffer.
    return Document_LoadPrinted(document, DocumentBufferCall<XML, XML_LoadBuffer>, false, format, args);
}

int64_t XML_LoadString(XML* document, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int64_t result = XML_LoadStringV(document, format, args);
    va_end(args);
    return result;
}

int64_t XML_LoadFile(XML* xml, const char* path) {
    CLASS_CHECK(xml, XML_CLASS_ID);
    ASSERT_POINTER(path);
    // The reset comes before the file is opened, so a file that cannot be opened still leaves an
    // empty document.
    XML_Reset(xml);
    return Document_LoadFileOf<XML, XML_LoadStream, XML_Print>(xml, path);
}

int64_t XML_SaveFile(XML* xml, const char* path) {
    CLASS_CHECK(xml, XML_CLASS_ID);
    ASSERT_POINTER(path);
    // Without a bound dictionary there is nothing to save, so this answers 0.
    if (!xml->Dict) return 0;
    return Document_SaveFileOf<XML, XML_SaveStream, XML_Print>(xml, path, 4096);
}

int64_t XML_Merge(XML* destination, XML* source, uint32_t flags) {
    CLASS_CHECK(destination, XML_CLASS_ID);
    CLASS_CHECK(source, XML_CLASS_ID);
    if (!destination->Dict || !source->Dict) return 0;
    DictionaryItem* target = nullptr;
    DictionaryItem* from = nullptr;
    // Only the contents of the first top-level item of each document are merged, and both items
    // must be containers. Any missing piece answers 0 before anything is merged.
    if (!Dictionary_ItemGetFirst(destination->Dict, &target) || !target) return 0;
    if (!Dictionary_ItemGetFirst(source->Dict, &from) || !from) return 0;
    if (!Dictionary_ItemIsContainer(destination->Dict, target) || !Dictionary_ItemIsContainer(source->Dict, from))
        return 0;
    Dictionary* targetChild = nullptr;
    Dictionary* sourceChild = nullptr;
    Dictionary_ItemGetDictionaryHandle(destination->Dict, target, &targetChild);
    Dictionary_ItemGetDictionaryHandle(source->Dict, from, &sourceChild);
    if (!targetChild || !sourceChild) return 0;
    return Dictionary_Merge(targetChild, sourceChild, flags);
}

// ---- Tree builders --------------------------------------------------------------------------

int64_t XML_EnsureRoot(Dictionary* dict, const char* version, const char* encoding, DictionaryItem** item) {
    ASSERT_POINTER(dict);
    if (item) *item = nullptr;
    DictionaryItem* root = nullptr;
    // An existing "?xml" item is reused, so calling this again only rewrites its attributes.
    if (!Dictionary_ItemFindByKey(dict, "?xml", nullptr, &root) || !root) {
        Dictionary_Insert(dict, nullptr, "?xml", &root);
        if (!root) return 0;
    }
    // The type is forced to a dictionary, so an existing "?xml" item of another type becomes a
    // container.
    Dictionary_ItemSetType(dict, root, DICTIONARY_TYPE_DICTIONARY);
    Dictionary* child = nullptr;
    Dictionary_ItemGetDictionaryHandle(dict, root, &child);
    if (!child) return 0;
    // A null version or encoding removes that attribute instead of leaving an older value in
    // place.
    if (version) Dictionary_SetStringByKey(child, "-version", version);
    else Dictionary_RemoveByKey(child, "-version");
    if (encoding) Dictionary_SetStringByKey(child, "-encoding", encoding);
    else Dictionary_RemoveByKey(child, "-encoding");
    // Every "-?" entry is removed, duplicates included, because the loop runs until a removal
    // fails.
    while (Dictionary_RemoveByKey(child, "-?")) {
    }
    uint32_t count = 0;
    Dictionary_ItemGetCount(child, &count);
    // A single "-?" marker is added back only if something remains. For example, with version
    // "1.0" and a null encoding the child holds "-version" and "-?", while with both null it stays
    // empty.
    if (count > 0) Dictionary_AddNull(child, "-?", nullptr);
    if (item) *item = root;
    return 1;
}

int64_t XML_EnsureDocType(Dictionary* dict, const char* text1, const char* text2, const char* text3,
                          const char* text4, DictionaryItem** item) {
    ASSERT_POINTER(dict);
    if (item) *item = nullptr;
    DictionaryItem* docType = nullptr;
    if (!Dictionary_ItemFindByKey(dict, "!DOCTYPE", nullptr, &docType) || !docType) {
        DictionaryItem* root = nullptr;
        Dictionary_ItemFindByKey(dict, "?xml", nullptr, &root);
        // A new "!DOCTYPE" is inserted relative to the "?xml" item, or relative to null when there
        // is none.
        Dictionary_Insert(dict, root, "!DOCTYPE", &docType);
        if (!docType) return 0;
    }
    // Emptied by a change of type: the item keeps its place.
    Dictionary_ItemSetType(dict, docType, DICTIONARY_TYPE_NULL);
    // Setting the type again gives the item a fresh, empty child dictionary.
    Dictionary_ItemSetType(dict, docType, DICTIONARY_TYPE_DICTIONARY);
    Dictionary* child = nullptr;
    Dictionary_ItemGetDictionaryHandle(dict, docType, &child);
    if (!child) return 0;
    // Exactly four entries are added, and a null text becomes the bare key "-". For example, texts
    // "html", null, null, null give "-html" followed by three "-" entries.
    const char* texts[4] = {text1, text2, text3, text4};
    for (const char* text : texts) {
        char key[XML_KEY_TEXT_SIZE];
        AttributeKey(key, text ? text : "");
        Dictionary_AddNull(child, key, nullptr);
    }
    if (item) *item = docType;
    return 1;
}

int64_t XML_AddElement(Dictionary* dict, const char* key, Dictionary** child, DictionaryItem** item) {
    return Dictionary_AddDictionary(dict, key, child, item);
}

int64_t XML_AddStringElement(Dictionary* dict, const char* key, const char* text, DictionaryItem** item) {
    return Dictionary_AddString(dict, key, text, item);
}

int64_t XML_EnsureElement(Dictionary* dict, const char* key, Dictionary** child, DictionaryItem** item) {
    // Dictionary_EnsureDictionary takes the item before the child, the reverse of this function's
    // order.
    return Dictionary_EnsureDictionary(dict, key, item, child);
}

int64_t XML_EnsureStringElement(Dictionary* dict, const char* key, const char* text, DictionaryItem** item) {
    ASSERT_POINTER(text);
    DictionaryItem* found = nullptr;
    // The item is cleared first, so a failed call leaves it null.
    if (item) *item = nullptr;
    if (!Dictionary_EnsureKey(dict, key, &found) || !found) return 0;
    // The found item becomes a string whatever its earlier type was, a container included.
    Dictionary_ItemSetType(dict, found, DICTIONARY_TYPE_STRING);
    Dictionary_ItemSetString(dict, found, text);
    if (item) *item = found;
    return 1;
}

int64_t XML_AddAttribute(Dictionary* dict, const char* name, const char* value) {
    ASSERT_POINTER(name);
    ASSERT_POINTER(value);
    char key[XML_KEY_TEXT_SIZE];
    AttributeKey(key, name);
    // This uses Dictionary_AddString, while XML_EnsureAttribute sets the same key with
    // Dictionary_SetStringByKey.
    return Dictionary_AddString(dict, key, value, nullptr);
}

int64_t XML_EnsureAttribute(Dictionary* dict, const char* name, const char* value) {
    ASSERT_POINTER(name);
    ASSERT_POINTER(value);
    char key[XML_KEY_TEXT_SIZE];
    AttributeKey(key, name);
    return Dictionary_SetStringByKey(dict, key, value);
}

// ---- Print family ---------------------------------------------------------------------------

CLASS_PRINT_FAMILY(XML, XML, XML_CLASS_ID, PreparePrint)
