// zCriticalSection over the platform's re-entrant lock.
#include "zlock.h"

#include "os/os.h"

namespace zkit {

// The lock is built in place inside m_section, so a larger one would overrun it.
static_assert(os::kLockBytes <= 64, "zCriticalSection::m_section must hold the platform lock");

zCriticalSection::zCriticalSection() {
    os::LockInit(m_section);
}

zCriticalSection::~zCriticalSection() {
    os::LockDestroy(m_section);
}

void zCriticalSection::Lock() {
    os::LockEnter(m_section);
}

// The lock is re-entrant: a thread that locked twice must unlock twice before another can enter.
void zCriticalSection::Unlock() {
    os::LockLeave(m_section);
}

bool zCriticalSection::TryLock() {
    return os::LockTryEnter(m_section);
}

}  // namespace zkit
