#include "io/RegisteredSocket.h"

#include <thread>

#include "io/IoRequest.h"
#include "io/ObjectRegistry.h"
#include "port/port.h"
#include "port/socket_ops.h"
#include "zkit.h"

namespace vlt {

namespace {

std::atomic<uint32_t> g_serial(0);

}  // namespace

RegisteredSocket::RegisteredSocket() : Socket(), m_uSerial(0), m_uRegistryId(0), m_bRetired(false) {
    // The serial is written before the object becomes visible in the registry (the slot's store
    // publishes it), so a worker that validates a stale request against this address reads it.
    m_uSerial = g_serial.fetch_add(1) + 1;
    m_uRegistryId = ObjectRegistry::Instance().Register(this);
}

RegisteredSocket::~RegisteredSocket() {
    Retire();
}

void RegisteredSocket::OnIoComplete(bool, IoRequest*) {}

void RegisteredSocket::Retire() {
    if (m_bRetired) {
        return;
    }
    m_bRetired = true;
    // From its start no worker begins a dispatch to the object; it returns once the dispatches
    // already validated have ended. The destroying thread is never inside one of them.
    ObjectRegistry::Instance().Unregister(m_uRegistryId);
}

bool RegisteredSocket::WaitForOperations(const std::atomic<int32_t>& outstanding,
                                         uint32_t limitMs) {
    // Cancelled operations come back within microseconds once a worker takes them. What this
    // thread's batch of posts still holds (the logic thread's frame) is handed over first: an
    // operation of this object may be among it.
    port::EndPostBatch();
    const uint32_t start = zkit::zGetTime();
    uint32_t spins = 0;
    while (outstanding.load() > 0) {
        if (++spins < 1000) {
            std::this_thread::yield();
            continue;
        }
        if (zkit::zTimeDiff(start, zkit::zGetTime()) > limitMs) {
            return false;
        }
        zkit::zSleep(1);
    }
    return true;
}

void RegisteredSocket::StampRequest(IoRequest* request) {
    request->m_pOwner = this;
    request->m_uRegistryId = m_uRegistryId;
    request->m_uSerial = m_uSerial;
}

uint32_t RegisteredSocket::GetLastSerial() {
    return g_serial.load();
}

// Validation needs the object's serial, so it lives beside the object's friend access.
RegisteredSocket* ObjectRegistry::BeginDispatch(const IoRequest* request) {
    RegistryEntry* entry = EntryOf(request->m_uRegistryId);
    if (entry == nullptr) {
        return nullptr;
    }
    // Counted before the slot is read: an Unregister that cleared the slot after this count was
    // taken waits for it, so the object read here stays alive until EndDispatch.
    entry->m_lDispatches.fetch_add(1);
    RegisteredSocket* object = entry->m_pObject.load();
    if (object == nullptr || object != request->m_pOwner ||
        object->m_uSerial != request->m_uSerial) {
        entry->m_lDispatches.fetch_sub(1);
        return nullptr;
    }
    return object;
}

void ObjectRegistry::EndDispatch(RegisteredSocket* object) {
    EntryOf(object->m_uRegistryId)->m_lDispatches.fetch_sub(1);
}

bool ObjectRegistry::Dispatch(bool success, int32_t error, IoRequest* request) {
    RegisteredSocket* owner = BeginDispatch(request);
    if (owner == nullptr) {
        return false;
    }
    if (!success) {
        // The owner's Close right after a failure records the operation's error; the lookup
        // above may have disturbed the thread's error on some platforms.
        port::SetLastSocketError(error);
    }
    owner->OnIoComplete(success, request);
    EndDispatch(owner);
    return true;
}

}  // namespace vlt
