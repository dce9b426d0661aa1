// Odd sends: what a careless or hostile application hands the send operations. Each row runs on
// the ticking thread of an accepted connection; afterwards the peer must have received exactly
// the bytes the rows promise, in order, and the connection must still serve a round trip. A
// request near 2^31 bytes must end in a clear result without the engine holding gigabytes.
#include "HostileHarness.h"

namespace hostile {
namespace {

// One odd send: what it does to the connection, and the bytes the peer must see from it.
struct OddRow {
    const char* name;
    std::function<void(vlt::IConnection*, std::string* expected)> send;
};

std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    Stream(seed).Fill(&s[0], n);
    return s;
}

// So many bytes in one request that the send buffers alone (4 KiB each) outnumber that limit.
OddRow LargeGatherRow() {
    return {"2000 items of 8 KiB", [](vlt::IConnection* c, std::string* e) {
                const std::string data = Pattern(2000 * 8192, 12);
                std::vector<vlt::SendItem> items;
                for (int i = 0; i < 2000; ++i) {
                    items.push_back({data.data() + i * 8192, 8192});
                }
                c->SendV(items.data(), static_cast<uint32_t>(items.size()));
                *e += data;
            }};
}

std::vector<OddRow> OddRows() {
    std::vector<OddRow> rows;
    rows.push_back({"zero length", [](vlt::IConnection* c, std::string*) { c->Send("x", 0); }});
    rows.push_back(
        {"zero length, null data", [](vlt::IConnection* c, std::string*) { c->Send(nullptr, 0); }});
    rows.push_back(
        {"negative length", [](vlt::IConnection* c, std::string*) { c->Send("negative", -8); }});
    rows.push_back({"empty item list, null items",
                    [](vlt::IConnection* c, std::string*) { c->SendV(nullptr, 0); }});
    rows.push_back({"empty item list", [](vlt::IConnection* c, std::string*) {
                        const vlt::SendItem item = {"x", 1};
                        c->SendV(&item, 0);
                    }});
    rows.push_back({"only zero-length items", [](vlt::IConnection* c, std::string*) {
                        std::vector<vlt::SendItem> items(64, vlt::SendItem{"x", 0});
                        items[7].data = nullptr;
                        c->SendV(items.data(), static_cast<uint32_t>(items.size()));
                    }});
    rows.push_back(
        {"zero-length items between data", [](vlt::IConnection* c, std::string* e) {
             const vlt::SendItem items[] = {{"", 0}, {"ab", 2}, {nullptr, 0}, {"cde", 3}, {"", 0}};
             c->SendV(items, 5);
             *e += "abcde";
         }});
    // More items than one gathered write of the system takes (1024 on Linux), each a few bytes.
    rows.push_back({"3000 tiny items", [](vlt::IConnection* c, std::string* e) {
                        const std::string data = Pattern(3000 * 7, 11);
                        std::vector<vlt::SendItem> items;
                        size_t at = 0;
                        for (int i = 0; i < 3000; ++i) {
                            const size_t n = 1 + static_cast<size_t>(i) % 7;
                            items.push_back({data.data() + at, static_cast<int32_t>(n)});
                            *e += data.substr(at, n);
                            at += n;
                        }
                        c->SendV(items.data(), static_cast<uint32_t>(items.size()));
                    }});
    rows.push_back({"one byte after it all", [](vlt::IConnection* c, std::string* e) {
                        c->Send("!", 1);
                        *e += "!";
                    }});
    return rows;
}

// The accepted end: runs every row on its first frame, then echoes what it receives.
class OddSender final : public vlt::IConnectionHandler {
  public:
    OddSender() : rows(OddRows()) {}
    void OnConnectFailed(int32_t) override {}
    void OnConnected(vlt::IConnection* connection) override { m_pConnection = connection; }
    void OnDisconnected(int32_t reason, int32_t error) override {
        disconnectReason = reason;
        disconnectError = error;
        m_pConnection = nullptr;
    }
    void OnReceive(const char* data, uint32_t length) override {
        if (m_pConnection != nullptr) {
            m_pConnection->Send(data, static_cast<int32_t>(length));
        }
    }
    void OnUpdate() override {
        if (m_pConnection == nullptr || done.load()) {
            return;
        }
        std::string all;
        std::vector<OddRow> run;
        {
            std::lock_guard<std::mutex> lock(mutex);
            run = rows;
        }
        for (const OddRow& row : run) {
            row.send(m_pConnection, &all);
            if (m_pConnection->GetState() != vlt::CONNECTION_CONNECTED) {
                failedRow = row.name;
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            expected = all;
        }
        done = true;
    }

    std::mutex mutex;
    std::vector<OddRow> rows;  // replaced by the test before the connection's first frame
    std::string expected;
    std::string failedRow;  // written before `done`
    std::atomic<bool> done{false};
    std::atomic<int32_t> disconnectReason{-1};
    std::atomic<int32_t> disconnectError{0};

  private:
    vlt::IConnection* m_pConnection = nullptr;  // ticking thread
};

// Hands out one kind of handler and takes it back; the case owns the handlers.
template <class Handler>
class OneKindService final : public vlt::IServiceHandler {
  public:
    vlt::IConnectionHandler* CreateConnectionHandler() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handlers.emplace_back(new Handler());
        Configure(m_handlers.back().get());
        return m_handlers.back().get();
    }
    void ReleaseConnectionHandler(vlt::IConnectionHandler*) override { ++released; }
    bool OnAccept(vlt::SocketHandle) override { return true; }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}
    Handler* Get(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return i < m_handlers.size() ? m_handlers[i].get() : nullptr;
    }
    std::atomic<int> released{0};
    std::vector<OddRow> rows;  // for OddSender handlers; set before the first connection

  private:
    void Configure(OddSender* h) {
        if (!rows.empty()) {
            h->rows = rows;
        }
    }
    void Configure(void*) {}

    std::mutex m_mutex;
    std::vector<std::unique_ptr<Handler>> m_handlers;
};

class OddSends : public HostileCase {
  protected:
    // Runs `rows` on one accepted connection; the peer checks every byte and a round trip after.
    void RunRows(const std::vector<OddRow>& rows) {
        ASSERT_TRUE(Start());
        // The rows offer up to 16 MB within one frame to a peer that reads later: above the
        // default send cap, which would end the connection with 20011 at the next send (the
        // slow-consumer rule has cases of its own).
        Set(vlt::ES_SEND_CAP, 64 * 1024 * 1024);
        OneKindService<OddSender>& service = Make<OneKindService<OddSender>>();
        service.rows = rows;
        const int32_t port = Listen(&service);
        ASSERT_NE(0, port);
        Client client;
        ASSERT_TRUE(client.Connect(port));
        ASSERT_TRUE(
            WaitFor([&]() { return service.Get(0) != nullptr && service.Get(0)->done; }, 10000));
        OddSender* sender = service.Get(0);
        EXPECT_EQ("", sender->failedRow) << "the connection closed in this row";
        std::string expected;
        {
            std::lock_guard<std::mutex> lock(sender->mutex);
            expected = sender->expected;
        }
        const std::string got = client.ReceiveExactly(expected.size(), 10000);
        ASSERT_EQ(expected.size(), got.size());
        EXPECT_TRUE(expected == got) << "the bytes differ";
        char extra[16];
        EXPECT_EQ(-2, client.Receive(extra, sizeof(extra), 200)) << "bytes beyond the rows' own";
        // Still a working connection.
        ASSERT_TRUE(client.SendText("ping"));
        EXPECT_EQ("ping", client.ReceiveExactly(4));
        EXPECT_EQ(-1, sender->disconnectReason.load());
        Figures("rows=" + std::to_string(rows.size()) +
                " bytes_checked=" + std::to_string(expected.size()));
    }
};

TEST_F(OddSends, EveryRowHasAClearResultAndTheConnectionStillServes) {
    RunRows(OddRows());
}

TEST_F(OddSends, GatherOfMoreBuffersThanOneSystemCallTakesArrivesWhole) {
    RunRows({LargeGatherRow(), OddRows().back()});
}

// The accepted end of a huge request: one Send or SendV of the items the test sets, from a
// zero mapping that takes no memory.
class HugeSender final : public vlt::IConnectionHandler {
  public:
    void OnConnectFailed(int32_t) override {}
    void OnConnected(vlt::IConnection* connection) override { m_pConnection = connection; }
    void OnDisconnected(int32_t reason, int32_t error) override {
        disconnectError = error;
        disconnectReason = reason;
        m_pConnection = nullptr;
    }
    void OnReceive(const char*, uint32_t) override {}
    void OnUpdate() override {
        const char* data = view.load();
        if (m_pConnection == nullptr || data == nullptr || sent.load()) {
            return;
        }
        std::vector<vlt::SendItem> request;
        for (int32_t length : items) {
            request.push_back(vlt::SendItem{data, length});
        }
        const int64_t before = CurrentRssKb();
        const auto started = std::chrono::steady_clock::now();
        if (request.size() == 1) {
            m_pConnection->Send(data, request[0].length);
        } else {
            m_pConnection->SendV(request.data(), static_cast<uint32_t>(request.size()));
        }
        sendMs = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count());
        rssGrowthKb = CurrentRssKb() - before;
        sent = true;
    }

    // Set by the test, `items` first; the request goes out on the first frame after `view` is set.
    std::vector<int32_t> items;
    std::atomic<const char*> view{nullptr};
    std::atomic<bool> sent{false};
    std::atomic<int32_t> sendMs{0};
    std::atomic<int64_t> rssGrowthKb{0};
    std::atomic<int32_t> disconnectError{-1};
    std::atomic<int32_t> disconnectReason{-1};

  private:
    vlt::IConnection* m_pConnection = nullptr;
};

// A request larger than the engine takes whole (256 MiB) is refused before a byte of it is
// copied: the connection closes with 20008 at once, the process does not grow, the call does
// not take long. Rows near 2^31 bytes where the address space holds a 2 GiB view; one SendV
// whose items are each below the limit and together above it everywhere.
TEST_F(OddSends, RequestNearTwoGigabytesIsRefusedWhole) {
    struct Row {
        const char* name;
        std::vector<int32_t> items;
    };
    const int32_t nearTwoGiB = 0x7FFFF000;
    const int32_t hundredMiB = 100 << 20;
    const Row rows[] = {{"Send", {nearTwoGiB}},
                        {"SendV 2 items", {nearTwoGiB, nearTwoGiB}},
                        {"SendV 3 x 100 MiB", {hundredMiB, hundredMiB, hundredMiB}}};
    ASSERT_TRUE(Start());
    OneKindService<HugeSender>& service = Make<OneKindService<HugeSender>>();
    const int32_t port = Listen(&service);
    int index = 0;
    int ran = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t viewBytes = static_cast<uint64_t>(row.items[0]);
        const char* view = MapZeroes(viewBytes);
        if (view == nullptr) {
            printf("%s: the address space cannot hold a view of %llu bytes; row left out\n",
                   row.name, static_cast<unsigned long long>(viewBytes));
            continue;
        }
        // The peer never reads: nothing of the request could leave the send queue.
        Client client;
        ASSERT_TRUE(client.Connect(port));
        ASSERT_TRUE(WaitFor([&]() { return service.Get(index) != nullptr; }));
        HugeSender* sender = service.Get(index++);
        sender->items = row.items;
        sender->view = view;
        ASSERT_TRUE(WaitFor([&]() { return sender->disconnectReason.load() != -1; }, 20000));
        EXPECT_EQ(vlt::CLOSE_SEND_REFUSED, sender->disconnectReason.load());
        EXPECT_EQ(0, sender->disconnectError.load());
        EXPECT_TRUE(client.WaitClosed(5000)) << "the peer never saw the close";
        EXPECT_LT(sender->rssGrowthKb.load(), 64 * 1024) << "the engine held the request";
        EXPECT_LT(sender->sendMs.load(), 5000);
        Figures(std::string(row.name) + ": send_ms=" + std::to_string(sender->sendMs.load()) +
                " rss_growth_kb=" + std::to_string(sender->rssGrowthKb.load()));
        UnmapZeroes(view, viewBytes);
        ++ran;
    }
    EXPECT_GT(ran, 0) << "no row could run";
}

}  // namespace
}  // namespace hostile
