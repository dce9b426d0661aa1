// The file functions: mode-word decoding and the directory walk, over the platform primitives.
#include <string.h>

#include "os/file.h"
#include "zalloc.h"
#include "zfile.h"

namespace zkit {

namespace {

// Sharing nibble (bits 4-7) to the access other openers keep; -1 for an invalid nibble.
int64_t SharedAccess(uint32_t mode) {
    switch ((mode & ZF_SHARE_MASK) >> 4) {
        case 0:  // compat
        case 1:  // exclusive
            return 0;
        case 2:  // deny write
            return os::kFileRead;
        case 3:  // deny read
            return os::kFileWrite;
        case 4:  // deny none
            return os::kFileRead | os::kFileWrite;
        default:
            return -1;
    }
}

}  // namespace

int zFileOpen(const char* path, uint32_t mode) {
    uint32_t access;
    switch (mode & ZF_ACCESS_MASK) {
        case ZF_READ:
            access = os::kFileRead;
            break;
        case ZF_WRITE:
            access = os::kFileWrite;
            break;
        case ZF_READWRITE:
            access = os::kFileRead | os::kFileWrite;
            break;
        default:
            return -1;
    }
    int64_t share = SharedAccess(mode);
    if (share < 0 || path == nullptr) {
        return -1;
    }
    int handle = os::FileOpen(path, access, static_cast<uint32_t>(share),
                              (mode & ZF_CREATE) ? os::kFileOpenAlways : os::kFileOpenExisting);
    if (handle >= 0 && (mode & ZF_APPEND)) {
        os::FileSeek(handle, 0, 2);
    }
    return handle;
}

int zFileCreate(const char* path) {
    return os::FileOpen(path, os::kFileRead | os::kFileWrite, 0, os::kFileCreateAlways);
}

int32_t zFileRead(int handle, void* destination, uint32_t count) {
    return os::FileRead(handle, destination, count);
}

int32_t zFileWrite(int handle, const void* source, uint32_t count) {
    return os::FileWrite(handle, source, count);
}

int32_t zFileSeek(int handle, int32_t offset, uint32_t origin) {
    // A position the 32-bit result cannot carry fails like any other failed seek: the file
    // pointer goes back to where it was.
    int64_t before = origin == 0 ? 0 : os::FileSeek(handle, 0, 1);
    int64_t position = os::FileSeek(handle, offset, origin);
    if (position > 0x7FFFFFFF) {
        os::FileSeek(handle, before, 0);
        return -1;
    }
    return position < 0 ? -1 : static_cast<int32_t>(position);
}

int64_t zFileSeek64(int handle, int64_t offset, uint32_t origin) {
    return os::FileSeek(handle, offset, origin);
}

int zFileClose(int handle) {
    return os::FileClose(handle);
}

int32_t zFileTime(const char* path) {
    uint32_t packed = 0;
    return os::FileTime(path, &packed) ? static_cast<int32_t>(packed) : -1;
}

int zFileExists(const char* path) {
    return zFileTime(path) != -1 ? 1 : 0;
}

int32_t zFileTimeOfHandle(int handle) {
    uint32_t packed = 0;
    return os::FileTimeOfHandle(handle, &packed) ? static_cast<int32_t>(packed) : -1;
}

int zIsDirectory(const char* path) {
    return os::IsDirectory(path);
}

int zCreateDirectories(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    size_t length = strlen(path);
    if (length == 0 || length > 0x7FFFFFF0u) {
        return 0;
    }
    // One block for the split copy of the path and one for the level being built. A level is
    // never longer than the path: it joins trimmed names with single separators.
    char* pieces = static_cast<char*>(zAlloc(static_cast<uint32_t>(2 * (length + 1))));
    if (pieces == nullptr) {
        return 0;
    }
    char* level = pieces + length + 1;
    memcpy(pieces, path, length + 1);

    int result = 0;
    zTokenList tokens;
    int32_t count = tokens.Split(pieces, zCharSet("\\/"), zCharSet(" \t"));
    if (count > 0) {
        int32_t next = 0;
        size_t used = 0;
        const char* first = tokens.GetAt(0);
        size_t firstLength = strlen(first);
        // A root ("" before a leading separator) or a drive ("C:") is joined with the name after
        // it: it is never created on its own.
        if (firstLength == 0 || first[firstLength - 1] == ':') {
            const char* name = tokens.GetAt(1);
            if (name != nullptr && name[0] != 0) {
                memcpy(level, first, firstLength);
                level[firstLength] = '/';
                used = firstLength + 1;
                next = 1;
            } else {
                next = -1;
            }
        }
        if (next >= 0) {
            result = 1;
            for (int32_t i = next; i < count; ++i) {
                const char* name = tokens.GetAt(i);
                size_t nameLength = strlen(name);
                // Empty names (doubled or trailing separators) add no level.
                if (nameLength == 0) {
                    continue;
                }
                if (used != 0 && level[used - 1] != '/') {
                    level[used++] = '/';
                }
                memcpy(level + used, name, nameLength);
                used += nameLength;
                level[used] = 0;
                if (!os::IsDirectory(level) && !os::MakeDirectory(level)) {
                    result = 0;
                    break;
                }
            }
        }
    }
    zFree(pieces);
    return result;
}

}  // namespace zkit
