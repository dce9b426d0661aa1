// File primitives over POSIX descriptors.
//
// POSIX has no sharing modes, so they are kept with advisory open-file-description locks
// (F_OFD_SETLK): they belong to the descriptor's open file description, so two opens in one
// process conflict just as two processes do, and they vanish when the last descriptor of the
// open goes away. Each opener marks, by locking one byte of its own, every access it holds and
// every access it denies, in four regions far beyond any real file content:
//
//     region 1: holds read     region 2: holds write
//     region 3: denies read    region 4: denies write
//
// It sets all its marks first and only then looks for a conflicting mark of another opener (an
// access it wants that someone denies, or an access it denies that someone holds). Two openers
// racing each other both see the other's marks, so at worst both fail; they can never both
// succeed. A failed opener closes its descriptor, which drops its marks.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "os/file.h"

namespace zkit {
namespace os {

namespace {

const off_t kRegionSize = off_t(1) << 48;
const off_t kHoldsRead = off_t(1) << 56;
const off_t kHoldsWrite = off_t(2) << 56;
const off_t kDeniesRead = off_t(3) << 56;
const off_t kDeniesWrite = off_t(4) << 56;

// The byte each opener marks inside a region: unique among the live opens of all processes
// (process id in the high bits, a per-process count of opens in the low 26).
std::atomic<uint32_t> g_openCount{0};

off_t NextMarkOffset() {
    uint64_t count = g_openCount.fetch_add(1, std::memory_order_relaxed) & ((1u << 26) - 1);
    uint64_t pid = static_cast<uint64_t>(getpid()) & ((uint64_t(1) << 22) - 1);
    return static_cast<off_t>((pid << 26) | count);
}

int Fcntl(int fd, int command, struct flock* lock) {
    int result;
    do {
        result = fcntl(fd, command, lock);
    } while (result < 0 && errno == EINTR);
    return result;
}

bool SetMark(int fd, off_t offset, bool readable) {
    struct flock lock = {};
    // A read lock needs a readable descriptor, a write lock a writable one; each mark byte is
    // locked by one opener only, so either kind marks it.
    lock.l_type = readable ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    return Fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// True when another open file description marks some byte of the region.
bool RegionMarked(int fd, off_t region, bool* failed) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = region;
    lock.l_len = kRegionSize;
    if (Fcntl(fd, F_OFD_GETLK, &lock) != 0) {
        *failed = true;
        return true;
    }
    return lock.l_type != F_UNLCK;
}

bool TakeSharing(int fd, uint32_t access, uint32_t share) {
    bool readable = (access & kFileRead) != 0;
    off_t mark = NextMarkOffset();
    uint32_t denied = ~share & (kFileRead | kFileWrite);
    if (((access & kFileRead) && !SetMark(fd, kHoldsRead + mark, readable)) ||
        ((access & kFileWrite) && !SetMark(fd, kHoldsWrite + mark, readable)) ||
        ((denied & kFileRead) && !SetMark(fd, kDeniesRead + mark, readable)) ||
        ((denied & kFileWrite) && !SetMark(fd, kDeniesWrite + mark, readable))) {
        return false;
    }
    bool failed = false;
    bool conflict = ((access & kFileRead) && RegionMarked(fd, kDeniesRead, &failed)) ||
                    ((access & kFileWrite) && RegionMarked(fd, kDeniesWrite, &failed)) ||
                    ((denied & kFileRead) && RegionMarked(fd, kHoldsRead, &failed)) ||
                    ((denied & kFileWrite) && RegionMarked(fd, kHoldsWrite, &failed));
    return !conflict && !failed;
}

void CloseQuietly(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

int PackDosTime(time_t when, uint32_t* packed) {
    struct tm local;
    if (localtime_r(&when, &local) == nullptr) {
        return 0;
    }
    int year = local.tm_year + 1900;
    if (year < 1980 || year > 2107) {
        return 0;
    }
    uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) |
                    (static_cast<uint32_t>(local.tm_mon + 1) << 5) |
                    static_cast<uint32_t>(local.tm_mday);
    uint32_t clock = (static_cast<uint32_t>(local.tm_hour) << 11) |
                     (static_cast<uint32_t>(local.tm_min) << 5) |
                     static_cast<uint32_t>(local.tm_sec / 2);
    *packed = (date << 16) | clock;
    return 1;
}

}  // namespace

int FileOpen(const char* path, uint32_t access, uint32_t share, FileDisposition disposition) {
    if (path == nullptr || (access & (kFileRead | kFileWrite)) == 0) {
        errno = EINVAL;
        return -1;
    }
    int flags = O_CLOEXEC;
    if ((access & kFileRead) && (access & kFileWrite)) {
        flags |= O_RDWR;
    } else if (access & kFileWrite) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (disposition != kFileOpenExisting) {
        flags |= O_CREAT;
    }
    // Emptying waits until the sharing check has passed, so a held file is never emptied.
    int fd;
    do {
        fd = open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        CloseQuietly(fd);
        errno = EISDIR;
        return -1;
    }
    if (!TakeSharing(fd, access, share)) {
        CloseQuietly(fd);
        errno = EBUSY;
        return -1;
    }
    if (disposition == kFileCreateAlways) {
        int result;
        do {
            result = ftruncate(fd, 0);
        } while (result < 0 && errno == EINTR);
        if (result != 0) {
            CloseQuietly(fd);
            return -1;
        }
    }
    return fd;
}

// One read or write (`transfer`) of at most 0x7FFFFFFF bytes, repeated only when interrupted:
// the byte count, or -1.
template <class Transfer>
int32_t TransferOnce(int handle, const void* buffer, uint32_t count, Transfer transfer) {
    if (handle < 0 || (buffer == nullptr && count != 0)) {
        return -1;
    }
    size_t wanted = count > 0x7FFFFFFFu ? 0x7FFFFFFFu : count;
    ssize_t result;
    do {
        result = transfer(wanted);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? -1 : static_cast<int32_t>(result);
}

int32_t FileRead(int handle, void* destination, uint32_t count) {
    return TransferOnce(handle, destination, count,
                        [&](size_t wanted) { return read(handle, destination, wanted); });
}

int32_t FileWrite(int handle, const void* source, uint32_t count) {
    return TransferOnce(handle, source, count,
                        [&](size_t wanted) { return write(handle, source, wanted); });
}

int64_t FileSeek(int handle, int64_t offset, uint32_t origin) {
    int whence;
    switch (origin) {
        case 0:
            whence = SEEK_SET;
            break;
        case 1:
            whence = SEEK_CUR;
            break;
        case 2:
            whence = SEEK_END;
            break;
        default:
            errno = EINVAL;
            return -1;
    }
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    off_t result = lseek(handle, static_cast<off_t>(offset), whence);
    return result < 0 ? -1 : static_cast<int64_t>(result);
}

int FileClose(int handle) {
    if (handle < 0) {
        errno = EBADF;
        return 0;
    }
    // Not retried on EINTR: the descriptor is released either way on Linux.
    return close(handle) == 0 ? 1 : 0;
}

int FileTime(const char* path, uint32_t* packed) {
    struct stat info;
    if (path == nullptr || stat(path, &info) != 0 || S_ISDIR(info.st_mode)) {
        return 0;
    }
    return PackDosTime(info.st_mtime, packed);
}

int FileTimeOfHandle(int handle, uint32_t* packed) {
    struct stat info;
    if (handle < 0 || fstat(handle, &info) != 0) {
        return 0;
    }
    return PackDosTime(info.st_mtime, packed);
}

int IsDirectory(const char* path) {
    struct stat info;
    return path != nullptr && stat(path, &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
}

int MakeDirectory(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    if (mkdir(path, 0777) == 0) {
        return 1;
    }
    // Someone else may have made it meanwhile.
    return errno == EEXIST && IsDirectory(path) ? 1 : 0;
}

}  // namespace os
}  // namespace zkit
