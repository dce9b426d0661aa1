// DataBuffer and its concrete classes: FixedDataBuffer<N> keeps N bytes of storage inside the
// object; HeapDataBuffer takes a block of the requested size from the memory pool.
//
// Every buffer object lives in pool memory (zAlloc) and ends with its destructor followed by
// zFree; create them with a BufferCreator (BufferFactory.h) or BufferFactory::Obtain, never on the
// stack or with new. A buffer owns its storage, not the buffers chained behind it, and not its
// owner factory. Not synchronised (null lock policy): its holder serialises access.
#ifndef VLT_BUFFER_DATABUFFER_H
#define VLT_BUFFER_DATABUFFER_H

#include <stdint.h>

#include "buffer/IDataBuffer.h"
#include "zkit.h"

namespace vlt {

class DataBuffer : public IDataBuffer {
  public:
    ~DataBuffer() override;

    void Release(int32_t code) override;
    int AppendString(const char* text) override;
    int Append(const void* src, uint32_t n) override;
    int Read(void* dst, uint32_t n) override;
    int Peek(void* dst, uint32_t n) override;
    int Consume(uint32_t n) override;
    void Clear() override;
    void SetLength(uint32_t n) override;
    int Commit(uint32_t n) override;
    uint32_t GetLength() override;
    char* GetData() override;
    char* GetWritePtr() override;
    uint32_t GetCapacity() override;
    uint32_t GetFreeSpace() override;
    IDataBuffer* GetNext() override;
    void SetNext(IDataBuffer* next) override;
    void SetOwner(IBufferFactory* owner) override;

  protected:
    DataBuffer(char* data, uint32_t capacity);

    zkit::zNullLock m_lock;
    char* m_pData;
    uint32_t m_uLength;
    uint32_t m_uCapacity;
    IDataBuffer* m_pNext;
    IBufferFactory* m_pOwner;

  private:
    DataBuffer(const DataBuffer&) = delete;
    DataBuffer& operator=(const DataBuffer&) = delete;
};

// N bytes of storage directly behind the DataBuffer fields.
template <uint32_t N>
class FixedDataBuffer : public DataBuffer {
  public:
    FixedDataBuffer() : DataBuffer(m_acStorage, N) {}

  private:
    char m_acStorage[N];
};

// Storage of the requested size from the memory pool; capacity 0 and a null data pointer when
// the pool cannot supply it.
class HeapDataBuffer : public DataBuffer {
  public:
    explicit HeapDataBuffer(uint32_t capacity);
    ~HeapDataBuffer() override;

  private:
    char* m_pStorage;
};

}  // namespace vlt

#endif  // VLT_BUFFER_DATABUFFER_H
