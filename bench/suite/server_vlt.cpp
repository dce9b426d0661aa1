// Benchmark server on vlt, written against the public header only, as a host program would.
// Every listener runs on the logic loop (no own threads), so every callback below except
// OnAccept/CreateConnectionHandler/ReleaseConnectionHandler runs on the logic thread; those three
// run on I/O workers and touch nothing shared but the allocator.
//
// A frame of the logic loop is: the engine handler's OnUpdate (snapshots are sent here), then the
// services newest first: the listeners (announcing one accepted connection each and delivering
// queued receives), and last the frame-end service, added before the listeners, which records the
// frame's work time.
//
// VB_SEND=payload: the engine is made with the second interface and a snapshot of one piece is
// copied once per frame into a shared payload that every game client's connection sends by
// reference (IConnection2::SendPayload), as a broadcasting host would. An engine that makes no
// payloads ends the process at start-up with status 3. VB_SEND=none: no snapshot is sent at all,
// the baseline of a frame without its sending part (inputs received, frames ticked). Otherwise
// every client gets a Send.
//
// VB_RECV_DELIVERY=1 and VB_RECV_CLASS=N set ES_RECV_DELIVERY and ES_RECV_CLASS through the
// second interface (the streaming echo with direct delivery and a larger receive buffer). With
// direct delivery OnReceive runs on the I/O workers, so it is for the echo benchmark only: a
// session that asks for the game ends the process with status 4.
#include <vlt/engine.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.h"

namespace {

vb::ServerStats g_stats;
std::atomic<size_t> g_gameClients{0};
vlt::IEngine2* g_pEngine2 = nullptr;  // set in payload mode only
bool g_bDirect = false;               // OnReceive on the I/O workers (VB_RECV_DELIVERY=1)
bool g_bSendNothing = false;          // VB_SEND=none

class Server;
Server* g_pServer = nullptr;

class Conn : public vlt::IConnectionHandler {
  public:
    void OnConnectFailed(int32_t) override {}
    void OnConnected(vlt::IConnection* c) override;
    void OnDisconnected(int32_t, int32_t) override;
    void OnReceive(const char* data, uint32_t length) override;
    void OnUpdate() override {}

    vlt::IConnection* m_pConn = nullptr;
    vb::Session m_session;
    int m_iGameIndex = -1;
};

class Listener : public vlt::IServiceHandler {
  public:
    vlt::IConnectionHandler* CreateConnectionHandler() override { return new Conn(); }
    void ReleaseConnectionHandler(vlt::IConnectionHandler* h) override {
        delete static_cast<Conn*>(h);
    }
    bool OnAccept(vlt::SocketHandle s) override {
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return true;
    }
    void OnUpdate() override {}
    void OnStart() override {}
    void OnStop() override {}
};

class Server : public vlt::IEngineHandler {
  public:
    // IEngineHandler: the frame begins.
    bool OnStartup() override { return true; }
    void OnShutdown() override {}
    void OnUpdate() override {
        m_uStart = vb::NowNs();
        m_uFrame++;
        size_t clients = m_game.size();
        m_layouts.clear();
        m_payloads.clear();
        for (size_t i = 0; i < m_game.size() && !g_bSendNothing; i++) {
            Conn* c = m_game[i];
            const vb::Snapshot& s = SnapshotFor(c->m_session, m_uStart, clients);
            if (s.m_pieces.size() == 1 && g_pEngine2 != nullptr) {
                static_cast<vlt::IConnection2*>(c->m_pConn)->SendPayload(PayloadFor(s));
            } else if (s.m_pieces.size() == 1) {
                c->m_pConn->Send(s.m_pieces[0].first, int32_t(s.m_pieces[0].second));
            } else {
                m_items.clear();
                for (auto& pc : s.m_pieces)
                    m_items.push_back({pc.first, int32_t(pc.second)});
                c->m_pConn->SendV(m_items.data(), uint32_t(m_items.size()));
            }
        }
        // The connections hold their own references until their sends complete.
        for (auto& p : m_payloads)
            p.second->Release();
    }

    // Called by the frame-end service, ticked last in every frame.
    void FrameDone() { g_stats.Frame(0, m_uStart, vb::NowNs() - m_uStart); }

    void AddGame(Conn* c) {
        c->m_iGameIndex = int(m_game.size());
        m_game.push_back(c);
        g_gameClients = m_game.size();
    }
    void RemoveGame(Conn* c) {
        if (c->m_iGameIndex < 0)
            return;
        Conn* last = m_game.back();
        last->m_iGameIndex = c->m_iGameIndex;
        m_game[size_t(c->m_iGameIndex)] = last;
        m_game.pop_back();
        c->m_iGameIndex = -1;
        g_gameClients = m_game.size();
    }

  private:
    // This frame's payload of a one-piece snapshot, made on first use.
    vlt::IPayload* PayloadFor(const vb::Snapshot& s) {
        for (auto& p : m_payloads)
            if (p.first == &s)
                return p.second;
        vlt::IPayload* payload =
            g_pEngine2->CreatePayload(s.m_pieces[0].first, int32_t(s.m_pieces[0].second));
        if (payload == nullptr) {
            fprintf(stderr, "CreatePayload failed\n");
            _exit(3);
        }
        m_payloads.push_back({&s, payload});
        return payload;
    }

    const vb::Snapshot& SnapshotFor(const vb::Session& s, uint64_t start, size_t clients) {
        for (auto& l : m_layouts)
            if (l.first.first == s.m_iFragments && l.first.second == s.m_iFragmentSize)
                return m_snaps[l.second];
        size_t idx = m_layouts.size();
        if (m_snaps.size() <= idx)
            m_snaps.resize(idx + 1);
        m_snaps[idx].Build(uint32_t(m_uFrame), start, clients, s.m_iFragments, s.m_iFragmentSize);
        m_layouts.push_back({{s.m_iFragments, s.m_iFragmentSize}, idx});
        return m_snaps[idx];
    }

    uint64_t m_uStart = 0;
    uint64_t m_uFrame = 0;
    std::vector<Conn*> m_game;
    std::vector<vlt::SendItem> m_items;
    std::vector<std::pair<std::pair<int, int>, size_t>> m_layouts;
    std::vector<vb::Snapshot> m_snaps;
    std::vector<std::pair<const vb::Snapshot*, vlt::IPayload*>> m_payloads;
};

// The frame-end service: a separate object, since IEngineHandler and IServiceHandler both have
// an OnUpdate slot of the same signature.
class FrameEnd : public vlt::IServiceHandler {
  public:
    vlt::IConnectionHandler* CreateConnectionHandler() override { return nullptr; }
    void ReleaseConnectionHandler(vlt::IConnectionHandler*) override {}
    bool OnAccept(vlt::SocketHandle) override { return false; }
    void OnUpdate() override { g_pServer->FrameDone(); }
    void OnStart() override {}
    void OnStop() override {}
};

void Conn::OnConnected(vlt::IConnection* c) {
    m_pConn = c;
    g_stats.Connected();
}

void Conn::OnDisconnected(int32_t, int32_t) {
    g_pServer->RemoveGame(this);
    m_pConn = nullptr;
    g_stats.Disconnected();
}

void Conn::OnReceive(const char* data, uint32_t length) {
    g_stats.AddIn(length);
    auto ev = m_session.OnData(data, length, [this](const char* p, size_t n) {
        m_pConn->Send(p, int32_t(n));
        g_stats.AddOut(n);
    });
    if (ev == vb::Session::kBecameGame) {
        if (g_bDirect) {
            fprintf(stderr, "the game needs delivery on the logic thread\n");
            _exit(4);
        }
        g_pServer->AddGame(this);
    }
}

}  // namespace

int main(int argc, char** argv) {
    vb::ServerArgs args;
    if (!args.Parse(argc, argv)) {
        fprintf(stderr, "usage: %s --port BASE [--ports COUNT]\n", argv[0]);
        return 2;
    }
    const char* send = getenv("VB_SEND");
    const bool payloads = send != nullptr && strcmp(send, "payload") == 0;
    g_bSendNothing = send != nullptr && strcmp(send, "none") == 0;
    const char* delivery = getenv("VB_RECV_DELIVERY");
    const char* recvClass = getenv("VB_RECV_CLASS");
    const bool settings = delivery != nullptr || recvClass != nullptr;
    vlt::IEngine* engine = VLT_Create(payloads || settings ? vlt::VLT_INTERFACE_VERSION_2
                                                           : vlt::VLT_INTERFACE_VERSION);
    if (!engine) {
        fprintf(stderr, "VLT_Create failed\n");
        return 1;
    }
    if (settings) {
        vlt::IEngine2* e2 = static_cast<vlt::IEngine2*>(engine);
        if ((delivery && !e2->SetSetting(vlt::ES_RECV_DELIVERY, atoi(delivery))) ||
            (recvClass && !e2->SetSetting(vlt::ES_RECV_CLASS, atoi(recvClass)))) {
            fprintf(stderr, "a receive setting was refused\n");
            return 1;
        }
        g_bDirect = e2->GetSetting(vlt::ES_RECV_DELIVERY) == 1;
    }
    if (payloads) {
        g_pEngine2 = static_cast<vlt::IEngine2*>(engine);
        vlt::IPayload* probe = g_pEngine2->CreatePayload("x", 1);
        if (probe == nullptr) {
            fprintf(stderr, "this engine makes no payloads\n");
            return 3;
        }
        probe->Release();
    }
    static Server server;
    static FrameEnd frameEnd;
    g_pServer = &server;
    if (!engine->Start(&server)) {
        fprintf(stderr, "engine start failed\n");
        return 1;
    }
    // Services are ticked newest first: the frame-end service goes in first so that it runs last.
    if (!engine->AddService(&frameEnd, false)) {
        fprintf(stderr, "AddService failed\n");
        return 1;
    }
    static std::vector<Listener> listeners(size_t(args.m_iPorts));
    for (int p = 0; p < args.m_iPorts; p++) {
        if (!engine->AddListener(&listeners[size_t(p)], "127.0.0.1", args.m_iPort + p, false)) {
            fprintf(stderr, "AddListener %d failed\n", args.m_iPort + p);
            return 1;
        }
    }
    vb::StartControl(g_stats, [] { return g_gameClients.load(); });
    engine->Wait();  // the control thread ends the process
    return 0;
}
