// Shared fixtures of the end-to-end tests: plain client and server sockets over loopback, beside
// the engine-level suites' common support (watchdog and polling, recording handlers, leak check).
#ifndef VLT_TESTS_NET_NETTESTSUPPORT_H
#define VLT_TESTS_NET_NETTESTSUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buffer/BufferFactory.h"
#include "core/Engine.h"
#include "engine_recorders.h"
#include "engine_watchdog.h"
#include "io/IoRequest.h"
#include "port/socket_ops.h"
#include "service/Listener.h"
#include "vlt/engine.h"

namespace vlt {
namespace test {

// A hang fails the test instead of blocking the run; conditions are polled with one helper.
using vlt_test::WaitFor;
using vlt_test::Watchdog;

inline port::SockAddrIn LoopbackAddress(int32_t portNumber) {
    port::SockAddrIn address;
    memset(&address, 0, sizeof(address));
    address.family = port::kAfInet;
    address.port = port::HostToNet16(static_cast<uint16_t>(portNumber));
    address.address = port::ParseDottedAddress("127.0.0.1");
    return address;
}

// A plain blocking client socket, outside the engine.
class Client {
  public:
    Client() : m_socket(port::kInvalidSocket) {}
    ~Client() { Close(); }

    // Blocking connect; with `wait` false the connect is only started.
    bool Connect(int32_t portNumber, bool wait = true) {
        return Create() && ConnectCreated(portNumber, wait);
    }
    // The socket alone, for a connect later (ConnectCreated).
    bool Create() {
        m_socket = port::SockCreate(port::kAfInet, port::kSockStream, port::kIpProtoTcp);
        return m_socket != port::kInvalidSocket;
    }
    bool ConnectCreated(int32_t portNumber, bool wait = true) {
        port::SockSetBlocking(m_socket, wait);
        const int32_t result = port::SockConnect(m_socket, LoopbackAddress(portNumber));
        if (!wait) {
            return result == 0 || port::LastSocketError() == port::kErrWouldBlock;
        }
        return result == 0;
    }
    bool SendAll(const void* data, size_t length) {
        const char* p = static_cast<const char*>(data);
        while (length > 0) {
            int32_t n = port::SockSend(m_socket, p, static_cast<int32_t>(length));
            if (n <= 0) {
                return false;
            }
            p += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    bool SendText(const std::string& text) { return SendAll(text.data(), text.size()); }
    // Bytes that arrive within `ms`: > 0 data, 0 the peer closed, -1 error, -2 nothing came.
    int32_t Receive(void* buffer, int32_t length, int ms = 5000) {
        uint32_t seen =
            port::SockSelect(m_socket, port::kSelectRead | port::kSelectError, ms * 1000);
        if (seen == port::kSelectFailed) {
            return -1;
        }
        if (seen == 0) {
            return -2;
        }
        return port::SockRecv(m_socket, buffer, length);
    }
    // Reads until `count` bytes came or the stream ended; the bytes read.
    std::string ReceiveExactly(size_t count, int ms = 5000) {
        std::string out;
        char buffer[65536];
        while (out.size() < count) {
            int32_t want = static_cast<int32_t>(std::min(sizeof(buffer), count - out.size()));
            int32_t n = Receive(buffer, want, ms);
            if (n <= 0) {
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    // True when the peer closed (or reset) the stream within `ms`, discarding data before it.
    bool WaitClosed(int ms = 5000) {
        char buffer[4096];
        for (;;) {
            int32_t n = Receive(buffer, sizeof(buffer), ms);
            if (n == 0 || n == -1) {
                return true;
            }
            if (n == -2) {
                return false;
            }
        }
    }
    // Ends the sending direction: the peer reads an end of stream, this side can still read.
    void ShutdownSend() { port::SockShutdownSend(m_socket); }
    int32_t LocalPort() {
        port::SockAddrIn address;
        memset(&address, 0, sizeof(address));
        port::SockGetSockName(m_socket, &address);
        return port::NetToHost16(address.port);
    }
    void Close() {
        if (m_socket != port::kInvalidSocket) {
            port::SockClose(m_socket);
            m_socket = port::kInvalidSocket;
        }
    }
    SocketHandle Handle() const { return m_socket; }

  private:
    SocketHandle m_socket;
};

// A plain listening socket on loopback port 0, outside the engine.
class PlainServer {
  public:
    PlainServer() : m_socket(port::kInvalidSocket), m_iPort(0) {}
    ~PlainServer() { Close(); }
    bool Listen(int32_t backlog = 16) {
        m_socket = port::SockCreate(port::kAfInet, port::kSockStream, port::kIpProtoTcp);
        if (m_socket == port::kInvalidSocket) {
            return false;
        }
        port::SockSetBlocking(m_socket, true);
        if (port::SockBind(m_socket, LoopbackAddress(0)) != 0 ||
            port::SockListen(m_socket, backlog) != 0) {
            return false;
        }
        port::SockAddrIn address;
        memset(&address, 0, sizeof(address));
        port::SockGetSockName(m_socket, &address);
        m_iPort = port::NetToHost16(address.port);
        return true;
    }
    // An accepted connection within `ms`, or kInvalidSocket.
    SocketHandle Accept(int ms = 5000) {
        uint32_t seen = port::SockSelect(m_socket, port::kSelectRead, ms * 1000);
        if (seen == port::kSelectFailed || (seen & port::kSelectRead) == 0) {
            return port::kInvalidSocket;
        }
        port::SockAddrIn peer;
        SocketHandle s = port::SockAccept(m_socket, &peer);
        if (s != port::kInvalidSocket) {
            port::SockSetBlocking(s, true);
        }
        return s;
    }
    void Close() {
        if (m_socket != port::kInvalidSocket) {
            port::SockClose(m_socket);
            m_socket = port::kInvalidSocket;
        }
    }
    int32_t Port() const { return m_iPort; }
    SocketHandle Handle() const { return m_socket; }

  private:
    SocketHandle m_socket;
    int32_t m_iPort;
};

// A port on loopback where nobody listens (bound once, then closed).
inline int32_t UnusedPort() {
    PlainServer server;
    if (!server.Listen()) {
        return 0;
    }
    int32_t p = server.Port();
    server.Close();
    return p;
}

}  // namespace test
}  // namespace vlt

#endif  // VLT_TESTS_NET_NETTESTSUPPORT_H
