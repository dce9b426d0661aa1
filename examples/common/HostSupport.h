// Small helpers shared by the example host programs: waiting for Ctrl-C or SIGTERM, picking a
// free port for "--port 0", and a monotonic clock. Header only; the examples include it from
// examples/common. Nothing here touches the engine: it is the host's side of the process.
#ifndef VLT_EXAMPLES_HOST_SUPPORT_H
#define VLT_EXAMPLES_HOST_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
// The socket headers must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <atomic>
#include <thread>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

namespace hostsupport {

inline int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The host's stop request (Ctrl-C, SIGTERM). Block() must run in main before the engine creates
// any thread: on POSIX it blocks both signals in the calling thread, every thread created later
// inherits that mask, and only Wait() takes the signals, synchronously, on the main thread. So no
// engine thread is ever interrupted by a signal and no handler runs at an arbitrary point.
class StopSignal {
  public:
    static void Block() {
#if defined(_WIN32)
        SetConsoleCtrlHandler(&StopSignal::OnConsoleEvent, TRUE);
#else
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
    }

    // Main thread only. Returns the signal's name once one arrived, or null when keepWaiting()
    // returned false first (checked about five times a second).
    template <class Predicate>
    static const char* Wait(Predicate keepWaiting) {
        while (keepWaiting()) {
#if defined(_WIN32)
            if (Flag().load()) {
                return "console stop";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
#else
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            timespec wait = {0, 200 * 1000 * 1000};
            int sig = sigtimedwait(&set, nullptr, &wait);
            if (sig == SIGINT) {
                return "SIGINT";
            }
            if (sig == SIGTERM) {
                return "SIGTERM";
            }
#endif
        }
        return nullptr;
    }

  private:
#if defined(_WIN32)
    static std::atomic<bool>& Flag() {
        static std::atomic<bool> flag(false);
        return flag;
    }
    static BOOL WINAPI OnConsoleEvent(DWORD) {
        Flag().store(true);
        return TRUE;
    }
#endif
};

// Asks the system for a port that is free on `host` right now: binds a socket to port 0, reads
// the port back and closes the socket. The engine's listener then binds that port; a caller
// retries with a new probe if another process took the port in between. Returns 0 on failure.
inline int ProbeFreePort(const char* host) {
#if defined(_WIN32)
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        return 0;
    }
    typedef SOCKET Handle;
    const Handle kInvalid = INVALID_SOCKET;
#else
    typedef int Handle;
    const Handle kInvalid = -1;
#endif
    int port = 0;
    // An IPv6 literal ("::1", "::") is probed over IPv6, anything else over IPv4.
    sockaddr_in6 six;
    std::memset(&six, 0, sizeof(six));
    six.sin6_family = AF_INET6;
    const bool ipv6 = inet_pton(AF_INET6, host, &six.sin6_addr) == 1;
    Handle s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != kInvalid) {
        sockaddr_in four;
        std::memset(&four, 0, sizeof(four));
        four.sin_family = AF_INET;
        if (inet_pton(AF_INET, host, &four.sin_addr) != 1) {
            four.sin_addr.s_addr = htonl(INADDR_ANY);
        }
        sockaddr* addr =
            ipv6 ? reinterpret_cast<sockaddr*>(&six) : reinterpret_cast<sockaddr*>(&four);
        socklen_t len = ipv6 ? sizeof(six) : sizeof(four);
        if (bind(s, addr, len) == 0 && getsockname(s, addr, &len) == 0) {
            port = ntohs(ipv6 ? six.sin6_port : four.sin_port);
        }
#if defined(_WIN32)
        closesocket(s);
#else
        close(s);
#endif
    }
#if defined(_WIN32)
    WSACleanup();
#endif
    return port;
}

// Registers `service` as a listener on host:port. With port 0 a free port is probed first and,
// should another process take it before the listener binds it, probed again. Returns the port
// listened on, or 0 when the engine refused. Any application thread.
template <class Engine, class Service>
int AddListenerOnPort(Engine* engine, Service* service, const char* host, int port,
                      bool ownThread) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        int bound = port != 0 ? port : ProbeFreePort(host);
        if (bound != 0 && engine->AddListener(service, host, bound, ownThread)) {
            return bound;
        }
        if (port != 0) {
            break;
        }
    }
    return 0;
}

// "a.b.c.d:port" or "[v6 address]:port" of the connection's peer. `connection` comes from an
// engine created with VLT_INTERFACE_VERSION_2, so it is an IConnection2. Any thread that may use
// the connection.
template <class Connection>
std::string PeerText(Connection* connection) {
    char address[46] = {0};  // the longest IPv6 text with its terminator
    int32_t port = 0;
    connection->GetPeerAddressText(address, sizeof(address), &port);
    const std::string text(address);
    const bool ipv6 = text.find(':') != std::string::npos;
    return (ipv6 ? "[" + text + "]" : text) + ":" + std::to_string(port);
}

// Turns off the coalescing of small writes on an accepted socket (called from OnAccept, the one
// place where the application sees the socket). A server that answers with several small sends
// per frame otherwise has its later sends held back until the peer acknowledges the first, which
// with a peer that delays its acknowledgements adds tens of milliseconds. Returns false if the
// system refused; the connection works either way.
template <class Handle>
bool SetNoDelay(Handle socket) {
    int one = 1;
    return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                      sizeof(one)) == 0;
}

// Parses a decimal option value; returns false (and leaves *out) for anything else.
inline bool ParseInt(const char* text, long minValue, long maxValue, long* out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*end != '\0' || v < minValue || v > maxValue) {
        return false;
    }
    *out = v;
    return true;
}

inline bool ParseDouble(const char* text, double minValue, double maxValue, double* out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (*end != '\0' || !(v >= minValue && v <= maxValue)) {
        return false;
    }
    *out = v;
    return true;
}

// The engine's close reasons as short text, for the hosts' connection log lines. Reasons that
// the application passes to Close/CloseAfter itself are named by the caller.
inline const char* CloseReasonText(int32_t reason) {
    switch (reason) {
        case 0:
            return "closed by the engine";
        case 12:
            return "discarded before announcement";
        case 13:
            return "service stopping";
        case 1000:
            return "connect failed";
        case 10033:
            return "receive or send failed";
        case 20000:
            return "first receive not posted";
        case 20001:
            return "no receive buffer";
        case 20002:
            return "peer closed";
        case 20003:
            return "receive not re-posted";
        case 20004:
        case 20005:
            return "send not posted";
        case 20006:
        case 20007:
        case 20008:
            return "no send buffer";
        case 20009:
            return "send backlog too long";
        default:
            return nullptr;
    }
}

}  // namespace hostsupport

#endif  // VLT_EXAMPLES_HOST_SUPPORT_H
