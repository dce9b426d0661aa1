// The recording-handler family of the engine-level suites: handlers of all three kinds that note
// every callback in order with the thread it came on (and its arguments), and can be told to act
// inside a callback. Any thread may read a log while callbacks add to it.
#ifndef VLT_TESTS_ENGINE_RECORDERS_H
#define VLT_TESTS_ENGINE_RECORDERS_H

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port/socket_ops.h"
#include "vlt/engine.h"

namespace vlt {
namespace test {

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
        return onStartup ? onStartup() : true;
    }
    void OnShutdown() override {}
    void OnUpdate() override {
        if (onUpdate) {
            onUpdate();
        }
    }
    std::thread::id LogicThread() const { return m_logicThread; }
    std::function<bool()> onStartup;  // its result is OnStartup's; unset: true
    std::function<void()> onUpdate;

  private:
    std::thread::id m_logicThread;
};

}  // namespace test
}  // namespace vlt

#endif  // VLT_TESTS_ENGINE_RECORDERS_H
