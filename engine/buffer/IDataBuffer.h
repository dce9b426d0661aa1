// IDataBuffer: one block of storage with a count of valid bytes at its start, linkable into a
// singly linked chain. IBufferFactory: an owner that takes buffers back on release.
//
// The slot order of both interfaces is fixed. Results of 1 and 0 mean done and refused; a refused
// operation changes nothing. A buffer is not synchronised: one holder uses it at a time (a send
// chain, a request record, a receive queue), and handing it on ends the giver's use.
#ifndef VLT_BUFFER_IDATABUFFER_H
#define VLT_BUFFER_IDATABUFFER_H

#include <stdint.h>

namespace vlt {

class IBufferFactory;

class IDataBuffer {
  public:
    virtual ~IDataBuffer() {}  // slot 0
    // Gives the buffer back to its owner, or destroys it when it has none. Only this buffer, not
    // its chain. `code` names the releasing site (BufferFactory.h); it does not change anything.
    virtual void Release(int32_t code) = 0;               // 1
    virtual int AppendString(const char* text) = 0;       // 2
    virtual int Append(const void* src, uint32_t n) = 0;  // 3
    virtual int Read(void* dst, uint32_t n) = 0;          // 4
    virtual int Peek(void* dst, uint32_t n) = 0;          // 5
    virtual int Consume(uint32_t n) = 0;                  // 6
    virtual void Clear() = 0;                             // 7
    virtual void SetLength(uint32_t n) = 0;               // 8
    virtual int Commit(uint32_t n) = 0;                   // 9
    virtual uint32_t GetLength() = 0;                     // 10
    virtual char* GetData() = 0;                          // 11
    virtual char* GetWritePtr() = 0;                      // 12
    virtual uint32_t GetCapacity() = 0;                   // 13
    virtual uint32_t GetFreeSpace() = 0;                  // 14
    virtual IDataBuffer* GetNext() = 0;                   // 15
    virtual void SetNext(IDataBuffer* next) = 0;          // 16
    virtual void SetOwner(IBufferFactory* owner) = 0;     // 17
};

class IBufferFactory {
  public:
    virtual ~IBufferFactory() {}                    // slot 0
    virtual IDataBuffer* Obtain() = 0;              // 1: null on failure
    virtual void Release(IDataBuffer* buffer) = 0;  // 2
};

}  // namespace vlt

#endif  // VLT_BUFFER_IDATABUFFER_H
