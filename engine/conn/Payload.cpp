// Payload and PayloadBuffer: shared bytes and the send-chain buffer that references them.
#include "conn/Payload.h"

#include <string.h>

#include <new>

#include "zkit.h"

namespace vlt {

namespace {

std::atomic<int32_t> g_livePayloads{0};

}  // namespace

Payload* Payload::Create(const void* data, int32_t length) {
    if (length < 0 || (data == nullptr && length > 0)) {
        return nullptr;
    }
    // The bytes follow the object in the same block.
    void* block =
        zkit::zAlloc(static_cast<uint32_t>(sizeof(Payload)) + static_cast<uint32_t>(length));
    if (block == nullptr) {
        return nullptr;
    }
    Payload* payload = new (block) Payload(length);
    if (length > 0) {
        memcpy(static_cast<char*>(block) + sizeof(Payload), data, static_cast<size_t>(length));
    }
    return payload;
}

int32_t Payload::GetLiveCount() {
    return g_livePayloads.load();
}

Payload::Payload(int32_t length) : m_lRefs(1), m_iLength(length) {
    g_livePayloads.fetch_add(1);
}

Payload::~Payload() {
    g_livePayloads.fetch_sub(1);
}

void Payload::AddRef() {
    m_lRefs.fetch_add(1, std::memory_order_relaxed);
}

void Payload::Release() {
    // The last holder sees every other holder's use of the bytes finished.
    if (m_lRefs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    Payload* self = this;
    self->~Payload();
    zkit::zFree(self);
}

const void* Payload::GetData() {
    return reinterpret_cast<const char*>(this) + sizeof(Payload);
}

int32_t Payload::GetLength() {
    return m_iLength;
}

IDataBuffer* PayloadBuffer::Create(IPayload* payload, uint32_t offset) {
    void* block = zkit::zAlloc(static_cast<uint32_t>(sizeof(PayloadBuffer)));
    if (block == nullptr) {
        return nullptr;
    }
    // Sends only read the bytes; the descriptor type of the system takes them unqualified.
    char* data = static_cast<char*>(const_cast<void*>(payload->GetData())) + offset;
    return new (block)
        PayloadBuffer(payload, data, static_cast<uint32_t>(payload->GetLength()) - offset);
}

PayloadBuffer::PayloadBuffer(IPayload* payload, char* data, uint32_t length)
    : DataBuffer(data, length), m_pPayload(payload) {
    m_uLength = length;
    m_pPayload->AddRef();
}

PayloadBuffer::~PayloadBuffer() {
    m_pPayload->Release();
}

int PayloadBuffer::Append(const void*, uint32_t n) {
    return n == 0 ? 1 : 0;
}

int PayloadBuffer::Consume(uint32_t n) {
    return n == 0 ? 1 : 0;
}

int PayloadBuffer::Commit(uint32_t n) {
    return n == 0 ? 1 : 0;
}

void PayloadBuffer::Clear() {}

void PayloadBuffer::SetLength(uint32_t) {}

}  // namespace vlt
