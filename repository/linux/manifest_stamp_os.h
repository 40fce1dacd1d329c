// What identifies one state of the installed manifest's file: a refresh that read it can hand what
// it read to the next one only while the file is still that state.
#pragma once

#include <cstdint>

struct ManifestStamp {
    uint64_t Device;
    uint64_t Inode;
    uint64_t Size;
    int64_t Modified; // nanoseconds since 1970
    int64_t Changed;  // nanoseconds since 1970 of the last change of bytes, name or mode
    // 0 when the stamp cannot vouch for the bytes: no regular file, or one changed so recently that
    // a write in the same clock tick would leave the same times.
    uint32_t Sure;
};

// Reads the stamp of the file at path; 0 or the errno value (the stamp is then all zero).
int32_t ManifestStampOS_Read(const char* path, ManifestStamp* stamp);
// Both sure and of the same file in the same state.
bool ManifestStampOS_Same(const ManifestStamp& one, const ManifestStamp& two);
