// In the address-sanitizer build, pooled blocks are poisoned like heap blocks: a slot's bytes
// while it is back in its pool, and the slack behind the class size while it is handed out.
#include <gtest/gtest.h>

#include "zalloc.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>

TEST(AllocPoison, FreedSlotsAndSlackArePoisoned) {
    struct Case {
        uint32_t request;
        uint32_t capacity;
    };
    const Case cases[] = {{10, 56}, {200, 248}, {3000, 4088}, {70000, 262136}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        unsigned char* p = static_cast<unsigned char*>(zkit::zAlloc(c.request));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0, __asan_address_is_poisoned(p));
        EXPECT_EQ(0, __asan_address_is_poisoned(p + c.capacity - 1)) << "the whole capacity";
        EXPECT_EQ(1, __asan_address_is_poisoned(p + c.capacity)) << "slack behind the class";
        zkit::zFree(p);
        EXPECT_EQ(1, __asan_address_is_poisoned(p)) << "a freed slot";
        EXPECT_EQ(0, __asan_address_is_poisoned(p - 8)) << "its header stays readable";
        zkit::zFree(p);  // a second release reads only the header and is refused
        unsigned char* q = static_cast<unsigned char*>(zkit::zAlloc(c.request));
        ASSERT_NE(nullptr, q);
        EXPECT_EQ(0, __asan_address_is_poisoned(q + c.capacity - 1));
        zkit::zFree(q);
    }
}

TEST(AllocPoison, PointersWhoseHeaderWouldBePoisonedAreIgnored) {
    // Inside a freed slot, and just behind a live block's capacity (its header would lie in the
    // slack): neither is a block, and looking must not touch the poisoned bytes.
    unsigned char* live = static_cast<unsigned char*>(zkit::zAlloc(200));
    unsigned char* freed = static_cast<unsigned char*>(zkit::zAlloc(200));
    ASSERT_NE(nullptr, live);
    ASSERT_NE(nullptr, freed);
    zkit::zFree(freed);
    for (unsigned char* p : {freed + 40, live + 248 + 8}) {
        EXPECT_EQ(0u, zkit::zBlockCapacity(p));
        EXPECT_EQ(0, zkit::zBlockSetSize(p, 0));
        zkit::zFree(p);
    }
    EXPECT_EQ(248u, zkit::zBlockCapacity(live));
    zkit::zFree(live);
}
#endif
