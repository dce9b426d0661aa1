// Allocator throughput: zAlloc/zFree pairs per second against malloc/free, measured in the same
// run, for one request size of every class (the eight pooled classes and the heap class), with
// one thread and with many threads at once.
//
// Each thread repeats: take `depth` blocks, write one byte into each, give them all back. Depth 1
// is an allocation freed at once; a larger depth keeps several blocks of the class live, as a
// connection's buffers are.
//
// Usage: alloc_bench [milliseconds per figure, default 300] [threads for the contended run,
// default 32] [depth, default 8]
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zalloc.h"
#include "zthread.h"

namespace {

struct Allocator {
    const char* name;
    void* (*allocate)(uint32_t);
    void (*release)(void*);
};

void* MallocAllocate(uint32_t size) {
    return malloc(size);
}
void MallocRelease(void* p) {
    free(p);
}
void* PoolAllocate(uint32_t size) {
    return zkit::zAlloc(size);
}
void PoolRelease(void* p) {
    zkit::zFree(p);
}

const Allocator kMalloc = {"malloc/free", &MallocAllocate, &MallocRelease};
const Allocator kPool = {"zAlloc/zFree", &PoolAllocate, &PoolRelease};

// Pairs per second over all threads.
double Measure(const Allocator& a, uint32_t size, int threads, int depth, int ms) {
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<uint64_t> pairs(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<unsigned char*> held(depth);
            uint64_t done = 0;
            ready++;
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < depth; ++i) {
                    held[i] = static_cast<unsigned char*>(a.allocate(size));
                    if (held[i] == nullptr) {
                        fprintf(stderr, "%s refused %u bytes\n", a.name, size);
                        abort();
                    }
                    held[i][0] = static_cast<unsigned char>(i);
                }
                for (int i = 0; i < depth; ++i) {
                    a.release(held[i]);
                }
                done += depth;
            }
            pairs[t] = done;
        });
    }
    while (ready.load() < threads) {
        std::this_thread::yield();
    }
    auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop.store(true);
    for (std::thread& w : workers) {
        w.join();
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t total = 0;
    for (uint64_t n : pairs) {
        total += n;
    }
    return static_cast<double>(total) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int ms = argc > 1 ? atoi(argv[1]) : 300;
    int many = argc > 2 ? atoi(argv[2]) : 32;
    int depth = argc > 3 ? atoi(argv[3]) : 8;
    if (ms <= 0 || many <= 0 || depth <= 0) {
        fprintf(stderr, "usage: %s [ms per figure] [threads] [depth]\n", argv[0]);
        return 2;
    }
    // One request size inside each class: classes 0-7, then the heap class.
    const uint32_t sizes[] = {40, 200, 1000, 4000, 16000, 65000, 262000, 1048000, 1500000};
    const int threadCounts[] = {1, many};
    printf(
        "allocator pairs per second (allocate + free), depth %d, %d ms per figure, %u processors\n",
        depth, ms, zkit::zGetProcessorCount());
    printf("%8s %7s %5s %16s %16s %8s\n", "threads", "bytes", "class", "zAlloc/zFree",
           "malloc/free", "ratio");
    for (int threads : threadCounts) {
        for (int c = 0; c < 9; ++c) {
            uint32_t size = sizes[c];
            // Warm both once so that first-use costs (chunks, arenas) stay out of the figures.
            Measure(kPool, size, threads, depth, 20);
            Measure(kMalloc, size, threads, depth, 20);
            double pool = Measure(kPool, size, threads, depth, ms);
            double heap = Measure(kMalloc, size, threads, depth, ms);
            printf("%8d %7u %5d %16.0f %16.0f %8.3f\n", threads, size, c, pool, heap, pool / heap);
            fflush(stdout);
        }
    }
    return 0;
}
