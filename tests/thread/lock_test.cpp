// Lock policies and the scoped guard.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>

#include "zlock.h"

using zkit::zCriticalSection;
using zkit::zLock;
using zkit::zNullLock;
using zkit::zScopedLock;

namespace {

// A policy that counts its calls, to see what a guard does to it.
struct CountingLock : zLock {
    // Plain ints are enough here, because the test that uses this policy locks and unlocks on one
    // thread.
    int locks = 0;
    int unlocks = 0;
    void Lock() override { ++locks; }
    void Unlock() override { ++unlocks; }
    // Succeeds without counting, so a guard that took the lock through TryLock would leave `locks`
    // at 0 and fail the test.
    bool TryLock() override { return true; }
};

// The attempt needs a thread of its own: the critical section is re-entrant, so the holder's own
// TryLock would succeed even while the lock is held. The join comes before `taken` is read, so a
// plain bool will do.
bool TryLockFromOtherThread(zCriticalSection& cs) {
    bool taken = false;
    std::thread other([&] {
        taken = cs.TryLock();
        if (taken) {
            // Given back on the thread that took it; otherwise the probe itself would leave the
            // lock held and spoil the caller's next check.
            cs.Unlock();
        }
    });
    other.join();
    return taken;
}

}  // namespace

TEST(NullLock, TryLockAlwaysSucceeds) {
    zNullLock lock;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(lock.TryLock());
    }
    lock.Lock();
    lock.Unlock();
}

TEST(NullLock, GuardIsEmpty) {
    // The guard over zNullLock carries no state: it neither keeps nor calls the policy.
    EXPECT_TRUE(std::is_empty<zScopedLock<zNullLock>>::value);
    zNullLock lock;
    zScopedLock guard(lock);
    guard.Unlock();
}

TEST(CriticalSection, ReentrantAndExclusive) {
    zCriticalSection cs;
    EXPECT_TRUE(TryLockFromOtherThread(cs));  // free
    // The holder's depth goes 1, 2, 3 through Lock, TryLock and Lock; two unlocks leave 1, so
    // other threads stay out until the third.
    cs.Lock();
    EXPECT_TRUE(cs.TryLock());  // re-entry by the holder
    cs.Lock();
    EXPECT_FALSE(TryLockFromOtherThread(cs));
    cs.Unlock();
    cs.Unlock();
    EXPECT_FALSE(TryLockFromOtherThread(cs));  // still held once
    cs.Unlock();
    EXPECT_TRUE(TryLockFromOtherThread(cs));  // released as often as taken
}

TEST(CriticalSection, SerialisesThreads) {
    zCriticalSection cs;
    long counter = 0;  // plain on purpose: only the lock protects it
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    auto body = [&] {
        for (int i = 0; i < 20000; ++i) {
            zScopedLock<zCriticalSection> guard(cs);
            // fetch_add returns the value before the addition, so anything but 0 means another
            // thread is between the two counter updates.
            if (inside.fetch_add(1) != 0) {
                overlap = true;
            }
            ++counter;
            inside.fetch_sub(1);
        }
    };
    std::thread a(body), b(body), c(body), d(body);
    a.join();
    b.join();
    c.join();
    d.join();
    EXPECT_FALSE(overlap.load());
    // Four threads times 20000 rounds; an increment lost to a race would leave the sum short.
    EXPECT_EQ(80000, counter);
}

TEST(ScopedLock, LocksOnceAndUnlocksOnce) {
    struct Case {
        bool releaseEarly;
        bool releaseTwice;
    };
    const Case cases[] = {{false, false}, {true, false}, {true, true}};
    for (const Case& c : cases) {
        CountingLock lock;
        {
            // Instantiated on the abstract policy, so the guard reaches the counters through
            // virtual calls. The inner block ends the guard before the totals are checked.
            zScopedLock<zLock> guard(lock);
            EXPECT_EQ(1, lock.locks);
            if (c.releaseEarly) {
                guard.Unlock();
                EXPECT_EQ(1, lock.unlocks);
            }
            if (c.releaseTwice) {
                guard.Unlock();
            }
        }
        EXPECT_EQ(1, lock.locks);
        EXPECT_EQ(1, lock.unlocks) << "early=" << c.releaseEarly << " twice=" << c.releaseTwice;
    }
}

TEST(ScopedLock, EarlyReleaseLetsOthersIn) {
    zCriticalSection cs;
    zScopedLock<zCriticalSection> guard(cs);
    EXPECT_FALSE(TryLockFromOtherThread(cs));
    guard.Unlock();
    // The guard is still in scope here, so only the explicit Unlock can have let the other thread
    // in.
    EXPECT_TRUE(TryLockFromOtherThread(cs));
}
