// Refusals that come from the allocator itself: with the address space capped, the heap cannot
// supply a large block, and the string and the array must throw their texts unchanged.
// Linux only; not under the sanitizers, whose shadow memory does not live with an address cap.
#include <gtest/gtest.h>

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "zarray.h"
#include "zexception.h"
#include "zstring.h"

using namespace zkit;

namespace {

// Leaves 64 MiB of address space above what the process maps now. Runs in the death-test child.
bool CapAddressSpace() {
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return false;
    }
    long pages = 0;
    bool read = fscanf(statm, "%ld", &pages) == 1;
    fclose(statm);
    if (!read) {
        return false;
    }
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Exit codes: 0 refused as it should be; others name what went wrong.
int StringRefusal() {
    zString s("abc");
    s.SetPos(1);
    if (!CapAddressSpace()) {
        return 2;
    }
    try {
        s.SetSize(512 << 20);
        return 3;
    } catch (char* text) {
        if (text != zTextCreateMemoryFailed) {
            return 4;
        }
    }
    bool same = s.GetLength() == 3 && strcmp(s.GetText(), "abc") == 0 && s.GetPos() == 1 &&
                s.GetCapacity() == 7;
    return same ? 0 : 5;
}

int ArrayRefusal() {
    zArray<int32_t, zNullLock> array;
    for (int32_t i = 0; i < 10; ++i) {
        array.Add(i);
    }
    if (!CapAddressSpace()) {
        return 2;
    }
    try {
        array.SetCapacity(128 << 20);  // 512 MiB of slots
        return 3;
    } catch (char* text) {
        if (text != zTextEmpty) {
            return 4;
        }
    }
    if (array.GetCount() != 10 || array.GetCapacity() != 32) {
        return 5;
    }
    for (int32_t i = 0; i < 10; ++i) {
        if (array.GetAt(i) != i) {
            return 6;
        }
    }
    return 0;
}

}  // namespace

TEST(AllocatorRefusalDeathTest, StringGrowthRefusedByTheHeapKeepsTheString) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(StringRefusal()), testing::ExitedWithCode(0), "");
}

TEST(AllocatorRefusalDeathTest, ArrayGrowthRefusedByTheHeapKeepsTheArray) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(ArrayRefusal()), testing::ExitedWithCode(0), "");
}

#endif
