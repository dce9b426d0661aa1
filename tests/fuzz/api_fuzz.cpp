// Fuzz target for one connection driven through its interfaces while the fuzzer plays the
// completion port: the engine's real completion layer performs the I/O on a loopback pair inside
// the process, but no worker runs; the input decides which completion is taken when, hands held
// completions over in any order, and turns some into failures (reset) or cancellations (aborted),
// between sends, gathered sends, closes, delayed closes, ticks and the peer's sends, reads, closes
// and resets. Checks, for every input:
//   - the bytes the handler receives are a prefix of what the peer sent, in order;
//   - OnDisconnected comes at most once, and nothing is received after it;
//   - once the connection is destroyed (held completions cancelled, a worker draining the rest)
//     no data buffer and no request record is left alive.
// A failed check aborts, which both libFuzzer and the corpus replay report.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../net/NetTestSupport.h"
#include "HostilePlatform.h"
#include "conn/Connection.h"
#include "io/IoWorker.h"

namespace {

using vlt::test::Client;
using vlt::test::PlainServer;

void Check(bool condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "api fuzz: %s\n", what);
        abort();
    }
}

// Notes what the connection tells its application.
class Observer final : public vlt::IConnectionHandler {
  public:
    void OnConnectFailed(int32_t) override { ++connectFailed; }
    void OnConnected(vlt::IConnection*) override { ++connected; }
    void OnDisconnected(int32_t, int32_t) override { ++disconnected; }
    void OnReceive(const char* data, uint32_t length) override {
        Check(disconnected == 0, "data received after OnDisconnected");
        received.append(data, length);
    }
    void OnUpdate() override {}
    int connected = 0;
    int disconnected = 0;
    int connectFailed = 0;
    std::string received;
};

// Reads the input one byte at a time; zeros once it is used up.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : m_p(data), m_end(data + size) {}
    bool Empty() const { return m_p >= m_end; }
    uint8_t Byte() { return m_p < m_end ? *m_p++ : 0; }

  private:
    const uint8_t* m_p;
    const uint8_t* m_end;
};

// Hands a completion to its owner as a worker would: as it came, as a reset, or as a cancel.
void Dispatch(vlt::IoRequest* request, bool success, uint32_t bytes, int32_t error) {
    vlt::port::Completion c;
    memset(&c, 0, sizeof(c));
    c.overlapped = &request->m_overlapped;
    c.bytes = success ? bytes : 0;
    c.success = success;
    c.error = success ? 0 : error;
    vlt::port::SetLastSocketError(c.error);
    vlt::IoWorker::Dispatch(c);
}

struct Held {
    vlt::IoRequest* request;
    bool success;
    uint32_t bytes;
    int32_t error;
};

bool g_started = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!g_started) {
        g_started = vlt::port::StartupSockets() == 0;
        Check(g_started, "the socket layer did not start");
    }
    Input in(data, size);
    const int32_t buffers = vlt::GetLiveBufferCount();
    const int32_t requests = vlt::GetLiveIoRequestCount();

    vlt::EngineSettings settings;
    const uint8_t shape = in.Byte();
    settings.SetInt(vlt::ES_RECV_POSTS, 1 + shape % 3);
    settings.SetInt(vlt::ES_RECV_DELIVERY, (shape >> 2) & 1);
    settings.SetInt(vlt::ES_SEND_BATCH, (shape >> 3) & 1 ? 4 : 0);
    settings.SetInt(vlt::ES_RECV_CLASS, (shape >> 4) & 1);  // 256 or 1024-byte receive buffers
    settings.SetInt(vlt::ES_SEND_CAP, (shape >> 5) & 1 ? 4096 : 0);

    vlt::port::Port* port = vlt::port::CreatePort();
    Check(port != nullptr, "no port");
    PlainServer server;
    Check(server.Listen(), "no listener");
    Client peer;
    Check(peer.Connect(server.Port()), "no connect");
    vlt::SocketHandle accepted = server.Accept();
    Check(accepted != vlt::port::kInvalidSocket, "no accept");
    vlt::port::SockSetBlocking(peer.Handle(), false);

    Observer observer;
    void* memory = zkit::zAlloc(sizeof(vlt::Connection));
    vlt::Connection* connection = new (memory) vlt::Connection(&settings, &observer);
    connection->Attach(accepted, 2);
    Check(vlt::port::BindToPort(port, accepted, 0), "bind");
    connection->OnConnected();

    std::string sent;  // what the peer sent
    uint32_t peerSeed = 1;
    std::vector<Held> held;
    char chunk[4096];
    bool peerOpen = true;
    for (int step = 0; step < 200 && !in.Empty(); ++step) {
        const uint8_t op = in.Byte();
        const uint8_t arg = in.Byte();
        switch (op % 12) {
            case 0:  // the peer sends
                if (peerOpen) {
                    const size_t n = 1 + arg % 200;
                    for (size_t i = 0; i < n; ++i) {
                        chunk[i] = static_cast<char>('a' + (peerSeed++ % 26));
                    }
                    const int32_t took =
                        vlt::port::SockSend(peer.Handle(), chunk, static_cast<int32_t>(n));
                    if (took > 0) {
                        sent.append(chunk, static_cast<size_t>(took));
                    }
                }
                break;
            case 1: {  // take a completion, if one comes within a few milliseconds
                vlt::port::Completion c;
                if (vlt::port::GetCompletion(port, arg % 4, &c) && c.overlapped != nullptr) {
                    held.push_back(
                        {vlt::IoRequestFromOverlapped(c.overlapped), c.success, c.bytes, c.error});
                }
                break;
            }
            case 2:  // hand a held completion over as it came, in any order
            case 3:  // ... as a reset
            case 4:  // ... as a cancel
                if (!held.empty()) {
                    const size_t i = arg % held.size();
                    const Held h = held[i];
                    held.erase(held.begin() + static_cast<long>(i));
                    if (op % 12 == 2) {
                        Dispatch(h.request, h.success, h.bytes, h.error);
                    } else {
                        Dispatch(h.request, false, 0,
                                 op % 12 == 3 ? vlt::port::kErrConnReset : vlt::port::kErrAborted);
                    }
                }
                break;
            case 5:
                connection->Send(chunk, arg * 16);
                break;
            case 6: {
                vlt::SendItem items[8];
                const uint32_t count = arg % 9;
                for (uint32_t i = 0; i < count; ++i) {
                    items[i].data = chunk + i;
                    items[i].length = static_cast<int32_t>((arg * (i + 1)) % 700);
                }
                connection->SendV(items, count);
                break;
            }
            case 7:
                connection->Update();
                break;
            case 8:
                connection->Close(100 + arg);
                break;
            case 9:
                connection->CloseAfter(arg % 8, 200 + arg);
                break;
            case 10:
                connection->CancelCloseAfter();
                break;
            case 11:  // the peer reads, closes, or resets
                if (!peerOpen) {
                    break;
                }
                if (arg % 4 == 0) {
                    hostile::ShutdownSend(peer.Handle());
                } else if (arg % 4 == 1) {
                    hostile::SetAbortiveClose(peer.Handle());
                    peer.Close();
                    peerOpen = false;
                } else {
                    while (vlt::port::SockRecv(peer.Handle(), chunk, sizeof(chunk)) > 0) {
                    }
                }
                break;
        }
        Check(observer.disconnected <= 1, "OnDisconnected came twice");
        Check(observer.received.size() <= sent.size() &&
                  sent.compare(0, observer.received.size(), observer.received) == 0,
              "received bytes are not a prefix of what the peer sent");
    }

    // The end of the connection: held completions cancelled, then the connection destroyed on a
    // thread of its own while this thread, the only one that took completions (the layer may
    // keep completions of operations this thread posted for its own next take), goes on taking
    // and handing over whatever comes until the destruction is done.
    for (const Held& h : held) {
        Dispatch(h.request, false, 0, vlt::port::kErrAborted);
    }
    std::atomic<bool> destroyed(false);
    std::thread end([&]() {
        connection->~Connection();
        zkit::zFree(connection);
        destroyed = true;
    });
    while (!destroyed.load()) {
        vlt::port::Completion c;
        if (vlt::port::GetCompletion(port, 1, &c) && c.overlapped != nullptr) {
            Dispatch(vlt::IoRequestFromOverlapped(c.overlapped), c.success, c.bytes, c.error);
        }
    }
    end.join();
    peer.Close();
    vlt::IoWorker::DrainPort(port);
    vlt::port::ClosePort(port);
    server.Close();
    Check(observer.disconnected <= 1, "OnDisconnected came twice");
    Check(vlt::GetLiveBufferCount() == buffers, "a data buffer outlived its connection");
    Check(vlt::GetLiveIoRequestCount() == requests, "a request record outlived its connection");
    return 0;
}
