/*
 * Implements a byte buffer whose unread data always starts at m_pData and runs for m_uLength
 * bytes. Append and Commit add at the end, Read and Consume take from the front and slide the rest
 * down. These operations are all or nothing: they return 0 and change nothing when the size does
 * not fit. There is no locking, so one thread at a time may use a buffer.
 */
#include "buffer/DataBuffer.h"

#include <string.h>

#include <new>

#include "buffer/BufferFactory.h"
#include "buffer/BufferStats.h"

namespace vlt {

DataBuffer::DataBuffer(char* data, uint32_t capacity)
    : m_pData(data), m_uLength(0), m_uCapacity(capacity), m_pNext(nullptr), m_pOwner(nullptr) {
    BufferStats::OnCreated();
}

DataBuffer::~DataBuffer() {
    BufferStats::OnDestroyed();
}

void DataBuffer::Release(int32_t code) {
    BufferStats::OnReleased(code);
    if (m_pOwner != nullptr) {
        // The owner may destroy this object, so no member can be touched after the call.
        m_pOwner->Release(this);
        return;
    }
    // Buffers are constructed at the start of their pool block (single inheritance).
    DataBuffer* self = this;
    self->~DataBuffer();
    zkit::zFree(self);
}

int DataBuffer::AppendString(const char* text) {
    return Append(text, static_cast<uint32_t>(strlen(text)));
}

int DataBuffer::Append(const void* src, uint32_t n) {
    // Compares with the free space because adding n to the length could wrap. At capacity 256 and
    // length 200, 56 bytes fit and 57 are refused.
    if (m_uCapacity - m_uLength < n) {
        return 0;
    }
    if (n != 0) {
        memcpy(m_pData + m_uLength, src, n);
        m_uLength += n;
    }
    return 1;
}

int DataBuffer::Read(void* dst, uint32_t n) {
    if (m_uLength < n) {
        return 0;
    }
    if (n != 0) {
        memcpy(dst, m_pData, n);
    }
    return Consume(n);
}

int DataBuffer::Peek(void* dst, uint32_t n) {
    if (m_uLength < n) {
        return 0;
    }
    if (n != 0) {
        memcpy(dst, m_pData, n);
    }
    return 1;
}

int DataBuffer::Consume(uint32_t n) {
    if (m_uLength < n) {
        return 0;
    }
    m_uLength -= n;
    if (m_uLength != 0 && n != 0) {
        // Consuming 4 of 10 bytes moves the last 6 to the front. The ranges can overlap, hence
        // memmove.
        memmove(m_pData, m_pData + n, m_uLength);
    }
    return 1;
}

void DataBuffer::Clear() {
    m_uLength = 0;
}

void DataBuffer::SetLength(uint32_t n) {
    // Too large a value is clamped, not refused as in Commit.
    m_uLength = n < m_uCapacity ? n : m_uCapacity;
}

// Accounts for bytes the caller has already placed at GetWritePtr.
int DataBuffer::Commit(uint32_t n) {
    if (GetFreeSpace() < n) {
        return 0;
    }
    m_uLength += n;
    return 1;
}

uint32_t DataBuffer::GetLength() {
    return m_uLength;
}

char* DataBuffer::GetData() {
    return m_pData;
}

char* DataBuffer::GetWritePtr() {
    return m_pData + m_uLength;
}

uint32_t DataBuffer::GetCapacity() {
    return m_uCapacity;
}

uint32_t DataBuffer::GetFreeSpace() {
    return m_uCapacity - m_uLength;
}

IDataBuffer* DataBuffer::GetNext() {
    return m_pNext;
}

void DataBuffer::SetNext(IDataBuffer* next) {
    m_pNext = next;
}

void DataBuffer::SetOwner(IBufferFactory* owner) {
    m_pOwner = owner;
}

HeapDataBuffer::HeapDataBuffer(uint32_t capacity) : DataBuffer(nullptr, 0), m_pStorage(nullptr) {
    m_pStorage = static_cast<char*>(zkit::zAlloc(capacity));
    // On failure the capacity stays 0, so Append refuses any non-empty data and never writes
    // through the null pointer.
    if (m_pStorage != nullptr) {
        m_pData = m_pStorage;
        m_uCapacity = capacity;
    }
}

HeapDataBuffer::~HeapDataBuffer() {
    zkit::zFree(m_pStorage);
}

}  // namespace vlt
