// The counted-object basics and the print family that every class offers, written once.
//
// CLASS_BASICS(Prefix, Type, ClassId) gives Prefix_AddRef, Prefix_Release (which nulls the
// caller's handle; the last release deletes) and Prefix_GetInstanceId, each checking its handle.
//
// CLASS_REFERENCES(Prefix, Type, ClassId) gives the same AddRef, and a Release that takes a null
// handle as nothing to do. Class_New and Class_Delete make and end an object with constructors.
//
// The print family: a module defines
// its object's `ClassPrint Print` member and a `prepare(Type*)` that fills the block's defaults
// (class name, fallback sink), then expands CLASS_PRINT_FAMILY at file scope to get
// Prefix_VPrint, _Print, _PrintTabbed, _IsVerboseLevel, _VerboseLog, _SetPrintCallback,
// _GetPrintCallback, _SetPrintIdentifier, _SetVerbose and _GetVerbose, each checking its handle.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <new>

#include "core/runtime/class.h"
#include "core/runtime/debug.h"
#include "core/runtime/memory.h"
#include "core/runtime/string.h"

// A C++ object (members with constructors: atomics, engine interfaces) that starts with its Class
// header, made in the system's memory with one reference and an instance id. The caller's place is
// the block's, so that a leak names it.
template <typename T>
T* Class_NewInt(uint32_t classId, ClassDeleteFunc deleter, const char* file, int32_t line) {
    // The memory is zeroed and tagged with the caller's file and line before T is
    // value-constructed in it. T must start with its Class header, because the header is reached
    // by casting the object's own address.
    T* object = new (Memory_AllocInt((int32_t)sizeof(T), MEMORY_FLAG_ZERO, file, line)) T();
    Class* header = reinterpret_cast<Class*>(object);
    // These are set after construction, so a constructor's values for the header are overwritten.
    // With a count of 1, the first release deletes.
    header->ClassId = classId;
    header->RefCount = 1;
    header->Delete = deleter;
    // The id is drawn last, once the header is complete. It is not added to the instance table
    // here.
    Class_GenerateInstanceIdReal(object);
    return object;
}
// Passing __FILE__ and __LINE__ makes the block's owner the line that wrote Class_New, not this
// header.
#define Class_New(Type, classId, deleter) Class_NewInt<Type>((classId), (deleter), __FILE__, __LINE__)

// Ends an object Class_New made: its class id cleared first, so that a stale handle fails its check.
template <typename T> void Class_DeleteInt(T* object, const char* file, int32_t line) {
    // Zeroing the class id before destruction makes CLASS_CHECK abort on a handle still held to
    // this object, as long as its memory is not reused. The size freed is sizeof(T), matching what
    // Class_NewInt allocated.
    reinterpret_cast<Class*>(object)->ClassId = 0;
    object->~T();
    Memory_FreeInt(object, (int32_t)sizeof(T), file, line);
}
// As with Class_New, the freeing is recorded at the caller's line.
#define Class_Delete(object) Class_DeleteInt((object), __FILE__, __LINE__)

// Prefix_AddRef, which checks its handle and adds a reference.
#define CLASS_ADD_REF(Prefix, Type, ClassId)                                                   \
    int64_t Prefix##_AddRef(Type* object) {                                                    \
        CLASS_CHECK(object, ClassId);                                                          \
        Class_AddRef(object);                                                                  \
        return 1;                                                                              \
    }

// Here Release runs CLASS_CHECK on *handle first, so a handle holding null aborts instead of being
// ignored. The type must have a Header member whose InstanceId is copied by GetInstanceId. Copying
// at most the header field's size bounds the read however long the caller's buffer is.
#define CLASS_BASICS(Prefix, Type, ClassId)                                                    \
    CLASS_ADD_REF(Prefix, Type, ClassId)                                                       \
    int64_t Prefix##_Release(Type** handle) {                                                  \
        ASSERT_POINTER(handle);                                                                \
        CLASS_CHECK(*handle, ClassId);                                                         \
        Class_Release(handle);                                                                 \
        *handle = nullptr;                                                                     \
        return 1;                                                                              \
    }                                                                                          \
    int64_t Prefix##_GetInstanceId(Type* object, char* buffer, int32_t size) {                 \
        CLASS_CHECK(object, ClassId);                                                          \
        ASSERT_POINTER(buffer);                                                                \
        String_CopyLengthSafe(buffer, size, object->Header.InstanceId,                         \
                              (int32_t)sizeof(object->Header.InstanceId));                     \
        return 1;                                                                              \
    }

// Prefix_AddRef and Prefix_Release of a type whose release takes a null handle as nothing to do
// (it answers 0).
#define CLASS_REFERENCES(Prefix, Type, ClassId)                                                \
    CLASS_ADD_REF(Prefix, Type, ClassId)                                                       \
    int64_t Prefix##_Release(Type** handle) {                                                  \
        ASSERT_POINTER(handle);                                                                \
        if (!*handle) return 0;                                                                \
        CLASS_CHECK(*handle, ClassId);                                                         \
        Class_Release(handle);                                                                 \
        return 1;                                                                              \
    }

// Every entry point runs prepare before it touches the print block, except SetPrintIdentifier,
// SetVerbose and GetVerbose, which change only fields prepare never fills. VerboseLog checks the
// level first, so nothing is formatted when it answers 0. SetPrintCallback prepares before
// storing, so its user and callback are not overwritten. A null callback, however, is refilled by
// the next prepare with the fallback, and the user is reset to the object. PrintTabbed indent 2
// gives 8 spaces.
#define CLASS_PRINT_FAMILY(Prefix, Type, ClassId, prepare)                                     \
    int64_t Prefix##_VPrint(Type* object, int32_t indent, const char* format, va_list args) {  \
        CLASS_CHECK(object, ClassId);                                                          \
        prepare(object);                                                                       \
        return ClassPrint_VPrint(&object->Print, indent, format, args);                        \
    }                                                                                          \
    int64_t Prefix##_Print(Type* object, const char* format, ...) {                            \
        va_list args;                                                                          \
        va_start(args, format);                                                                \
        const int64_t result = Prefix##_VPrint(object, 0, format, args);                       \
        va_end(args);                                                                          \
        return result;                                                                         \
    }                                                                                          \
    int64_t Prefix##_PrintTabbed(Type* object, int32_t indent, const char* format, ...) {      \
        va_list args;                                                                          \
        va_start(args, format);                                                                \
        const int64_t result = Prefix##_VPrint(object, indent, format, args);                  \
        va_end(args);                                                                          \
        return result;                                                                         \
    }                                                                                          \
    int64_t Prefix##_IsVerboseLevel(Type* object, int32_t level) {                             \
        CLASS_CHECK(object, ClassId);                                                          \
        prepare(object);                                                                       \
        return ClassPrint_IsVerboseLevel(&object->Print, level);                               \
    }                                                                                          \
    int64_t Prefix##_VerboseLog(Type* object, int32_t level, const char* format, ...) {        \
        if (!Prefix##_IsVerboseLevel(object, level)) return 0;                                 \
        va_list args;                                                                          \
        va_start(args, format);                                                                \
        const int64_t result = Prefix##_VPrint(object, 0, format, args);                       \
        va_end(args);                                                                          \
        return result;                                                                         \
    }                                                                                          \
    int64_t Prefix##_SetPrintCallback(Type* object, void* user, ClassPrintCallback callback) { \
        CLASS_CHECK(object, ClassId);                                                          \
        prepare(object);                                                                       \
        object->Print.PrintUser = user;                                                        \
        object->Print.PrintCallback = callback;                                                \
        return 1;                                                                              \
    }                                                                                          \
    int64_t Prefix##_GetPrintCallback(Type* object, void** user, ClassPrintCallback* callback) { \
        CLASS_CHECK(object, ClassId);                                                          \
        ASSERT_POINTER(user);                                                                  \
        ASSERT_POINTER(callback);                                                              \
        prepare(object);                                                                       \
        *user = object->Print.PrintUser;                                                       \
        *callback = object->Print.PrintCallback;                                               \
        return 1;                                                                              \
    }                                                                                          \
    int64_t Prefix##_SetPrintIdentifier(Type* object, const char* text) {                      \
        CLASS_CHECK(object, ClassId);                                                          \
        object->Print.Identifier = text;                                                       \
        return 1;                                                                              \
    }                                                                                          \
    int64_t Prefix##_SetVerbose(Type* object, uint32_t verbose) {                              \
        CLASS_CHECK(object, ClassId);                                                          \
        object->Print.Verbose = (int32_t)verbose;                                              \
        return 1;                                                                              \
    }                                                                                          \
    int64_t Prefix##_GetVerbose(Type* object, uint32_t* verbose) {                             \
        CLASS_CHECK(object, ClassId);                                                          \
        ASSERT_POINTER(verbose);                                                               \
        *verbose = (uint32_t)object->Print.Verbose;                                            \
        return 1;                                                                              \
    }
