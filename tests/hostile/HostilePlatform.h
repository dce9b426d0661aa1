// What the hostile suite needs from the operating system beyond the engine's socket layer: the
// process's descriptor table, its memory and CPU figures, abortive and half closes of plain client
// sockets, client processes, and (Linux) a network namespace of the test's own with packet
// filter rules. One implementation per platform folder (platform_posix.cpp, platform_win32.cpp);
// a facility the platform lacks answers "unavailable" and the case that needs it skips.
#ifndef VLT_TESTS_HOSTILE_HOSTILEPLATFORM_H
#define VLT_TESTS_HOSTILE_HOSTILEPLATFORM_H

#include <stdint.h>

#include <string>
#include <vector>

#include "vlt/engine.h"

namespace hostile {

struct ChildProcess {
    int64_t id = 0;
};

// Open descriptors of this process (/proc/self/fd; on Windows its handle count, which the socket
// handles are part of), or -1 where there is none to read.
int32_t CountDescriptors();
// Threads of this process (/proc/self/task), or -1 where they cannot be listed.
int32_t CountThreads();
// CPU seconds another process has used (/proc/PID/stat), or -1.
double ChildCpuSeconds(const ChildProcess& child);
// Resident memory now and at its peak, in KiB (0 where unknown).
int64_t CurrentRssKb();
int64_t PeakRssKb();
// CPU time this process has used, user plus system, in seconds.
double ProcessCpuSeconds();

// A read-only view of `bytes` zero bytes that takes no memory until read (null where the address
// space cannot hold it); UnmapZeroes gives it back.
const char* MapZeroes(uint64_t bytes);
void UnmapZeroes(const char* view, uint64_t bytes);

// SO_LINGER {1, 0}: the next close sends a reset instead of a FIN.
bool SetAbortiveClose(vlt::SocketHandle socket);
// Shuts down the sending direction only (the peer reads end of stream, the socket still reads).
bool ShutdownSend(vlt::SocketHandle socket);
// SO_RCVBUF, set before connecting so that the window stays small.
bool SetReceiveBuffer(vlt::SocketHandle socket, int32_t bytes);

// Client processes: the test binary started again with `--hostile-child` and the given
// arguments; main() hands such a process to RunChildRole. False where processes cannot be made.
bool StartChild(const std::vector<std::string>& args, ChildProcess* child);
// The child's exit code once it ended within `timeoutMs`; -1 when it had to be killed or its wait
// failed (it is reaped either way).
int32_t WaitChild(ChildProcess* child, int32_t timeoutMs);
void KillChild(ChildProcess* child);

// Moves this process into a network namespace of its own with its loopback up. Call before any
// thread starts. Empty on success, else why it cannot be done here.
std::string EnterNetworkNamespace();
// Where the namespace could not be made, why; empty when this process is in one of its own.
const std::string& NetworkNamespaceProblem();
// Loads packet filter rules (nft syntax) into this process's namespace; empty on success, else
// the reason (the tool is missing, the rules were refused).
std::string LoadFilterRules(const std::string& rules);
// Packets that the rules' counters have seen, summed over every counter; -1 when unknown.
int64_t FilterCounterPackets();

// Raises this process's soft descriptor limit to at least `wanted` where the hard limit allows;
// the soft limit afterwards.
int32_t RaiseDescriptorLimit(int32_t wanted);
// Lowers this process's descriptor limit (soft and hard); false where it cannot.
bool LowerDescriptorLimit(int32_t limit);

}  // namespace hostile

#endif  // VLT_TESTS_HOSTILE_HOSTILEPLATFORM_H
