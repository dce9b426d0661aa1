// The fault layer: the definitions behind sys_calls.h in a VLT_SYSCALL_FAULTS build. One lock
// (g_lock) guards the plan, the counters and the registrations; it is taken inside the layer's
// socket locks and takes none itself, so it is always the innermost lock.
#include "SyscallFaults.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "sys_calls.h"

namespace vlt_test {
namespace faults {
namespace {

struct Registration {
    int epollFd;
    struct epoll_event event;
};

std::mutex g_lock;
std::atomic<bool> g_armed{false};
Plan g_plan;
Counts g_counts;
uint64_t g_touched = 0;
std::unordered_map<int, Registration> g_registered;  // socket -> its latest epoll registration

uint64_t Mix(uint64_t v) {
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    v *= 0xc4ceb9fe1a85ec53ull;
    v ^= v >> 33;
    return v;
}

bool Applies(Call c, Fault f) {
    if (f == kShortWrite)
        return c == kSend || c == kSendMsg;
    return true;
}

// The fault for one call of kind `c` on `fd`, and with it a short write's cut (1 .. length-1 of
// `length` bytes). An EAGAIN renews the socket's registration before the caller sees it, so
// that the port reports the socket again. g_lock held inside.
Fault Decide(Call c, int fd, size_t length, size_t* cut) {
    if (!g_armed.load(std::memory_order_acquire))
        return kNone;
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_armed.load() || (g_plan.calls & CallBit(c)) == 0)
        return kNone;
    auto found = g_registered.find(fd);
    if (found == g_registered.end())
        return kNone;
    const uint64_t n = ++g_touched;
    ++g_counts.calls[c];
    const uint64_t h = Mix(n * 0x9e3779b97f4a7c15ull + g_plan.seed);
    Fault f = kNone;
    if (g_plan.nth != 0 && n == g_plan.nth) {
        f = g_plan.nthFault;
    } else {
        uint32_t r = uint32_t(h % 1000);
        for (int k = kEintr; k < kFaultKinds; ++k) {
            if (r < g_plan.perMille[k]) {
                f = Fault(k);
                break;
            }
            r -= g_plan.perMille[k];
        }
    }
    if (f == kShortWrite && length < 2)
        f = kNone;
    if (!Applies(c, f))
        f = kNone;
    if (f == kShortWrite)
        *cut = 1 + size_t(Mix(h) % (length - 1));
    if (f == kEagain) {
        struct epoll_event ev = found->second.event;
        epoll_ctl(found->second.epollFd, EPOLL_CTL_MOD, fd, &ev);
    }
    ++g_counts.injected[c][f];
    return f;
}

ssize_t Fail(int error) {
    errno = error;
    return -1;
}

int ErrorOf(Fault f) {
    return f == kEintr ? EINTR : f == kEagain ? EAGAIN : ENOMEM;
}

}  // namespace

void Arm(const Plan& plan) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_plan = plan;
    g_counts = Counts();
    g_touched = 0;
    g_armed.store(true, std::memory_order_release);
}

void Disarm() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_armed.store(false);
}

Counts Read() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_counts;
}

bool ParsePlan(const std::string& text, Plan* plan) {
    Plan p;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(at, end - at);
        const size_t eq = item.find('=');
        if (eq == std::string::npos)
            return false;
        const std::string key = item.substr(0, eq);
        char* rest = nullptr;
        const unsigned long value = strtoul(item.c_str() + eq + 1, &rest, 10);
        if (rest == item.c_str() + eq + 1 || *rest != '\0')
            return false;
        if (key == "seed")
            p.seed = uint32_t(value);
        else if (key == "eintr")
            p.perMille[kEintr] = uint32_t(value);
        else if (key == "eagain")
            p.perMille[kEagain] = uint32_t(value);
        else if (key == "short")
            p.perMille[kShortWrite] = uint32_t(value);
        else if (key == "enomem")
            p.perMille[kEnomem] = uint32_t(value);
        else
            return false;
        at = end + 1;
    }
    uint32_t total = 0;
    for (uint32_t share : p.perMille)
        total += share;
    if (total > 1000)
        return false;
    *plan = p;
    return true;
}

std::string Describe(const Counts& counts) {
    static const char* const kCalls[kCallKinds] = {"recv", "send", "sendmsg", "accept"};
    std::string out;
    for (int c = 0; c < kCallKinds; ++c) {
        char line[160];
        snprintf(line, sizeof line, "%s%s %llu (eintr %llu, eagain %llu, short %llu, enomem %llu)",
                 c ? ", " : "", kCalls[c], (unsigned long long)counts.calls[c],
                 (unsigned long long)counts.injected[c][kEintr],
                 (unsigned long long)counts.injected[c][kEagain],
                 (unsigned long long)counts.injected[c][kShortWrite],
                 (unsigned long long)counts.injected[c][kEnomem]);
        out += line;
    }
    return out;
}

}  // namespace faults
}  // namespace vlt_test

// ---- the calls the layer makes (sys_calls.h) --------------------------------------------------

namespace vlt {
namespace port {
namespace faults {

using namespace vlt_test::faults;

ssize_t Recv(int fd, void* buffer, size_t length, int flags) {
    size_t cut = 0;
    const Fault f = Decide(kRecv, fd, length, &cut);
    if (f != kNone)
        return Fail(ErrorOf(f));
    return ::recv(fd, buffer, length, flags);
}

ssize_t Send(int fd, const void* data, size_t length, int flags) {
    size_t cut = 0;
    const Fault f = Decide(kSend, fd, length, &cut);
    if (f == kShortWrite)
        return ::send(fd, data, cut, flags);
    if (f != kNone)
        return Fail(ErrorOf(f));
    return ::send(fd, data, length, flags);
}

ssize_t SendMsg(int fd, const struct msghdr* message, int flags) {
    size_t total = 0;
    for (size_t i = 0; i < size_t(message->msg_iovlen); ++i)
        total += message->msg_iov[i].iov_len;
    size_t cut = 0;
    const Fault f = Decide(kSendMsg, fd, total, &cut);
    if (f == kShortWrite) {
        // The same call over a prefix of the gathered bytes.
        std::vector<struct iovec> prefix;
        for (size_t i = 0; i < size_t(message->msg_iovlen) && cut > 0; ++i) {
            struct iovec v = message->msg_iov[i];
            if (v.iov_len > cut)
                v.iov_len = cut;
            cut -= v.iov_len;
            prefix.push_back(v);
        }
        struct msghdr shortened = *message;
        shortened.msg_iov = prefix.data();
        shortened.msg_iovlen = prefix.size();
        return ::sendmsg(fd, &shortened, flags);
    }
    if (f != kNone)
        return Fail(ErrorOf(f));
    return ::sendmsg(fd, message, flags);
}

int Accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
    size_t cut = 0;
    const Fault f = Decide(kAccept, fd, 0, &cut);
    if (f != kNone)
        return int(Fail(ErrorOf(f)));
    return ::accept4(fd, address, length, flags);
}

int EpollCtl(int epollFd, int op, int fd, struct epoll_event* event) {
    std::lock_guard<std::mutex> lock(vlt_test::faults::g_lock);
    const int r = ::epoll_ctl(epollFd, op, fd, event);
    if (r == 0) {
        if (op == EPOLL_CTL_DEL)
            g_registered.erase(fd);
        else
            g_registered[fd] = Registration{epollFd, *event};
    }
    return r;
}

}  // namespace faults
}  // namespace port
}  // namespace vlt
