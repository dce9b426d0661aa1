// ObjectRegistry: maps registry ids to live RegisteredSocket objects, so that a completion can be
// checked against the object that issued it.
//
// One per process (Instance(), created on first use). Owns its slot array, not the objects. Ids
// are slot index + 1 (0 is never an id); free slots form a last-in, first-out list. Every
// operation takes the registry's lock and may be called from any thread.
#ifndef VLT_IO_OBJECTREGISTRY_H
#define VLT_IO_OBJECTREGISTRY_H

#include <stdint.h>

#include "zkit.h"

namespace vlt {

class RegisteredSocket;
struct IoRequest;

struct RegistryEntry {
    RegistryEntry() : m_pObject(nullptr), m_iNextFree(0) {}
    RegisteredSocket* m_pObject;
    int32_t m_iNextFree;  // -1 while the slot is in use, else the index of the next free slot
};

class ObjectRegistry {
  public:
    // A registry of its own; the engine uses Instance(). Tests make private ones.
    ObjectRegistry();
    ~ObjectRegistry();

    static ObjectRegistry& Instance();

    // Stores the object and returns its id; 0 when the slot array cannot grow (such an object
    // is never found, so its completions are orphaned).
    uint32_t Register(RegisteredSocket* object);
    // True when the id was in use; the slot keeps its stale pointer.
    bool Unregister(uint32_t id);
    // The object registered under the id, or the fallback.
    RegisteredSocket* Find(uint32_t id, RegisteredSocket* fallback);

    // Validation of a dequeued request: the object under the request's id, if it is the request's
    // owner and has the request's serial. A valid owner is returned with one dispatch counted on
    // it (taken under the lock, so the owner cannot finish Retire until EndDispatch); null when
    // the completion is orphaned.
    RegisteredSocket* BeginDispatch(const IoRequest* request);
    // Ends a dispatch begun by BeginDispatch; the last touch of the object by the worker.
    static void EndDispatch(RegisteredSocket* object);
    // Validates the request and, when its owner is live, calls the owner's OnIoComplete inside a
    // counted dispatch and returns true; for a failed operation the thread's socket error is set
    // to `error` right before the call. False: the completion is orphaned and nothing was
    // called; the request is still the caller's. I/O workers.
    bool Dispatch(bool success, int32_t error, IoRequest* request);

    int32_t GetCount();      // ids in use
    int32_t GetSlotCount();  // slots ever handed out

  private:
    typedef zkit::zArray<RegistryEntry, zkit::zNullLock> EntryArray;

    zkit::zCriticalSection m_lock;
    EntryArray m_entries;
    int32_t m_iFreeHead;
    int32_t m_iCount;

    ObjectRegistry(const ObjectRegistry&) = delete;
    ObjectRegistry& operator=(const ObjectRegistry&) = delete;
};

}  // namespace vlt

#endif  // VLT_IO_OBJECTREGISTRY_H
