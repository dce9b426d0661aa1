// The recording-handler family of the engine-level suites: handlers of all three kinds that note
// every callback in order with the thread it came on (and its arguments), and can be told to act
// inside a callback. Any thread may read a log while callbacks add to it.
#ifndef VLT_TESTS_ENGINE_RECORDERS_H
#define VLT_TESTS_ENGINE_RECORDERS_H

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port/socket_ops.h"
#include "vlt/engine.h"

namespace vlt {
namespace test {

// One noted callback: which handler noted it (empty in a handler's own log), when, on which thread.
struct Event {
    std::string name;
    int32_t a;
    int32_t b;
    std::thread::id thread;
    std::string data;
    std::string source;
    std::chrono::steady_clock::time_point when;
};

// Notes callbacks in order, under its own mutex; any thread.
class EventLog {
  public:
    void Add(const std::string& name, int32_t a = 0, int32_t b = 0, const std::string& data = "",
             const std::string& source = "") {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(Event{name, a, b, std::this_thread::get_id(), data, source,
                                 std::chrono::steady_clock::now()});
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
    // The names in order, without OnUpdate; in a log shared by several handlers each as
    // "source:name".
    std::vector<std::string> Names(bool withUpdates = false) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> names;
        for (const Event& e : m_events) {
            if (withUpdates || e.name != "OnUpdate") {
                names.push_back(e.source.empty() ? e.name : e.source + ":" + e.name);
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
        Note("OnConnectFailed", error);
        Act("OnConnectFailed");
    }
    void OnConnected(IConnection* connection) override {
        m_pConnection.store(connection);
        char text[16];
        int32_t peerPort = 0;
        connection->GetPeerAddress(text, &peerPort);
        Note("OnConnected", connection->GetState(), peerPort, text);
        if (connectedHook) {
            connectedHook(this);
        }
        Act("OnConnected");
    }
    void OnDisconnected(int32_t reason, int32_t error) override {
        Note("OnDisconnected", reason, error);
        Act("OnDisconnected");
        m_pConnection.store(nullptr);
    }
    void OnReceive(const char* data, uint32_t length) override {
        Note("OnReceive", static_cast<int32_t>(length), 0, std::string(data, length));
        if (m_bEcho) {
            m_pConnection.load()->Send(data, static_cast<int32_t>(length));
        }
        Act("OnReceive");
    }
    void OnUpdate() override {
        Note("OnUpdate");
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
    // Notes every callback in `shared` too, as from `source`; set before the connection runs.
    void ShareLog(EventLog* shared, const std::string& source) {
        m_pShared = shared;
        m_source = source;
    }
    // How often the callback `name` came.
    int32_t Calls(const std::string& name) { return static_cast<int32_t>(log.Count(name)); }
    // The reason of the last OnDisconnected; -1 before the first.
    int32_t LastReason() {
        int32_t reason = -1;
        for (const Event& e : log.Snapshot()) {
            reason = e.name == "OnDisconnected" ? e.a : reason;
        }
        return reason;
    }

    EventLog log;
    std::function<void(RecordingConnection*)> connectedHook;  // set before the connection runs

  private:
    void Note(const std::string& name, int32_t a = 0, int32_t b = 0, const std::string& data = "") {
        log.Add(name, a, b, data);
        if (m_pShared != nullptr) {
            m_pShared->Add(name, a, b, data, m_source);
        }
    }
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
    EventLog* m_pShared = nullptr;
    std::string m_source;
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
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hook = m_onAccept;
        }
        if (hook) {
            hook();
        }
        return !m_bRefuseAccept.load();
    }
    void OnUpdate() override {
        ++m_iFrames;
        if (onUpdate) {
            onUpdate();
        }
    }
    void OnStart() override { Note("OnStart"); }
    void OnStop() override {
        Note("OnStop");
        if (onStop) {
            onStop();
        }
    }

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
    int32_t Starts() { return static_cast<int32_t>(log.Count("OnStart")); }
    int32_t Stops() { return static_cast<int32_t>(log.Count("OnStop")); }
    // The thread and the time of the first OnStart; a default id and time before it.
    std::thread::id StartThread() {
        Event e;
        return log.Find("OnStart", &e) ? e.thread : std::thread::id();
    }
    std::chrono::steady_clock::time_point Started() {
        Event e;
        return log.Find("OnStart", &e) ? e.when : std::chrono::steady_clock::time_point();
    }
    // Notes OnStart and OnStop in `shared` too, as from `source`; set before the service runs.
    void ShareLog(EventLog* shared, const std::string& source) {
        m_pShared = shared;
        m_source = source;
    }

    EventLog log;
    std::atomic<bool> m_bRefuseAccept;
    std::atomic<bool> m_bNullHandler;
    std::atomic<bool> m_bEcho;
    std::function<void()> onUpdate;  // set before the service runs
    std::function<void()> onStop;    // set before the service runs; after OnStop is noted
    // Given to every connection handler made here, on the accepting worker.
    std::function<void(RecordingConnection*)> connectedHook;
    // Run on every connection handler made from now on, on the accepting worker.
    void SetupConnections(std::function<void(RecordingConnection*)> setup) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_setupConnection = setup;
    }
    // Run in every OnAccept from now on, on the accepting worker; may be changed while the
    // service runs (a hook already running finishes on its own copy).
    void SetAcceptHook(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onAccept = hook;
    }

  private:
    void Note(const std::string& name) {
        log.Add(name);
        if (m_pShared != nullptr) {
            m_pShared->Add(name, 0, 0, "", m_source);
        }
    }

    std::mutex m_mutex;
    std::function<void(RecordingConnection*)> m_setupConnection;
    std::function<void()> m_onAccept;
    std::vector<RecordingConnection*> m_created;
    std::vector<RecordingConnection*> m_live;
    std::vector<RecordingConnection*> m_released;
    int m_iBadReleases = 0;
    std::atomic<int32_t> m_iFrames;
    EventLog* m_pShared = nullptr;
    std::string m_source;
};

// An engine handler that notes the logic thread, counts its callbacks and keeps the begin and
// end of every tick. Its hooks are set before the engine starts and run on the logic thread.
class EngineRecorder final : public IEngineHandler {
  public:
    using Clock = std::chrono::steady_clock;
    struct Tick {
        Clock::time_point begin;
        Clock::time_point end;
    };

    bool OnStartup() override {
        m_logicThread = std::this_thread::get_id();
        ++m_iStartups;
        const bool result = onStartup ? onStartup() : true;
        m_startupReturned = Clock::now();
        return result;
    }
    void OnShutdown() override {
        ++m_iShutdowns;
        if (onShutdown) {
            onShutdown();
        }
    }
    void OnUpdate() override {
        const Clock::time_point begin = Clock::now();
        if (onUpdate) {
            onUpdate();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ticks.push_back(Tick{begin, Clock::now()});
        }
        ++m_iUpdates;  // after the tick is kept, so that a count seen has its times
    }
    std::thread::id LogicThread() const { return m_logicThread; }
    int32_t Startups() const { return m_iStartups.load(); }
    int32_t Shutdowns() const { return m_iShutdowns.load(); }
    int32_t Updates() const { return m_iUpdates.load(); }
    // When the last OnStartup returned; read once the engine started.
    Clock::time_point StartupReturned() const { return m_startupReturned; }
    std::vector<Tick> Ticks() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ticks;
    }

    std::function<bool()> onStartup;  // its result is OnStartup's; unset: true
    std::function<void()> onUpdate;   // before the tick is kept and counted
    std::function<void()> onShutdown;

  private:
    std::thread::id m_logicThread;
    std::atomic<int32_t> m_iStartups{0};
    std::atomic<int32_t> m_iShutdowns{0};
    std::atomic<int32_t> m_iUpdates{0};
    Clock::time_point m_startupReturned;
    std::mutex m_mutex;
    std::vector<Tick> m_ticks;
};

}  // namespace test
}  // namespace vlt

#endif  // VLT_TESTS_ENGINE_RECORDERS_H
