// One load run of the bots: N simulated players on plain non-blocking sockets and one epoll loop.
#ifndef VLT_EXAMPLES_LOAD_RUN_H
#define VLT_EXAMPLES_LOAD_RUN_H

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "BotLoop.h"

struct LoadOptions {
    std::string host = "127.0.0.1";
    int port = 7000;
    int clients = 50;
    double rate = 10.0;          // lines per second per client
    int size = 64;               // bytes of text per line, without the newline
    double duration = 5.0;       // seconds each client sends, from the moment it is ready
    double ramp = -1.0;          // seconds over which the clients connect; < 0: chosen from clients
    double drain = 5.0;          // seconds to wait for the last lines after sending stopped
    double connectTimeout = -1;  // seconds from connect until ready; < 0: chosen from clients
    bool chat = true;            // chat protocol (welcome, /echo on, "name: text"); else plain echo
    int progress = -1;           // -1: a rewritten line on a terminal, one line a second otherwise
};

// What the run saw, summed over every client.
struct LoadTotals {
    uint64_t sent = 0;       // lines written
    uint64_t intact = 0;     // own lines that came back unchanged and in order
    uint64_t corrupted = 0;  // own lines that came back changed
    uint64_t lost = 0;       // own lines that never came back
    uint64_t relayed = 0;    // chat: other clients' lines checked
    uint64_t relayGaps = 0;  // chat: lines of another client missing between two received ones
    uint64_t relayCorrupt = 0;
    uint64_t connectErrors = 0;
    uint64_t dropped = 0;         // connections the server closed before the client was done
    uint64_t protocolErrors = 0;  // no welcome or no echo acknowledgement in time
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    int connected = 0;         // clients that reached the ready state
    double seconds = 0;        // from the first connect to the end of the run
    double sendSeconds = 0;    // from the first client ready to the last line sent
    double peakRate = 0;       // intact lines back in the best one-second interval
    std::vector<int64_t> rtt;  // round trips of intact own lines, microseconds

    uint64_t Errors() const {
        return corrupted + lost + relayGaps + relayCorrupt + connectErrors + dropped +
               protocolErrors;
    }
};

// Owns every client socket (the loop, BotLoop, owns the epoll set); single-threaded: Run() does
// everything on the calling thread.
class LoadRun final : private BotLoop {
  public:
    explicit LoadRun(const LoadOptions& options);
    ~LoadRun();

    // Runs to the end; false if the run could not be set up (epoll).
    bool Run();
    const LoadTotals& Totals() const { return m_totals; }

  private:
    enum State { kIdle, kConnecting, kWelcome, kEchoAck, kSending, kDraining, kDone, kFailed };
    struct Pending {
        uint64_t seq;
        int64_t sentUs;
    };
    struct Bot {
        int fd = -1;
        State state = kIdle;
        std::string key;         // the payload key: own name in chat mode, "bot<i>" in echo mode
        std::string echoPrefix;  // what precedes an own line coming back ("name: " or "")
        std::string rx;
        std::string tx;
        bool wantWrite = false;
        uint64_t nextSeq = 0;
        std::deque<Pending> pending;
        int64_t deadlineUs = 0;  // connect/ready timeout, then the drain deadline
        int64_t sendUntilUs = 0;
        int64_t nextSendUs = 0;
        std::unordered_map<std::string, uint64_t> relayNext;  // chat: next seq per sender
    };
    // BotLoop
    void OnSocketEvent(int index, uint32_t events, int64_t now) override;
    void OnDue(int index, int64_t now) override;
    void OnSecond(int64_t now) override;

    void StartConnect(int index, int64_t now);
    void OnConnectDone(int index, int64_t now);
    void ReadAll(int index, int64_t now);
    void OnLine(int index, const char* text, size_t length, int64_t now);
    void OnOwnLine(Bot& bot, const char* text, size_t length, int64_t now);
    void OnRelayedLine(Bot& bot, const char* text, size_t length);
    void BecomeReady(int index, int64_t now);
    void SendNext(int index, int64_t now);
    void Queue(int index, const std::string& bytes);
    void Flush(int index);
    void UpdateInterest(int index);
    void Fail(int index, uint64_t LoadTotals::*counter, const char* what);
    void FinishDrain(Bot& bot);
    void CheckDeadlines(int64_t now);
    void PrintProgress(int64_t now, bool final);

    LoadOptions m_options;
    LoadTotals m_totals;
    std::vector<Bot> m_bots;
    int m_iConnectedNow;
    int64_t m_iFirstReadyUs;
    int64_t m_iLastSendUs;
    // The current progress interval.
    int64_t m_iIntervalStartUs;
    uint64_t m_uIntervalLines;
    uint64_t m_uIntervalBytes;
    std::vector<int64_t> m_intervalRtt;
    bool m_bTerminal;
    std::string m_firstError;
};

#endif  // VLT_EXAMPLES_LOAD_RUN_H
