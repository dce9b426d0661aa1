// Data buffers, their creators, the buffer factory and chain release.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "buffer/BufferFactory.h"
#include "buffer/DataBuffer.h"

namespace vlt {
namespace {

// Releases a buffer when the test leaves, whatever happened; the live count shows any miss.
struct Owned {
    // Takes over the buffer's single release, so a test must not also release a buffer it has
    // wrapped. Null is accepted, which lets a test wrap first and assert afterwards.
    explicit Owned(IDataBuffer* b) : buffer(b) {}
    ~Owned() {
        if (buffer != nullptr) {
            buffer->Release(0);
        }
    }
    IDataBuffer* operator->() const { return buffer; }
    IDataBuffer* buffer;
};

// Copies by length rather than up to a terminator, so the result shows exactly the bytes the
// buffer counts as its own.
std::string Contents(IDataBuffer* b) {
    return std::string(b->GetData(), b->GetLength());
}

// Compares live buffers with the number at the start rather than with zero, so buffers held
// elsewhere don't matter. TearDown runs after the test body's locals are gone, so every Owned has
// released by then.
class BufferTest : public ::testing::Test {
  protected:
    void SetUp() override { m_iLiveAtStart = GetLiveBufferCount(); }
    void TearDown() override { EXPECT_EQ(m_iLiveAtStart, GetLiveBufferCount()); }
    int32_t m_iLiveAtStart = 0;
};

TEST_F(BufferTest, CreatorsMakeTheirSizeClass) {
    struct Case {
        int32_t sizeClass;
        uint32_t capacity;
    };
    // Classes 0 to 4 grow fourfold from 256 bytes, so class 3 is 256 * 64 = 16384. From 5 on, the
    // number itself is the capacity in bytes.
    const Case cases[] = {
        {0, 256}, {1, 1024}, {2, 4096}, {3, 16384}, {4, 65536}, {5, 5}, {100, 100}, {4097, 4097},
    };
    for (const Case& c : cases) {
        // Names the size class in any failure message from this round of the loop.
        SCOPED_TRACE(c.sizeClass);
        Owned b(GetBufferCreator(c.sizeClass)(c.sizeClass));
        ASSERT_NE(nullptr, b.buffer);
        EXPECT_EQ(c.capacity, b->GetCapacity());
        EXPECT_EQ(0u, b->GetLength());
        EXPECT_EQ(c.capacity, b->GetFreeSpace());
        EXPECT_EQ(nullptr, b->GetNext());
        // The whole capacity is usable storage.
        std::vector<char> fill(c.capacity, 'x');
        // Fills the buffer to the last byte, so the single byte after it has to be refused.
        EXPECT_EQ(1, b->Append(fill.data(), c.capacity));
        EXPECT_EQ(0, b->Append("y", 1));
    }
    // The fixed creators ignore their argument; every value above 4 selects the heap creator.
    EXPECT_EQ(GetBufferCreator(0), GetBufferCreator(0));
    EXPECT_NE(GetBufferCreator(0), GetBufferCreator(1));
    EXPECT_EQ(GetBufferCreator(5), GetBufferCreator(100));
    EXPECT_EQ(GetBufferCreator(5), GetBufferCreator(-1));
    // Class 2 called with 7 still gives 4096 bytes, which shows that the argument is ignored.
    Owned fixed(GetBufferCreator(2)(7));
    EXPECT_EQ(4096u, fixed->GetCapacity());
}

// Taken as unsigned 32-bit, -1 is 4294967295 bytes. The creator still returns a buffer object, but
// one with capacity 0, so callers have to look at the capacity as well as the pointer.
TEST_F(BufferTest, HeapBufferWithoutStorageRefusesData) {
    // A negative size class is an enormous capacity once taken unsigned: no storage.
    Owned b(GetBufferCreator(-1)(-1));
    ASSERT_NE(nullptr, b.buffer);
    EXPECT_EQ(0u, b->GetCapacity());
    EXPECT_EQ(0, b->Append("a", 1));
    EXPECT_EQ(1, b->Append("", 0));
    EXPECT_EQ(0u, b->GetLength());
}

// Walks one 8-byte buffer through filling, peeking, reading and consuming. Each step starts from
// the contents the previous one left, so the order matters.
TEST_F(BufferTest, AppendReadPeekConsume) {
    Owned b(GetBufferCreator(5)(8));
    ASSERT_EQ(8u, b->GetCapacity());

    EXPECT_EQ(1, b->AppendString(""));
    EXPECT_EQ(0u, b->GetLength());
    EXPECT_EQ(1, b->AppendString("abc"));
    EXPECT_EQ(1, b->Append("defgh", 5));
    EXPECT_EQ("abcdefgh", Contents(b.buffer));
    EXPECT_EQ(0u, b->GetFreeSpace());
    // The write position is the data start plus the length, here one past the storage because the
    // buffer is full.
    EXPECT_EQ(b->GetData() + 8, b->GetWritePtr());
    // Zero bytes fit into a full buffer; one more byte does not, and nothing changes.
    EXPECT_EQ(1, b->Append("z", 0));
    EXPECT_EQ(0, b->Append("z", 1));
    EXPECT_EQ("abcdefgh", Contents(b.buffer));

    char out[16] = {};
    // Asking for 9 of 8 bytes fails as a whole instead of giving a short result; Read and Consume
    // below follow the same rule.
    EXPECT_EQ(0, b->Peek(out, 9));
    EXPECT_EQ(1, b->Peek(out, 3));
    EXPECT_EQ(0, memcmp(out, "abc", 3));
    EXPECT_EQ(8u, b->GetLength());

    EXPECT_EQ(1, b->Read(out, 2));
    EXPECT_EQ(0, memcmp(out, "ab", 2));
    EXPECT_EQ("cdefgh", Contents(b.buffer));  // remaining bytes moved to the start

    // Six bytes are left after the read, so 7 is refused and the contents stay. Consuming 4 then
    // drops "cdef" and leaves "gh".
    EXPECT_EQ(0, b->Consume(7));
    EXPECT_EQ("cdefgh", Contents(b.buffer));
    EXPECT_EQ(1, b->Consume(4));
    EXPECT_EQ("gh", Contents(b.buffer));

    EXPECT_EQ(0, b->Read(out, 3));
    EXPECT_EQ(1, b->Read(out, 2));
    EXPECT_EQ(0, memcmp(out, "gh", 2));
    EXPECT_EQ(0u, b->GetLength());

    EXPECT_EQ(1, b->AppendString("xy"));
    b->Clear();
    EXPECT_EQ(0u, b->GetLength());
    EXPECT_EQ(8u, b->GetFreeSpace());
}

// Covers callers that write straight into the storage and report the count afterwards. Commit adds
// to the length and fails if the free space is too small, while SetLength replaces the length and
// clamps it.
TEST_F(BufferTest, SetLengthAndCommitForBytesWrittenInPlace) {
    Owned b(GetBufferCreator(5)(10));
    memcpy(b->GetWritePtr(), "hello", 5);
    EXPECT_EQ(1, b->Commit(5));
    EXPECT_EQ("hello", Contents(b.buffer));
    // After 5 of 10 bytes, committing 6 would pass the end, so it is refused and the length stays
    // 5; the next 5 fit exactly.
    EXPECT_EQ(0, b->Commit(6));  // 5 free
    EXPECT_EQ(5u, b->GetLength());
    EXPECT_EQ(1, b->Commit(5));
    EXPECT_EQ(10u, b->GetLength());

    b->SetLength(3);
    EXPECT_EQ("hel", Contents(b.buffer));
    b->SetLength(1000);  // clamped to the capacity
    EXPECT_EQ(10u, b->GetLength());
}

// An owner that records what comes back to it, then destroys it as the real factory does.
class RecordingFactory : public IBufferFactory {
  public:
    // These tests only give buffers back to this owner, so it has none to hand out.
    IDataBuffer* Obtain() override { return nullptr; }
    void Release(IDataBuffer* buffer) override {
        // Noted before the real factory destroys the buffer; afterwards the pointer serves only as
        // an address to compare.
        released.push_back(buffer);
        GetBufferFactory().Release(buffer);
    }
    std::vector<IDataBuffer*> released;
};

TEST_F(BufferTest, ReleaseGoesToTheOwnerOrDestroysTheBuffer) {
    // Release counts carry over between tests in one process, so only the difference is checked.
    const uint32_t before = GetBufferReleaseCount(RC_SEND_COMPLETED);

    IDataBuffer* accept = GetBufferFactory().Obtain();
    ASSERT_NE(nullptr, accept);
    EXPECT_EQ(80u, accept->GetCapacity());
    EXPECT_EQ(m_iLiveAtStart + 1, GetLiveBufferCount());

    RecordingFactory owner;
    // From here Release hands the buffer to this owner, which passes it on to the real factory.
    accept->SetOwner(&owner);
    accept->Release(RC_SEND_COMPLETED);
    ASSERT_EQ(1u, owner.released.size());
    EXPECT_EQ(accept, owner.released[0]);
    EXPECT_EQ(m_iLiveAtStart, GetLiveBufferCount());

    IDataBuffer* plain = GetBufferCreator(0)(0);
    ASSERT_NE(nullptr, plain);
    plain->Release(RC_SEND_COMPLETED);  // no owner: destroys itself
    EXPECT_EQ(1u, owner.released.size());
    EXPECT_EQ(m_iLiveAtStart, GetLiveBufferCount());
    // Two releases add exactly two: the one that went through the owner and on to the factory was
    // counted once.
    EXPECT_EQ(before + 2, GetBufferReleaseCount(RC_SEND_COMPLETED));
}

// Links buffers from two creators and the factory, so one walk has to free each in its own way.
// Releasing the head is enough: the live count falls by three and the code's count rises by three.
TEST_F(BufferTest, ReleaseBufferChainReleasesEveryBuffer) {
    const uint32_t before = GetBufferReleaseCount(RC_SEND_DISCARDED);
    IDataBuffer* a = GetBufferCreator(0)(0);
    IDataBuffer* b = GetBufferCreator(1)(1);
    IDataBuffer* c = GetBufferFactory().Obtain();
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
    a->SetNext(b);
    b->SetNext(c);
    EXPECT_EQ(m_iLiveAtStart + 3, GetLiveBufferCount());

    ReleaseBufferChain(a, RC_SEND_DISCARDED);
    EXPECT_EQ(m_iLiveAtStart, GetLiveBufferCount());
    EXPECT_EQ(before + 3, GetBufferReleaseCount(RC_SEND_DISCARDED));

    // An empty chain is allowed and counts nothing.
    ReleaseBufferChain(nullptr, RC_SEND_DISCARDED);
    EXPECT_EQ(before + 3, GetBufferReleaseCount(RC_SEND_DISCARDED));
}

// Releases one buffer with the success code and checks that only that counter moves.
TEST_F(BufferTest, ReleaseCountsAreKeptPerCode) {
    const uint32_t orphan = GetBufferReleaseCount(RC_ORPHAN_SUCCESS);
    const uint32_t failed = GetBufferReleaseCount(RC_ORPHAN_FAILURE);
    GetBufferCreator(0)(0)->Release(RC_ORPHAN_SUCCESS);
    EXPECT_EQ(orphan + 1, GetBufferReleaseCount(RC_ORPHAN_SUCCESS));
    EXPECT_EQ(failed, GetBufferReleaseCount(RC_ORPHAN_FAILURE));
}

}  // namespace
}  // namespace vlt
