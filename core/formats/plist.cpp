// XML property lists: converts the element tree of the XML reader into typed Dictionary items and
// back, and reads and changes values by path below the document's root container.
#include "core/formats/plist.h"

#include "core/runtime/class_family.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/formats/xml.h"
#include "core/linux/platform_number.h"
#include "core/runtime/debug.h"
#include "core/runtime/dictionary.h"
#include "core/runtime/dictionary_load.h"
#include "core/runtime/log.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"
#include "core/runtime/string_print.h"

// Holds the print setup, a Dictionary handle and the minify switch. Plist_Create zeroes it, so
// Dict stays null until Plist_SetDictionaryHandle is called, and every Load, Save, Get and Set
// answers 0 until then.
struct Plist {
    Class Header;
    ClassPrint Print;
    // Not owned: Plist_Delete frees only the Plist, and the Dictionary stays with whoever set it.
    Dictionary* Dict;
    // Read only by Plist_Save, which passes it to XML_SetMinify.
    uint32_t Minify;
};

namespace {

// Containers below the top "dict" that a saved file may nest, so that the reader's level stack
// can read every value of it back: "plist", the top "dict" and a value element take three levels.
constexpr int32_t kMaxSaveDepth = XML_MAX_LEVELS - 5;

// The Header.Delete hook: it turns the class's untyped handle into a Plist handle for
// Plist_Delete.
int64_t DeleteHandle(void** handle) {
    return Plist_Delete(reinterpret_cast<Plist**>(handle));
}

// Must run before Print's user and callback are read, as NewXml does. It also runs in the print
// family set up at the end.
void PreparePrint(Plist* plist) {
    ClassPrint_Prepare(&plist->Print, plist, "Plist", Plist_PrintInternal);
}

// Gives Dictionary_Dump a print callback that writes through this plist, with the Plist passed as
// user. Plist_Load installs it only for its verbose dump.
int64_t DumpPrint(void* user, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int64_t result = Plist_VPrint(static_cast<Plist*>(user), 0, format, args);
    va_end(args);
    return result;
}

// An XML object that prints through the plist's own print callback.
XML* NewXml(Plist* plist) {
    XML* xml = nullptr;
    XML_Create(&xml);
    // Prepared first, so the callback pair handed to the XML object is filled in.
    PreparePrint(plist);
    XML_SetPrintCallback(xml, plist->Print.PrintUser, plist->Print.PrintCallback);
    return xml;
}

// Only a comparison that answers 1 counts as a match.
bool NameIs(const char* name, const char* expected) {
    return String_CompareWithoutCase(name, expected) == 1;
}

// The text of a value element: a text-only element reads as a String; an element holding
// attributes keeps its text as "#text". Answers false when there is none.
bool ElementText(Dictionary* dict, DictionaryItem* item, const char** text, int32_t* length) {
    *text = nullptr;
    *length = 0;
    uint32_t type = 0;
    Dictionary_ItemGetType(dict, item, &type);
    if (type == DICTIONARY_TYPE_STRING) {
        Dictionary_ItemGetBufferPtr(dict, item, text, length);
        // A string item with no buffer still answers a valid "", so callers can read text whenever
        // the answer is true.
        if (!*text) *text = "";
        return true;
    }
    // Any other element type, such as a list, has no readable text.
    if (type != DICTIONARY_TYPE_DICTIONARY) return false;
    Dictionary* child = nullptr;
    Dictionary_ItemGetDictionaryHandle(dict, item, &child);
    DictionaryItem* found = nullptr;
    if (!child || !Dictionary_ItemFindByKey(child, "#text", nullptr, &found) || !found) return false;
    Dictionary_ItemGetType(child, found, &type);
    if (type != DICTIONARY_TYPE_STRING) return false;
    Dictionary_ItemGetBufferPtr(child, found, text, length);
    if (!*text) *text = "";
    return true;
}

// An element written with nothing inside ("<key/>", "<string/>").
bool IsEmptyElement(Dictionary* dict, DictionaryItem* item) {
    Dictionary* child = nullptr;
    // Starts at 1, so a failed count query does not read as an empty element.
    uint32_t count = 1;
    return Dictionary_ItemCompareType(dict, item, DICTIONARY_TYPE_DICTIONARY) &&
           Dictionary_ItemGetDictionaryHandle(dict, item, &child) && child && Dictionary_ItemGetCount(child, &count) &&
           count == 0;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Answers true for length 0 too, so an empty text counts as blank.
bool IsBlankText(const char* text, int32_t length) {
    for (int32_t i = 0; i < length; i++)
        if (!IsBlank(text[i])) return false;
    return true;
}

// The text of a number element without the blanks at its ends, which the element's text keeps.
// False when it does not fit.
bool TrimNumber(const char* text, int32_t length, char* out, size_t size) {
    // Example: " 42\n" with length 4 moves start to 1 and length to 3, copying the two bytes "42".
    int32_t start = 0;
    while (start < length && IsBlank(text[start])) start++;
    while (length > start && IsBlank(text[length - 1])) length--;
    const size_t count = (size_t)(length - start);
    // One byte is kept for the terminator, so the 64-byte integer buffer takes at most 63
    // characters.
    if (count >= size) return false;
    memcpy(out, text + start, count);
    out[count] = 0;
    return true;
}

bool ParseInteger(const char* text, int64_t* value) {
    // strtoll sets errno only on error, so it is cleared first, or an older ERANGE would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    const long long parsed = strtoll(text, &end, 10);
    // Rejects an empty text, trailing characters such as "12a", an overflow such as
    // "9223372036854775808", and a leading blank that strtoll would otherwise skip.
    if (!text[0] || *end || errno == ERANGE || text[0] == ' ') return false;
    *value = parsed;
    return true;
}

bool ParseReal(const char* text, double* value) {
    char* end = nullptr;
    // *value is written even when the answer is false; only a conversion that stops at the
    // terminator succeeds.
    if (!text[0] || text[0] == ' ') return false;
    *value = Platform_StringToDouble(text, &end);
    return *end == 0;
}

// The shortest text, "%g" where it suffices, that reads back as the same double.
void FormatReal(double value, char* text, size_t size) {
    // Example: 0.1 prints as "0.1" at precision 6 and reads back equal. 0.30000000000000004 first
    // reads back equal at 17 digits. A value that never compares equal, such as NaN, keeps the
    // precision-17 text.
    for (int precision = 6; precision <= 17; precision++) {
        Platform_PrintGeneral(text, size, precision, value);
        if (Platform_StringToDouble(text, nullptr) == value) return;
    }
}

// Entries whose names start with '!', '-' or '?' are passed over both between key and value and at
// the top of the loop.
bool IsSkipped(const char* name) {
    return name[0] == '!' || name[0] == '-' || name[0] == '?';
}

// Answers 0, so callers can end with a single return after the message.
int64_t ParseError(Plist* plist) {
    Plist_Print(plist, "Error while trying to parse plist");
    return 0;
}

// Walks the element's children in order and appends one typed item to target per value element. A
// "key" element gives its text to the value that follows. Values with no key before them, as in an
// array, are appended with a null key. It answers 1 when all children convert and 0 at the first
// failure. Items appended before a failure stay in target.
int64_t LoadDictionary(Plist* plist, Dictionary* element, Dictionary* target) {
    DictionaryItem* item = nullptr;
    Dictionary_ItemGetFirst(element, &item);
    for (; item; Dictionary_ItemGetNext(element, item, &item)) {
        const char* name = nullptr;
        Dictionary_ItemGetKeyPtr(element, item, &name);
        if (!name || IsSkipped(name)) continue;
        const char* key = nullptr;
        int32_t keyLength = 0;
        if (NameIs(name, "key")) {
            // "<key/>" is an empty key, as "<key></key>" is.
            if (!ElementText(element, item, &key, &keyLength) && !IsEmptyElement(element, item))
                return ParseError(plist);
            // An empty "<key/>" leaves key null from ElementText, so it becomes "" with length 0.
            if (!key) key = "";
            // The value is the next element; declarations and comments between are passed over.
            do {
                Dictionary_ItemGetNext(element, item, &item);
                name = nullptr;
                if (item) Dictionary_ItemGetKeyPtr(element, item, &name);
            } while (item && (!name || IsSkipped(name)));
            // A key without its value is a cut document, not a finished one.
            if (!item || NameIs(name, "key")) return ParseError(plist);
        }
        // The element's own type, read before its text, decides below whether a container has
        // content.
        uint32_t type = 0;
        Dictionary_ItemGetType(element, item, &type);
        const char* text = nullptr;
        int32_t length = 0;
        const bool hasText = ElementText(element, item, &text, &length);
        if (NameIs(name, "string")) {
            // "<string/>" has no text, so a null text with length 0 is appended.
            Dictionary_AppendLoaded(target, key, keyLength, DICTIONARY_TYPE_STRING, text, hasText ? length : 0,
                                    nullptr);
        } else if (NameIs(name, "true") || NameIs(name, "false")) {
            // A Boolean's text starts with 't' when true.
            Dictionary_AppendLoaded(target, key, keyLength, DICTIONARY_TYPE_BOOLEAN, name, 1, nullptr);
        } else if (NameIs(name, "integer")) {
            int64_t value = 0;
            char trimmed[64];
            if (!hasText || !TrimNumber(text, length, trimmed, sizeof(trimmed)) || !ParseInteger(trimmed, &value))
                return ParseError(plist);
            // Stored as the Dictionary's own Int64 text.
            char number[32];
            // Reprinted in plain decimal, so " 007 " or "+7" is stored as "7".
            String_Print(number, (int32_t)sizeof(number), "%lld", value);
            Dictionary_AppendLoaded(target, key, keyLength, DICTIONARY_TYPE_INT64, number, (int32_t)strlen(number),
                                    nullptr);
        } else if (NameIs(name, "real")) {
            // Example: "<real> 1.50 </real>" trims to "1.50", parses to 1.5 and is stored as
            // "1.5".
            double value = 0;
            char trimmed[400];
            if (!hasText || !TrimNumber(text, length, trimmed, sizeof(trimmed)) || !ParseReal(trimmed, &value))
                return ParseError(plist);
            // Kept with every digit the value needs, where the Dictionary's own "%g" keeps six.
            char number[40];
            FormatReal(value, number, sizeof(number));
            Dictionary_AppendLoaded(target, key, keyLength, DICTIONARY_TYPE_FLOAT64, number, (int32_t)strlen(number),
                                    nullptr);
        } else if (NameIs(name, "array") || NameIs(name, "dict")) {
            const bool array = NameIs(name, "array");
            // An empty container written open and closed holds blanks only, which the kept text
            // of its element shows: that is no content.
            const bool blank = type == DICTIONARY_TYPE_STRING && IsBlankText(text, length);
            Dictionary* source = nullptr;
            // A non-blank container must be an element with children and no text of its own. Text
            // mixed with children is an error.
            if (!blank && (type != DICTIONARY_TYPE_DICTIONARY || hasText)) return ParseError(plist);
            if (!blank) Dictionary_ItemGetDictionaryHandle(element, item, &source);
            Dictionary* child = nullptr;
            // The container is appended even when blank, so an empty "<dict></dict>" still gives
            // an empty item.
            Dictionary_AppendLoaded(target, key, keyLength, array ? DICTIONARY_TYPE_LIST : DICTIONARY_TYPE_DICTIONARY,
                                    nullptr, 0, &child);
            // This returns 0 without a second message, since a nested failure has already printed
            // its own.
            if (!child || (!blank && (!source || !LoadDictionary(plist, source, child)))) return 0;
        } else {
            // Any element name not handled above, such as "data", is reported by name before the
            // general error.
            Plist_Print(plist, "Unsupported data type encountered [%s]", name);
            return ParseError(plist);
        }
    }
    return 1;
}

// Appends key and value elements for each item of source under element, recursing into lists and
// dictionaries. depth counts nested containers. Passing depth above kMaxSaveDepth answers 0 and
// fails the whole save rather than writing a tree the reader could not hold.
int64_t SaveDictionary(Plist* plist, Dictionary* source, Dictionary* element, int32_t depth) {
    if (depth > kMaxSaveDepth) return 0;
    DictionaryItem* item = nullptr;
    Dictionary_ItemGetFirst(source, &item);
    for (; item; Dictionary_ItemGetNext(source, item, &item)) {
        const char* key = nullptr;
        Dictionary_ItemGetKeyPtr(source, item, &key);
        uint32_t type = 0;
        Dictionary_ItemGetType(source, item, &type);
        // Only types whose values lie from BOOLEAN to DICTIONARY are written. Any type in that
        // range that the switch does not name goes to the container branch.
        if (type < DICTIONARY_TYPE_BOOLEAN || type > DICTIONARY_TYPE_DICTIONARY) {
            Plist_Print(plist, "Unsupported data type encountered [%d]", (int32_t)type);
            return 0;
        }
        // Items without a key, such as array elements and the top values of a loaded Dictionary,
        // get no key element.
        if (key) {
            // A private key lost its mark when it was stored: the mark is written back with it.
            uint32_t isPrivate = 0;
            Dictionary_ItemGetPrivate(source, item, &isPrivate);
            // Two more bytes hold the '.' mark and the terminator. snprintf below cuts any longer
            // text.
            char marked[DICTIONARY_MAX_KEY_LENGTH + 2];
            snprintf(marked, sizeof(marked), "%s%s", isPrivate ? "." : "", key);
            XML_AddStringElement(element, "key", marked, nullptr);
        }
        const char* text = nullptr;
        int32_t length = 0;
        DictionaryItem* added = nullptr;
        switch (type) {
        case DICTIONARY_TYPE_BOOLEAN: {
            uint32_t value = 0;
            Dictionary_ItemGetBoolean(source, item, &value);
            XML_AddElement(element, value ? "true" : "false", nullptr, nullptr);
            break;
        }
        case DICTIONARY_TYPE_INT64: {
            int64_t value = 0;
            Dictionary_ItemGetInt64(source, item, &value);
            char number[32];
            snprintf(number, sizeof(number), "%lld", (long long)value);
            XML_AddStringElement(element, "integer", number, nullptr);
            break;
        }
        case DICTIONARY_TYPE_FLOAT64: {
            // The stored text is parsed and reformatted, so text that does not parse is written as
            // "0".
            Dictionary_ItemGetBufferPtr(source, item, &text, &length);
            double value = 0;
            char number[40];
            if (!text || !ParseReal(text, &value)) value = 0;
            FormatReal(value, number, sizeof(number));
            XML_AddStringElement(element, "real", number, nullptr);
            break;
        }
        case DICTIONARY_TYPE_STRING:
            // An empty text is written as an empty "string" element, which reads back as "".
            Dictionary_ItemGetBufferPtr(source, item, &text, &length);
            Dictionary_Add(element, "string", &added);
            Dictionary_ItemSetType(element, added, DICTIONARY_TYPE_STRING);
            // A null buffer is written as "" with length 0.
            Dictionary_ItemSetBuffer(element, added, text ? text : "", text ? length : 0);
            break;
        default: {
            Dictionary* child = nullptr;
            Dictionary* nested = nullptr;
            Dictionary_ItemGetDictionaryHandle(source, item, &child);
            XML_AddElement(element, type == DICTIONARY_TYPE_LIST ? "array" : "dict", &nested, nullptr);
            // A missing child or nested element leaves the container written empty. A failure
            // deeper down ends the save.
            if (child && nested && !SaveDictionary(plist, child, nested, depth + 1)) return 0;
            break;
        }
        }
    }
    return 1;
}

// Paths resolve from the container that Dictionary_SkipRoot answers for Dict, not from Dict
// itself. After a load, that is below the keyless top item.
Dictionary* Root(Plist* plist) {
    Dictionary* root = nullptr;
    Dictionary_SkipRoot(plist->Dict, &root);
    return root;
}

// Answers the item only when the lookup succeeds and also names its holder. The holder is the
// container every ItemGet and ItemSet call below needs next to the item.
DictionaryItem* Find(Plist* plist, const char* path, Dictionary** holder) {
    DictionaryItem* item = nullptr;
    *holder = nullptr;
    if (!Dictionary_ItemFindByPath(Root(plist), path, holder, &item)) return nullptr;
    return *holder ? item : nullptr;
}

} // namespace

int64_t Plist_PrintInternal(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Every message of this default print callback goes to the log at debug level.
    Log_PrintVInt(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, format, 1, args);
    va_end(args);
    return 1;
}

int64_t Plist_Create(Plist** handle) {
    ASSERT_POINTER(handle);
    *handle = nullptr;
    // Zeroed, so Dict and the print state start empty.
    Plist* plist = static_cast<Plist*>(Memory_AllocZero(sizeof(Plist)));
    plist->Header.ClassId = PLIST_CLASS_ID;
    plist->Header.RefCount = 1;
    plist->Header.Delete = DeleteHandle;
    plist->Minify = 0;
    *handle = plist;
    return 1;
}

int64_t Plist_Delete(Plist** handle) {
    ASSERT_POINTER(handle);
    Plist* plist = *handle;
    // Only the Plist is freed; the Dictionary set with Plist_SetDictionaryHandle is left alone.
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    plist->Header.ClassId = 0;
    Memory_Free(plist, sizeof(Plist));
    *handle = nullptr;
    return 1;
}

CLASS_BASICS(Plist, Plist, PLIST_CLASS_ID)

int64_t Plist_SetDictionaryHandle(Plist* plist, Dictionary* dict) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    // Stores the pointer as given. Replacing it does nothing to the Dictionary held before.
    plist->Dict = dict;
    return 1;
}

int64_t Plist_GetDictionaryHandle(Plist* plist, Dictionary** dict) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    ASSERT_POINTER(dict);
    *dict = plist->Dict;
    // Answers 0, with *dict null, when no Dictionary is set.
    return plist->Dict != nullptr;
}

int64_t Plist_SetMinify(Plist* plist, uint32_t value) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    plist->Minify = value;
    return 1;
}

int64_t Plist_GetMinify(Plist* plist, uint32_t* value) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    ASSERT_POINTER(value);
    *value = plist->Minify;
    return 1;
}

// Reads the file into a scratch tree, then appends its converted values to Dict. Values already in
// Dict stay, so call Plist_Reset first for a fresh read.
int64_t Plist_Load(Plist* plist, const char* path) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    ASSERT_POINTER(path);
    if (!plist->Dict) return 0;
    Dictionary* scratch = nullptr;
    Dictionary_Create(&scratch);
    XML* xml = NewXml(plist);
    // The raw element tree goes into scratch, which is released below on every path once the XML
    // object has been used.
    XML_SetDictionaryHandle(xml, scratch);
    // The text of "key" and "string" is data: blanks at its ends, and empty text, are kept.
    XML_SetKeepText(xml, 1);
    int64_t result = XML_LoadFile(xml, path);
    // The XML object is no longer needed after the load, since the tree lives in scratch.
    XML_Delete(&xml);
    if (result) {
        Dictionary* element = nullptr;
        if (!Dictionary_GetDictionaryByKey(scratch, "plist", &element) || !element)
            Plist_Print(plist, "Failed to find plist doctype [%s]", path);
        else
            result = LoadDictionary(plist, element, plist->Dict);
    }
    Dictionary_Release(&scratch);
    uint32_t verbose = 0;
    Plist_GetVerbose(plist, &verbose);
    // Only a verbose value of exactly 1 dumps. Dict's own print callback is saved, swapped for
    // DumpPrint during the dump, and then restored.
    if (verbose == 1) {
        void* user = nullptr;
        ClassPrintCallback callback = nullptr;
        Dictionary_GetPrintCallback(plist->Dict, &user, &callback);
        Dictionary_SetPrintCallback(plist->Dict, plist, DumpPrint);
        Dictionary_Dump(plist->Dict);
        Dictionary_SetPrintCallback(plist->Dict, user, callback);
    }
    return result;
}

// Builds the whole document in a scratch tree first: the declaration, the doctype, and a "plist"
// element with a version attribute. The file is written only when every value converted, so a
// failed conversion writes nothing.
int64_t Plist_Save(Plist* plist, const char* path) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    ASSERT_POINTER(path);
    if (!plist->Dict) return 0;
    Dictionary* scratch = nullptr;
    Dictionary_Create(&scratch);
    XML_EnsureRoot(scratch, "1.0", "UTF-8", nullptr);
    XML_EnsureDocType(scratch, "plist", "PUBLIC", "\"-//Apple//DTD PLIST 1.0//EN\"",
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"", nullptr);
    Dictionary* element = nullptr;
    Dictionary* top = nullptr;
    XML_AddElement(scratch, "plist", &element, nullptr);
    XML_AddAttribute(element, "version", "1.0");
    // A loaded Dictionary holds the file's top-level values as items without key: they are
    // written back as they were (normally the one top "dict"). Keyed items, as made in code, go
    // into a top "dict".
    bool loadedShape = true;
    uint32_t count = 0;
    Dictionary_ItemGetCount(plist->Dict, &count);
    DictionaryItem* item = nullptr;
    Dictionary_ItemGetFirst(plist->Dict, &item);
    // The walk stops at the first keyed item, since one keyed item rules out the loaded shape.
    for (; item && loadedShape; Dictionary_ItemGetNext(plist->Dict, item, &item)) {
        const char* key = nullptr;
        Dictionary_ItemGetKeyPtr(plist->Dict, item, &key);
        if (key) loadedShape = false;
    }
    int64_t result = 0;
    // An empty Dict counts as not loaded and is written as an empty top "dict".
    if (count > 0 && loadedShape) {
        // Starting at -1 puts the keyless top "dict" itself at depth 0, the same as a top "dict"
        // added here.
        result = SaveDictionary(plist, plist->Dict, element, -1);
    } else {
        XML_AddElement(element, "dict", &top, nullptr);
        result = SaveDictionary(plist, Root(plist), top, 0);
    }
    if (result) {
        XML* xml = NewXml(plist);
        // Minify is applied only to this save object.
        XML_SetMinify(xml, plist->Minify);
        XML_SetDictionaryHandle(xml, scratch);
        result = XML_SaveFile(xml, path);
        XML_Delete(&xml);
    }
    Dictionary_Release(&scratch);
    return result;
}

int64_t Plist_Reset(Plist* plist) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    // Empties Dict but keeps the handle. Answers 1 even when none is set.
    if (plist->Dict) Dictionary_Reset(plist->Dict);
    return 1;
}

int64_t Plist_HasKey(Plist* plist, const char* path) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    ASSERT_POINTER(path);
    if (!plist->Dict) return 0;
    Dictionary* holder = nullptr;
    return Find(plist, path, &holder) ? 1 : 0;
}

int64_t Plist_GetValue(Plist* plist, const char* path, char* buffer, int32_t capacity) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    ASSERT_POINTER(path);
    ASSERT_POINTER(buffer);
    // The buffer is emptied first, so every failure leaves "". A capacity of 0 writes nothing,
    // even on success.
    if (capacity > 0) buffer[0] = 0;
    if (!plist->Dict) return 0;
    Dictionary* holder = nullptr;
    DictionaryItem* item = Find(plist, path, &holder);
    // Containers have no single text, so arrays and dictionaries answer 0.
    if (!item || Dictionary_ItemIsContainer(holder, item)) return 0;
    const char* text = nullptr;
    int32_t length = 0;
    Dictionary_ItemGetBufferPtr(holder, item, &text, &length);
    // The stored text is copied with String_CopyLengthSafe, bounded by capacity.
    if (capacity > 0) String_CopyLengthSafe(buffer, capacity, text ? text : "", text ? length : 0);
    return 1;
}

int64_t Plist_GetValueBoolean(Plist* plist, const char* path, uint32_t* value) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    ASSERT_POINTER(path);
    ASSERT_POINTER(value);
    *value = 0;
    if (!plist->Dict) return 0;
    Dictionary* holder = nullptr;
    DictionaryItem* item = Find(plist, path, &holder);
    // *value stays 0 when the path is missing. The conversion of the stored item is left to
    // Dictionary_ItemGetBoolean.
    return item ? Dictionary_ItemGetBoolean(holder, item, value) : 0;
}

int64_t Plist_GetValueInt64(Plist* plist, const char* path, int64_t* value) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    ASSERT_POINTER(path);
    ASSERT_POINTER(value);
    *value = 0;
    if (!plist->Dict) return 0;
    Dictionary* holder = nullptr;
    DictionaryItem* item = Find(plist, path, &holder);
    // As with Booleans: 0 when the path is missing, otherwise Dictionary_ItemGetInt64 decides.
    return item ? Dictionary_ItemGetInt64(holder, item, value) : 0;
}

int64_t Plist_GetValueFloat64(Plist* plist, const char* path, double* value) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    ASSERT_POINTER(path);
    ASSERT_POINTER(value);
    *value = 0;
    if (!plist->Dict) return 0;
    Dictionary* holder = nullptr;
    DictionaryItem* item = Find(plist, path, &holder);
    uint32_t type = 0;
    if (!item || !Dictionary_ItemGetType(holder, item, &type)) return 0;
    // Int64 items are accepted too: a stored "7" reads as 7.0. Strings and Booleans answer 0.
    if (type != DICTIONARY_TYPE_FLOAT64 && type != DICTIONARY_TYPE_INT64) return 0;
    // Read with the C library, which rounds correctly, so a real reads back exactly as written.
    const char* text = nullptr;
    int32_t length = 0;
    Dictionary_ItemGetBufferPtr(holder, item, &text, &length);
    return text && ParseReal(text, value) ? 1 : 0;
}

int64_t Plist_SetValue(Plist* plist, const char* path, const char* text) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    ASSERT_POINTER(path);
    ASSERT_POINTER(text);
    if (!plist->Dict) return 0;
    Dictionary* holder = nullptr;
    DictionaryItem* item = Find(plist, path, &holder);
    // A missing path is created from Root. An existing item is retyped and overwritten in place,
    // keeping its position among its siblings.
    if (!item) return Dictionary_SetStringByPath(Root(plist), path, text);
    Dictionary_ItemSetType(holder, item, DICTIONARY_TYPE_STRING);
    return Dictionary_ItemSetString(holder, item, text);
}

int64_t Plist_SetValueBoolean(Plist* plist, const char* path, uint32_t value) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    ASSERT_POINTER(path);
    if (!plist->Dict) return 0;
    Dictionary* holder = nullptr;
    DictionaryItem* item = Find(plist, path, &holder);
    // Same rule as Plist_SetValue: created from Root when missing, otherwise retyped in place.
    if (!item) return Dictionary_SetBooleanByPath(Root(plist), path, value);
    Dictionary_ItemSetType(holder, item, DICTIONARY_TYPE_BOOLEAN);
    return Dictionary_ItemSetBoolean(holder, item, value);
}

int64_t Plist_SetValueInt64(Plist* plist, const char* path, int64_t value) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    ASSERT_POINTER(path);
    if (!plist->Dict) return 0;
    Dictionary* holder = nullptr;
    DictionaryItem* item = Find(plist, path, &holder);
    // Same rule as Plist_SetValue: created from Root when missing, otherwise retyped in place.
    if (!item) return Dictionary_SetInt64ByPath(Root(plist), path, value);
    Dictionary_ItemSetType(holder, item, DICTIONARY_TYPE_INT64);
    return Dictionary_ItemSetInt64(holder, item, value);
}

int64_t Plist_SetValueFloat64(Plist* plist, const char* path, double value) {
    CLASS_CHECK(plist, PLIST_CLASS_ID);
    ASSERT_POINTER(path);
    if (!plist->Dict) return 0;
    Dictionary* holder = nullptr;
    DictionaryItem* item = Find(plist, path, &holder);
    if (!item) {
        if (!Dictionary_SetFloat64ByPath(Root(plist), path, value)) return 0;
        // The item is looked up again because the by-path call answers no item, and its text must
        // still be replaced below.
        item = Find(plist, path, &holder);
        if (!item) return 0;
    }
    // Kept with every digit it needs, not the six of "%g", so the value saves and reads back whole.
    char number[40];
    // Example: 0.1 + 0.2 prints as "0.3" at six digits, which reads back as a different double.
    // FormatReal keeps "0.30000000000000004".
    FormatReal(value, number, sizeof(number));
    Dictionary_ItemSetType(holder, item, DICTIONARY_TYPE_FLOAT64);
    return Dictionary_ItemSetBuffer(holder, item, number, (int32_t)strlen(number));
}

// ---- Print family ---------------------------------------------------------------------------

CLASS_PRINT_FAMILY(Plist, Plist, PLIST_CLASS_ID, PreparePrint)
