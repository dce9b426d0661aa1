// The chat room: the service handler of the chat server's listener.
#ifndef VLT_EXAMPLES_CHAT_ROOM_H
#define VLT_EXAMPLES_CHAT_ROOM_H

#include <vlt/engine.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class ChatClient;

// Owns the room: the list of announced clients, the traffic counters and the statistics line.
// Does not own the engine or the clients' connections.
//
// Threads: CreateConnectionHandler, ReleaseConnectionHandler (for an accept that could not be
// completed) and OnAccept run on I/O worker threads and touch nothing but the atomic id counter.
// Everything else (OnStart aside, which only prints) runs on the listener's ticking thread: the
// logic thread, or the listener's own thread with --own-thread. The engine delivers received data
// on the ticking thread, so the member list and the counters need no lock.
//
// Output is gathered per client and sent once per frame: a line relayed to N clients in a frame
// where M lines arrive would otherwise be N x M small sends. The frame visits connections newest
// first, so the oldest member's callbacks are the frame's last; the room flushes after them, and
// again at the start of the next frame for whatever came later (a leave of the oldest member).
class ChatRoom final : public vlt::IServiceHandler {
  public:
    static const size_t kMaxLine = 4096;  // longest line a client may send, without its newline

    ChatRoom();

    // vlt::IServiceHandler
    vlt::IConnectionHandler* CreateConnectionHandler() override;
    void ReleaseConnectionHandler(vlt::IConnectionHandler* handler) override;
    bool OnAccept(vlt::SocketHandle socket) override;
    void OnUpdate() override;
    void OnStart() override;
    void OnStop() override;

    // Ticking thread only: called by the clients.
    void Join(ChatClient* client);
    void Leave(ChatClient* client, const char* why);
    // Relays "name: text" to every other member, and to the sender too when it asked for echo.
    void Relay(ChatClient* from, const char* text, size_t length);
    void SendWho(ChatClient* to);
    // Sends the engine's statistics line (/stats).
    void SendStats(ChatClient* to);
    // The engine whose figures /stats reports; set before the listener is added.
    void SetEngine(vlt::IEngine2* engine) { m_pEngine = engine; }
    // A client's outbox went from empty to non-empty.
    void MarkDirty(ChatClient* client) { m_dirty.push_back(client); }
    // The client is going away: its outbox is dropped.
    void Forget(ChatClient* client);
    // The end of one of a client's callbacks: flushes every outbox after the frame's last
    // member, and records the time for the tick figure.
    void EndOfStep(ChatClient* client);
    // The end of a client's OnUpdate: only the frame's last member flushes and records the
    // time, so that an idle member costs its frame no clock reading.
    void EndOfUpdate(ChatClient* client);
    size_t MemberCount() const { return m_members.size(); }
    bool IsStopping() const { return m_bStopping; }
    void CountIn(uint32_t bytes) { m_uBytesIn += bytes; }
    void CountOut(uint64_t bytes) { m_uBytesOut += bytes; }
    // Marks the end of one of this frame's callbacks, for the tick-time figure.
    void MarkWork();

  private:
    void PrintStats(int64_t now);
    void FlushAll();

    std::vector<ChatClient*> m_members;  // announced clients, in joining order
    std::vector<ChatClient*> m_dirty;    // clients with something in their outbox
    std::atomic<uint32_t> m_uNextId;     // taken by I/O workers in CreateConnectionHandler
    bool m_bStopping;
    vlt::IEngine2* m_pEngine = nullptr;

    // Statistics of the current 5-second window (ticking thread only).
    uint64_t m_uLines;
    uint64_t m_uBytesIn;
    uint64_t m_uBytesOut;
    int64_t m_iWindowStart;  // us
    int64_t m_iFrameStart;   // us, the current frame's OnUpdate
    int64_t m_iLastWork;     // us, the end of the latest callback
    int64_t m_iWorkSum;      // us, summed over the window's frames
    int64_t m_iWorkMax;      // us
    int64_t m_iPeriodMax;    // us, longest interval between two frames
    uint32_t m_uFrames;

    friend class ChatClient;
};

#endif  // VLT_EXAMPLES_CHAT_ROOM_H
