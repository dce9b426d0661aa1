// ShardedCounter: a process-wide counter that many threads change and few read, kept in shards of
// one cache line each, so that the I/O workers and the logic threads counting buffers and
// requests on every receive do not pass one cache line between processors.
//
// Owns its shards. Add may be called from any thread: it changes the calling thread's shard
// (threads take shards in turn, once). Load may be called from any thread and returns the sum of
// the shards (exact once the threads that changed it are synchronised with the reader; a shard
// may go below zero when its thread removes what another thread added). Constant-initialised, so
// a static one is usable before any constructor runs at load.
#ifndef VLT_BUFFER_SHARDEDCOUNTER_H
#define VLT_BUFFER_SHARDEDCOUNTER_H

#include <stdint.h>

#include <atomic>

namespace vlt {

// The calling thread's shard index, 0 .. kCounterShards - 1. Any thread.
enum : uint32_t { kCounterShards = 16 };
uint32_t CounterShardOfThread();

template <class T>
class ShardedCounter {
  public:
    constexpr ShardedCounter() = default;

    void Add(T n) {
        m_shards[CounterShardOfThread()].m_value.fetch_add(n, std::memory_order_relaxed);
    }
    T Load() const {
        T sum = 0;
        for (const Shard& shard : m_shards) {
            sum += shard.m_value.load(std::memory_order_relaxed);
        }
        return sum;
    }

  private:
    struct alignas(64) Shard {
        std::atomic<T> m_value{0};
    };
    Shard m_shards[kCounterShards];

    ShardedCounter(const ShardedCounter&) = delete;
    ShardedCounter& operator=(const ShardedCounter&) = delete;
};

}  // namespace vlt

#endif  // VLT_BUFFER_SHARDEDCOUNTER_H
