#include "BotLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t Percentile(std::vector<int64_t>& v, double p) {
    if (v.empty()) {
        return 0;
    }
    const size_t k = static_cast<size_t>(p * (v.size() - 1));
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
}

BotLoop::BotLoop(int live) : m_iEpoll(-1), m_iLive(live), m_iStartUs(0) {}

BotLoop::~BotLoop() {
    if (m_iEpoll >= 0) {
        close(m_iEpoll);
    }
}

void BotLoop::Schedule(int64_t atUs, int index) {
    m_heap.push_back({atUs, index});
    std::push_heap(m_heap.begin(), m_heap.end(), std::greater<Due>());
}

bool BotLoop::Loop(int players, double rampSeconds) {
    m_iEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_iEpoll < 0) {
        std::perror("bots: epoll_create1");
        return false;
    }
    m_iStartUs = NowUs();
    for (int i = 0; i < players; ++i) {
        int64_t at = m_iStartUs;
        if (players > 1) {
            at += static_cast<int64_t>(rampSeconds * kSecondUs * i / (players - 1));
        }
        Schedule(at, i);
    }
    epoll_event events[256];
    int64_t nextSecond = m_iStartUs + kSecondUs;
    while (m_iLive > 0) {
        int64_t now = NowUs();
        int64_t wakeUs = nextSecond;
        if (!m_heap.empty()) {
            wakeUs = std::min(wakeUs, m_heap.front().atUs);
        }
        const int timeoutMs = wakeUs > now ? static_cast<int>((wakeUs - now + 999) / 1000) : 0;
        const int n = epoll_wait(m_iEpoll, events, 256, timeoutMs);
        if (n < 0 && errno != EINTR) {
            std::perror("bots: epoll_wait");
            return false;
        }
        now = NowUs();
        for (int k = 0; k < n; ++k) {
            OnSocketEvent(static_cast<int>(events[k].data.u32), events[k].events, now);
        }
        while (!m_heap.empty() && m_heap.front().atUs <= now) {
            std::pop_heap(m_heap.begin(), m_heap.end(), std::greater<Due>());
            const Due due = m_heap.back();
            m_heap.pop_back();
            OnDue(due.index, now);
        }
        if (now >= nextSecond) {
            OnSecond(now);
            nextSecond += kSecondUs;
            if (nextSecond < now) {
                nextSecond = now + kSecondUs;
            }
        }
    }
    return true;
}

int BotLoop::ConnectTo(const std::string& host, int port, int index, const char** failed) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *failed = "socket";
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 &&
        errno != EINPROGRESS) {
        *failed = "connect";
        close(fd);
        return -1;
    }
    epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(index);
    if (epoll_ctl(m_iEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        *failed = "epoll_ctl";
        close(fd);
        return -1;
    }
    return fd;
}
