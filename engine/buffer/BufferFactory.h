// The buffer creators, the process-wide BufferFactory, chain release and the release-site codes.
//
// BufferFactory has no state; it is constructed at library load (GetBufferFactory) and its two
// operations may be called from any thread. The release statistics are process-wide sharded
// counters (ShardedCounter); they observe releases and never change what Release does.
#ifndef VLT_BUFFER_BUFFERFACTORY_H
#define VLT_BUFFER_BUFFERFACTORY_H

#include <stdint.h>

#include "buffer/IDataBuffer.h"

namespace vlt {

// Release-site codes: which site of the engine released a buffer.
enum BufferReleaseCode : int32_t {
    RC_RECV_NOT_CONNECTED = 2000,      // a receive completed on a connection no longer connected
    RC_RECV_ZERO_BYTES = 2001,         // a receive completed with zero bytes
    RC_RECV_POST_FAILED = 2002,        // a fresh receive buffer whose receive failed to post
    RC_RECV_DELIVERED = 2003,          // a queued receive buffer after its delivery on the tick
    RC_RECV_RESET_PARKED = 2004,       // the buffer of a parked receive dropped by a receive reset
    RC_RECV_RESET_QUEUED = 2005,       // a queued receive buffer dropped by a receive reset
    RC_ACCEPT_POST_FAILED = 30000,     // the accept buffer of an accept that failed to post
    RC_ACCEPT_FAILED = 30001,          // the accept buffer of an accept that completed with failure
    RC_ACCEPT_REPOST_FAILED = 30002,   // the accept buffer of an accept that failed to re-post
    RC_ORPHAN_SUCCESS = 30003,         // a successful completion whose object is gone
    RC_ORPHAN_FAILURE = 30004,         // a failed completion whose object is gone
    RC_RECV_DIRECT_DELIVERED = 30005,  // a received buffer after direct delivery on the I/O thread
    RC_RECV_FAILED = 30006,            // a receive that completed with failure
    RC_SEND_COMPLETED = 30007,         // a send chain whose send completed
    RC_UNKNOWN_REQUEST = 30008,        // a completion of a request neither receive nor send
    RC_SEND_POST_FAILED = 30009,       // a send chain whose send failed to post
    RC_SEND_DISCARDED = 30010,         // a pending send chain discarded
    RC_RECV_TOPPED_UP = 30011,         // an idle receive whose bytes moved to a full buffer
    RC_RECV_CLASS_PROBED = 30012       // the receive class's buffer made at connect to try it
};

// Makes a new buffer in pool memory, or returns null when the pool cannot supply the object.
// The fixed-size creators ignore the argument; the heap creator takes it as the capacity.
typedef IDataBuffer* (*BufferCreator)(int32_t capacity);

// The creator for a size-class value: 0..4 give fixed buffers of 256, 1024, 4096, 16384 and
// 65536 bytes; every other value (compared unsigned) the heap creator, which a connection calls
// with the value itself as the capacity.
BufferCreator GetBufferCreator(int32_t sizeClass);
// The capacity of the buffers GetBufferCreator(sizeClass) makes.
uint32_t GetBufferClassCapacity(int32_t sizeClass);

// A receive buffer that fills the allocator's 256-byte class exactly (its capacity is what the
// class leaves beside the buffer's own fields: 200 bytes on 64-bit systems): what an idle
// connection waits with, so that its posted receive holds no page of storage. Null when the pool
// cannot supply it.
IDataBuffer* CreateIdleRecvBuffer();
uint32_t GetIdleRecvCapacity();

// Releases every buffer of the chain from `first` (each successor read before its buffer is
// released). Null does nothing.
void ReleaseBufferChain(IDataBuffer* first, int32_t code);

// Hands out 80-byte buffers (the accept address blocks) owned by the factory; Release destroys
// them.
class BufferFactory : public IBufferFactory {
  public:
    BufferFactory() {}
    ~BufferFactory() override {}
    IDataBuffer* Obtain() override;
    void Release(IDataBuffer* buffer) override;
};

// The process's one factory; constructed at library load.
BufferFactory& GetBufferFactory();

// Observation counters for tests and diagnostics.
// Buffers constructed and not yet destroyed, process-wide.
int32_t GetLiveBufferCount();
// Releases made with `code` since load (codes outside the table above share one count).
uint32_t GetBufferReleaseCount(int32_t code);

}  // namespace vlt

#endif  // VLT_BUFFER_BUFFERFACTORY_H
