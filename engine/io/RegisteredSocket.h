// RegisteredSocket: a Socket that the ObjectRegistry knows, so that I/O completions can be routed
// to it only while it exists. Listeners and connections derive from it.
//
// Owns its registry id and its creation serial. An I/O worker calls OnIoComplete only after the
// registry confirmed the object, with the dispatch counted on the object's registry slot before
// the slot was read; Retire unregisters the object, which waits until no worker is inside its
// OnIoComplete. Every most-derived destructor of a class that overrides OnIoComplete must call
// Retire() as its first statement, before any of its members go; ~RegisteredSocket calls it again
// (then it does nothing) for classes that do not.
#ifndef VLT_IO_REGISTEREDSOCKET_H
#define VLT_IO_REGISTEREDSOCKET_H

#include <stdint.h>

#include <atomic>

#include "net/Socket.h"

namespace vlt {

struct IoRequest;
class ObjectRegistry;

class RegisteredSocket : public Socket {
  public:
    // Takes a registry id and the next process-wide serial. Any thread.
    RegisteredSocket();
    ~RegisteredSocket() override;

    // Called by an I/O worker for a completion of one of this object's requests, with no engine
    // lock held. From here on the request belongs to the object. Default: does nothing.
    virtual void OnIoComplete(bool success, IoRequest* request);

    // Leaves the registry (later completions of this object are orphaned) and waits until every
    // worker that validated a completion for it has returned from OnIoComplete. Idempotent.
    // Called by the destroying thread, which is never a worker inside one of the object's
    // completions (objects end on their ticking threads); it must not hold a lock that
    // OnIoComplete takes.
    void Retire();

    uint32_t GetSerial() const { return m_uSerial; }
    uint32_t GetRegistryId() const { return m_uRegistryId; }

    // Waits until `outstanding` (operations the object posted that have not come back through
    // OnIoComplete) is 0: a short spin, then 1 ms sleeps, for at most `limitMs`. False when the
    // limit passed: no worker takes completions any more (the registry check reclaims them). The
    // object's ending thread, which is never inside one of its completions.
    static bool WaitForOperations(const std::atomic<int32_t>& outstanding, uint32_t limitMs);

    // Fills the owner fields of a request issued by this object (owner, id, serial).
    void StampRequest(IoRequest* request);

    // The serial counter's current value (the serial of the newest object). For tests.
    static uint32_t GetLastSerial();

  protected:
    uint32_t m_uSerial;
    uint32_t m_uRegistryId;

  private:
    friend class ObjectRegistry;
    bool m_bRetired;

    RegisteredSocket(const RegisteredSocket&) = delete;
    RegisteredSocket& operator=(const RegisteredSocket&) = delete;
};

}  // namespace vlt

#endif  // VLT_IO_REGISTEREDSOCKET_H
