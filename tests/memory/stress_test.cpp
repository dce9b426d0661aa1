// Many threads allocating, resizing, handing over and freeing blocks of every class at once.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "zalloc.h"

using zkit::zAlloc;
using zkit::zBlockCapacity;
using zkit::zFree;
using zkit::zRealloc;

namespace {

// One live block with the stamp written into its first and last bytes.
struct Block {
    unsigned char* p;
    uint32_t size;
    uint32_t stamp;
};

const uint32_t kEdge = 32;  // bytes stamped at each end of a block

void Stamp(const Block& b) {
    uint32_t n = b.size / 2 < kEdge ? b.size / 2 : kEdge;
    for (uint32_t i = 0; i < n; ++i) {
        b.p[i] = static_cast<unsigned char>(b.stamp + i);
        b.p[b.size - 1 - i] = static_cast<unsigned char>(b.stamp ^ i);
    }
}

bool Intact(const Block& b) {
    uint32_t n = b.size / 2 < kEdge ? b.size / 2 : kEdge;
    for (uint32_t i = 0; i < n; ++i) {
        if (b.p[i] != static_cast<unsigned char>(b.stamp + i) ||
            b.p[b.size - 1 - i] != static_cast<unsigned char>(b.stamp ^ i)) {
            return false;
        }
    }
    return true;
}

// A per-thread generator with rand_r's range (rand_r itself is not on every platform).
unsigned NextRandom(unsigned* seed) {
    *seed ^= *seed << 13;
    *seed ^= *seed >> 17;
    *seed ^= *seed << 5;
    return *seed >> 1;
}

// Sizes spread over all classes; the heap class and the two largest pooled classes less often
// (their blocks are large and their chunks hold few slots).
uint32_t PickSize(unsigned& seed) {
    static const uint32_t kUpper[] = {56, 248, 1016, 4088, 16376, 65528, 262136, 1048568, 1300000};
    unsigned r = NextRandom(&seed);
    uint32_t cls = r % 64 < 56 ? r % 6 : (r % 64 < 62 ? 6 + r % 2 : 8);
    uint32_t low = cls == 0 ? 0 : kUpper[cls - 1] + 1;
    return low + static_cast<uint32_t>(NextRandom(&seed)) % (kUpper[cls] - low + 1);
}

// A mailbox through which threads hand blocks to each other, as buffers travel between the
// engine's threads.
struct Exchange {
    std::mutex mutex;
    std::vector<Block> blocks;
};

}  // namespace

TEST(AllocStress, ManyThreadsAllClasses) {
    const int kThreads = 32;
    const int kIterations = 3000;
    const size_t kLive = 24;
    Exchange exchange;
    std::atomic<uint32_t> nextStamp{1};
    std::atomic<int> corrupt{0};
    std::atomic<int> failed{0};

    auto body = [&](int index) {
        unsigned seed = 1234u + static_cast<unsigned>(index);
        std::vector<Block> live;
        auto check = [&](const Block& b) {
            if (!Intact(b) || zBlockCapacity(b.p) < b.size) {
                corrupt++;
            }
        };
        for (int i = 0; i < kIterations; ++i) {
            unsigned action = NextRandom(&seed) % 16;
            if (live.size() < kLive && action < 8) {
                Block b{nullptr, PickSize(seed), nextStamp++};
                b.p = static_cast<unsigned char*>(zAlloc(b.size));
                if (b.p == nullptr) {
                    failed++;
                    continue;
                }
                Stamp(b);
                live.push_back(b);
            } else if (!live.empty() && action < 10) {
                // Resize: within the class or into another one.
                Block& b = live[NextRandom(&seed) % live.size()];
                check(b);
                uint32_t size = action == 8 ? PickSize(seed) : b.size / 2 + 1;
                unsigned char* q = static_cast<unsigned char*>(zRealloc(b.p, size));
                if (q == nullptr) {
                    failed++;
                    continue;
                }
                b.p = q;
                b.size = size;
                b.stamp = nextStamp++;
                Stamp(b);
            } else if (!live.empty() && action < 12) {
                // Hand a block to whichever thread looks next; take one if there is one.
                Block b = live.back();
                live.pop_back();
                std::lock_guard<std::mutex> guard(exchange.mutex);
                exchange.blocks.push_back(b);
                if (exchange.blocks.size() > 1) {
                    live.push_back(exchange.blocks.front());
                    exchange.blocks.erase(exchange.blocks.begin());
                }
            } else if (!live.empty()) {
                size_t k = NextRandom(&seed) % live.size();
                Block b = live[k];
                live[k] = live.back();
                live.pop_back();
                check(b);
                // Pointers into a live block are ignored, also while other threads free theirs.
                zFree(b.p + 1 + NextRandom(&seed) % (b.size > 8 ? 8 : 1));
                check(b);
                zFree(b.p);
            }
        }
        for (const Block& b : live) {
            check(b);
            zFree(b.p);
        }
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(body, t);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (const Block& b : exchange.blocks) {
        EXPECT_TRUE(Intact(b));
        zFree(b.p);
    }
    EXPECT_EQ(0, corrupt.load());
    EXPECT_EQ(0, failed.load());
}

TEST(AllocStress, OneClassFromManyThreadsNeverSharesASlot) {
    // All threads take blocks of one class at once, enough to need a second chunk: no slot may
    // be handed out twice.
    const int kThreads = 16;
    const int kPerThread = 5000;
    std::vector<std::vector<void*>> got(kThreads);
    auto take = [&](int t) {
        for (int i = 0; i < kPerThread; ++i) {
            got[t].push_back(zAlloc(40));
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(take, t);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::vector<void*> all;
    for (auto& v : got) {
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end())) << "a slot handed out twice";
    EXPECT_EQ(all.end(), std::find(all.begin(), all.end(), nullptr));
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (void* p : got[t]) {
                zFree(p);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
}
