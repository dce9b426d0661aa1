// The hostile suite's operating-system facilities on Windows: handle count, memory and CPU
// figures, the socket options and client processes (the test binary started again). Network
// namespaces and descriptor limits are not available here; the cases that need them run on
// Linux only.
#define PSAPI_VERSION 2
// winsock2.h before windows.h, and windows.h before psapi.h, which uses its types.
#include <winsock2.h>

#include <windows.h>

#include <psapi.h>

#include "HostilePlatform.h"
#include "engine_threads.h"

namespace hostile {

namespace {
// Constant and non-empty, so callers that test for an empty string to see whether the namespace is
// ready find that it is not.
const std::string g_netnsProblem = "network namespaces are a Linux facility";
}

int32_t CountDescriptors() {
    // Counts handles of every kind, events, threads and files as well as sockets, so a change
    // between two readings says more than one figure.
    DWORD handles = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &handles)) {
        return -1;
    }
    return static_cast<int32_t>(handles);
}

int32_t CountThreads() {
    return vlt_test::CountProcessThreads();
}

double ChildCpuSeconds(const ChildProcess&) {
    return -1.0;
}

int64_t CurrentRssKb() {
    PROCESS_MEMORY_COUNTERS counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
        return 0;
    }
    // The working set is given in bytes; dividing by 1024 matches the unit of the Linux version.
    return static_cast<int64_t>(counters.WorkingSetSize / 1024);
}

int64_t PeakRssKb() {
    PROCESS_MEMORY_COUNTERS counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
        return 0;
    }
    return static_cast<int64_t>(counters.PeakWorkingSetSize / 1024);
}

double ProcessCpuSeconds() {
    // GetProcessTimes requires all four pointers, although only the kernel and user times are
    // used.
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        return 0.0;
    }
    const auto ticks = [](const FILETIME& t) {
        // The high half is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined.
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // FILETIME counts units of 100 ns, ten million to the second: 5000000 kernel plus 15000000
    // user ticks give 2.0 seconds.
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

const char* MapZeroes(uint64_t bytes) {
    // Keeps the cast to SIZE_T from cutting the size short in a 32-bit process, where 5 GiB would
    // turn into 1 GiB.
    if (bytes > SIZE_MAX / 2) {
        return nullptr;
    }
    // Committed pages read as zero until written, and read-only protection prevents writes.
    // VirtualAlloc itself returns null on failure.
    return static_cast<const char*>(
        VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_RESERVE | MEM_COMMIT, PAGE_READONLY));
}

void UnmapZeroes(const char* view, uint64_t) {
    // MEM_RELEASE demands a size of 0 and the address VirtualAlloc returned, so the byte count
    // goes unused.
    VirtualFree(const_cast<char*>(view), 0, MEM_RELEASE);
}

bool SetAbortiveClose(vlt::SocketHandle socket) {
    struct linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    return setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER,
                      reinterpret_cast<const char*>(&l), sizeof(l)) == 0;
}

bool ShutdownSend(vlt::SocketHandle socket) {
    return shutdown(static_cast<SOCKET>(socket), SD_SEND) == 0;
}

bool SetReceiveBuffer(vlt::SocketHandle socket, int32_t bytes) {
    return setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVBUF,
                      reinterpret_cast<const char*>(&bytes), sizeof(bytes)) == 0;
}

namespace {

// A child's process handle, kept in ChildProcess::id until it is reaped.
HANDLE ChildHandle(const ChildProcess& child) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(child.id));
}

void ReapChild(ChildProcess* child) {
    CloseHandle(ChildHandle(*child));
    child->id = 0;
}

}  // namespace

bool StartChild(const std::vector<std::string>& args, ChildProcess* child) {
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, sizeof(self));
    if (length == 0 || length >= sizeof(self)) {
        return false;
    }
    // The arguments are numbers and role names: quoting the path is all the command line needs.
    std::string command = std::string("\"") + self + "\" --hostile-child";
    for (const std::string& a : args) {
        command += " " + a;
    }
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info;
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    child->id = static_cast<int64_t>(reinterpret_cast<intptr_t>(info.hProcess));
    return true;
}

int32_t WaitChild(ChildProcess* child, int32_t timeoutMs) {
    if (child->id == 0) {
        return -1;
    }
    DWORD code = 0;
    if (WaitForSingleObject(ChildHandle(*child), static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(ChildHandle(*child), &code)) {
        TerminateProcess(ChildHandle(*child), 1);
        WaitForSingleObject(ChildHandle(*child), 5000);
        ReapChild(child);
        return -1;
    }
    ReapChild(child);
    return static_cast<int32_t>(code);
}

void KillChild(ChildProcess* child) {
    if (child->id == 0) {
        return;
    }
    TerminateProcess(ChildHandle(*child), 1);
    WaitForSingleObject(ChildHandle(*child), 5000);
    ReapChild(child);
}

std::string EnterNetworkNamespace() {
    return g_netnsProblem;
}

const std::string& NetworkNamespaceProblem() {
    return g_netnsProblem;
}

std::string LoadFilterRules(const std::string&) {
    return g_netnsProblem;
}

int64_t FilterCounterPackets() {
    // The same value the Linux version gives when no listing can be read, so it cannot be taken
    // for a count of zero packets.
    return -1;
}

int32_t RaiseDescriptorLimit(int32_t wanted) {
    return wanted;  // sockets are handles here, without a per-process count limit
}

bool LowerDescriptorLimit(int32_t) {
    return false;
}

}  // namespace hostile
