// The platform's file primitives under the foundation library's file functions (zfile.h). One
// implementation per backend (os/posix/file.cpp, os/win32/file.cpp); callers validate mode words,
// so these only see the decoded request. Handles are ints, -1 meaning none. No function throws
// and none retries beyond an interrupted system call. Any thread.
#ifndef ZKIT_OS_FILE_H
#define ZKIT_OS_FILE_H

#include <stdint.h>

namespace zkit {
namespace os {

// Access the opener wants, and access it lets other openers have meanwhile (bit sets).
enum : uint32_t {
    kFileRead = 1,
    kFileWrite = 2,
};

enum FileDisposition : uint32_t {
    kFileOpenExisting,  // a missing file fails
    kFileOpenAlways,    // a missing file is created, an existing one opened with its content
    kFileCreateAlways   // a missing file is created, an existing one emptied
};

// Opens a regular file (a directory fails) with `access` (kFileRead|kFileWrite, at least one).
// Fails when an opener holding the file does not share what `access` wants, or holds access that
// `share` does not allow; an existing file is then left as it was (not emptied). Handle or -1.
int FileOpen(const char* path, uint32_t access, uint32_t share, FileDisposition disposition);
// Byte count or -1. Counts above 0x7FFFFFFF are cut to it.
int32_t FileRead(int handle, void* destination, uint32_t count);
int32_t FileWrite(int handle, const void* source, uint32_t count);
// New position, or -1. origin: 0 start, 1 current, 2 end; other values fail.
int64_t FileSeek(int handle, int64_t offset, uint32_t origin);
// 1 on success, 0 on failure.
int FileClose(int handle);
// Last-write time of a regular file (by path, or of an open handle), in local time packed as
// MS-DOS date << 16 | time. 1 with *packed set, or 0 (missing, a directory, a time outside
// 1980-2107).
int FileTime(const char* path, uint32_t* packed);
int FileTimeOfHandle(int handle, uint32_t* packed);
// 1 when the path names a directory.
int IsDirectory(const char* path);
// Creates one directory level whose parent exists: 1 when it was created or already is a
// directory, 0 otherwise.
int MakeDirectory(const char* path);

}  // namespace os
}  // namespace zkit

#endif  // ZKIT_OS_FILE_H
