// The millisecond clock and the interval timer.
//
// All timing uses one monotonic millisecond clock read as an unsigned 32-bit count that wraps
// about every 49.7 days. Differences are taken modulo 2^32, so they stay right across a wrap as
// long as the two readings are less than 2^32 ms apart.
#ifndef ZKIT_ZTIME_H
#define ZKIT_ZTIME_H

#include <stdint.h>

namespace zkit {

// The clock's current reading in milliseconds. Monotonic: it never goes back except by wrapping
// from 2^32 - 1 to 0. Any thread.
uint32_t zGetTime();
// Readings of the clock (zGetTime) taken on the calling thread since it began; for tests and
// tools that check how often a loop reads the clock.
uint32_t zGetClockReadings();

// Milliseconds from `start` to `now`, wrap-safe: now - start modulo 2^32.
inline uint32_t zTimeDiff(uint32_t start, uint32_t now) {
    return now - start;
}

// A stamp of the clock with an interval; it never runs or calls anything, its owner asks it.
// A plain value embedded in its owner; used by one thread at a time (the owner's).
class zTimer {
  public:
    zTimer() : m_dwStart(0), m_dwInterval(0) {}

    // Both fields 0: a cleared timer measures from clock reading 0.
    void Clear() {
        m_dwStart = 0;
        m_dwInterval = 0;
    }
    // Stamps the timer with the clock's current reading.
    void Reset() { m_dwStart = zGetTime(); }
    // True when at least `ms` milliseconds have passed since the stamp.
    bool HasElapsed(uint32_t ms) const { return zTimeDiff(m_dwStart, zGetTime()) >= ms; }
    // Stamps the timer and sets the interval IsExpired compares against.
    void SetInterval(uint32_t ms) {
        m_dwStart = zGetTime();
        m_dwInterval = ms;
    }
    // True when the interval has passed since the stamp.
    bool IsExpired() const { return zTimeDiff(m_dwStart, zGetTime()) >= m_dwInterval; }

    uint32_t GetStart() const { return m_dwStart; }
    uint32_t GetInterval() const { return m_dwInterval; }

  private:
    uint32_t m_dwStart;     // clock reading at the last stamp
    uint32_t m_dwInterval;  // interval in ms, for IsExpired
};

}  // namespace zkit

#endif  // ZKIT_ZTIME_H
