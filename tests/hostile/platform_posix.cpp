// The hostile suite's operating-system facilities on Linux.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "HostilePlatform.h"
#include "engine_threads.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that children
// inherit the environment.
extern char** environ;

namespace hostile {

namespace {

// Empty means the process is in its own namespace; any other text is the reason it is not. It
// starts non-empty so that LoadFilterRules refuses until EnterNetworkNamespace has succeeded.
std::string g_netnsProblem = "the test was not started with --netns";

std::string SelfPath() {
    char path[PATH_MAX];
    // readlink does not terminate its result, so one byte is kept back for the terminator written
    // below.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) {
        return std::string();
    }
    path[n] = '\0';
    return path;
}

// A program on the search path, or empty.
std::string FindProgram(const char* name) {
    // Only these four directories are tried, in this order; the PATH variable is not consulted.
    const char* dirs[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
    for (const char* d : dirs) {
        std::string path = std::string(d) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return std::string();
}

}  // namespace

int32_t CountDescriptors() {
    return vlt_test::CountOpenDescriptors();
}

int32_t CountThreads() {
    return vlt_test::CountProcessThreads();
}

double ChildCpuSeconds(const ChildProcess& child) {
    // The child must not have been reaped yet: WaitChild and KillChild set the id to 0, for which
    // no such file exists, and the result is then -1.
    const std::string path = "/proc/" + std::to_string(child.id) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return -1.0;
    }
    char line[1024];
    const bool got = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    // Fields 14 and 15 (user and system ticks) follow the parenthesised command name.
    const char* at = got ? strrchr(line, ')') : nullptr;
    unsigned long user = 0;
    unsigned long system = 0;
    // The command name may itself contain spaces or parentheses, so parsing starts after the last
    // one. Eleven fields, 3 to 13, are skipped without being stored, which is why a full match
    // returns 2.
    if (at == nullptr || sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                                &user, &system) != 2) {
        return -1.0;
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int64_t CurrentRssKb() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return 0;
    }
    long pages = 0;
    long resident = 0;
    const int got = fscanf(f, "%ld %ld", &pages, &resident);
    fclose(f);
    // statm counts in pages: with 4096-byte pages, 2560 resident pages give 2560 * 4 = 10240 KiB.
    return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

int64_t PeakRssKb() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports this in KiB already. It is a high-water mark and does not fall when memory is
    // freed.
    return usage.ru_maxrss;
}

double ProcessCpuSeconds() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

const char* MapZeroes(uint64_t bytes) {
    // Pages that are only read share the kernel's zero page, so a huge view costs little resident
    // memory. Failure is MAP_FAILED, not null, and is converted for the caller.
    void* view =
        mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return view == MAP_FAILED ? nullptr : static_cast<const char*>(view);
}

void UnmapZeroes(const char* view, uint64_t bytes) {
    munmap(const_cast<char*>(view), bytes);
}

bool SetAbortiveClose(vlt::SocketHandle socket) {
    struct linger l;
    // Lingering for zero seconds makes close discard unsent data and send a reset instead of the
    // normal shutdown sequence.
    l.l_onoff = 1;
    l.l_linger = 0;
    return setsockopt(socket, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0;
}

bool ShutdownSend(vlt::SocketHandle socket) {
    // Closes one direction only: the peer sees the end of the stream, while this side can still
    // receive.
    return shutdown(socket, SHUT_WR) == 0;
}

bool SetReceiveBuffer(vlt::SocketHandle socket, int32_t bytes) {
    // Linux doubles the value for its own bookkeeping, so 4096 becomes 8192. Set it before
    // connecting, as the slow-consumer test does, so that the window is small from the start.
    return setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0;
}

bool StartChild(const std::vector<std::string>& args, ChildProcess* child) {
    const std::string self = SelfPath();
    if (self.empty()) {
        return false;
    }
    std::vector<std::string> all;
    // Runs this same executable again. The flag must be the first argument, followed by the role
    // name in args[0], for main to take its child branch.
    all.push_back(self);
    all.push_back("--hostile-child");
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of all, so they are taken only once that vector is
    // complete; a later push_back could move the strings.
    for (std::string& a : all) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    child->id = pid;
    return true;
}

// Returns the exit code, or -1 on a time-out, a death by signal or a wait error. On each of these
// paths the id ends as 0, so a second call returns -1 at once.
int32_t WaitChild(ChildProcess* child, int32_t timeoutMs) {
    if (child->id <= 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const pid_t pid = static_cast<pid_t>(child->id);
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child still runs, which falls through to the deadline check.
        // Polling first means that even a zero time-out collects a child that has already ended.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            child->id = 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0 && errno != EINTR) {
            child->id = 0;
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            KillChild(child);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void KillChild(ChildProcess* child) {
    if (child->id <= 0) {
        return;
    }
    const pid_t pid = static_cast<pid_t>(child->id);
    // SIGKILL cannot be caught, so the blocking wait that follows ends. That wait also reaps the
    // child, which would otherwise remain a zombie.
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the process id may be reused, so it must not be signalled again.
    child->id = 0;
}

std::string EnterNetworkNamespace() {
    // unshare moves only the calling thread, and threads created later inherit its namespace. This
    // must therefore run before other threads start.
    if (unshare(CLONE_NEWNET) != 0) {
        g_netnsProblem = std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno) +
                         " (needs root or CAP_SYS_ADMIN)";
        return g_netnsProblem;
    }
    // A new namespace has its loopback down.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that the two bits are added to them rather than
    // replacing them. A failed socket skips the ioctl.
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ioctl(s, SIOCSIFFLAGS, &request) == 0;
    }
    // Saved before close, which may overwrite errno.
    const int error = errno;
    if (s >= 0) {
        close(s);
    }
    if (!up) {
        g_netnsProblem =
            std::string("cannot bring up loopback in the new namespace: ") + strerror(error);
        return g_netnsProblem;
    }
    g_netnsProblem.clear();
    return g_netnsProblem;
}

const std::string& NetworkNamespaceProblem() {
    return g_netnsProblem;
}

std::string LoadFilterRules(const std::string& rules) {
    // Without a namespace of its own the process would be changing the host's filter rules.
    if (!g_netnsProblem.empty()) {
        return g_netnsProblem;
    }
    const std::string nft = FindProgram("nft");
    if (nft.empty()) {
        return "nft is not installed (Debian package nftables; scripts/lib/deps.sh installs it)";
    }
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
    char path[] = "/tmp/vlt-hostile-rules-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return std::string("mkstemp: ") + strerror(errno);
    }
    const bool written =
        write(fd, rules.data(), rules.size()) == static_cast<ssize_t>(rules.size());
    close(fd);
    std::string problem;
    if (!written) {
        problem = "cannot write the rule file";
    } else {
        char* argv[] = {const_cast<char*>(nft.c_str()), const_cast<char*>("-f"), path, nullptr};
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, nft.c_str(), nullptr, nullptr, argv, environ) != 0) {
            problem = "cannot start nft";
        } else {
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                problem = "nft refused the rules (kernel without nf_tables?)";
            }
        }
    }
    unlink(path);
    return problem;
}

int64_t FilterCounterPackets() {
    const std::string nft = FindProgram("nft");
    char path[] = "/tmp/vlt-hostile-list-XXXXXX";
    const int fd = mkstemp(path);
    if (nft.empty() || fd < 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes to a file rather than a pipe, so it cannot block on a full
    // pipe while the parent waits for it to exit.
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    char* argv[] = {const_cast<char*>(nft.c_str()), const_cast<char*>("list"),
                    const_cast<char*>("ruleset"), nullptr};
    pid_t pid = 0;
    int status = 0;
    const bool started = posix_spawn(&pid, nft.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
    if (started) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // -1 means that no listing could be read, while 0 means that the listing held no counted
    // packets.
    int64_t total = -1;
    FILE* f = started ? fopen(path, "r") : nullptr;
    if (f != nullptr) {
        char line[512];
        total = 0;
        while (fgets(line, sizeof(line), f) != nullptr) {
            const char* at = strstr(line, "counter packets ");
            if (at != nullptr) {
                // atoll stops at the first non-digit, so "counter packets 12 bytes 720" adds 12.
                // Only the first counter on a line is added.
                total += atoll(at + strlen("counter packets "));
            }
        }
        fclose(f);
    }
    unlink(path);
    return total;
}

int32_t RaiseDescriptorLimit(int32_t wanted) {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) {
        return 0;
    }
    if (r.rlim_cur < static_cast<rlim_t>(wanted)) {
        // Only the soft limit is raised, and no further than the hard one, which needs no
        // privilege: wanting 2064 with a hard limit of 1024 gives 1024.
        r.rlim_cur = std::min(r.rlim_max, static_cast<rlim_t>(wanted));
        setrlimit(RLIMIT_NOFILE, &r);
        // Read back because setrlimit may fail; the caller gets the limit in force, clipped so
        // that an unlimited value fits the return type.
        getrlimit(RLIMIT_NOFILE, &r);
    }
    return static_cast<int32_t>(std::min<rlim_t>(r.rlim_cur, 1 << 30));
}

bool LowerDescriptorLimit(int32_t limit) {
    struct rlimit r;
    r.rlim_cur = static_cast<rlim_t>(limit);
    // The hard limit drops too, so an unprivileged process cannot undo this, and
    // RaiseDescriptorLimit is capped by it from then on.
    r.rlim_max = static_cast<rlim_t>(limit);
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

}  // namespace hostile
