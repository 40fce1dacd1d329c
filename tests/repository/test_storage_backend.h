// An in-memory storage backend for tests: the content stream (as the installed files hold it) or
// one blob per piece, a log of the operations called, answers to inject, and operations held back
// to complete later. Reach an instance with Storage_GetInterfaceHandle.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/dictionary.h"
#include "repository/storage.h"
#include "repository/storage_request.h"

// Every container below is guarded by Lock, because operations may run on other threads, which
// Threads records.
struct TestStorageBackend {
    std::mutex Lock;
    // The one reference from Create; Release deletes the backend when the count reaches zero.
    int32_t RefCount = 1;
    // Piece mode: a Get puts the blob of each piece at the end of the content, a Put keeps the
    // whole content under the first piece index. Stream mode: members are slices of Stream.
    bool PieceMode = false;
    std::vector<uint8_t> Stream;
    // Keyed by piece index, each holding one blob.
    std::map<int32_t, std::vector<uint8_t>> Pieces;
    // "Get 3" (piece index of the member), "Put 0", "Exists 1", "Erase 2", "FileErase",
    // "FileComplete", "Configure", "Shutdown", "SetActive 1", "Process".
    std::vector<std::string> Calls;
    // The thread each call ran on, in the order of Calls.
    std::vector<std::thread::id> Threads;
    // Answers by operation name ("Get", "Put", ...) instead of doing the work.
    std::map<std::string, std::pair<uint32_t, uint32_t>> Answers;
    // While set, operations wait in Held until CompleteHeld (Shutdown completes them with 989/1).
    bool Hold = false;
    // Completed by CompleteHeld or Shutdown, outside the lock.
    std::vector<StorageOperation*> Held;
    // Returned as-is from Configure.
    int64_t ConfigureResult = 1;
    // Added into the caller's flags with OR.
    uint32_t ConfigureOutFlags = 0;
    // Only the storage is kept; the print callback itself is dropped.
    Storage* PrintedTo = nullptr;

    // Empties the log; Threads is left untouched.
    std::vector<std::string> TakeCalls() {
        std::lock_guard<std::mutex> guard(Lock);
        std::vector<std::string> out;
        out.swap(Calls);
        return out;
    }

    void CompleteHeld(uint32_t code, uint32_t extendedCode) {
        std::vector<StorageOperation*> held;
        {
            std::lock_guard<std::mutex> guard(Lock);
            // Swaps the list out under the lock and completes outside it, because completion may
            // call back into this backend and Lock is not recursive.
            held.swap(Held);
        }
        for (StorageOperation* op : held) Storage_OperationComplete(op, code, extendedCode);
    }

    static TestStorageBackend* Of(void* instance) { return static_cast<TestStorageBackend*>(instance); }

    static int64_t Create(void** instance) {
        *instance = new TestStorageBackend;
        return 1;
    }
    static int64_t AddRef(void* instance) {
        std::lock_guard<std::mutex> guard(Of(instance)->Lock);
        Of(instance)->RefCount++;
        return 1;
    }
    static int64_t Release(void** instance) {
        TestStorageBackend* b = Of(*instance);
        *instance = nullptr;
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(b->Lock);
            last = --b->RefCount == 0;
        }
        // Deletion waits until the guard is gone, since the mutex being held lives in the object.
        if (last) delete b;
        return 1;
    }
    static int64_t SetPrintCallback(void* instance, Storage* storage, StoragePrintFunc) {
        Of(instance)->PrintedTo = storage;
        return 1;
    }
    static int64_t Configure(void* instance, Storage*, void*, Dictionary*, uint32_t* outFlags) {
        TestStorageBackend* b = Of(instance);
        std::lock_guard<std::mutex> guard(b->Lock);
        b->Calls.push_back("Configure");
        // `outFlags` may be null.
        if (outFlags) *outFlags |= b->ConfigureOutFlags;
        return b->ConfigureResult;
    }
    static int64_t Shutdown(void* instance, Storage*) {
        TestStorageBackend* b = Of(instance);
        {
            std::lock_guard<std::mutex> guard(b->Lock);
            b->Calls.push_back("Shutdown");
            // Hold is cleared first, so operations that arrive after shutdown are no longer held.
            b->Hold = false;
        }
        // Fails every held operation with the storage error and the shutdown extended code.
        b->CompleteHeld(STORAGE_ERROR_STORAGE, STORAGE_EXTENDED_SHUTDOWN);
        return 1;
    }
    static int64_t SetActive(void* instance, Storage*, uint32_t active) {
        std::lock_guard<std::mutex> guard(Of(instance)->Lock);
        Of(instance)->Calls.push_back("SetActive " + std::to_string(active));
        return 1;
    }
    // Not logged in Calls.
    static int64_t Dump(void*, Storage*, Dictionary* dictionary) {
        Dictionary_SetStringByKey(dictionary, "backend", "test");
        return 1;
    }
    static int64_t Process(void* instance, Storage*) {
        std::lock_guard<std::mutex> guard(Of(instance)->Lock);
        Of(instance)->Calls.push_back("Process");
        return 1;
    }

    // Logs the call; true when the operation was answered or held instead of being done.
    bool Enter(const std::string& name, StorageOperation* op, std::string detail) {
        std::pair<uint32_t, uint32_t> answer;
        {
            std::lock_guard<std::mutex> guard(Lock);
            Calls.push_back(detail.empty() ? name : name + " " + detail);
            Threads.push_back(std::this_thread::get_id());
            if (Hold) {
                Held.push_back(op);
                return true;
            }
            auto it = Answers.find(name);
            if (it == Answers.end()) return false;
            answer = it->second;
        }
        Storage_OperationComplete(op, answer.first, answer.second);
        return true;
    }

    // Gives "0" when the request or member cannot be reached.
    static std::string MemberIndex(StorageOperation* op) {
        StorageRequest* request = nullptr;
        StorageRequestMember* member = nullptr;
        uint32_t index = 0;
        if (Storage_OperationGetRequest(op, &request) && Storage_OperationGetMember(op, &member))
            StorageRequest_MemberGetIndex(request, member, &index);
        return std::to_string(index);
    }

    // The member's place in the buffer in the request's current form.
    static uint32_t Position(StorageRequest* request, StorageRequestMember* member, bool padded) {
        uint32_t offset = 0;
        if (padded)
            StorageRequest_MemberGetBufferOffset(request, member, &offset);
        else
            StorageRequest_MemberGetUnpadBufferOffset(request, member, &offset);
        return offset;
    }

    static int64_t Get(void* instance, StorageOperation* op) {
        TestStorageBackend* b = Of(instance);
        if (b->Enter("Get", op, MemberIndex(op))) return 1;
        Storage* storage = nullptr;
        StorageRequest* request = nullptr;
        StorageRequestMember* member = nullptr;
        Storage_OperationGetStorage(op, &storage);
        Storage_OperationGetRequest(op, &request);
        Storage_OperationGetMember(op, &member);
        // Completes with Read's code and extended code 0.
        Storage_OperationComplete(op, b->Read(storage, request, member), 0);
        return 1;
    }

    // A row's optional entry (not in TestStorageInterface): "GetMembers 0 1 2" names the piece
    // index of each member not served from a cache; they are read in turn up to the first failure.
    static int64_t GetMembers(void* instance, StorageOperation* op) {
        TestStorageBackend* b = Of(instance);
        Storage* storage = nullptr;
        StorageRequest* request = nullptr;
        Storage_OperationGetStorage(op, &storage);
        Storage_OperationGetRequest(op, &request);
        std::vector<StorageRequestMember*> asked;
        std::string indexes;
        StorageRequestMember* m = nullptr;
        for (StorageRequest_MemberGetFirst(request, &m); m;) {
            uint32_t skip = 0, index = 0;
            StorageRequest_MemberGetSkip(request, m, &skip);
            StorageRequest_MemberGetIndex(request, m, &index);
            if (!skip) {
                asked.push_back(m);
                indexes += (indexes.empty() ? "" : " ") + std::to_string(index);
            }
            StorageRequestMember* next = nullptr;
            StorageRequest_MemberGetNext(request, m, &next);
            m = next;
        }
        if (b->Enter("GetMembers", op, indexes)) return 1;
        uint32_t code = 0;
        // Stops at the first nonzero code, so later members are never read.
        for (size_t i = 0; i < asked.size() && !code; i++) code = b->Read(storage, request, asked[i]);
        Storage_OperationComplete(op, code, 0);
        return 1;
    }

    // Copies the member's bytes into the request: 0 or the error.
    uint32_t Read(Storage* storage, StorageRequest* request, StorageRequestMember* member) {
        uint32_t flags = 0, length = 0, padding = 0, index = 0, content = 0, size = 0;
        uint64_t offset = 0;
        Storage_GetFlags(storage, &flags);
        StorageRequest_MemberGetLength(request, member, &length);
        StorageRequest_MemberGetPadding(request, member, &padding);
        StorageRequest_MemberGetOffset(request, member, &offset);
        StorageRequest_MemberGetIndex(request, member, &index);
        StorageRequest_GetContentLength(request, &content);
        StorageRequest_AllocSize(request, &size);
        uint8_t* buffer = nullptr;
        if (!StorageRequest_GetPointerAt(request, 0, &buffer)) return STORAGE_ERROR_UNDERFLOW;
        uint32_t code = 0;
        {
            std::lock_guard<std::mutex> guard(Lock);
            if (PieceMode) {
                if (StorageRequest_MemberIsIndexFirst(request, member)) {
                    auto it = Pieces.find((int32_t)index);
                    if (it == Pieces.end()) {
                        code = STORAGE_NOT_FOUND;
                    } else if (it->second.size() > size - content) {
                        code = STORAGE_ERROR_SIZE_LIMIT;
                    } else {
                        if (!it->second.empty()) memcpy(buffer + content, it->second.data(), it->second.size());
                        StorageRequest_AddContentLength(request, (uint32_t)it->second.size());
                    }
                }
            } else {
                // Stream mode takes the padding choice from the storage's flags, while Put takes
                // it from the request's.
                const bool padded = (flags & STORAGE_FLAG_PAD) != 0;
                // A member reaching past the end of Stream gives the underflow error, and nothing
                // is copied.
                if (offset + length > Stream.size()) {
                    code = STORAGE_ERROR_UNDERFLOW;
                } else {
                    if (length) memcpy(buffer + Position(request, member, padded), Stream.data() + offset, length);
                    // Content grows by the member's length plus, with padding, its padding. For
                    // example, length 10 and padding 6 add 16.
                    StorageRequest_AddContentLength(request, length + (padded ? padding : 0));
                }
            }
        }
        StorageRequest_ReleasePointer(request, &buffer);
        return code;
    }

    // Piece mode stores the whole current content, from the buffer start, under the index of each
    // piece's first member. Stream mode writes the member's bytes at its offset.
    static int64_t Put(void* instance, StorageOperation* op) {
        TestStorageBackend* b = Of(instance);
        if (b->Enter("Put", op, MemberIndex(op))) return 1;
        StorageRequest* request = nullptr;
        StorageRequestMember* member = nullptr;
        Storage_OperationGetRequest(op, &request);
        Storage_OperationGetMember(op, &member);
        uint32_t length = 0, index = 0, content = 0;
        uint64_t offset = 0;
        StorageRequest_MemberGetLength(request, member, &length);
        StorageRequest_MemberGetOffset(request, member, &offset);
        StorageRequest_MemberGetIndex(request, member, &index);
        StorageRequest_GetContentLength(request, &content);
        uint8_t* buffer = nullptr;
        if (!StorageRequest_GetPointerAt(request, 0, &buffer)) {
            Storage_OperationComplete(op, STORAGE_ERROR_UNDERFLOW, 0);
            return 1;
        }
        {
            std::lock_guard<std::mutex> guard(b->Lock);
            if (b->PieceMode) {
                if (StorageRequest_MemberIsIndexFirst(request, member))
                    b->Pieces[(int32_t)index] = std::vector<uint8_t>(buffer, buffer + content);
            } else {
                const bool padded = StorageRequest_HasFlag(request, STORAGE_FLAG_PAD) != 0;
                // Grows Stream to cover the write and zero-fills any gap before it.
                if (b->Stream.size() < offset + length) b->Stream.resize(offset + length);
                if (length) memcpy(b->Stream.data() + offset, buffer + Position(request, member, padded), length);
            }
        }
        StorageRequest_ReleasePointer(request, &buffer);
        // Succeeds whenever the buffer was reachable.
        Storage_OperationComplete(op, 0, 0);
        return 1;
    }

    static int64_t Exists(void* instance, StorageOperation* op) {
        TestStorageBackend* b = Of(instance);
        if (b->Enter("Exists", op, MemberIndex(op))) return 1;
        StorageRequest* request = nullptr;
        StorageRequestMember* member = nullptr;
        Storage_OperationGetRequest(op, &request);
        Storage_OperationGetMember(op, &member);
        uint32_t length = 0, index = 0;
        uint64_t offset = 0;
        StorageRequest_MemberGetLength(request, member, &length);
        StorageRequest_MemberGetOffset(request, member, &offset);
        StorageRequest_MemberGetIndex(request, member, &index);
        bool present = false;
        {
            std::lock_guard<std::mutex> guard(b->Lock);
            // Piece mode checks for a stored blob; stream mode checks that the member's whole
            // range lies within Stream.
            present = b->PieceMode ? b->Pieces.count((int32_t)index) != 0 : offset + length <= b->Stream.size();
        }
        Storage_OperationComplete(op, present ? 0u : (uint32_t)STORAGE_NOT_FOUND, 0);
        return 1;
    }

    static int64_t Erase(void* instance, StorageOperation* op) {
        int32_t index = -1;
        // The index stays -1 when the operation has none.
        Storage_OperationGetPieceIndex(op, &index);
        TestStorageBackend* b = Of(instance);
        if (b->Enter("Erase", op, std::to_string(index))) return 1;
        uint32_t code = 0;
        {
            std::lock_guard<std::mutex> guard(b->Lock);
            // Only Pieces is touched, so in stream mode Stream is unchanged and the answer is
            // not-found unless a blob exists under that index.
            code = b->Pieces.erase(index) ? 0u : (uint32_t)STORAGE_NOT_FOUND;
        }
        Storage_OperationComplete(op, code, 0);
        return 1;
    }

    static int64_t FileErase(void* instance, StorageOperation* op) {
        // Logged, then completed with success; nothing is stored or removed.
        if (!Of(instance)->Enter("FileErase", op, "")) Storage_OperationComplete(op, 0, 0);
        return 1;
    }

    static int64_t FileComplete(void* instance, StorageOperation* op) {
        if (!Of(instance)->Enter("FileComplete", op, "")) Storage_OperationComplete(op, 0, 0);
        return 1;
    }
};

inline const StorageInterface* TestStorageInterface() {
    // The entries follow StorageInterface's field order. Its static address is what TestBackendOf
    // compares, and its two trailing entries are null, so GetMembers is not part of this row.
    static const StorageInterface row = {
        "StorageTest",
        TestStorageBackend::Create,
        TestStorageBackend::AddRef,
        TestStorageBackend::Release,
        TestStorageBackend::SetPrintCallback,
        TestStorageBackend::Configure,
        TestStorageBackend::Shutdown,
        TestStorageBackend::SetActive,
        TestStorageBackend::Dump,
        TestStorageBackend::Process,
        TestStorageBackend::Exists,
        TestStorageBackend::Get,
        TestStorageBackend::Put,
        TestStorageBackend::Erase,
        TestStorageBackend::FileErase,
        TestStorageBackend::FileComplete,
        nullptr,
        nullptr,
    };
    return &row;
}

// The test backend bound to a storage (null when another row is bound).
inline TestStorageBackend* TestBackendOf(Storage* storage) {
    const StorageInterface* row = nullptr;
    void* instance = nullptr;
    // Compares the row's address, not its contents, so the renamed copies registered by
    // NamedTestRows also give null here.
    if (!Storage_GetInterface(storage, &row) || row != TestStorageInterface()) return nullptr;
    Storage_GetInterfaceHandle(storage, &instance);
    return TestStorageBackend::Of(instance);
}
