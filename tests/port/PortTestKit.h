// Helpers for the completion-layer tests: a watchdog, loopback connections and a fixture with
// one port. Written against port.h and socket_ops.h only, so the same cases run on every backend.
#ifndef VLT_TESTS_PORT_PORTTESTKIT_H
#define VLT_TESTS_PORT_PORTTESTKIT_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine_watchdog.h"
#include "port/port.h"
#include "port/socket_ops.h"

namespace porttest {

using namespace vlt;
using namespace vlt::port;

// A hang fails the test instead of blocking the run.
using vlt_test::Watchdog;

inline SockAddrIn Loopback(uint16_t port) {
    SockAddrIn a;
    memset(&a, 0, sizeof a);
    a.family = kAfInet;
    a.port = HostToNet16(port);
    a.address = ParseDottedAddress("127.0.0.1");
    return a;
}

// A listening socket on 127.0.0.1 with a port picked by the system; `bound` receives the address.
inline SocketHandle MakeListener(SockAddrIn* bound) {
    SocketHandle s = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
    if (s == kInvalidSocket)
        return s;
    if (SockBind(s, Loopback(0)) != 0 || SockListen(s, 64) != 0 || SockGetSockName(s, bound) != 0) {
        SockClose(s);
        return kInvalidSocket;
    }
    return s;
}

// A connected loopback pair made with the plain (blocking) calls.
inline bool MakePair(SocketHandle listener, const SockAddrIn& at, SocketHandle* client,
                     SocketHandle* server) {
    *client = SockCreate(kAfInet, kSockStream, kIpProtoTcp);
    if (*client == kInvalidSocket)
        return false;
    if (SockConnect(*client, at) != 0) {
        SockClose(*client);
        return false;
    }
    *server = SockAccept(listener, nullptr);
    if (*server == kInvalidSocket) {
        SockClose(*client);
        return false;
    }
    return true;
}

// Reads exactly `length` bytes with the plain blocking receive.
inline bool ReadAll(SocketHandle s, void* data, size_t length) {
    char* p = static_cast<char*>(data);
    while (length > 0) {
        int32_t n = SockRecv(s, p, int32_t(length > 65536 ? 65536 : length));
        if (n <= 0)
            return false;
        p += n;
        length -= size_t(n);
    }
    return true;
}

// The byte at stream position `i` of stream `stream`: lost, repeated or reordered bytes show.
inline char PatternByte(uint32_t stream, uint64_t i) {
    return char((i * 131 + (i >> 11) * 7 + stream * 29) & 0xFF);
}

// One request record: the layer's header first, as the engine lays its records out.
struct Request {
    Overlapped overlapped;
    int id = 0;
    int kind = 0;
    void* owner = nullptr;
    uint32_t sequence = 0;
    uint32_t bytes = 0;
    uint32_t flags = 0;
    std::atomic<int> completions{0};
    IoBuffer buffer;
    std::vector<char> storage;
};

inline Request* RequestOf(Overlapped* o) {
    return reinterpret_cast<Request*>(o);
}

// A fixture with one port, a loopback listener and a watchdog.
class PortFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, StartupSockets());
        m_pPort = CreatePort();
        ASSERT_NE(nullptr, m_pPort);
        m_listener = MakeListener(&m_listenAddress);
        ASSERT_NE(kInvalidSocket, m_listener);
    }
    void TearDown() override {
        for (SocketHandle s : m_sockets)
            SockClose(s);
        if (m_listener != kInvalidSocket)
            SockClose(m_listener);
        Completion c;
        while (GetCompletion(m_pPort, 0, &c)) {
        }
        ClosePort(m_pPort);
        CleanupSockets();
    }

    // A connected pair; both are closed at tear-down unless the test closes them (Forget).
    void Pair(SocketHandle* client, SocketHandle* server) {
        ASSERT_TRUE(MakePair(m_listener, m_listenAddress, client, server));
        m_sockets.push_back(*client);
        m_sockets.push_back(*server);
    }
    void Forget(SocketHandle s) {
        for (size_t i = 0; i < m_sockets.size(); ++i) {
            if (m_sockets[i] == s) {
                m_sockets.erase(m_sockets.begin() + long(i));
                return;
            }
        }
    }
    void CloseTracked(SocketHandle s) {
        Forget(s);
        SockClose(s);
    }

    // `count` connected pairs whose server ends are bound to the port (key: the pair's index),
    // each with one receive of `size` bytes posted and pending (request id: the index).
    void PairsWithReceives(int count, size_t size, std::vector<SocketHandle>* clients,
                           std::vector<SocketHandle>* servers, std::vector<Request>* reqs) {
        clients->resize(size_t(count));
        servers->resize(size_t(count));
        *reqs = std::vector<Request>(size_t(count));
        for (int i = 0; i < count; ++i) {
            const size_t at = size_t(i);
            Pair(&(*clients)[at], &(*servers)[at]);
            ASSERT_TRUE(BindToPort(m_pPort, (*servers)[at], uintptr_t(i)));
            Request& r = (*reqs)[at];
            r.id = i;
            r.storage.assign(size, 0);
            SetIoBuffer(&r.buffer, r.storage.data(), uint32_t(size));
            ASSERT_EQ(-1,
                      PostReceive((*servers)[at], &r.buffer, &r.bytes, &r.flags, &r.overlapped));
            ASSERT_EQ(kErrIoPending, LastSocketError());
        }
    }

    // Takes one completion, waiting up to `ms`.
    bool Take(Completion* c, uint32_t ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (GetCompletion(m_pPort, 10, c))
                return true;
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    // True when no completion comes within `ms`.
    bool Quiet(uint32_t ms) {
        Completion c;
        return !GetCompletion(m_pPort, ms, &c);
    }

    Watchdog m_watchdog{60};
    Port* m_pPort = nullptr;
    SocketHandle m_listener = kInvalidSocket;
    SockAddrIn m_listenAddress;
    std::vector<SocketHandle> m_sockets;
};

}  // namespace porttest

#endif  // VLT_TESTS_PORT_PORTTESTKIT_H
