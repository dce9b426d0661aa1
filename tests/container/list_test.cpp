// zList and zListNode: linking order, moves between lists, foreign removals, walks that unlink,
// the count assertion, and concurrent use.
#include <gtest/gtest.h>

#include <deque>
#include <new>
#include <thread>
#include <vector>

#include "zalloc.h"
#include "zlist.h"

using zkit::zCriticalSection;
using zkit::zList;
using zkit::zListNode;
using zkit::zNullLock;

namespace {

// The node is given the address of its Item, which GetData hands back, so an Item must not move in
// memory while anything uses its node.
struct Item {
    explicit Item(int i) : id(i), node(this) {}
    int id;
    zListNode<Item> node;
};

// Ids from head to tail, checking the backward links and the count on the way.
template <class List>
std::vector<int> Ids(const List& list) {
    std::vector<int> ids;
    const zListNode<Item>* prev = nullptr;
    for (zListNode<Item>* node = list.GetHead(); node != nullptr; node = node->GetNext()) {
        EXPECT_EQ(prev, node->GetPrev());
        EXPECT_EQ(&list, node->GetList());
        ids.push_back(node->GetData()->id);
        prev = node;
    }
    // After the walk prev is the last node, or null if the list was empty, so one comparison
    // covers both cases.
    EXPECT_EQ(prev, list.GetTail());
    EXPECT_EQ(static_cast<int32_t>(ids.size()), list.GetCount());
    return ids;
}

// All three must be cleared: a stale list pointer would make the node still look like a member,
// and stale neighbours could lead a walk into freed objects.
void ExpectUnlinked(const zListNode<Item>& node) {
    EXPECT_EQ(nullptr, node.GetNext());
    EXPECT_EQ(nullptr, node.GetPrev());
    EXPECT_EQ(nullptr, node.GetList());
}

template <class Policy>
class ListTest : public ::testing::Test {};

// Each TYPED_TEST below runs once with the real lock and once with zNullLock, so the linking rules
// must hold for both.
typedef ::testing::Types<zCriticalSection, zNullLock> Policies;
TYPED_TEST_SUITE(ListTest, Policies);

}  // namespace

TYPED_TEST(ListTest, PushFrontStacksNewestAtTheHead) {
    zList<Item, TypeParam> list;
    Item a(1), b(2), c(3);
    EXPECT_EQ(0, list.PushFront(nullptr));
    EXPECT_EQ(1, list.PushFront(&a.node));
    EXPECT_EQ(&a.node, list.GetHead());
    EXPECT_EQ(&a.node, list.GetTail());
    EXPECT_EQ(1, list.GetCount());
    EXPECT_EQ(&a, a.node.GetData());
    list.PushFront(&b.node);
    list.PushFront(&c.node);
    EXPECT_EQ((std::vector<int>{3, 2, 1}), Ids(list));

    // Pushing the head again changes nothing; pushing another member moves it to the head.
    EXPECT_EQ(1, list.PushFront(&c.node));
    EXPECT_EQ((std::vector<int>{3, 2, 1}), Ids(list));
    // Here the tail moves: {3, 2, 1} becomes {1, 3, 2}. Ids also checks that the count stays 3, so
    // a move must not count the node twice.
    EXPECT_EQ(1, list.PushFront(&a.node));
    EXPECT_EQ((std::vector<int>{1, 3, 2}), Ids(list));
    EXPECT_EQ(1, list.PushFront(&c.node));
    EXPECT_EQ((std::vector<int>{3, 1, 2}), Ids(list));
    // The items are declared after the list and die before it, so they are unlinked first. The
    // head is read afresh each round because Remove changes it.
    while (list.GetHead() != nullptr) {
        list.Remove(list.GetHead());
    }
}

TYPED_TEST(ListTest, RemoveUnlinksOnlyItsOwnNodes) {
    struct Case {
        int removed;
        std::vector<int> want;
    };
    // The list reads {3, 2, 1}, so the rows remove the head, the middle and the tail in turn, each
    // of which mends different links.
    const Case cases[] = {{3, {2, 1}}, {2, {3, 1}}, {1, {3, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed);
        zList<Item, TypeParam> list, other;
        Item items[3] = {Item(1), Item(2), Item(3)};
        Item stranger(9);
        for (Item& item : items) {
            list.PushFront(&item.node);
        }
        other.PushFront(&stranger.node);
        EXPECT_EQ(0, list.Remove(nullptr));
        // A node of another list is refused with 0, and the next check shows that its own list is
        // left untouched.
        EXPECT_EQ(0, list.Remove(&stranger.node));
        EXPECT_EQ((std::vector<int>{9}), Ids(other));

        Item& removed = items[c.removed - 1];
        EXPECT_EQ(1, list.Remove(&removed.node));
        ExpectUnlinked(removed.node);
        EXPECT_EQ(c.want, Ids(list));
        EXPECT_EQ(0, list.Remove(&removed.node)) << "a second removal finds it gone";
        EXPECT_EQ(c.want, Ids(list));
        // One of the three is already out, and detaching it again does no harm. All must be
        // unlinked before the items go out of scope, which happens before the lists do.
        for (Item& item : items) {
            item.node.Detach();
        }
        EXPECT_EQ(0, list.GetCount());
        EXPECT_EQ(nullptr, list.GetHead());
        EXPECT_EQ(nullptr, list.GetTail());
        other.Remove(&stranger.node);
    }
}

TYPED_TEST(ListTest, PushFrontMovesANodeOutOfItsOldList) {
    zList<Item, TypeParam> from, to;
    Item a(1), b(2), c(3);
    from.PushFront(&a.node);
    from.PushFront(&b.node);
    from.PushFront(&c.node);
    // No Remove is needed first: PushFront takes the node out of the list it is in, here from the
    // middle, and joins its old neighbours 3 and 1.
    EXPECT_EQ(1, to.PushFront(&b.node));
    EXPECT_EQ((std::vector<int>{3, 1}), Ids(from));
    EXPECT_EQ((std::vector<int>{2}), Ids(to));

    // Detach finds the list through the node itself, so the caller need not know which one holds
    // it. The result is 1 if it was linked and 0 if not.
    EXPECT_EQ(1, c.node.Detach());
    ExpectUnlinked(c.node);
    EXPECT_EQ(0, c.node.Detach());
    EXPECT_EQ((std::vector<int>{1}), Ids(from));

    a.node.Detach();
    b.node.Detach();
    EXPECT_EQ(0, from.GetCount());
    EXPECT_EQ(0, to.GetCount());
}

TYPED_TEST(ListTest, WalkThatUnlinksAndDestroysVisitsEveryNodeOnce) {
    zList<Item, TypeParam> list;
    const int kItems = 20;
    for (int i = 0; i < kItems; ++i) {
        // Objects live in allocator blocks, as the engine's do; ASan sees any touch after free.
        void* block = zkit::zAlloc(sizeof(Item));
        ASSERT_NE(nullptr, block);
        list.PushFront(&(new (block) Item(i))->node);
    }
    std::vector<int> visited;
    // Held for the whole walk, so that no other thread can unlink the saved next node. Remove is
    // called with the lock held, so the lock must be re-entrant.
    list.Lock();
    for (zListNode<Item>* node = list.GetHead(); node != nullptr;) {
        // Must be read before Remove, which clears the node's links, and before zFree, which
        // releases the memory the node is part of.
        zListNode<Item>* next = node->GetNext();
        Item* item = node->GetData();
        visited.push_back(item->id);
        EXPECT_EQ(1, list.Remove(node));
        // The object was built by placement new in a zAlloc block, so its destructor is called by
        // hand before the block goes back to the same allocator.
        item->~Item();
        zkit::zFree(item);
        node = next;
    }
    list.Unlock();
    std::vector<int> expected;
    for (int i = kItems - 1; i >= 0; --i) {
        expected.push_back(i);
    }
    EXPECT_EQ(expected, visited);
    EXPECT_EQ(0, list.GetCount());
    EXPECT_EQ(nullptr, list.GetHead());
    EXPECT_EQ(nullptr, list.GetTail());
}

TEST(List, WalkMayMoveNodesIntoAnotherListOnTheSameThread) {
    // The walk holds the source's lock; the move takes the target's and then, re-entrantly, the
    // source's again.
    zList<Item, zCriticalSection> source, target;
    // A deque leaves its existing elements in place when it grows at the end, so the node
    // addresses stay valid.
    std::deque<Item> items;
    for (int i = 0; i < 6; ++i) {
        items.emplace_back(i);
    }
    for (Item& item : items) {
        source.PushFront(&item.node);
    }
    source.Lock();
    for (zListNode<Item>* node = source.GetHead(); node != nullptr;) {
        // PushFront gives the node new neighbours in the target; reading next afterwards would
        // carry the walk into the other list.
        zListNode<Item>* next = node->GetNext();
        if (node->GetData()->id % 2 == 0) {
            target.PushFront(node);
        }
        node = next;
    }
    source.Unlock();
    EXPECT_EQ((std::vector<int>{5, 3, 1}), Ids(source));
    // The walk meets 5, 4, 3, 2, 1, 0 and pushes 4, 2 and 0 to the front in turn, which reverses
    // them.
    EXPECT_EQ((std::vector<int>{0, 2, 4}), Ids(target));
    for (Item& item : items) {
        item.node.Detach();
    }
}

TEST(List, DestroyedListSetsItsNodesFree) {
    // Declared outside the inner block so that the nodes outlive their list.
    Item a(1), b(2);
    {
        zList<Item, zCriticalSection> doomed;
        doomed.PushFront(&a.node);
        doomed.PushFront(&b.node);
    }
    ExpectUnlinked(a.node);
    ExpectUnlinked(b.node);
    // Moving them on must not reach into the destroyed list.
    zList<Item, zCriticalSection> next;
    EXPECT_EQ(1, next.PushFront(&a.node));
    EXPECT_EQ(0, b.node.Detach());
    EXPECT_EQ((std::vector<int>{1}), Ids(next));
    next.Remove(&a.node);
}

#ifndef NDEBUG
// A node that claims the list without being linked: removing it drives the count below zero.
static void RemoveForgedNode() {
    zList<Item, zNullLock> list;
    Item forged(1);
    forged.node.SetList(&list);
    list.Remove(&forged.node);
}

TEST(ListDeathTest, NegativeCountTripsTheAssertion) {
    // In this style the child process runs the test binary again from the start instead of
    // continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against what the child writes to stderr, so it depends on the exact
    // spelling of the asserted expression, without spaces.
    EXPECT_DEATH(RemoveForgedNode(), "m_iNodeCount>=0");
}
#endif

TEST(SharedList, ConcurrentPushRemoveAndMovesKeepTheLinksWhole) {
    // Each thread owns its items: it pushes them into the shared list, moves some on into the
    // second list (target lock, then source lock) and takes them out again.
    zList<Item, zCriticalSection> shared, moved;
    const int kThreads = 4;
    const int kItems = 16;
    const int kRounds = 300;
    std::vector<std::deque<Item>> items(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kItems; ++i) {
            items[t].emplace_back(t * kItems + i);
        }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (Item& item : items[t]) {
                    shared.PushFront(&item.node);
                }
                for (int i = 0; i < kItems; i += 2) {
                    // Only the even-numbered items move on. The removal loop below picks its list
                    // by the same test, so the two must change together.
                    moved.PushFront(&items[t][i].node);
                }
                for (int i = 0; i < kItems; ++i) {
                    zList<Item, zCriticalSection>& holder = (i % 2 == 0) ? moved : shared;
                    // No other thread touches this item, so any result but 1 means that concurrent
                    // work on its neighbours damaged its membership.
                    if (holder.Remove(&items[t][i].node) != 1) {
                        ADD_FAILURE() << "item " << items[t][i].id << " not where it was put";
                    }
                }
            }
            // Leave every item in the shared list for the final check.
            for (Item& item : items[t]) {
                shared.PushFront(&item.node);
            }
        });
    }
    // Ids walks the list without taking its lock, so all threads must have finished first.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, moved.GetCount());
    std::vector<int> ids = Ids(shared);
    ASSERT_EQ(static_cast<size_t>(kThreads * kItems), ids.size());
    // The ids run from 0 to 63 without repeats, so each slot must end at exactly 1; the size alone
    // would not show a duplicate hiding a loss.
    std::vector<int> seen(kThreads * kItems, 0);
    for (int id : ids) {
        ++seen[id];
    }
    for (int count : seen) {
        EXPECT_EQ(1, count);
    }
    // The items are destroyed before the two lists, so they must be unlinked here.
    for (auto& group : items) {
        for (Item& item : group) {
            item.node.Detach();
        }
    }
}
