// The event loop both runs of the bots share (LoadRun, ArenaRun): one epoll set over the
// players' non-blocking sockets, a min-heap of what is due when (the connects, spread over the
// ramp, then each player's next send), and a tick once a second.
//
// Owns the epoll descriptor, not the players' sockets. Single-threaded: Loop() and every hook
// run on the thread that calls Loop.
#ifndef VLT_EXAMPLES_BOT_LOOP_H
#define VLT_EXAMPLES_BOT_LOOP_H

#include <cstdint>
#include <string>
#include <vector>

const int64_t kSecondUs = 1000 * 1000;

int64_t NowUs();
// The p-quantile (0..1) of `v`, reordering it; 0 for none.
int64_t Percentile(std::vector<int64_t>& v, double p);

class BotLoop {
  protected:
    // `live`: the players; the loop ends once m_iLive is back at 0.
    explicit BotLoop(int live);
    virtual ~BotLoop();

    // Makes the epoll set, makes each of `players` due to connect, spread evenly over
    // `rampSeconds`, and runs until no player is live. False if the set cannot be made.
    bool Loop(int players, double rampSeconds);
    // OnDue(index) at `atUs`.
    void Schedule(int64_t atUs, int index);
    // A non-blocking TCP socket (TCP_NODELAY) connecting to host:port, in the epoll set for input
    // and output with `index` as its data; -1 with `*failed` naming the call that failed.
    int ConnectTo(const std::string& host, int port, int index, const char** failed);

    virtual void OnSocketEvent(int index, uint32_t events, int64_t now) = 0;
    virtual void OnDue(int index, int64_t now) = 0;
    virtual void OnSecond(int64_t now) = 0;

    int m_iEpoll;
    int m_iLive;  // players not yet done or failed
    int64_t m_iStartUs;

  private:
    struct Due {
        int64_t atUs;
        int index;
        bool operator>(const Due& o) const { return atUs > o.atUs; }
    };
    std::vector<Due> m_heap;  // min-heap
};

#endif  // VLT_EXAMPLES_BOT_LOOP_H
