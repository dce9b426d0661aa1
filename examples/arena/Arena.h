// The arena: the players' positions in, a snapshot of every player out at each frame's end.
#ifndef VLT_EXAMPLES_ARENA_ARENA_H
#define VLT_EXAMPLES_ARENA_ARENA_H

#include <vlt/engine.h>
#include <vlt/framing.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class Arena;

// One player: the connection handler of one accepted client. Owns its position and its input
// reader; does not own the IConnection, valid from OnConnected until OnDisconnected returns.
// Created on an I/O worker by the arena's CreateConnectionHandler and deleted by its
// ReleaseConnectionHandler; every callback in between runs on the logic thread.
class ArenaPlayer final : public vlt::IConnectionHandler {
  public:
    ArenaPlayer(Arena& arena, uint32_t id);

    // vlt::IConnectionHandler
    void OnConnectFailed(int32_t error) override;
    void OnConnected(vlt::IConnection* connection) override;
    void OnDisconnected(int32_t reason, int32_t error) override;
    void OnReceive(const char* data, uint32_t length) override;
    void OnUpdate() override;

    // Logic thread only.
    uint32_t Id() const { return m_uId; }
    uint32_t Seq() const { return m_uSeq; }
    float X() const { return m_fX; }
    float Y() const { return m_fY; }
    vlt::IConnection2* Connection() { return m_pConnection; }
    // Sends the reason as the last message, then closes: the close hands the message over.
    void Kick(const std::string& reason);

  private:
    Arena& m_arena;
    const uint32_t m_uId;
    vlt::IConnection2* m_pConnection;  // null until OnConnected and after a kick
    vlt::MessageReader m_reader;
    uint32_t m_uSeq;
    float m_fX;
    float m_fY;
};

// Owns the list of players in the arena and the snapshot buffer; does not own the engine.
//
// Threads: CreateConnectionHandler, ReleaseConnectionHandler (for an accept that could not be
// completed) and OnAccept run on I/O workers and touch only the atomic id counter. Everything
// else runs on the logic thread: the listener is on the logic loop, and EndOfFrame is called by
// the engine handler's OnUpdate, which the engine runs after the listener's frame
// (ES_UPDATE_AT_FRAME_END), so a snapshot holds every update received in its frame.
class Arena final : public vlt::IServiceHandler {
  public:
    // Close reasons this application passes to the engine (outside the engine's own range).
    enum { kReasonKicked = 1 };

    explicit Arena(vlt::IEngine2* engine);

    // vlt::IServiceHandler
    vlt::IConnectionHandler* CreateConnectionHandler() override;
    void ReleaseConnectionHandler(vlt::IConnectionHandler* handler) override;
    bool OnAccept(vlt::SocketHandle socket) override;
    void OnUpdate() override;
    void OnStart() override;
    void OnStop() override;

    // Logic thread only.
    void Join(ArenaPlayer* player);
    void Leave(ArenaPlayer* player);
    void CountUpdate() { ++m_uUpdates; }
    // Builds the snapshot of every player and sends it to each: one shared payload when the
    // engine makes them, else a Send per player.
    void EndOfFrame();
    size_t PlayerCount() const { return m_players.size(); }

  private:
    void PrintStats(int64_t now);

    vlt::IEngine2* m_pEngine;
    std::vector<ArenaPlayer*> m_players;  // in the arena: joined, not kicked, not gone
    std::vector<char> m_snapshot;
    std::atomic<uint32_t> m_uNextId;
    uint32_t m_uFrame;

    // The current 5-second window.
    int64_t m_iWindowStart;
    uint64_t m_uUpdates;
    uint64_t m_uSnapshots;  // snapshots sent, one per player per frame
    uint64_t m_uPayloadFrames;
    uint64_t m_uSendFrames;
    int64_t m_iSendSum;  // us spent building and sending snapshots
    int64_t m_iSendMax;
    uint32_t m_uFrames;
};

#endif  // VLT_EXAMPLES_ARENA_ARENA_H
