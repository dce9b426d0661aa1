// Fuzz target for one connection driven through its interfaces over the completion backend
// without sockets (FakePort.h): the input decides when the peer sends, closes or resets, which
// queued receive or send is performed or failed and when, in which order the finished
// completions reach the connection (some turned into cancellations), whether posts finish at
// once, and the application's sends, gathered sends, ticks, closes and delayed closes. Checks,
// for every input:
//   - the bytes the handler receives are a prefix of what the peer sent, in order;
//   - the bytes the peer receives are a prefix of what the application offered, in order;
//   - OnDisconnected comes at most once, and nothing is received after it;
//   - once the connection is destroyed no data buffer, no request record and no socket is left.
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

#include "FakePort.h"
#include "conn/Connection.h"
#include "io/IoWorker.h"
#include "port/socket_ops.h"

namespace {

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

// Hands a completion to its owner as a worker does.
void Dispatch(const vlt::port::Completion& c) {
    vlt::port::SetLastSocketError(c.error);
    vlt::IoWorker::Dispatch(c);
}

// Runs `action` on a thread of its own while this thread, the only one that takes completions,
// plays the system and a worker: it performs whatever is queued (the peer reads everything and
// its stream has ended) and hands every completion over, until the action is done. The service's
// OnDisconnected and the destruction wait for the connection's operations this way.
template <class Action>
void WhileServing(vlt::port::Port* port, vlt::SocketHandle socket, Action action) {
    std::atomic<bool> done(false);
    std::thread thread([&]() {
        action();
        done = true;
    });
    while (!done.load()) {
        fakeport::Perform(socket, true, 4096, false);
        fakeport::Perform(socket, false, 0, false);
        vlt::port::Completion c;
        if (vlt::port::GetCompletion(port, 0, &c) && c.overlapped != nullptr) {
            Dispatch(c);
        } else {
            std::this_thread::yield();
        }
    }
    thread.join();
}

bool IsPrefix(const std::string& part, const std::string& whole) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
    settings.SetInt(vlt::ES_CLOSE_LINGER_MS, (shape >> 6) & 1 ? 0 : 5000);
    fakeport::SetAtOnce((shape >> 7) & 1);

    vlt::port::Port* port = vlt::port::CreatePort();
    const vlt::SocketHandle socket =
        vlt::port::SockCreate(vlt::port::kAfInet, vlt::port::kSockStream, vlt::port::kIpProtoTcp);
    Observer observer;
    void* memory = zkit::zAlloc(sizeof(vlt::Connection));
    vlt::Connection* connection = new (memory) vlt::Connection(&settings, &observer);
    connection->Attach(socket, 2);
    Check(vlt::port::BindToPort(port, socket, 0), "bind");
    connection->OnConnected();
    // The application's view: Connection itself is also a plain socket, whose Send is not the
    // connection's.
    vlt::IConnection* app = connection->GetFacade();

    std::string sent;     // what the peer sent
    std::string offered;  // what the application gave Send and SendV, in order
    uint32_t peerSeed = 1;
    char chunk[4096];
    for (int i = 0; i < int(sizeof(chunk)); ++i) {
        chunk[i] = static_cast<char>('A' + i % 53);
    }
    bool ended = false;  // the tick found it closed and told the application
    for (int step = 0; step < 300 && !in.Empty() && !ended; ++step) {
        const uint8_t op = in.Byte();
        const uint8_t arg = in.Byte();
        switch (op % 14) {
            case 0: {  // the peer sends
                char bytes[256];
                const size_t n = 1 + arg % 200;
                for (size_t i = 0; i < n; ++i) {
                    bytes[i] = static_cast<char>('a' + (peerSeed++ % 26));
                }
                fakeport::PeerSend(socket, bytes, n);
                sent.append(bytes, n);
                break;
            }
            case 1:  // the oldest receive takes some of the peer's bytes
                fakeport::Perform(socket, true, 1 + arg * 4u, false);
                break;
            case 2:  // the oldest send goes out
                fakeport::Perform(socket, false, 0, false);
                break;
            case 3:  // ... or fails
            case 4:
                fakeport::Perform(socket, op % 14 == 3, 0, true);
                break;
            case 5:    // a finished completion reaches the connection, in any order
            case 6: {  // ... or comes back cancelled
                vlt::port::Completion c;
                if (fakeport::Take(port, arg, &c) && c.overlapped != nullptr) {
                    if (op % 14 == 6) {
                        c.success = false;
                        c.bytes = 0;
                        c.error = vlt::port::kErrAborted;
                    }
                    Dispatch(c);
                }
                break;
            }
            case 7:
                app->Send(chunk, arg * 16);
                offered.append(chunk, arg * 16u);
                break;
            case 8: {
                vlt::SendItem items[8];
                const uint32_t count = arg % 9;
                for (uint32_t i = 0; i < count; ++i) {
                    items[i].data = chunk + i;
                    items[i].length = static_cast<int32_t>((arg * (i + 1)) % 700);
                }
                app->SendV(items, count);
                for (uint32_t i = 0; i < count; ++i) {
                    offered.append(chunk + i, static_cast<size_t>(items[i].length));
                }
                break;
            }
            case 9:  // a tick, as the service gives it: a connection found closed ends there
                connection->Update();
                if (connection->GetState() == vlt::CONNECTION_CLOSED) {
                    fakeport::PeerClose(socket);
                    WhileServing(port, socket, [&]() { connection->OnDisconnected(); });
                    Check(observer.disconnected == 1, "a closed connection was not told");
                    ended = true;
                }
                break;
            case 10:
                app->Close(100 + arg);
                break;
            case 11:
                app->CloseAfter(arg % 8, 200 + arg);
                break;
            case 12:
                app->CancelCloseAfter();
                break;
            case 13:  // the peer closes or resets; or posts start finishing at once, or stop
                if (arg % 3 == 0) {
                    fakeport::PeerClose(socket);
                } else if (arg % 3 == 1) {
                    fakeport::PeerReset(socket);
                } else {
                    fakeport::SetAtOnce((arg & 8) != 0);
                }
                break;
        }
        Check(observer.disconnected <= 1, "OnDisconnected came twice");
        Check(IsPrefix(observer.received, sent),
              "received bytes are not a prefix of what the peer sent");
        Check(IsPrefix(fakeport::Wire(socket), offered),
              "the peer got bytes the application did not offer, or out of order");
    }

    // The end: the peer's stream ends and the connection is destroyed, as its service does.
    fakeport::PeerClose(socket);
    WhileServing(port, socket, [&]() {
        connection->~Connection();
        zkit::zFree(connection);
    });
    Check(IsPrefix(fakeport::Wire(socket), offered), "the peer got bytes nobody offered");
    vlt::IoWorker::DrainPort(port);
    vlt::port::ClosePort(port);
    Check(observer.disconnected <= 1, "OnDisconnected came twice");
    Check(fakeport::OpenSockets() == 0, "a socket outlived its connection");
    Check(vlt::GetLiveBufferCount() == buffers, "a data buffer outlived its connection");
    Check(vlt::GetLiveIoRequestCount() == requests, "a request record outlived its connection");
    return 0;
}
