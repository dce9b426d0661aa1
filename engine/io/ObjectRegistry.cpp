/*
 * Keeps registered objects in a slot array whose free slots are linked by index. Register pops the
 * head or grows the array, and Unregister pushes the slot back. Ids are therefore reused, which is
 * why BeginDispatch also compares owner and serial.
 */
#include "io/ObjectRegistry.h"

namespace vlt {

ObjectRegistry::ObjectRegistry() : m_iFreeHead(0), m_iCount(0) {}

ObjectRegistry::~ObjectRegistry() {}

ObjectRegistry& ObjectRegistry::Instance() {
    // Created by the first socket object that registers; the language makes the creation safe
    // for two first callers at once. Destroyed at process exit.
    static ObjectRegistry registry;
    return registry;
}

uint32_t ObjectRegistry::Register(RegisteredSocket* object) {
    zkit::zScopedLock guard(m_lock);
    const int32_t slots = m_entries.GetCount();
    int32_t index;
    // A head equal to the slot count means the free list is empty. With two slots in use the head
    // is 2; Unregister(1) links slot 0 to 2 and sets the head to 0, so the next Register returns
    // id 1 and restores 2.
    if (static_cast<uint32_t>(m_iFreeHead) < static_cast<uint32_t>(slots)) {
        index = m_iFreeHead;
        RegistryEntry& entry = m_entries.GetAt(index);
        entry.m_pObject = object;
        m_iFreeHead = entry.m_iNextFree;
        entry.m_iNextFree = -1;
    } else {
        // The array throws when it cannot grow; that refusal becomes id 0 (never found).
        try {
            index = m_entries.AppendNew(1);
        } catch (...) {
            return 0;
        }
        if (index < 0) {
            return 0;
        }
        RegistryEntry& entry = m_entries.GetAt(index);
        entry.m_iNextFree = -1;
        entry.m_pObject = object;
        m_iFreeHead = m_entries.GetCount();
    }
    ++m_iCount;
    return static_cast<uint32_t>(index) + 1;
}

bool ObjectRegistry::Unregister(uint32_t id) {
    zkit::zScopedLock guard(m_lock);
    if (id == 0 || id > static_cast<uint32_t>(m_entries.GetCount())) {
        return false;
    }
    RegistryEntry& entry = m_entries.GetAt(static_cast<int32_t>(id - 1));
    // Stops a repeated release from linking a free slot to itself.
    if (entry.m_iNextFree != -1) {
        return false;
    }
    entry.m_iNextFree = m_iFreeHead;
    m_iFreeHead = static_cast<int32_t>(id - 1);
    if (m_iCount > 0) {
        --m_iCount;
    }
    return true;
}

RegisteredSocket* ObjectRegistry::Find(uint32_t id, RegisteredSocket* fallback) {
    zkit::zScopedLock guard(m_lock);
    if (id == 0 || id > static_cast<uint32_t>(m_entries.GetCount())) {
        return fallback;
    }
    RegistryEntry& entry = m_entries.GetAt(static_cast<int32_t>(id - 1));
    if (entry.m_iNextFree != -1) {
        return fallback;
    }
    // No dispatch is counted here, so the pointer does not hold off Retire once the lock is
    // released.
    return entry.m_pObject;
}

int32_t ObjectRegistry::GetCount() {
    zkit::zScopedLock guard(m_lock);
    return m_iCount;
}

int32_t ObjectRegistry::GetSlotCount() {
    zkit::zScopedLock guard(m_lock);
    return m_entries.GetCount();
}

}  // namespace vlt
