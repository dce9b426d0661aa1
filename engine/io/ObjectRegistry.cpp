#include "io/ObjectRegistry.h"

#include <new>
#include <thread>

namespace vlt {

ObjectRegistry::ObjectRegistry() : m_iSlots(0), m_iFreeHead(0), m_iCount(0) {
    for (std::atomic<RegistryEntry*>& chunk : m_chunks) {
        chunk.store(nullptr, std::memory_order_relaxed);
    }
}

ObjectRegistry::~ObjectRegistry() {
    for (std::atomic<RegistryEntry*>& chunk : m_chunks) {
        RegistryEntry* entries = chunk.load(std::memory_order_relaxed);
        if (entries == nullptr) {
            break;  // chunks are made in order
        }
        for (uint32_t i = 0; i < kChunkSlots; ++i) {
            entries[i].~RegistryEntry();
        }
        zkit::zFree(entries);
    }
}

ObjectRegistry& ObjectRegistry::Instance() {
    // Created by the first socket object that registers; the language makes the creation safe
    // for two first callers at once. Destroyed at process exit.
    static ObjectRegistry registry;
    return registry;
}

RegistryEntry* ObjectRegistry::EntryOf(uint32_t id) const {
    const uint32_t index = id - 1;
    if (id == 0 || index / kChunkSlots >= kChunkCount) {
        return nullptr;
    }
    RegistryEntry* entries = m_chunks[index / kChunkSlots].load(std::memory_order_acquire);
    return entries != nullptr ? &entries[index % kChunkSlots] : nullptr;
}

uint32_t ObjectRegistry::Register(RegisteredSocket* object) {
    zkit::zScopedLock guard(m_lock);
    int32_t index;
    if (m_iFreeHead < m_iSlots) {
        index = m_iFreeHead;
        m_iFreeHead = EntryOf(static_cast<uint32_t>(index) + 1)->m_iNextFree;
    } else {
        index = m_iSlots;
        const uint32_t chunk = static_cast<uint32_t>(index) / kChunkSlots;
        if (chunk >= kChunkCount) {
            return 0;
        }
        if (m_chunks[chunk].load(std::memory_order_relaxed) == nullptr) {
            // A refused chunk becomes id 0 (never found); the next Register tries again.
            void* memory = zkit::zAlloc(sizeof(RegistryEntry) * kChunkSlots);
            if (memory == nullptr) {
                return 0;
            }
            RegistryEntry* entries = static_cast<RegistryEntry*>(memory);
            for (uint32_t i = 0; i < kChunkSlots; ++i) {
                new (&entries[i]) RegistryEntry();
            }
            m_chunks[chunk].store(entries, std::memory_order_release);
        }
        ++m_iSlots;
        m_iFreeHead = m_iSlots;
    }
    RegistryEntry* entry = EntryOf(static_cast<uint32_t>(index) + 1);
    entry->m_iNextFree = -1;
    entry->m_pObject.store(object);
    ++m_iCount;
    return static_cast<uint32_t>(index) + 1;
}

bool ObjectRegistry::Unregister(uint32_t id) {
    RegistryEntry* entry;
    {
        zkit::zScopedLock guard(m_lock);
        entry = id <= static_cast<uint32_t>(m_iSlots) ? EntryOf(id) : nullptr;
        if (entry == nullptr || entry->m_iNextFree != -1 || entry->m_pObject.load() == nullptr) {
            return false;
        }
        entry->m_pObject.store(nullptr);
    }
    // A validation that counted itself before the store above may still read the object and
    // dispatch to it; one that counted itself after it finds null. The wait is outside the lock:
    // such a dispatch may register objects of its own.
    while (entry->m_lDispatches.load() > 0) {
        std::this_thread::yield();
    }
    zkit::zScopedLock guard(m_lock);
    entry->m_iNextFree = m_iFreeHead;
    m_iFreeHead = static_cast<int32_t>(id - 1);
    if (m_iCount > 0) {
        --m_iCount;
    }
    return true;
}

RegisteredSocket* ObjectRegistry::Find(uint32_t id, RegisteredSocket* fallback) {
    RegistryEntry* entry = EntryOf(id);
    RegisteredSocket* object = entry != nullptr ? entry->m_pObject.load() : nullptr;
    return object != nullptr ? object : fallback;
}

int32_t ObjectRegistry::GetCount() {
    zkit::zScopedLock guard(m_lock);
    return m_iCount;
}

int32_t ObjectRegistry::GetSlotCount() {
    zkit::zScopedLock guard(m_lock);
    return m_iSlots;
}

}  // namespace vlt
