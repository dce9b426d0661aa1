// zThread: start (running or suspended), stop requests, waits, restart, and the thread end
// racing with waiters.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zthread.h"
#include "ztime.h"

using zkit::zGetTime;
using zkit::zSleep;
using zkit::zThread;

namespace {

// Records what its thread saw. The body runs until a stop is requested or `release` is set.
class Probe : public zThread {
  public:
    ~Probe() override {
        RequestStop();
        Wait(0);
    }
    void Run(void* arg) override {
        arg_ = arg;
        ranOn_ = zkit::zThread::GetThreadId();
        stopAtFirstCheck_ = IsStopRequested();
        started_ = true;
        while (!IsStopRequested() && !release_) {
            ++loops_;
            zSleep(1);
        }
        exitOrder_ = ++sequence_;
    }
    void OnExit() override { onExitOrder_ = ++sequence_; }

    std::atomic<void*> arg_{nullptr};
    std::atomic<uint32_t> ranOn_{0};
    std::atomic<bool> started_{false};
    std::atomic<bool> stopAtFirstCheck_{false};
    std::atomic<bool> release_{false};
    std::atomic<int> loops_{0};
    std::atomic<int> sequence_{0};
    std::atomic<int> exitOrder_{0};
    std::atomic<int> onExitOrder_{0};
};

bool WaitUntil(const std::atomic<bool>& flag, uint32_t ms) {
    uint32_t start = zGetTime();
    while (!flag && zkit::zTimeDiff(start, zGetTime()) < ms) {
        zSleep(1);
    }
    return flag;
}

}  // namespace

TEST(Thread, NeverStarted) {
    zThread t;
    EXPECT_TRUE(t.IsStopRequested());
    EXPECT_FALSE(t.IsSuspended());
    uint32_t start = zGetTime();
    EXPECT_FALSE(t.Wait(0));
    EXPECT_FALSE(t.Wait(5));
    EXPECT_LT(zkit::zTimeDiff(start, zGetTime()), 100u) << "no thread: the waits return at once";
    EXPECT_FALSE(t.Resume());
    EXPECT_FALSE(t.Suspend());
    EXPECT_EQ(0u, t.GetThreadId());
}

TEST(Thread, RunsWithItsArgumentAndCanStartAgain) {
    Probe t;
    int token = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        t.release_ = false;
        t.started_ = false;
        ASSERT_TRUE(t.Start(&token, false));
        EXPECT_FALSE(t.IsStopRequested());
        ASSERT_TRUE(WaitUntil(t.started_, 5000));
        EXPECT_EQ(&token, t.arg_.load());
        EXPECT_FALSE(t.stopAtFirstCheck_);
        EXPECT_NE(0u, t.GetThreadId());
        EXPECT_EQ(t.GetThreadId(), t.ranOn_.load());

        int other = 0;
        EXPECT_FALSE(t.Start(&other, false)) << "a second Start while the thread runs";
        t.release_ = true;
        EXPECT_TRUE(t.Wait(0));
        EXPECT_EQ(&token, t.arg_.load()) << "the refused Start left the argument alone";
        EXPECT_TRUE(t.IsStopRequested()) << "raised again when the body has returned";
        EXPECT_EQ(0u, t.GetThreadId());
        EXPECT_LT(t.exitOrder_.load(), t.onExitOrder_.load()) << "OnExit after Run";
        EXPECT_TRUE(t.Wait(0)) << "waiting again for the ended thread";
    }
}

TEST(Thread, SuspendedUntilResumed) {
    Probe t;
    ASSERT_TRUE(t.Start(nullptr, true));
    EXPECT_TRUE(t.IsSuspended());
    EXPECT_FALSE(t.IsStopRequested());
    zSleep(100);
    EXPECT_FALSE(t.started_) << "the body must not run before Resume";
    EXPECT_FALSE(t.Wait(1));
    EXPECT_TRUE(t.Resume());
    EXPECT_FALSE(t.IsSuspended());
    EXPECT_TRUE(WaitUntil(t.started_, 5000));
    EXPECT_TRUE(t.Resume()) << "resuming a running thread also succeeds";
#if defined(_WIN32)
    // The system suspends a running thread for real, and Resume lets it go on.
    EXPECT_TRUE(t.Suspend());
    EXPECT_TRUE(t.IsSuspended());
    zSleep(20);
    int loops = t.loops_.load();
    zSleep(100);
    EXPECT_EQ(loops, t.loops_.load()) << "a suspended thread does not run";
    EXPECT_TRUE(t.Resume());
    EXPECT_FALSE(t.IsSuspended());
    uint32_t start = zGetTime();
    while (t.loops_.load() == loops && zkit::zTimeDiff(start, zGetTime()) < 5000) {
        zSleep(1);
    }
    EXPECT_NE(loops, t.loops_.load()) << "a resumed thread runs again";
#else
    EXPECT_FALSE(t.Suspend()) << "a running thread cannot be suspended here";
    EXPECT_FALSE(t.IsSuspended());
#endif
    t.RequestStop();
    EXPECT_TRUE(t.Wait(0));
}

TEST(Thread, StopRequestedWhileSuspended) {
    Probe t;
    ASSERT_TRUE(t.Start(nullptr, true));
    t.RequestStop();
    EXPECT_FALSE(t.IsSuspended()) << "RequestStop resumes";
    EXPECT_TRUE(t.Wait(0));
    EXPECT_TRUE(t.started_) << "the body runs";
    EXPECT_TRUE(t.stopAtFirstCheck_) << "and sees the stop at its first check";
}

TEST(Thread, TimedWaitOnALongerThread) {
    Probe t;
    ASSERT_TRUE(t.Start(nullptr, false));
    uint32_t start = zGetTime();
    EXPECT_FALSE(t.Wait(2));
    uint32_t waited = zkit::zTimeDiff(start, zGetTime());
    EXPECT_GE(waited, 1990u);
    EXPECT_LT(waited, 3000u);
    t.RequestStop();
    EXPECT_TRUE(t.Wait(5));
}

TEST(Thread, ConcurrentWaitersAllSeeTheEnd) {
    // The thread gives up its handle at its end while the waiters are inside Wait: every one of
    // them must still end with true.
    for (int round = 0; round < 50; ++round) {
        Probe t;
        ASSERT_TRUE(t.Start(nullptr, false));
        std::atomic<int> waiting{0};
        std::atomic<int> ended{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i) {
            waiters.emplace_back([&] {
                waiting++;
                if (t.Wait(0)) {
                    ended++;
                }
            });
        }
        while (waiting < 4) {
            std::this_thread::yield();
        }
        zSleep(2);  // let the waiters get into Wait
        t.release_ = true;
        for (std::thread& w : waiters) {
            w.join();
        }
        ASSERT_EQ(4, ended.load()) << "round " << round;
    }
}

TEST(Thread, DestroyingAThreadStartedSuspended) {
    // The plain class: its destructor resumes, requests a stop and waits.
    uint32_t start = zGetTime();
    {
        zThread t;
        ASSERT_TRUE(t.Start(nullptr, true));
        EXPECT_TRUE(t.IsSuspended());
    }
    EXPECT_LT(zkit::zTimeDiff(start, zGetTime()), 5000u);
}

TEST(Thread, ManyShortThreads) {
    // Threads that end at once, started and waited for back to back, and restarted from the
    // waiting thread right after Wait returns.
    std::atomic<int> runs{0};
    struct Counter : zThread {
        std::atomic<int>* runs;
        void Run(void*) override { (*runs)++; }
    } t;
    t.runs = &runs;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(t.Start(nullptr, i % 2 == 1));
        if (i % 2 == 1) {
            ASSERT_TRUE(t.Resume());
        }
        // A body this short is often over before Wait looks: that still counts as ended.
        ASSERT_TRUE(t.Wait(0));
        ASSERT_TRUE(t.IsStopRequested());
    }
    EXPECT_EQ(200, runs.load());
}

TEST(ThreadHelpers, ProcessorCountFollowsAffinity) {
    uint32_t count = zkit::zGetProcessorCount();
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, static_cast<uint32_t>(std::thread::hardware_concurrency() > 0
                                               ? std::thread::hardware_concurrency()
                                               : count));
    // A thread pinned to one processor may run on one processor.
    uint32_t pinned = 0;
#if defined(_WIN32)
    // Windows counts the processors of the process's affinity: pin the process for the check.
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process & (~process + 1)));
    pinned = zkit::zGetProcessorCount();
    SetProcessAffinityMask(GetCurrentProcess(), process);
#else
    std::thread([&] {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        ASSERT_EQ(0, sched_getaffinity(0, sizeof(mine), &mine));
        int first = 0;
        while (!CPU_ISSET(first, &mine)) {
            ++first;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(0, sched_setaffinity(0, sizeof(one), &one));
        pinned = zkit::zGetProcessorCount();
    }).join();
#endif
    EXPECT_EQ(1u, pinned);
}

namespace {

// A per-thread object whose destructor runs in the thread's own clean-up, after Run returned; it
// lingers there, so a wait that ends before the thread is gone sees `gone` still false.
std::atomic<bool> g_cleanupDone{false};
struct LingeringCleanup {
    ~LingeringCleanup() {
        zSleep(200);
        g_cleanupDone = true;
    }
};
thread_local LingeringCleanup* t_pTouch = nullptr;

class CleanupThread : public zThread {
  public:
    ~CleanupThread() override {
        RequestStop();
        Wait(0);
    }
    void Run(void*) override {
        static thread_local LingeringCleanup cleanup;
        t_pTouch = &cleanup;
        current_ = zThread::GetCurrent();
    }
    std::atomic<zThread*> current_{nullptr};
};

}  // namespace

// Wait, a restart and the destructor return only once the thread is gone, its per-thread clean-up
// included: code that runs after them (a host unloading the library) never meets a thread still
// leaving. GetCurrent names the running object on its thread and nothing elsewhere.
TEST(Thread, WaitReturnsOnceThePerThreadCleanUpHasRun) {
    EXPECT_EQ(nullptr, zThread::GetCurrent());
    {
        CleanupThread t;
        g_cleanupDone = false;
        ASSERT_TRUE(t.Start(nullptr, false));
        EXPECT_TRUE(t.Wait(0));
        EXPECT_TRUE(g_cleanupDone.load());
        EXPECT_EQ(&t, t.current_.load());

        g_cleanupDone = false;
        ASSERT_TRUE(t.Start(nullptr, false));
        while (t.GetThreadId() != 0) {
            zSleep(1);
        }
        // The thread has left Run; the restart waits out its clean-up.
        ASSERT_TRUE(t.Start(nullptr, false));
        EXPECT_TRUE(g_cleanupDone.load());
        g_cleanupDone = false;
        while (t.GetThreadId() != 0) {
            zSleep(1);
        }
    }
    EXPECT_TRUE(g_cleanupDone.load()) << "the destructor returned before the thread was gone";
}
