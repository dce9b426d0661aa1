// BufferStats: process-wide counters of live buffers and of releases per release-site code.
// Updated from any thread in per-thread shards (ShardedCounter); they observe and never steer.
#ifndef VLT_BUFFER_BUFFERSTATS_H
#define VLT_BUFFER_BUFFERSTATS_H

#include <stdint.h>

namespace vlt {

class BufferStats {
  public:
    static void OnCreated();
    static void OnDestroyed();
    static void OnReleased(int32_t code);
};

}  // namespace vlt

#endif  // VLT_BUFFER_BUFFERSTATS_H
