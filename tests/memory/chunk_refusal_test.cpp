// Chunks the heap refuses: however often a pool's new chunk is refused, the pool grows again once
// the heap has room. Linux only (the refusal comes from an address-space cap); not under the
// sanitizers, whose shadow memory does not live with an address cap.
#include <gtest/gtest.h>

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include "zalloc.h"

namespace {

// Bytes the process maps now.
long MappedBytes() {
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return -1;
    }
    long pages = 0;
    bool read = fscanf(statm, "%ld", &pages) == 1;
    fclose(statm);
    return read ? pages * sysconf(_SC_PAGESIZE) : -1;
}

// Exit codes: 0 as it should be; others name what went wrong. Runs in the death-test child.
int RefusedChunksLeaveRoomForLater() {
    struct rlimit saved;
    long mapped = MappedBytes();
    if (mapped < 0 || getrlimit(RLIMIT_AS, &saved) != 0) {
        return 2;
    }
    // 1 MiB above what is mapped: no 4 MiB chunk fits. More refusals than the allocator can list
    // chunks.
    struct rlimit capped = saved;
    capped.rlim_cur = static_cast<rlim_t>(mapped) + (1u << 20);
    if (setrlimit(RLIMIT_AS, &capped) != 0) {
        return 2;
    }
    for (int i = 0; i < 20000; ++i) {
        if (zkit::zAlloc(300000) != nullptr) {
            return 3;
        }
    }
    if (setrlimit(RLIMIT_AS, &saved) != 0) {
        return 2;
    }
    void* p = zkit::zAlloc(300000);
    if (p == nullptr) {
        return 4;
    }
    zkit::zFree(p);
    return 0;
}

}  // namespace

TEST(ChunkRefusalDeathTest, PoolGrowsAgainAfterRefusedChunks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(RefusedChunksLeaveRoomForLater()), testing::ExitedWithCode(0), "");
}

#endif
