#include "buffer/BufferFactory.h"

#include <atomic>
#include <new>

#include "buffer/BufferStats.h"
#include "buffer/DataBuffer.h"
#include "buffer/ShardedCounter.h"
#include "zkit.h"

namespace vlt {

namespace {

// Release-site codes in table order; every other code is counted in the last slot.
const int32_t kReleaseCodes[] = {
    RC_RECV_NOT_CONNECTED,   RC_RECV_ZERO_BYTES,   RC_RECV_POST_FAILED,   RC_RECV_DELIVERED,
    RC_RECV_RESET_PARKED,    RC_RECV_RESET_QUEUED, RC_ACCEPT_POST_FAILED, RC_ACCEPT_FAILED,
    RC_ACCEPT_REPOST_FAILED, RC_ORPHAN_SUCCESS,    RC_ORPHAN_FAILURE,     RC_RECV_DIRECT_DELIVERED,
    RC_RECV_FAILED,          RC_SEND_COMPLETED,    RC_UNKNOWN_REQUEST,    RC_SEND_POST_FAILED,
    RC_SEND_DISCARDED,       RC_RECV_TOPPED_UP,    RC_RECV_CLASS_PROBED,
};
const int kCodeCount = sizeof(kReleaseCodes) / sizeof(kReleaseCodes[0]);

// Constant-initialised: usable before any constructor runs at load. Sharded: every receive
// creates a buffer on a worker and releases it on a logic thread.
ShardedCounter<int32_t> g_liveBuffers;
ShardedCounter<uint32_t> g_releases[kCodeCount + 1];

int SlotOfCode(int32_t code) {
    for (int i = 0; i < kCodeCount; ++i) {
        if (kReleaseCodes[i] == code) {
            return i;
        }
    }
    return kCodeCount;
}

template <class T>
IDataBuffer* Construct() {
    void* memory = zkit::zAlloc(sizeof(T));
    if (memory == nullptr) {
        return nullptr;
    }
    return new (memory) T();
}

template <uint32_t N>
IDataBuffer* CreateFixed(int32_t) {
    return Construct<FixedDataBuffer<N> >();
}

// Null means the object itself could not be allocated. If only its storage fails, the caller still
// gets a buffer, with capacity 0.
IDataBuffer* CreateHeap(int32_t capacity) {
    void* memory = zkit::zAlloc(sizeof(HeapDataBuffer));
    if (memory == nullptr) {
        return nullptr;
    }
    return new (memory) HeapDataBuffer(static_cast<uint32_t>(capacity));
}

// The idle receive buffer's storage: what the 256-byte class leaves after the block header and
// the buffer's fields.
const uint32_t kIdleRecvBlock = 256;
const uint32_t kIdleRecvBytes =
    kIdleRecvBlock - zkit::kBlockHeaderBytes - static_cast<uint32_t>(sizeof(DataBuffer));
static_assert(sizeof(FixedDataBuffer<kIdleRecvBytes>) + zkit::kBlockHeaderBytes <= kIdleRecvBlock,
              "the idle receive buffer must fit the 256-byte class");

const uint32_t kFixedCapacities[5] = {256, 1024, 4096, 16384, 65536};

const BufferCreator kCreators[6] = {
    &CreateFixed<256>,   &CreateFixed<1024>,  &CreateFixed<4096>,
    &CreateFixed<16384>, &CreateFixed<65536>, &CreateHeap,
};

}  // namespace

void BufferStats::OnCreated() {
    g_liveBuffers.Add(1);
}

void BufferStats::OnDestroyed() {
    g_liveBuffers.Add(-1);
}

void BufferStats::OnReleased(int32_t code) {
    g_releases[SlotOfCode(code)].Add(1);
}

BufferCreator GetBufferCreator(int32_t sizeClass) {
    // The unsigned cast sends negative values to the heap creator as well: -1 becomes 4294967295,
    // which is not below 5.
    const uint32_t index = static_cast<uint32_t>(sizeClass);
    return kCreators[index < 5 ? index : 5];
}

uint32_t GetBufferClassCapacity(int32_t sizeClass) {
    const uint32_t index = static_cast<uint32_t>(sizeClass);
    return index < 5 ? kFixedCapacities[index] : index;
}

IDataBuffer* CreateIdleRecvBuffer() {
    return Construct<FixedDataBuffer<kIdleRecvBytes> >();
}

uint32_t GetIdleRecvCapacity() {
    return kIdleRecvBytes;
}

void ReleaseBufferChain(IDataBuffer* first, int32_t code) {
    IDataBuffer* buffer = first;
    while (buffer != nullptr) {
        IDataBuffer* next = buffer->GetNext();
        buffer->Release(code);
        buffer = next;
    }
}

IDataBuffer* BufferFactory::Obtain() {
    IDataBuffer* buffer = Construct<FixedDataBuffer<80> >();
    if (buffer != nullptr) {
        // With the owner set, the buffer's own Release comes back to BufferFactory::Release
        // instead of freeing itself.
        buffer->SetOwner(this);
    }
    return buffer;
}

void BufferFactory::Release(IDataBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    // The virtual destructor runs the derived class's cleanup first; zFree then returns the block,
    // which needs the interface pointer to equal the block's start.
    buffer->~IDataBuffer();
    zkit::zFree(buffer);
}

BufferFactory& GetBufferFactory() {
    // Constructed by the module's static initialiser at load (ModuleEntry.cpp), first of the
    // load-time objects, so its destructor is registered first and runs last at exit.
    static BufferFactory factory;
    return factory;
}

int32_t GetLiveBufferCount() {
    return g_liveBuffers.Load();
}

uint32_t GetBufferReleaseCount(int32_t code) {
    return g_releases[SlotOfCode(code)].Load();
}

}  // namespace vlt
