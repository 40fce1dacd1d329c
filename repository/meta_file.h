// The content manifest: one version of a content tree as a byte stream of files and padding cut
// into pieces with a digest each. It is read in one streaming JSON pass straight into its tables
// and indexed on the I/O worker; fetching, checking and writing are the document loader's.
#pragma once

#include <cstdint>

#include "core/runtime/class.h"
#include "core/web/async_http.h"

struct Dictionary;
struct FileList;
struct FileListIndex;
struct HashInterface;
struct JSON;
struct MetaFile;
struct Padding;
struct PaddingIndex;
struct PieceList;

enum : uint32_t { METAFILE_CLASS_ID = 0xb3608146 };

enum : int32_t {
    METAFILE_ID_SIZE = 134,        // 133 characters and the terminator
    METAFILE_ALGORITHM_SIZE = 320, // 319 characters and the terminator
};

// ---- Life cycle ------------------------------------------------------------------------------
int64_t MetaFile_Create(MetaFile** handle);
int64_t MetaFile_AddRef(MetaFile* metaFile);
// The last release resets the manifest, frees its tables and lets its loader go.
int64_t MetaFile_Release(MetaFile** handle);
int64_t MetaFile_GetInstanceId(MetaFile* metaFile, char* buffer, int32_t size);
// Cancels what runs, empties the tables, clears id, write-align and padding, restores "SHA1"
// and resets the loader.
int64_t MetaFile_Reset(MetaFile* metaFile);

// ---- Loading and saving ------------------------------------------------------------------------
// Starts loading a file or http(s) URL; 0 while a load or save runs. Every load starts from empty
// tables, so a load retried after a failure gives the tables of a first one.
int64_t MetaFile_Load(MetaFile* metaFile, const char* url, uint32_t signatureRequired);
// The same load of a manifest already read (AsyncHTTP_LoadBytes).
int64_t MetaFile_LoadBytes(MetaFile* metaFile, const void* bytes, uint32_t length, uint32_t signatureRequired);
// The document loader the manifest reads and saves through: its state (alive, complete, ok, last
// error, resume time), its settings (size limit, digest, hash, event queue, certificates, error
// callback) and its saves are the loader's own. The manifest's (no new reference).
AsyncHTTP* MetaFile_Loader(MetaFile* metaFile);
// Idle and either without error or failed only because the file does not exist.
int64_t MetaFile_IsOkLocal(MetaFile* metaFile);
// The loader's setting (on by default): whether its failures are reported.
int64_t MetaFile_SetReportError(MetaFile* metaFile, uint32_t report);
// Holds every file name of a load to what a file installation can act on (off by default): no
// empty, absolute, "." or ".." component, no backslash, no file that is also another's folder,
// and no component ending in the partial suffix given (or that suffix and "~"), which names
// the installation's own copies (a folder of that name would take a copy's place), and none the
// installation keeps beside its local manifest, kept being that manifest's name below the
// installation's folder (StorageFilePath_IsKept; none when null or empty). A name that breaks it
// fails the build, named.
int64_t MetaFile_SetNameCheck(MetaFile* metaFile, uint32_t on, const char* partialExtension,
                              const char* kept = nullptr);

// ---- Content -----------------------------------------------------------------------------------
// Read only after a load completed. Handles are the manifest's own (no new reference).
// 0 and an empty buffer when the manifest has no id.
int64_t MetaFile_GetId(MetaFile* metaFile, char* buffer, int32_t size);
// The record named by "algorithm"; 0 when the name is unknown.
int64_t MetaFile_GetAlgorithm(MetaFile* metaFile, const HashInterface** record);
int64_t MetaFile_GetWriteAlign(MetaFile* metaFile, uint32_t* writeAlign);
int64_t MetaFile_GetFileListHandle(MetaFile* metaFile, FileList** list);
int64_t MetaFile_GetFileListIndexHandle(MetaFile* metaFile, FileListIndex** index);
int64_t MetaFile_GetPieceListHandle(MetaFile* metaFile, PieceList** list);
int64_t MetaFile_GetPaddingIndexHandle(MetaFile* metaFile, PaddingIndex** index);
// The padding table only when the manifest has a "pad" list; else none and 0.
int64_t MetaFile_GetPaddingHandle(MetaFile* metaFile, Padding** padding);
// The file bytes inside piece `index` (0 to count - 1, else the process stops): the piece less
// its padding (the files' own or the padding table's) and less what lies past the stream's end.
// The lengths of all pieces never add up to more than the files' total length, and to exactly
// that when the pieces hold every file byte.
int64_t MetFile_GetUnpaddedPieceLength(MetaFile* metaFile, int32_t index, uint32_t* length);
// The loader's fields, then "totalLength" and "totalPadding".
int64_t MetaFile_Dump(MetaFile* metaFile, Dictionary* dict);

// ---- The loader's callbacks (I/O worker) -------------------------------------------------------
// Hands each scanned value to the table its top-level key names; a refused digest stops the scan
// with error 11.
int64_t MetaFile_ValueCallback(JSON* json, void* user, const char* path, uint32_t type, const char* value,
                               int32_t length, uint64_t streamPosition, int32_t nodePosition, int32_t nodeSize,
                               uint32_t* error);
// Closes and indexes the tables after a scan; 0 with InvalidContent (976) when the manifest's
// stream and pieces do not agree.
int64_t MetaFile_WorkerBuild(AsyncHTTP* loader, void* user, uint32_t* code, uint32_t* codeEx);
