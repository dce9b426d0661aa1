// End-to-end tests of data and closes on accepted connections: peer close with queued and with
// direct delivery, a reset mid-stream, sends that carry nothing, and Close / CloseAfter from
// every callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "conn/LingerSet.h"

#include "EngineFixture.h"

namespace vlt {
namespace test {
namespace {

class DataTest : public EngineFixture {
  protected:
    // A listener on its own thread whose frames can be held in the service's OnUpdate.
    int32_t HoldableListener(RecordingService* service, int32_t delivery) {
        service->onUpdate = [this]() {
            while (m_bHold.load()) {
                m_bHolding = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            m_bHolding = false;
        };
        return ListenWith(service, true, ES_RECV_DELIVERY, delivery);
    }
    void Hold() {
        m_bHold = true;
        ASSERT_TRUE(WaitFor([this] { return m_bHolding.load(); }));
    }
    void Release() { m_bHold = false; }

    std::atomic<bool> m_bHold{false};
    std::atomic<bool> m_bHolding{false};
};

// Bytes whose position in the stream shows up in their value: a lost, doubled or reordered
// piece changes what arrives.
std::string Numbered(size_t length) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return out;
}

// Every byte the peer sent before its end of stream reaches OnReceive, queued or direct, also
// when the bytes and the end of stream land between two frames; OnDisconnected(20002, 0) comes
// last.
TEST_F(DataTest, PeerCloseDeliversEveryByteFirst) {
    Watchdog dog("PeerCloseDeliversEveryByteFirst", 120);
    for (int32_t delivery : {0, 1}) {
        SCOPED_TRACE(delivery == 1 ? "direct delivery" : "queued delivery");
        RecordingService& service = Make<RecordingService>();
        const int32_t port = HoldableListener(&service, delivery);
        ASSERT_NE(0, port);
        for (size_t bytes : {size_t(1), size_t(4096), size_t(65537), size_t(1) << 20}) {
            for (bool betweenFrames : {false, true}) {
                SCOPED_TRACE(std::to_string(bytes) + (betweenFrames ? " B between frames" : " B"));
                const size_t before = service.Created().size();
                Client client;
                ASSERT_TRUE(client.Connect(port));
                ASSERT_TRUE(WaitFor([&] {
                    return service.Created().size() == before + 1 &&
                           service.Created()[before]->Connection() != nullptr;
                }));
                RecordingConnection* handler = service.Created()[before];
                const std::string payload = Numbered(bytes);
                if (betweenFrames) {
                    Hold();
                }
                ASSERT_TRUE(client.SendAll(payload.data(), payload.size()));
                client.Close();
                if (betweenFrames) {
                    // Let the worker see the end of stream (and, queued, the tick not run).
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    Release();
                }
                ASSERT_TRUE(WaitFor([&] { return handler->log.Count("OnDisconnected") == 1; }));
                const std::string received = handler->log.Received();
                EXPECT_EQ(payload.size(), received.size());
                EXPECT_TRUE(received == payload);
                EXPECT_EQ("OnDisconnected", handler->log.Names().back());
                Event e;
                ASSERT_TRUE(handler->log.Find("OnDisconnected", &e));
                EXPECT_EQ(CLOSE_PEER_CLOSED, e.a);
                EXPECT_EQ(0, e.b);
                if (delivery == 1 && bytes == 1) {
                    Event r;
                    ASSERT_TRUE(handler->log.Find("OnReceive", &r));
                    EXPECT_NE(e.thread, r.thread);  // an I/O worker, not the ticking thread
                }
            }
        }
        engine.RemoveService(&service);
    }
}

// Queued delivery with the queue full when the frame comes: the frame's delivery re-posts the
// held receive, which takes the last bytes and the end of stream at once, while that same frame
// is still going. Those last bytes are delivered (by the next frame) before the close.
TEST_F(DataTest, PeerCloseBehindAFullReceiveQueueDeliversTheTail) {
    Watchdog dog("PeerCloseBehindAFullReceiveQueueDeliversTheTail", 120);
    RecordingService& service = Make<RecordingService>();
    const int32_t port = HoldableListener(&service, 0);
    ASSERT_NE(0, port);
    // More buffers than the queue holds (256 of at most 4096 bytes), and a tail of a few bytes
    // that one re-posted receive takes whole.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t before = service.Created().size();
        Client client;
        ASSERT_TRUE(client.Connect(port));
        ASSERT_TRUE(WaitFor([&] {
            return service.Created().size() == before + 1 &&
                   service.Created()[before]->Connection() != nullptr;
        }));
        RecordingConnection* handler = service.Created()[before];
        const std::string payload = Numbered((size_t(256) << 12) + 1 + size_t(round) * 97);
        Hold();
        ASSERT_TRUE(client.SendAll(payload.data(), payload.size()));
        client.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Release();
        ASSERT_TRUE(WaitFor([&] { return handler->log.Count("OnDisconnected") == 1; }));
        const std::string received = handler->log.Received();
        ASSERT_EQ(payload.size(), received.size());
        ASSERT_TRUE(received == payload);
        Event e;
        ASSERT_TRUE(handler->log.Find("OnDisconnected", &e));
        EXPECT_EQ(CLOSE_PEER_CLOSED, e.a);
    }
    engine.RemoveService(&service);
}

TEST_F(DataTest, PeerResetMidStreamClosesWithTheResetError) {
    Watchdog dog("PeerResetMidStreamClosesWithTheResetError", 30);
    RecordingService& service = Make<RecordingService>();
    const std::string block(64 * 1024, 'r');
    service.SetupConnections([&block](RecordingConnection* c) {
        c->OnceIn("OnConnected", [&block](IConnection* connection) {
            connection->Send(block.data(), static_cast<int32_t>(block.size()));
        });
    });
    const int32_t port = Listen(&service, true);
    ASSERT_NE(0, port);
    Client client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.SendText("some"));
    char first[16];
    ASSERT_GT(client.Receive(first, sizeof(first)), 0);  // more stays unread
    ASSERT_TRUE(WaitFor([&] { return service.Created().size() == 1; }));
    RecordingConnection* handler = service.Created()[0];
    ASSERT_TRUE(WaitFor([&] { return handler->log.Count("OnReceive") >= 1; }));
    client.Close();  // unread data: the close resets the connection
    ASSERT_TRUE(WaitFor([&] { return handler->log.Count("OnDisconnected") == 1; }));
    Event e;
    ASSERT_TRUE(handler->log.Find("OnDisconnected", &e));
    // The worker queues the received bytes before it re-posts the receive, so the tick may
    // deliver them, and the reset arrive, before the next receive is posted. The reset then
    // fails that post (20003) instead of a posted receive or send (10033); the error is the
    // reset's either way.
    EXPECT_TRUE(e.a == 10033 || e.a == 20003) << e.a;
    EXPECT_NE(0, e.b);
}

// Matches callback names against a pattern in which "U*" stands for any number of OnUpdate.
bool MatchesPattern(const std::vector<std::string>& names, const std::vector<std::string>& pattern,
                    size_t n = 0, size_t p = 0) {
    if (p == pattern.size()) {
        return n == names.size();
    }
    if (pattern[p] == "U*") {
        return MatchesPattern(names, pattern, n, p + 1) ||
               (n < names.size() && names[n] == "OnUpdate" &&
                MatchesPattern(names, pattern, n + 1, p));
    }
    return n < names.size() && names[n] == pattern[p] &&
           MatchesPattern(names, pattern, n + 1, p + 1);
}

std::string Joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        out += n + " ";
    }
    return out;
}

struct CloseCase {
    const char* name;
    int32_t delivery;      // ES_RECV_DELIVERY of the listener
    const char* callback;  // where the action runs
    bool clientSends;      // the client sends one byte after connecting
    bool clientCloses;     // the client closes once the connection is announced
    std::function<void(IConnection*)> action;
    int32_t reason;  // reported by OnDisconnected
    std::vector<std::string> pattern;
};

TEST_F(DataTest, CloseAndCloseAfterFromEveryCallback) {
    Watchdog dog("CloseAndCloseAfterFromEveryCallback", 60);
    static const char kByte = 'b';
    const std::vector<CloseCase> cases = {
        {"Close twice in OnConnected: the first reason wins",
         0,
         "OnConnected",
         false,
         false,
         [](IConnection* c) {
             EXPECT_EQ(1, c->Close(5));
             EXPECT_EQ(1, c->Close(6));
         },
         5,
         {"OnConnected", "OnDisconnected"}},
        {"CloseAfter(0) in OnConnected closes in the next Update",
         0,
         "OnConnected",
         false,
         false,
         [](IConnection* c) { c->CloseAfter(0, 9); },
         9,
         {"OnConnected", "OnUpdate", "OnDisconnected"}},
        {"Close in OnUpdate is announced in the same tick",
         0,
         "OnUpdate",
         false,
         false,
         [](IConnection* c) { c->Close(7); },
         7,
         {"OnConnected", "OnUpdate", "OnDisconnected"}},
        {"CloseAfter(0) in OnUpdate fires in the same Update",
         0,
         "OnUpdate",
         false,
         false,
         [](IConnection* c) { c->CloseAfter(0, 9); },
         9,
         {"OnConnected", "OnUpdate", "OnDisconnected"}},
        {"Close in a queued OnReceive",
         0,
         "OnReceive",
         true,
         false,
         [](IConnection* c) { c->Close(7); },
         7,
         {"OnConnected", "U*", "OnReceive", "OnDisconnected"}},
        {"CloseAfter(0) in a queued OnReceive",
         0,
         "OnReceive",
         true,
         false,
         [](IConnection* c) { c->CloseAfter(0, 9); },
         9,
         {"OnConnected", "U*", "OnReceive", "OnDisconnected"}},
        {"Close in a direct OnReceive",
         1,
         "OnReceive",
         true,
         false,
         [](IConnection* c) { c->Close(7); },
         7,
         {"OnConnected", "U*", "OnReceive", "U*", "OnDisconnected"}},
        {"CloseAfter(0) in a direct OnReceive",
         1,
         "OnReceive",
         true,
         false,
         [](IConnection* c) { c->CloseAfter(0, 9); },
         9,
         {"OnConnected", "U*", "OnReceive", "U*", "OnDisconnected"}},
        {"Close, Send and CloseAfter in OnDisconnected change nothing",
         0,
         "OnDisconnected",
         false,
         true,
         [](IConnection* c) {
             c->Close(8);
             c->Send(&kByte, 1);
             c->CloseAfter(0, 8);
             // The socket is gone: no state, no addresses.
             EXPECT_EQ(0, c->GetState());
             char text[16];
             memset(text, 'x', sizeof(text));
             int32_t port = -1;
             c->GetPeerAddress(text, &port);
             EXPECT_STREQ("0.0.0.0", text);
             EXPECT_EQ(0, port);
         },
         20002,
         {"OnConnected", "U*", "OnDisconnected"}},
    };
    for (int32_t delivery : {0, 1}) {
        RecordingService& service = Make<RecordingService>();
        const int32_t port = ListenWith(&service, true, ES_RECV_DELIVERY, delivery);
        ASSERT_NE(0, port);
        for (const CloseCase& c : cases) {
            if (c.delivery != delivery) {
                continue;
            }
            SCOPED_TRACE(c.name);
            service.SetupConnections(
                [&c](RecordingConnection* h) { h->OnceIn(c.callback, c.action); });
            const size_t before = service.Created().size();
            Client client;
            ASSERT_TRUE(client.Connect(port));
            ASSERT_TRUE(WaitFor([&] { return service.Created().size() == before + 1; }));
            RecordingConnection* handler = service.Created()[before];
            ASSERT_TRUE(WaitFor([&] { return handler->log.Count("OnConnected") == 1; }));
            if (c.clientSends) {
                client.SendAll(&kByte, 1);
            }
            if (c.clientCloses) {
                client.Close();
            }
            ASSERT_TRUE(WaitFor([&] { return handler->log.Count("OnDisconnected") == 1; }));
            const std::vector<std::string> names = handler->log.Names(true);
            EXPECT_TRUE(MatchesPattern(names, c.pattern)) << Joined(names);
            Event e;
            ASSERT_TRUE(handler->log.Find("OnDisconnected", &e));
            EXPECT_EQ(c.reason, e.a);
            EXPECT_EQ(0, e.b);  // decided, not failed: no stale error of the thread
            if (!c.clientCloses) {
                EXPECT_TRUE(client.WaitClosed());
            }
        }
        engine.RemoveService(&service);
        EXPECT_EQ(0, service.BadReleases());
        EXPECT_EQ(0u, service.LiveHandlers());
    }
}

// A peer that sends and then closes with the server's bytes unread resets the connection; what
// it sent before is still queued and reaches OnReceive before the failure is announced.
TEST_F(DataTest, BytesQueuedBeforeAResetAreDeliveredFirst) {
    Watchdog dog("BytesQueuedBeforeAResetAreDeliveredFirst", 30);
    RecordingService& service = Make<RecordingService>();
    service.SetupConnections([](RecordingConnection* h) {
        h->OnceIn("OnConnected", [](IConnection* c) { c->Send("unread", 6); });
    });
    const int32_t port = HoldableListener(&service, 0);
    ASSERT_NE(0, port);
    Client client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(WaitFor([&] {
        return service.Created().size() == 1 && service.Created()[0]->Connection() != nullptr;
    }));
    RecordingConnection* handler = service.Created()[0];
    char first[1];
    ASSERT_EQ(1, client.Receive(first, 1));  // the rest stays unread: the close resets
    Hold();
    ASSERT_TRUE(client.SendText("last line"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Release();
    ASSERT_TRUE(WaitFor([&] { return handler->log.Count("OnDisconnected") == 1; }));
    EXPECT_EQ("last line", handler->log.Received());
    EXPECT_EQ("OnDisconnected", handler->log.Names().back());
    engine.RemoveService(&service);
}

// Three receives queued for one frame; the first OnReceive closes: the other two never reach
// the application, as with direct delivery.
TEST_F(DataTest, CloseInTheFirstQueuedReceiveEndsDelivery) {
    Watchdog dog("CloseInTheFirstQueuedReceiveEndsDelivery", 30);
    RecordingService& service = Make<RecordingService>();
    service.SetupConnections([](RecordingConnection* h) {
        h->OnceIn("OnReceive", [](IConnection* c) { c->Close(77); });
    });
    const int32_t port = HoldableListener(&service, 0);
    ASSERT_NE(0, port);
    Client client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(WaitFor([&] {
        return service.Created().size() == 1 && service.Created()[0]->Connection() != nullptr;
    }));
    RecordingConnection* handler = service.Created()[0];
    Hold();
    for (const char* piece : {"one", "two", "three"}) {
        ASSERT_TRUE(client.SendText(piece));
        // Each piece completes a receive of its own before the next arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    Release();
    ASSERT_TRUE(WaitFor([&] { return handler->log.Count("OnDisconnected") == 1; }));
    EXPECT_EQ(1u, handler->log.Count("OnReceive"));
    EXPECT_EQ("one", handler->log.Received());
    Event e;
    ASSERT_TRUE(handler->log.Find("OnDisconnected", &e));
    EXPECT_EQ(77, e.a);
    EXPECT_EQ(0, e.b);
    engine.RemoveService(&service);
}

TEST_F(DataTest, EmptySendsAndACancelledCloseAfterLeaveTheConnectionOpen) {
    Watchdog dog("EmptySendsAndACancelledCloseAfterLeaveTheConnectionOpen", 30);
    RecordingService& service = Make<RecordingService>();
    service.m_bEcho = true;
    service.SetupConnections([](RecordingConnection* h) {
        h->OnceIn("OnConnected", [](IConnection* c) {
            static const char kData[] = "xyz";
            c->Send(kData, 0);
            c->Send(kData, -3);
            const SendItem empty[2] = {{kData, 0}, {kData, -1}};
            c->SendV(empty, 2);
            c->CloseAfter(1000, 7);
            c->CancelCloseAfter();
            c->Send(kData, 1);
        });
    });
    const int32_t port = Listen(&service, true);
    ASSERT_NE(0, port);
    Client client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_EQ("x", client.ReceiveExactly(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ASSERT_TRUE(client.SendText("still open"));
    EXPECT_EQ("still open", client.ReceiveExactly(10));
    RecordingConnection* handler = service.Created()[0];
    EXPECT_EQ(0u, handler->log.Count("OnDisconnected"));
    client.Close();
    ASSERT_TRUE(WaitFor([&] { return handler->log.Count("OnDisconnected") == 1; }));
    Event e;
    ASSERT_TRUE(handler->log.Find("OnDisconnected", &e));
    EXPECT_EQ(20002, e.a);
}

// A close hands over what Send accepted: a peer that starts reading late still receives every
// byte, then the end of stream; the application's close reports error 0.
TEST_F(DataTest, CloseHandsOverEveryAcceptedByte) {
    Watchdog dog("CloseHandsOverEveryAcceptedByte", 60);
    const std::string block = Numbered(16u << 20);
    struct Row {
        const char* name;
        std::function<void(IConnection*)> close;
        int32_t reason;
    };
    const std::vector<Row> rows = {
        {"Send then Close", [](IConnection* c) { c->Close(5); }, 5},
        {"Send then CloseAfter(0)", [](IConnection* c) { c->CloseAfter(0, 9); }, 9},
    };
    RecordingService& service = Make<RecordingService>();
    const int32_t port = Listen(&service, true);
    ASSERT_NE(0, port);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        service.SetupConnections([&](RecordingConnection* h) {
            h->OnceIn("OnConnected", [&](IConnection* c) {
                c->Send(block.data(), static_cast<int32_t>(block.size()));
                row.close(c);
                if (row.reason == 5) {
                    c->Send("late", 4);  // closed for the application: not taken
                }
            });
        });
        const size_t before = service.Created().size();
        Client client;
        ASSERT_TRUE(client.Connect(port));
        ASSERT_TRUE(WaitFor([&] { return service.Created().size() == before + 1; }));
        RecordingConnection* handler = service.Created()[before];
        ASSERT_TRUE(WaitFor([&] { return handler->log.Count("OnDisconnected") == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the peer reads late
        const std::string got = client.ReceiveExactly(block.size() + 4, 10000);
        EXPECT_EQ(block.size(), got.size());
        EXPECT_TRUE(got == block);
        EXPECT_TRUE(client.WaitClosed());
        Event e;
        ASSERT_TRUE(handler->log.Find("OnDisconnected", &e));
        EXPECT_EQ(row.reason, e.a);
        EXPECT_EQ(0, e.b);
    }
    engine.RemoveService(&service);
}

// A peer that never reads: the linger time ends the hand-over, the socket is closed and nothing
// is left behind (the fixture counts buffers and requests).
TEST_F(DataTest, LingerTimeEndsTheHandOverToAPeerThatNeverReads) {
    Watchdog dog("LingerTimeEndsTheHandOverToAPeerThatNeverReads", 30);
    const std::string block = Numbered(16u << 20);
    RecordingService& service = Make<RecordingService>();
    service.SetupConnections([&](RecordingConnection* h) {
        h->OnceIn("OnConnected", [&](IConnection* c) {
            c->Send(block.data(), static_cast<int32_t>(block.size()));
            c->Close(5);
        });
    });
    const int32_t port = ListenWith(&service, true, ES_CLOSE_LINGER_MS, 300);
    ASSERT_NE(0, port);
    Client client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(WaitFor([&] { return service.Created().size() == 1; }));
    RecordingConnection* handler = service.Created()[0];
    ASSERT_TRUE(WaitFor([&] { return handler->log.Count("OnDisconnected") == 1; }));
    // The handler goes back at the usual point, right after OnDisconnected on the ticking
    // thread, while the hand-over still runs: the test thread may see the callback's record
    // before the release that follows it.
    EXPECT_TRUE(WaitFor([&] { return service.LiveHandlers() == 0u; }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([] { return LingerSet::Instance().GetCount() == 0; }, 5000));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_LT(waited.count(), 3000);
    EXPECT_TRUE(client.WaitClosed());  // what the kernel held, then the end (or a reset)
    engine.RemoveService(&service);
}

// A peer half-closes after its request: the reply, sent from the last OnReceive, arrives whole.
TEST_F(DataTest, HalfClosedPeerGetsTheWholeReply) {
    Watchdog dog("HalfClosedPeerGetsTheWholeReply", 60);
    const std::string reply = Numbered(4u << 20);
    for (int32_t delivery : {0, 1}) {
        SCOPED_TRACE(delivery == 1 ? "direct delivery" : "queued delivery");
        RecordingService& service = Make<RecordingService>();
        service.SetupConnections([&](RecordingConnection* h) {
            h->OnceIn("OnReceive", [&](IConnection* c) {
                c->Send(reply.data(), static_cast<int32_t>(reply.size()));
            });
        });
        const int32_t port = ListenWith(&service, true, ES_RECV_DELIVERY, delivery);
        ASSERT_NE(0, port);
        Client client;
        ASSERT_TRUE(client.Connect(port));
        ASSERT_TRUE(client.SendText("request"));
        client.ShutdownSend();
        const std::string got = client.ReceiveExactly(reply.size(), 10000);
        EXPECT_EQ(reply.size(), got.size());
        EXPECT_TRUE(got == reply);
        EXPECT_TRUE(client.WaitClosed());
        ASSERT_TRUE(WaitFor([&] {
            return service.Created().size() == 1 &&
                   service.Created()[0]->log.Count("OnDisconnected") == 1;
        }));
        Event e;
        ASSERT_TRUE(service.Created()[0]->log.Find("OnDisconnected", &e));
        EXPECT_EQ(CLOSE_PEER_CLOSED, e.a);
        EXPECT_EQ(0, e.b);
        engine.RemoveService(&service);
    }
}

// Sends to a peer that never reads, in large and in small pieces,
// offered every frame: the send cap ends the connection with 20011 while the buffers it holds
// stay bounded, and another client's round trip goes on meanwhile.
class Flooder final : public IConnectionHandler {
  public:
    explicit Flooder(int32_t piece) : m_piece(static_cast<size_t>(piece), 'p') {}
    void OnConnectFailed(int32_t) override {}
    void OnConnected(IConnection* c) override { m_pConnection = c; }
    void OnDisconnected(int32_t r, int32_t e) override {
        error = e;
        reason = r;
        m_pConnection = nullptr;
    }
    void OnReceive(const char* data, uint32_t length) override {
        m_pConnection->Send(data, static_cast<int32_t>(length));  // the other client's echo
    }
    void OnUpdate() override {
        // 1 MiB a frame, until 100 MB are offered.
        for (size_t sent = 0; sent < (1u << 20) && offered < (100u << 20) && m_pConnection;
             sent += m_piece.size()) {
            if (!flood) {
                return;
            }
            m_pConnection->Send(m_piece.data(), static_cast<int32_t>(m_piece.size()));
            offered += m_piece.size();
        }
    }
    std::atomic<bool> flood{false};
    std::atomic<size_t> offered{0};
    std::atomic<int32_t> reason{-1};
    std::atomic<int32_t> error{-1};

  private:
    std::string m_piece;
    IConnection* m_pConnection = nullptr;
};

class FloodService final : public IServiceHandler {
  public:
    explicit FloodService(int32_t piece) : m_iPiece(piece) {}
    IConnectionHandler* CreateConnectionHandler() override {
        std::lock_guard<std::mutex> lock(mutex);
        handlers.emplace_back(new Flooder(m_iPiece));
        return handlers.back().get();
    }
    void ReleaseConnectionHandler(IConnectionHandler*) override {}
    bool OnAccept(SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}
    Flooder* Get(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return i < handlers.size() ? handlers[i].get() : nullptr;
    }
    std::mutex mutex;
    std::vector<std::unique_ptr<Flooder>> handlers;

  private:
    int32_t m_iPiece;
};

TEST_F(DataTest, SendCapEndsASlowConsumerAndSparesItsNeighbours) {
    Watchdog dog("SendCapEndsASlowConsumerAndSparesItsNeighbours", 120);
    for (int32_t piece : {65536, 200}) {
        SCOPED_TRACE(std::to_string(piece) + "-byte sends");
        FloodService& service = Make<FloodService>(piece);
        ASSERT_TRUE(engine.AddListener(&service, "127.0.0.1", 0, true));
        const int32_t port = Listener::GetLastAdded()->GetBoundPort();
        ASSERT_NE(0, port);
        const int32_t buffersBefore = GetLiveBufferCount();
        Client slow, neighbour;
        ASSERT_TRUE(slow.Connect(port));
        ASSERT_TRUE(WaitFor([&] { return service.Get(0) != nullptr; }));
        ASSERT_TRUE(neighbour.Connect(port));
        ASSERT_TRUE(WaitFor([&] { return service.Get(1) != nullptr; }));
        ASSERT_TRUE(neighbour.SendText("warm"));
        ASSERT_EQ("warm", neighbour.ReceiveExactly(4));
        Flooder* flooder = service.Get(0);
        flooder->flood = true;
        int32_t mostBuffers = 0;
        int64_t slowestTripMs = 0;
        while (flooder->reason.load() < 0 && flooder->offered.load() < (100u << 20)) {
            mostBuffers = std::max(mostBuffers, GetLiveBufferCount() - buffersBefore);
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_TRUE(neighbour.SendText("ping"));
            ASSERT_EQ("ping", neighbour.ReceiveExactly(4));
            slowestTripMs = std::max<int64_t>(slowestTripMs,
                                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - sent)
                                                  .count());
        }
        ASSERT_TRUE(WaitFor([&] { return flooder->reason.load() >= 0; }, 10000));
        EXPECT_EQ(CLOSE_SLOW_CONSUMER, flooder->reason.load());
        EXPECT_EQ(0, flooder->error.load());
        // The cap (4 MiB) in 16 KiB-block buffers, plus one frame's sends and the receives.
        EXPECT_LT(mostBuffers, 700);
        // A frame or two, with room for a loaded machine.
        EXPECT_LT(slowestTripMs, 1000);
        engine.RemoveService(&service);
    }
}

}  // namespace
}  // namespace test
}  // namespace vlt
