// File primitives over the Win32 file calls. Sharing is the system's own: CreateFileA gets the
// share mode the caller asks for, and the system refuses an open that conflicts with another
// opener's access or sharing, without touching the file (CREATE_ALWAYS empties it only when the
// open succeeds). Handles are the system's file handles, which fit an int on this platform.
#include <windows.h>

#include "os/file.h"

namespace zkit {
namespace os {

namespace {

static_assert(sizeof(HANDLE) <= sizeof(intptr_t), "handle width");

HANDLE Sys(int handle) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
}

int FromSys(HANDLE handle) {
    // INVALID_HANDLE_VALUE is all bits set: -1.
    return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

DWORD Clamp(uint32_t count) {
    return count > 0x7FFFFFFFu ? 0x7FFFFFFFu : count;
}

int PackLocal(const FILETIME& utc, uint32_t* packed) {
    FILETIME local;
    WORD date = 0;
    WORD clock = 0;
    // FileTimeToDosDateTime refuses times outside 1980-2107.
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToDosDateTime(&local, &date, &clock)) {
        return 0;
    }
    *packed = (static_cast<uint32_t>(date) << 16) | clock;
    return 1;
}

}  // namespace

int FileOpen(const char* path, uint32_t access, uint32_t share, FileDisposition disposition) {
    if (path == nullptr || (access & (kFileRead | kFileWrite)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    DWORD desired =
        ((access & kFileRead) ? GENERIC_READ : 0) | ((access & kFileWrite) ? GENERIC_WRITE : 0);
    DWORD shareMode =
        ((share & kFileRead) ? FILE_SHARE_READ : 0) | ((share & kFileWrite) ? FILE_SHARE_WRITE : 0);
    DWORD creation = OPEN_EXISTING;
    if (disposition == kFileOpenAlways) {
        creation = OPEN_ALWAYS;
    } else if (disposition == kFileCreateAlways) {
        creation = CREATE_ALWAYS;
    }
    // A directory cannot be opened without backup semantics, so it fails here as it should.
    HANDLE handle =
        CreateFileA(path, desired, shareMode, nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
    return FromSys(handle);
}

int32_t FileRead(int handle, void* destination, uint32_t count) {
    if (handle == -1 || (destination == nullptr && count != 0)) {
        return -1;
    }
    DWORD done = 0;
    if (!ReadFile(Sys(handle), destination, Clamp(count), &done, nullptr)) {
        return -1;
    }
    return static_cast<int32_t>(done);
}

int32_t FileWrite(int handle, const void* source, uint32_t count) {
    if (handle == -1 || (source == nullptr && count != 0)) {
        return -1;
    }
    DWORD done = 0;
    if (!WriteFile(Sys(handle), source, Clamp(count), &done, nullptr)) {
        return -1;
    }
    return static_cast<int32_t>(done);
}

int64_t FileSeek(int handle, int64_t offset, uint32_t origin) {
    static const DWORD kMethods[3] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
    if (origin > 2 || handle == -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    LONG high = static_cast<LONG>(offset >> 32);
    DWORD low = SetFilePointer(Sys(handle), static_cast<LONG>(offset & 0xFFFFFFFF), &high,
                               kMethods[origin]);
    // All bits set is also a valid low part; only the error code tells a failure.
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
        return -1;
    }
    return (static_cast<int64_t>(high) << 32) | low;
}

int FileClose(int handle) {
    if (handle == -1) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return CloseHandle(Sys(handle)) ? 1 : 0;
}

int FileTime(const char* path, uint32_t* packed) {
    if (path == nullptr) {
        return 0;
    }
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE) {
        return 0;
    }
    FindClose(search);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return 0;
    }
    return PackLocal(found.ftLastWriteTime, packed);
}

int FileTimeOfHandle(int handle, uint32_t* packed) {
    FILETIME written;
    if (handle == -1 || !GetFileTime(Sys(handle), nullptr, nullptr, &written)) {
        return 0;
    }
    return PackLocal(written, packed);
}

int IsDirectory(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
               ? 1
               : 0;
}

int MakeDirectory(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    if (CreateDirectoryA(path, nullptr)) {
        return 1;
    }
    // Someone else may have made it meanwhile.
    return GetLastError() == ERROR_ALREADY_EXISTS && IsDirectory(path) ? 1 : 0;
}

}  // namespace os
}  // namespace zkit
