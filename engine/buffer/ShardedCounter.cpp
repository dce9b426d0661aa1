#include "buffer/ShardedCounter.h"

namespace vlt {

namespace {

const uint32_t kNoShard = 0xFFFFFFFFu;
std::atomic<uint32_t> g_nextShard(0);
// Constant-initialised: reading it needs no initialisation call on any thread.
thread_local uint32_t t_shard = kNoShard;

}  // namespace

uint32_t CounterShardOfThread() {
    if (t_shard == kNoShard) {
        t_shard = g_nextShard.fetch_add(1, std::memory_order_relaxed) % kCounterShards;
    }
    return t_shard;
}

}  // namespace vlt
