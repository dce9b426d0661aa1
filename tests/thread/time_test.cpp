// The millisecond clock, the wrap-safe difference, zTimer and zSleep.
#include <gtest/gtest.h>

#include "zthread.h"
#include "ztime.h"

using zkit::zGetTime;
using zkit::zSleep;
using zkit::zTimeDiff;
using zkit::zTimer;

// The expected values are now minus start modulo 2^32. From 0xFFFFFFF0 it takes 16 steps to reach
// the wrap and 16 more to reach 16, hence 32.
TEST(Time, DifferenceIsWrapSafe) {
    struct Case {
        uint32_t start;
        uint32_t now;
        uint32_t diff;
    };
    const Case cases[] = {
        {100, 100, 0},         {100, 350, 250},
        {0xFFFFFFF0u, 16, 32},  // the clock wrapped
        {0xFFFFFFFFu, 0, 1},   {0, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {5, 3, 0xFFFFFFFEu},  // "now" before "start" reads as almost a full turn
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.diff, zTimeDiff(c.start, c.now)) << c.start << " -> " << c.now;
    }
}

TEST(Time, ClockAdvancesWithSleep) {
    struct Case {
        uint32_t sleepMs;
    };
    const Case cases[] = {{0}, {1}, {30}, {120}};
    for (const Case& c : cases) {
        uint32_t before = zGetTime();
        zSleep(c.sleepMs);
        uint32_t after = zGetTime();
        uint32_t took = zTimeDiff(before, after);
        // Readings are truncated to whole milliseconds, so one millisecond of slack below.
        EXPECT_GE(took + 1, c.sleepMs) << c.sleepMs;
        // A sleep may overrun when the machine is busy, so the upper bound leaves half a second of
        // room.
        EXPECT_LT(took, c.sleepMs + 500) << c.sleepMs;
    }
}

TEST(Time, ClockNeverGoesBack) {
    uint32_t last = zGetTime();
    for (int i = 0; i < 100000; ++i) {
        uint32_t now = zGetTime();
        // A reading even 1 ms lower than the last would give a difference of 0xFFFFFFFF, far above
        // the bound, so this one comparison catches any small step back.
        ASSERT_LT(zTimeDiff(last, now), 1000u) << "a reading went back";
        last = now;
    }
}

TEST(Timer, ClearedTimerMeasuresFromZero) {
    zTimer t;
    // Gives Clear a nonzero interval to wipe.
    t.SetInterval(777);
    t.Clear();
    EXPECT_EQ(0u, t.GetStart());
    EXPECT_EQ(0u, t.GetInterval());
    uint32_t now = zGetTime();
    // With the start at 0 the elapsed time is the clock reading itself, so the expected answer
    // depends on the current value of the clock.
    EXPECT_EQ(now >= 1000, t.HasElapsed(1000));
    EXPECT_TRUE(t.IsExpired()) << "a zero interval has always passed";
}

TEST(Timer, HasElapsedAndReset) {
    zTimer t;
    t.Reset();
    EXPECT_TRUE(t.HasElapsed(0));
    EXPECT_FALSE(t.HasElapsed(200));
    zSleep(60);
    EXPECT_TRUE(t.HasElapsed(50));
    t.Reset();
    // The 60 ms slept before no longer count, since Reset moved the start.
    EXPECT_FALSE(t.HasElapsed(50));
    EXPECT_TRUE(t.HasElapsed(0));
}

TEST(Timer, IntervalExpiresUntilStampedAgain) {
    zTimer t;
    t.SetInterval(500);
    EXPECT_EQ(500u, t.GetInterval());
    EXPECT_FALSE(t.IsExpired());
    zSleep(250);
    EXPECT_FALSE(t.IsExpired());
    // 250 + 270 = 520 ms in total, just past the interval of 500.
    zSleep(270);
    EXPECT_TRUE(t.IsExpired());
    zSleep(20);
    // Asking does not restart the timer: a second query without a Reset still finds it expired.
    EXPECT_TRUE(t.IsExpired()) << "stays expired";
    t.Reset();
    EXPECT_FALSE(t.IsExpired()) << "stamped again, same interval";
    EXPECT_EQ(500u, t.GetInterval());
}
