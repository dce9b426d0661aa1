// A version-64 host, built against the header as it was first published: an outbound
// connection through the engine that sends lines, reads its echo back and closes.
//
//   abi_host_v64 PORT LINES   exits 0 once every line came back, prints "echoed N bytes"
#include <vlt/engine.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Sends numbered lines over one outbound connection and checks that the same bytes come back. The
// handler keeps everything sent and everything received, and compares the two once enough has
// arrived. A mismatch or a failed connect still ends the wait in main, which polls one atomic flag
// and takes its exit code from another. The engine calls the handler by pointer, so it has to
// outlive the connection.
class Pinger : public vlt::IConnectionHandler {
  public:
    explicit Pinger(int lines) : m_iLines(lines) {}
    void OnConnectFailed(int32_t error) override {
        std::printf("connect failed: %d\n", static_cast<int>(error));
        // Ends the wait in main with matched still false, so a refused connection exits with 3.
        done = true;
    }
    void OnConnected(vlt::IConnection* connection) override {
        m_pConnection = connection;
        for (int i = 0; i < m_iLines; ++i) {
            const std::string line = "line " + std::to_string(i) + " from a version-64 host\n";
            // Recorded before the send, so the expected text already holds a line when its echo is
            // compared.
            m_sent += line;
            connection->Send(line.data(), static_cast<int32_t>(line.size()));
        }
    }
    void OnDisconnected(int32_t, int32_t) override { done = true; }
    void OnReceive(const char* data, uint32_t length) override {
        m_echo.append(data, length);
        if (m_echo.size() >= m_sent.size()) {
            matched = m_echo == m_sent;
            m_pConnection->Close(5);
        }
    }
    void OnUpdate() override {}
    size_t Echoed() const { return m_echo.size(); }

    std::atomic<bool> done{false};
    std::atomic<bool> matched{false};

  private:
    int m_iLines;
    vlt::IConnection* m_pConnection = nullptr;
    std::string m_sent;
    std::string m_echo;
};

class Host : public vlt::IEngineHandler {
  public:
    bool OnStartup() override { return true; }
    void OnShutdown() override {}
    void OnUpdate() override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vlt::IEngine* engine = VLT_Create(vlt::VLT_INTERFACE_VERSION);
    if (engine == nullptr) {
        return 1;
    }
    Host host;
    Pinger pinger(std::atoi(argv[2]));
    // Connect is tried only after Start succeeded; either refusal exits with 1.
    if (!engine->Start(&host) || !engine->Connect(&pinger, "127.0.0.1", std::atoi(argv[1]))) {
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pinger.done.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    engine->Stop();
    std::printf("echoed %zu bytes%s\n", pinger.Echoed(),
                pinger.matched.load() ? "" : " (mismatch)");
    engine->Release();
    return pinger.matched.load() ? 0 : 3;
}
