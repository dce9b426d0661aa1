// Lock policies and the scoped guard.
//
// Containers and shared objects hold a lock policy as a member: zCriticalSection where data is
// shared between threads, zNullLock where one thread owns the data. Code takes a policy through
// zScopedLock; over zNullLock the guard is an empty object that never touches the policy, so a
// single-threaded container pays nothing for its locking.
#ifndef ZKIT_ZLOCK_H
#define ZKIT_ZLOCK_H

#include <stdint.h>

namespace zkit {

// The policy interface: exactly three virtual operations in this slot order (Lock, Unlock,
// TryLock) and no virtual destructor, because a policy is always a member destroyed with its
// owner and never deleted through this type. Owns nothing itself; which threads may call a
// policy is said by each implementation.
class zLock {
  public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual bool TryLock() = 0;

  protected:
    zLock() = default;
    ~zLock() = default;
};

// A re-entrant lock over the platform's lock primitive. Owns that primitive (created by the
// constructor, destroyed by the destructor). Any thread may call Lock/Unlock/TryLock; the thread
// that holds it may lock it again and must unlock it as often as it locked it. Not copyable.
class zCriticalSection final : public zLock {
  public:
    zCriticalSection();
    ~zCriticalSection();
    zCriticalSection(const zCriticalSection&) = delete;
    zCriticalSection& operator=(const zCriticalSection&) = delete;

    void Lock() override;
    void Unlock() override;
    // True when the lock was taken (also by re-entry from the holding thread); every true
    // result must be matched by one Unlock.
    bool TryLock() override;

  private:
    // Storage of the platform lock; its layout is private to zkit/os/. Large enough for the lock
    // types of every supported platform (checked where the platform code is built).
    alignas(8) unsigned char m_section[64];
};

// The policy for data that one thread owns: every operation does nothing, TryLock always
// succeeds. It gives no protection; the owner guarantees one thread at a time.
class zNullLock final : public zLock {
  public:
    void Lock() override {}
    void Unlock() override {}
    bool TryLock() override { return true; }
};

// Guard over one policy: locks on construction, unlocks on destruction unless released early by
// Unlock. Does not own the policy, which must outlive it. Used on the thread that constructed it
// only. Works over a concrete policy type (the
// calls bind statically) or over zLock itself (the calls go through the interface).
template <class LockPolicy = zLock>
class zScopedLock {
  public:
    explicit zScopedLock(LockPolicy& lock) : m_pLock(&lock) { m_pLock->Lock(); }
    // A null policy makes an empty guard.
    explicit zScopedLock(LockPolicy* lock) : m_pLock(lock) {
        if (m_pLock != nullptr) {
            m_pLock->Lock();
        }
    }
    ~zScopedLock() {
        if (m_pLock != nullptr) {
            m_pLock->Unlock();
        }
    }
    zScopedLock(const zScopedLock&) = delete;
    zScopedLock& operator=(const zScopedLock&) = delete;

    // Early release: unlocks now and forgets the policy, so the destructor does nothing.
    void Unlock() {
        if (m_pLock != nullptr) {
            LockPolicy* lock = m_pLock;
            m_pLock = nullptr;
            lock->Unlock();
        }
    }

  private:
    LockPolicy* m_pLock;
};

// Over zNullLock the guard neither remembers nor calls the policy: it is an empty object and
// every operation compiles to nothing.
template <>
class zScopedLock<zNullLock> {
  public:
    explicit zScopedLock(zNullLock&) {}
    explicit zScopedLock(zNullLock*) {}
    zScopedLock(const zScopedLock&) = delete;
    zScopedLock& operator=(const zScopedLock&) = delete;
    void Unlock() {}
};

}  // namespace zkit

#endif  // ZKIT_ZLOCK_H
