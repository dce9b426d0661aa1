// Payload: the engine's shared block of bytes (IPayload), and PayloadBuffer, the send-chain
// buffer through which a connection sends one without copying it.
//
// A Payload owns one pool block (zAlloc) holding itself and a copy of the bytes it was created
// with; it ends, with zFree, when its last reference is released. References are atomic: any
// thread may add or release one. A PayloadBuffer owns one reference to any IPayload (the
// engine's, or a host's own implementation with thread-safe references) and nothing else; it
// is a buffer like the others (BufferStats counts it) and gives its reference back exactly once,
// when it is released, which is where every send chain ends (completion, refused post, discard).
#ifndef VLT_CONN_PAYLOAD_H
#define VLT_CONN_PAYLOAD_H

#include <stdint.h>

#include <atomic>

#include "buffer/DataBuffer.h"
#include "vlt/engine.h"

namespace vlt {

class Payload final : public IPayload {
  public:
    // A payload holding a copy of `length` bytes with one reference for the caller; null when
    // the arguments are invalid (negative length, null data with bytes) or the pool refuses.
    // Any thread.
    static Payload* Create(const void* data, int32_t length);
    // Payloads not yet freed, for tests and diagnostics. Any thread.
    static int32_t GetLiveCount();

    void AddRef() override;
    void Release() override;
    const void* GetData() override;
    int32_t GetLength() override;

  private:
    explicit Payload(int32_t length);
    ~Payload();
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;

    std::atomic<int32_t> m_lRefs;
    int32_t m_iLength;
};

class PayloadBuffer final : public DataBuffer {
  public:
    // A buffer over the payload's bytes from `offset` on (the ones before it are already with
    // the system), with a reference of its own; null when the pool refuses (no reference is
    // taken then). The caller holds m_sockLock of the sending connection, or nothing: the buffer
    // is not shared until it is linked.
    static IDataBuffer* Create(IPayload* payload, uint32_t offset = 0);
    ~PayloadBuffer() override;

    // The bytes are the payload's and shared: nothing is written into them, and the length
    // stays the payload's.
    int Append(const void* src, uint32_t n) override;
    int Consume(uint32_t n) override;
    int Commit(uint32_t n) override;
    void Clear() override;
    void SetLength(uint32_t n) override;

  private:
    PayloadBuffer(IPayload* payload, char* data, uint32_t length);
    PayloadBuffer(const PayloadBuffer&) = delete;
    PayloadBuffer& operator=(const PayloadBuffer&) = delete;

    IPayload* m_pPayload;
};

}  // namespace vlt

#endif  // VLT_CONN_PAYLOAD_H
