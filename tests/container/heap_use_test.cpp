// The containers take their storage from the size-class allocator, never through operator new.
#include <gtest/gtest.h>

#include "new_counter.h"
#include "zarray.h"
#include "zexception.h"
#include "zlist.h"
#include "zstring.h"

using namespace zkit;

namespace {
// The link is a member of the object and is given its owner's address, so a Node must stay where
// it was built.
struct Node {
    Node() : node(this) {}
    zListNode<Node> node;
};
}  // namespace

TEST(HeapUse, ContainersUseOnlyTheAllocator) {
    // Other code in the process may have used operator new already, so only the difference from
    // this value counts.
    long before = test_support::NewCalls().load();
    {
        zString s("start");
        for (int i = 0; i < 2000; ++i) {
            s.Append('x');
        }
        zString copy(s);
        copy.SetSize(3);
        s.Write("abc", 3);
        zException e("message", 5);
        zException copied(e);
        zInvalidIndexException index;

        zArray<int, zCriticalSection> array;
        for (int i = 0; i < 5000; ++i) {
            array.Add(i);
        }
        array.InsertNew(10, 100);
        array.RemoveRange(0, 2000);
        array.SetCapacity(10);
        array.RemoveAll(true);

        zList<Node, zCriticalSection> list, other;
        Node nodes[8];
        for (Node& n : nodes) {
            list.PushFront(&n.node);
        }
        other.PushFront(&nodes[3].node);
        // The nodes are declared after the lists and so destroyed before them; each must leave its
        // list first, including nodes[3], which moved to the other one.
        for (Node& n : nodes) {
            n.node.Detach();
        }
    }
    EXPECT_EQ(before, test_support::NewCalls().load());
    // The counter sees what does go through operator new.
    ::operator delete(::operator new(16));
    // Without this check, a counter that never moved would also pass the comparison above.
    EXPECT_EQ(before + 1, test_support::NewCalls().load());
}
