// zArray: growth and shrink rules, insertion and removal, bounds, element lifetimes, refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "zarray.h"

using zkit::zArray;
using zkit::zArrayBase;
using zkit::zCriticalSection;
using zkit::zException;
using zkit::zInvalidIndexException;
using zkit::zNullLock;

namespace {

// An element that counts the live copies, to see which elements the array destroys.
struct Tracked {
    // Each constructor adds one and the destructor takes one away, so the value is the number of
    // objects alive, temporaries included. It is a plain int, so Tracked elements must stay on one
    // thread.
    static int s_live;
    int value;
    // The -1 marks a default-constructed element. Fill never stores it, so slots made by AppendNew
    // or InsertNew stand out in Values.
    Tracked() : value(-1) { ++s_live; }
    explicit Tracked(int v) : value(v) { ++s_live; }
    Tracked(const Tracked& other) : value(other.value) { ++s_live; }
    // Assignment overwrites an object that is already alive, so it must leave the count alone.
    Tracked& operator=(const Tracked&) = default;
    ~Tracked() { --s_live; }
};
int Tracked::s_live = 0;

typedef zArray<Tracked, zNullLock> TrackedArray;

class ArrayTest : public ::testing::Test {
  protected:
    void SetUp() override { Tracked::s_live = 0; }
    // Runs after the locals of the test body are gone, so the arrays are already destroyed: a
    // count above zero is a leak, one below zero a double destruction.
    void TearDown() override {
        EXPECT_EQ(0, Tracked::s_live) << "elements leaked or destroyed twice";
    }

    // Appends the values 0 to count - 1 behind what the array already holds; a second call starts
    // again at 0. The temporaries die at once, so only the array's copies remain in s_live.
    static void Fill(TrackedArray& array, int count) {
        for (int i = 0; i < count; ++i) {
            array.Add(Tracked(i));
        }
    }
    static std::vector<int> Values(TrackedArray& array) {
        std::vector<int> values;
        for (int32_t i = 0; i < array.GetCount(); ++i) {
            values.push_back(array.GetAt(i).value);
        }
        return values;
    }
    // The range is half-open: Range(0, 3) is {0, 1, 2} and Range(0, 0) is empty.
    static std::vector<int> Range(int first, int end) {
        std::vector<int> values;
        for (int i = first; i < end; ++i) {
            values.push_back(i);
        }
        return values;
    }
};

}  // namespace

// Add grows only when it finds the block full, so each change shows at one element above the old
// capacity: the 33rd Add makes 32 x 1.5 = 48, the 49th makes 72.
TEST_F(ArrayTest, AddGrowsTo32ThenByHalf) {
    TrackedArray array;
    std::vector<std::pair<int, int>> changes;  // (count after the Add, new capacity)
    int capacity = array.GetCapacity();
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(i, array.Add(Tracked(i)));
        if (array.GetCapacity() != capacity) {
            capacity = array.GetCapacity();
            changes.emplace_back(array.GetCount(), capacity);
        }
    }
    std::vector<std::pair<int, int>> expected = {{1, 32},   {33, 48},   {49, 72},
                                                 {73, 108}, {109, 162}, {163, 243}};
    EXPECT_EQ(expected, changes);
    EXPECT_EQ(Range(0, 200), Values(array));
    // The elements have moved to a larger block five times by now; exactly 200 live objects mean
    // that no move left its old copies alive.
    EXPECT_EQ(200, Tracked::s_live);
}

TEST_F(ArrayTest, FullArrayOfCapacityOneStillGetsRoom) {
    TrackedArray array;
    array.SetCapacity(1);
    std::vector<int> capacities;
    // The first Add fits the single slot, the next three make 2, 3 and 4 (4.5 truncated), the
    // fifth makes 6 and the sixth fits.
    for (int i = 0; i < 6; ++i) {
        array.Add(Tracked(i));
        capacities.push_back(array.GetCapacity());
    }
    // 1 x 1.5 truncates to 1: the growth takes one slot more instead. From 2 on it is x1.5 again.
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 6, 6}), capacities);
    EXPECT_EQ(Range(0, 6), Values(array));

    zArray<int, zNullLock> grown;
    grown.AppendNew(1);
    ASSERT_EQ(1, grown.GetCapacity());
    grown.GetAt(0) = 7;
    EXPECT_EQ(1, grown.Add(8));
    EXPECT_EQ(2, grown.GetCapacity());
    EXPECT_EQ(7, grown.GetAt(0));
    EXPECT_EQ(8, grown.GetAt(1));
}

// These two size the block from the count they need, times 1.5, without the 32-slot start of Add,
// and only when the new elements do not fit. Both return the index of the first new element.
TEST_F(ArrayTest, AppendNewAndInsertNewFollowTheirOwnGrowthRule) {
    TrackedArray array;
    EXPECT_EQ(0, array.AppendNew(1));
    EXPECT_EQ(1, array.GetCapacity());  // (0 + 1) x 1.5 truncated
    EXPECT_EQ(1, array.AppendNew(1));
    EXPECT_EQ(3, array.GetCapacity());  // (1 + 1) x 1.5
    EXPECT_EQ(2, array.AppendNew(1));   // fits: no growth
    EXPECT_EQ(3, array.GetCapacity());
    EXPECT_EQ(3, array.GetCount());
    EXPECT_EQ((std::vector<int>{-1, -1, -1}), Values(array));  // default-constructed

    for (int32_t i = 0; i < 3; ++i) {
        array.GetAt(i).value = i;
    }
    EXPECT_EQ(1, array.InsertNew(1, 5));
    EXPECT_EQ(12, array.GetCapacity());  // (3 + 5) x 1.5
    // The five new elements take indexes 1 to 5, and the old values 1 and 2 move up to 6 and 7.
    EXPECT_EQ((std::vector<int>{0, -1, -1, -1, -1, -1, 1, 2}), Values(array));

    EXPECT_EQ(8, array.InsertNew(100, 1));  // index clamped to the count
    EXPECT_EQ(9, array.GetCount());
    // Zero elements are accepted, and the result is the index the next one would get. A negative
    // index or number is refused with -1 and leaves the count alone.
    EXPECT_EQ(9, array.AppendNew(0));
    EXPECT_EQ(9, array.GetCount());
    EXPECT_EQ(-1, array.InsertNew(-1, 1));
    EXPECT_EQ(-1, array.InsertNew(0, -1));
    EXPECT_EQ(9, array.GetCount());
    EXPECT_EQ(9, Tracked::s_live);

    zArray<void*, zNullLock> pointers;
    pointers.AppendNew(4);
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(nullptr, pointers.GetAt(i)) << "new plain elements are value-initialised";
    }
}

// A request above the capacity is met exactly. A smaller one moves to a new block only if more
// than half of the old one would be empty, and zero or less frees it. Elements at or past the
// request are destroyed even when the block stays.
TEST_F(ArrayTest, SetCapacityKeepsOrShrinksTheBlock) {
    struct Case {
        int capacity, count, request;
        int wantCapacity, wantCount;
        bool sameBlock;
    };
    const Case cases[] = {
        {32, 20, 10, 10, 10, false},  // 22 empty slots > 16: shrinks, drops 10..19
        {32, 5, 20, 32, 5, true},     // 12 empty slots <= 16: block kept
        {32, 20, 16, 32, 16, true},   // exactly half empty: kept, drops 16..19
        {32, 20, 15, 15, 15, false},  // 17 empty: shrinks
        {32, 20, 32, 32, 20, true},   // same capacity: nothing
        {10, 5, 40, 40, 5, false},    // grows, count unchanged
        {32, 5, 0, 0, 0, false},      // no block
        {32, 5, -3, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " count " << c.count
                                        << " request " << c.request);
        Tracked::s_live = 0;
        {
            TrackedArray array;
            array.SetCapacity(c.capacity);
            Fill(array, c.count);
            ASSERT_EQ(c.capacity, array.GetCapacity());
            // Needs an element to point at, which every row provides. The pointer is later only
            // compared, never read, because SetCapacity may have freed the block.
            const Tracked* block = &array.GetAt(0);
            array.SetCapacity(c.request);
            EXPECT_EQ(c.wantCapacity, array.GetCapacity());
            EXPECT_EQ(c.wantCount, array.GetCount());
            EXPECT_EQ(c.wantCount, Tracked::s_live);
            EXPECT_EQ(Range(0, c.wantCount), Values(array));
            // Only these rows compare addresses; in the rows that end without elements GetAt(0)
            // would throw.
            if (c.sameBlock) {
                EXPECT_EQ(block, &array.GetAt(0));
            }
        }
        EXPECT_EQ(0, Tracked::s_live);
    }
}

TEST_F(ArrayTest, InsertAtClampsShiftsAndGrowsBeforeTestingTheIndex) {
    TrackedArray array;
    Fill(array, 3);
    // Index 7 is clamped to the count, 3, so 70 goes last. The next two calls give {100, 0, 1, 2,
    // 70} and then {100, 0, 200, 1, 2, 70}.
    EXPECT_EQ(3, array.InsertAt(7, Tracked(70)));
    EXPECT_EQ(0, array.InsertAt(0, Tracked(100)));
    EXPECT_EQ(2, array.InsertAt(2, Tracked(200)));
    EXPECT_EQ((std::vector<int>{100, 0, 200, 1, 2, 70}), Values(array));

    TrackedArray full;
    Fill(full, 32);
    ASSERT_EQ(32, full.GetCapacity());
    // A refused insertion still has a side effect: the full block grows from 32 to 48 slots before
    // the negative index is rejected. The elements stay as they were.
    EXPECT_EQ(-1, full.InsertAt(-1, Tracked(5)));
    EXPECT_EQ(48, full.GetCapacity());
    EXPECT_EQ(Range(0, 32), Values(full));
}

TEST_F(ArrayTest, AddAndInsertAtCopyAnOwnElementAcrossGrowth) {
    TrackedArray array;
    Fill(array, 32);
    // The block moves while the source reference points into it.
    EXPECT_EQ(32, array.Add(array.GetAt(5)));
    EXPECT_EQ(5, array.GetAt(32).value);

    // 33 elements are in 48 slots, so 15 more fill the block exactly and the next insertion has to
    // move it. They carry the values 0 to 14, which puts 14 at index 47.
    Fill(array, 48 - 33);
    ASSERT_EQ(48, array.GetCount());
    ASSERT_EQ(48, array.GetCapacity());
    EXPECT_EQ(0, array.InsertAt(0, array.GetAt(47)));
    EXPECT_EQ(14, array.GetAt(0).value);
    EXPECT_EQ(0, array.GetAt(1).value);
    // Without growth the source shifts up with the others.
    EXPECT_EQ(1, array.InsertAt(1, array.GetAt(3)));
    // Index 3 held 2 before the call. Once the elements have shifted, that slot holds 1, so a copy
    // read too late would give 1 here.
    EXPECT_EQ(2, array.GetAt(1).value);
}

TEST_F(ArrayTest, RemoveRangeAndRemoveAll) {
    struct Case {
        int first, end;
        std::vector<int> want;
    };
    // The end is exclusive: 3..5 drops only the values 3 and 4. A range that is reversed or
    // reaches outside the elements is refused whole, not clamped, so 0..11 removes nothing from
    // ten elements.
    const Case cases[] = {
        {2, 2, Range(0, 10)},  {3, 5, {0, 1, 2, 5, 6, 7, 8, 9}},
        {8, 10, Range(0, 8)},  {0, 10, {}},
        {-1, 2, Range(0, 10)}, {5, 4, Range(0, 10)},
        {0, 11, Range(0, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "range " << c.first << ".." << c.end);
        Tracked::s_live = 0;
        TrackedArray array;
        Fill(array, 10);
        array.RemoveRange(c.first, c.end);
        EXPECT_EQ(c.want, Values(array));
        EXPECT_EQ(static_cast<int>(c.want.size()), Tracked::s_live);
        EXPECT_EQ(32, array.GetCapacity()) << "removing never returns the block";
    }
    Tracked::s_live = 0;

    TrackedArray array;
    Fill(array, 40);
    // With false the elements are destroyed but the 48-slot block stays for reuse; with true,
    // below, the block goes too.
    array.RemoveAll(false);
    EXPECT_EQ(0, array.GetCount());
    EXPECT_EQ(48, array.GetCapacity());
    EXPECT_EQ(0, Tracked::s_live);
    Fill(array, 3);
    array.RemoveAll(true);
    EXPECT_EQ(0, array.GetCount());
    EXPECT_EQ(0, array.GetCapacity());
    EXPECT_EQ(0, Tracked::s_live);
}

TEST_F(ArrayTest, GetAtOutsideTheElementsThrowsInvalidIndex) {
    TrackedArray array;
    EXPECT_THROW(array.GetAt(0), zInvalidIndexException);
    Fill(array, 3);
    // Covers both edges, one below the first element and the count itself, and both ends of the
    // integer range.
    for (int32_t index : {-1, 3, 4, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(index);
        EXPECT_THROW(array.GetAt(index), zInvalidIndexException);
    }
    EXPECT_EQ(2, array.GetAt(2).value);

    // Caught through the base class, with its code and message.
    try {
        array.GetAt(array.GetCount());
        FAIL() << "no exception";
    } catch (const zException& e) {
        EXPECT_EQ(0, e.GetCode());
        EXPECT_STREQ(zkit::zTextInvalidIndex, e.GetMessage().GetText());
    }

    zArrayBase<int> base;
    EXPECT_EQ(0, base.GetCount());
    EXPECT_THROW(base.GetAt(0), zInvalidIndexException);
    zArrayBase<Tracked>& asBase = array;
    EXPECT_EQ(3, asBase.GetCount());
    EXPECT_EQ(1, asBase.GetAt(1).value);
}

TEST_F(ArrayTest, RefusedBlockThrowsTheEmptyTextAndKeepsTheArray) {
    zArray<uint16_t, zNullLock> array;
    for (uint16_t i = 0; i < 10; ++i) {
        array.Add(i);
    }
    // 0x7FFFFFFC two-byte slots are 2^32 - 8 bytes: more than the allocator can serve.
    const int32_t requests[] = {0x7FFFFFFC, 0x7FFFFFFF};
    for (int32_t request : requests) {
        SCOPED_TRACE(request);
        bool caught = false;
        // The refusal is thrown as a char*, not as a zException, so a handler for the exception
        // class would not catch it.
        try {
            array.SetCapacity(request);
        } catch (char* text) {
            caught = true;
            EXPECT_STREQ("", text);
            // The address is compared as well, because any empty string would pass the check
            // above.
            EXPECT_EQ(zkit::zTextEmpty, text);
        }
        EXPECT_TRUE(caught);
        EXPECT_EQ(32, array.GetCapacity());
        EXPECT_EQ(10, array.GetCount());
        for (uint16_t i = 0; i < 10; ++i) {
            EXPECT_EQ(i, array.GetAt(i));
        }
    }
    // A handler for void* receives the same text.
    bool caught = false;
    try {
        zArray<int64_t, zNullLock> wide;
        wide.InsertNew(0, 0x7FFFFFF0);  // far more than 32 bits of bytes
    } catch (void* text) {
        caught = true;
        EXPECT_EQ(static_cast<const void*>(zkit::zTextEmpty), text);
    }
    EXPECT_TRUE(caught);
}

TEST_F(ArrayTest, DestructionDestroysTheElements) {
    {
        TrackedArray array;
        Fill(array, 50);
        // This leaves 40 elements in a block of 72 slots; the destructor must destroy those 40 and
        // not touch the unused slots.
        array.RemoveRange(10, 20);
        EXPECT_EQ(40, Tracked::s_live);
    }
    EXPECT_EQ(0, Tracked::s_live);
}

TEST(SharedArray, ConcurrentAddsAreAllKept) {
    zArray<int, zCriticalSection> array;
    const int kThreads = 4;
    const int kPerThread = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads run. The array
        // is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&array, t] {
            for (int i = 0; i < kPerThread; ++i) {
                array.Add(t * kPerThread + i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(kThreads * kPerThread, array.GetCount());
    // The right total alone would not show one value stored twice and another lost. Thread t adds
    // t * 5000 to t * 5000 + 4999, so each number from 0 to 19999 must be seen exactly once.
    std::vector<int> seen(kThreads * kPerThread, 0);
    for (int32_t i = 0; i < array.GetCount(); ++i) {
        ++seen[array.GetAt(i)];
    }
    for (int count : seen) {
        ASSERT_EQ(1, count);
    }
}
