// The threads and descriptors of this process, for tests that check that the engine leaves none
// behind: -1 where the system offers no count.
#ifndef VLT_TESTS_ENGINE_THREADS_H
#define VLT_TESTS_ENGINE_THREADS_H

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

namespace vlt_test {

#if defined(_WIN32)
// Threads of this process, from the system's thread snapshot.
inline int CountProcessThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    const DWORD self = GetCurrentProcessId();
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == self ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}
// Handles are not descriptors; no count of them stands in here.
inline int CountOpenDescriptors() {
    return -1;
}
#else
// Entries of a /proc/self list, without the dots; -1 when it cannot be read.
inline int CountProcEntries(const char* path) {
    DIR* list = opendir(path);
    if (list == nullptr) {
        return -1;
    }
    int count = 0;
    while (struct dirent* entry = readdir(list)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(list);
    return count;
}
inline int CountProcessThreads() {
    return CountProcEntries("/proc/self/task");
}
// Without the list's own descriptor.
inline int CountOpenDescriptors() {
    const int count = CountProcEntries("/proc/self/fd");
    return count < 0 ? -1 : count - 1;
}
#endif

}  // namespace vlt_test

#endif  // VLT_TESTS_ENGINE_THREADS_H
