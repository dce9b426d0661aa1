// Shared fixtures of the end-to-end tests: a watchdog, plain client sockets over loopback, and
// recording handlers that note every callback with the thread it came on.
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
#include "engine_watchdog.h"
#include "io/IoRequest.h"
#include "port/socket_ops.h"
#include "service/Listener.h"
#include "vlt/engine.h"

namespace vlt {
namespace test {

// A hang fails the test instead of blocking the run.
using vlt_test::Watchdog;

// Polls `condition` every millisecond for at most `ms`; true once it held.
inline bool WaitFor(const std::function<bool()>& condition, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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
        m_socket = port::SockCreate(port::kAfInet, port::kSockStream, port::kIpProtoTcp);
        if (m_socket == port::kInvalidSocket) {
            return false;
        }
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

// One noted callback.
struct Event {
    std::string name;
    int32_t a;
    int32_t b;
    std::thread::id thread;
    std::string data;
};

// Notes callbacks in order, under its own mutex; any thread.
class EventLog {
  public:
    void Add(const std::string& name, int32_t a = 0, int32_t b = 0, const std::string& data = "") {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(Event{name, a, b, std::this_thread::get_id(), data});
    }
    std::vector<Event> Snapshot() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    size_t Count(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const Event& e : m_events) {
            n += e.name == name ? 1 : 0;
        }
        return n;
    }
    // The names in order, without OnUpdate.
    std::vector<std::string> Names(bool withUpdates = false) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> names;
        for (const Event& e : m_events) {
            if (withUpdates || e.name != "OnUpdate") {
                names.push_back(e.name);
            }
        }
        return names;
    }
    bool Find(const std::string& name, Event* out) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Event& e : m_events) {
            if (e.name == name) {
                *out = e;
                return true;
            }
        }
        return false;
    }
    std::string Received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string all;
        for (const Event& e : m_events) {
            if (e.name == "OnReceive") {
                all += e.data;
            }
        }
        return all;
    }

  private:
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

// A connection handler that notes its callbacks and can be told to act in them.
class RecordingConnection final : public IConnectionHandler {
  public:
    RecordingConnection() : m_pConnection(nullptr), m_bEcho(false) {}
    void OnConnectFailed(int32_t error) override {
        log.Add("OnConnectFailed", error);
        Act("OnConnectFailed");
    }
    void OnConnected(IConnection* connection) override {
        m_pConnection.store(connection);
        char text[16];
        int32_t peerPort = 0;
        connection->GetPeerAddress(text, &peerPort);
        log.Add("OnConnected", connection->GetState(), peerPort, text);
        if (connectedHook) {
            connectedHook(this);
        }
        Act("OnConnected");
    }
    void OnDisconnected(int32_t reason, int32_t error) override {
        log.Add("OnDisconnected", reason, error);
        Act("OnDisconnected");
        m_pConnection.store(nullptr);
    }
    void OnReceive(const char* data, uint32_t length) override {
        log.Add("OnReceive", static_cast<int32_t>(length), 0, std::string(data, length));
        if (m_bEcho) {
            m_pConnection.load()->Send(data, static_cast<int32_t>(length));
        }
        Act("OnReceive");
    }
    void OnUpdate() override {
        log.Add("OnUpdate");
        Act("OnUpdate");
    }
    // Runs once in the first callback named `name`, on that callback's thread.
    void OnceIn(const std::string& name, std::function<void(IConnection*)> action) {
        std::lock_guard<std::mutex> lock(m_actionMutex);
        m_actionName = name;
        m_action = action;
    }
    IConnection* Connection() { return m_pConnection.load(); }
    void SetEcho(bool echo) { m_bEcho = echo; }

    EventLog log;
    std::function<void(RecordingConnection*)> connectedHook;  // set before the connection runs

  private:
    void Act(const std::string& name) {
        std::function<void(IConnection*)> action;
        {
            std::lock_guard<std::mutex> lock(m_actionMutex);
            if (m_action && m_actionName == name) {
                action = m_action;
                m_action = nullptr;
            }
        }
        if (action) {
            action(m_pConnection.load());
        }
    }

    std::atomic<IConnection*> m_pConnection;
    std::atomic<bool> m_bEcho;
    std::mutex m_actionMutex;
    std::string m_actionName;
    std::function<void(IConnection*)> m_action;
};

// A service handler that hands out RecordingConnections and notes every service callback.
class RecordingService final : public IServiceHandler {
  public:
    RecordingService()
        : m_bRefuseAccept(false), m_bNullHandler(false), m_bEcho(false), m_iFrames(0) {}
    ~RecordingService() {
        for (RecordingConnection* c : m_created) {
            delete c;
        }
    }
    IConnectionHandler* CreateConnectionHandler() override {
        if (m_bNullHandler.load()) {
            log.Add("CreateConnectionHandler", 0);
            return nullptr;
        }
        RecordingConnection* c = new RecordingConnection();
        c->SetEcho(m_bEcho.load());
        c->connectedHook = connectedHook;
        std::function<void(RecordingConnection*)> setup;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            setup = m_setupConnection;
        }
        if (setup) {
            setup(c);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_created.push_back(c);
            m_live.push_back(c);
        }
        log.Add("CreateConnectionHandler", 1);
        return c;
    }
    void ReleaseConnectionHandler(IConnectionHandler* handler) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool found = false;
        for (size_t i = 0; i < m_live.size(); ++i) {
            if (m_live[i] == handler) {
                m_live.erase(m_live.begin() + static_cast<long>(i));
                found = true;
                break;
            }
        }
        // A second release, or one of a handler never handed out, is a fault.
        if (!found) {
            ++m_iBadReleases;
        }
        m_released.push_back(static_cast<RecordingConnection*>(handler));
        log.Add("ReleaseConnectionHandler");
    }
    bool OnAccept(SocketHandle socket) override {
        port::SockAddrIn peer;
        memset(&peer, 0, sizeof(peer));
        port::SockGetPeerName(socket, &peer);
        log.Add("OnAccept", port::NetToHost16(peer.port));
        if (onAccept) {
            onAccept();
        }
        return !m_bRefuseAccept.load();
    }
    void OnUpdate() override {
        ++m_iFrames;
        if (onUpdate) {
            onUpdate();
        }
    }
    void OnStart() override { log.Add("OnStart"); }
    void OnStop() override { log.Add("OnStop"); }

    std::vector<RecordingConnection*> Created() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_created;
    }
    size_t LiveHandlers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_live.size();
    }
    int BadReleases() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_iBadReleases;
    }
    int32_t Frames() const { return m_iFrames.load(); }

    EventLog log;
    std::atomic<bool> m_bRefuseAccept;
    std::atomic<bool> m_bNullHandler;
    std::atomic<bool> m_bEcho;
    std::function<void()> onUpdate;  // set before the service runs
    std::function<void()> onAccept;  // set before the service runs; on the accepting worker
    // Given to every connection handler made here, on the accepting worker.
    std::function<void(RecordingConnection*)> connectedHook;
    // Run on every connection handler made from now on, on the accepting worker.
    void SetupConnections(std::function<void(RecordingConnection*)> setup) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setupConnection = setup;
    }

  private:
    std::mutex m_mutex;
    std::function<void(RecordingConnection*)> m_setupConnection;
    std::vector<RecordingConnection*> m_created;
    std::vector<RecordingConnection*> m_live;
    std::vector<RecordingConnection*> m_released;
    int m_iBadReleases = 0;
    std::atomic<int32_t> m_iFrames;
};

// An engine handler that notes the logic thread.
class EngineRecorder final : public IEngineHandler {
  public:
    bool OnStartup() override {
        m_logicThread = std::this_thread::get_id();
        return true;
    }
    void OnShutdown() override {}
    void OnUpdate() override {
        if (onUpdate) {
            onUpdate();
        }
    }
    std::thread::id LogicThread() const { return m_logicThread; }
    std::function<void()> onUpdate;

  private:
    std::thread::id m_logicThread;
};

}  // namespace test
}  // namespace vlt

#endif  // VLT_TESTS_NET_NETTESTSUPPORT_H
