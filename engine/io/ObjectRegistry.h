// ObjectRegistry: maps registry ids to live RegisteredSocket objects, so that a completion can be
// checked against the object that issued it.
//
// One per process (Instance(), created on first use). Owns its slot table, not the objects. Ids
// are slot index + 1 (0 is never an id); free slots form a last-in, first-out list. Slots live in
// chunks that are made on demand and kept until the registry is destroyed, so a slot's address
// never changes and a completion is validated without a lock (BeginDispatch): each slot counts
// the workers validating or dispatching through it, and Unregister waits until that count is 0
// before the slot can be handed out again. Register, Unregister and the counts take the
// registry's lock; Find and BeginDispatch take none. Every operation may be called from any
// thread.
#ifndef VLT_IO_OBJECTREGISTRY_H
#define VLT_IO_OBJECTREGISTRY_H

#include <stdint.h>

#include <atomic>

#include "zkit.h"

namespace vlt {

class RegisteredSocket;
struct IoRequest;

struct RegistryEntry {
    // The registered object; null while the slot is free or being unregistered. Written under
    // the registry's lock, read without it.
    std::atomic<RegisteredSocket*> m_pObject{nullptr};
    // Workers between the start of a validation through this slot and the end of its dispatch.
    std::atomic<int32_t> m_lDispatches{0};
    int32_t m_iNextFree = 0;  // registry lock: -1 while the slot is in use, else the next free one
};

class ObjectRegistry {
  public:
    // A registry of its own; the engine uses Instance(). Tests make private ones.
    ObjectRegistry();
    ~ObjectRegistry();

    static ObjectRegistry& Instance();

    // Stores the object and returns its id; 0 when no slot can be had (such an object is never
    // found, so its completions are orphaned).
    uint32_t Register(RegisteredSocket* object);
    // True when the id was in use. From its start no validation finds the object; it returns
    // once every dispatch already validated through the slot has ended, and only then is the
    // slot free for another object. Never called by a worker inside a dispatch of the id.
    bool Unregister(uint32_t id);
    // The object registered under the id, or the fallback.
    RegisteredSocket* Find(uint32_t id, RegisteredSocket* fallback);

    // Validation of a dequeued request: the object under the request's id, if it is the request's
    // owner and has the request's serial. A valid owner is returned with one dispatch counted on
    // its slot (taken before the slot is read, so the owner cannot finish Retire until
    // EndDispatch); null when the completion is orphaned.
    RegisteredSocket* BeginDispatch(const IoRequest* request);
    // Ends a dispatch begun by BeginDispatch; the last touch of the object by the worker.
    void EndDispatch(RegisteredSocket* object);
    // Validates the request and, when its owner is live, calls the owner's OnIoComplete inside a
    // counted dispatch and returns true; for a failed operation the thread's socket error is set
    // to `error` right before the call. False: the completion is orphaned and nothing was
    // called; the request is still the caller's. I/O workers.
    bool Dispatch(bool success, int32_t error, IoRequest* request);

    int32_t GetCount();      // ids in use
    int32_t GetSlotCount();  // slots ever handed out

  private:
    enum : uint32_t {
        // A chunk fills one 16 KiB block of the allocator (its 8-byte header included).
        kChunkSlots = (16384 - 8) / sizeof(RegistryEntry),
        kChunkCount = 4096,  // ids up to about 4M
    };

    // The slot of `id`, or null when the id was never handed out. Any thread, no lock.
    RegistryEntry* EntryOf(uint32_t id) const;

    zkit::zCriticalSection m_lock;
    // Chunks of kChunkSlots slots, made under the lock and published with release; never moved.
    std::atomic<RegistryEntry*> m_chunks[kChunkCount];
    int32_t m_iSlots;  // slots ever handed out; lock
    int32_t m_iFreeHead;
    int32_t m_iCount;

    ObjectRegistry(const ObjectRegistry&) = delete;
    ObjectRegistry& operator=(const ObjectRegistry&) = delete;
};

}  // namespace vlt

#endif  // VLT_IO_OBJECTREGISTRY_H
