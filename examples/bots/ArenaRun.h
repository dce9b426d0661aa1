// The bots' arena mode: N players on plain non-blocking sockets and one epoll loop, sending
// position updates and checking the snapshots the arena sends back.
#ifndef VLT_EXAMPLES_ARENA_RUN_H
#define VLT_EXAMPLES_ARENA_RUN_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "LoadRun.h"

// What the run saw, summed over every player.
struct ArenaTotals {
    uint64_t updates = 0;    // position updates sent
    uint64_t snapshots = 0;  // snapshots received and checked
    uint64_t snapshotBytes = 0;
    uint64_t connectErrors = 0;
    uint64_t dropped = 0;         // closed by the server before the player was done
    uint64_t kicked = 0;          // a kick message came
    uint64_t protocolErrors = 0;  // no welcome in time, a malformed message, a snapshot without
                                  // the player, frames or sequence numbers going backwards
    uint64_t unseen = 0;          // the player's last update never showed in a snapshot
    int connected = 0;            // players that got their welcome
    double playSeconds = 0;       // summed over players: from the welcome to the last snapshot
    std::vector<int64_t> ages;    // us from sending an update to the first snapshot showing it

    uint64_t Errors() const { return connectErrors + dropped + kicked + protocolErrors + unseen; }
};

// Owns every player's socket (the loop, BotLoop, owns the epoll set); single-threaded: Run() does
// everything on the calling thread. Uses host, port, clients, rate (updates a second), duration,
// ramp, drain, connectTimeout and progress of the options.
class ArenaRun final : private BotLoop {
  public:
    explicit ArenaRun(const LoadOptions& options);
    ~ArenaRun();

    // Runs to the end; false if the run could not be set up (epoll).
    bool Run();
    const ArenaTotals& Totals() const { return m_totals; }

  private:
    enum State { kIdle, kConnecting, kWelcome, kPlaying, kDraining, kDone, kFailed };
    struct Sent {
        uint32_t seq;
        int64_t atUs;
    };
    struct Player {
        int fd = -1;
        State state = kIdle;
        uint32_t id = 0;
        std::string rx;
        std::string tx;
        bool wantWrite = false;
        uint32_t nextSeq = 1;
        uint32_t seenSeq = 0;  // newest own sequence number a snapshot showed
        uint32_t lastFrame = 0;
        std::deque<Sent> sent;  // updates not yet shown
        float x = 0;
        float y = 0;
        int64_t deadlineUs = 0;  // the welcome's, then the drain's
        int64_t playStartUs = 0;
        int64_t lastSnapshotUs = 0;
        int64_t sendUntilUs = 0;
        int64_t nextSendUs = 0;
    };
    // BotLoop
    void OnSocketEvent(int index, uint32_t events, int64_t now) override;
    void OnDue(int index, int64_t now) override;
    void OnSecond(int64_t now) override;

    void StartConnect(int index, int64_t now);
    void ReadAll(int index, int64_t now);
    // One whole server message (type byte first); false when the player failed.
    bool OnMessage(int index, const char* body, uint32_t length, int64_t now);
    void SendUpdate(int index, int64_t now);
    void Flush(int index);
    void UpdateInterest(int index);
    void Fail(int index, uint64_t ArenaTotals::*counter, const char* what);
    void Finish(int index, int64_t now);
    void CheckDeadlines(int64_t now);
    void PrintProgress(int64_t now);

    LoadOptions m_options;
    ArenaTotals m_totals;
    std::vector<Player> m_players;
    int64_t m_iIntervalStartUs;
    uint64_t m_uIntervalSnapshots;
    std::vector<int64_t> m_intervalAges;
    std::string m_firstError;
};

#endif  // VLT_EXAMPLES_ARENA_RUN_H
