// zString as a memory stream, and the zStream defaults.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "zstream.h"
#include "zstring.h"

using zkit::zStream;
using zkit::zString;

namespace {

// The tests drive zString mostly as a stream and check its cursor, length, capacity and block
// address step by step. Cursor and content are separate state: Write and Read move both or only
// the cursor, while Assign replaces the content and leaves the cursor where it was, so later
// stream calls have to bring it back inside. Capacities are checked as exact numbers, so a change
// to the growth rule shows up here. Content copies by length and therefore keeps zero bytes.
std::string Content(const zString& s) {
    return std::string(s.GetText(), s.GetLength());
}

// A stream that overrides nothing.
class BareStream : public zStream {};

}  // namespace

TEST(StreamDefaults, DoNothingAndReportZero) {
    BareStream stream;
    char byte = 'x';
    EXPECT_EQ(0, stream.Seek(5, 0));
    EXPECT_EQ(0, stream.Read(&byte, 1));
    EXPECT_EQ(0, stream.Write(&byte, 1));
    EXPECT_EQ(0, stream.SetPos(9));
    EXPECT_EQ(0, stream.GetPos());
    EXPECT_EQ(0, stream.GetSize());
    stream.SetSize(10);
    EXPECT_EQ(0, stream.GetSize());
    // Position 0 and size 0 are equal, so a stream without content counts as being at its end.
    EXPECT_EQ(1, stream.IsEof());
    EXPECT_EQ('x', byte);
}

TEST(MemoryStream, NewStreamIsEmptyAndAtItsEnd) {
    zString s;
    zStream& stream = s;
    char buffer[4] = {'q', 'q', 'q', 'q'};
    EXPECT_EQ(0, stream.GetSize());
    EXPECT_EQ(0, stream.GetPos());
    EXPECT_EQ(1, stream.IsEof());
    EXPECT_EQ(0, stream.Read(buffer, 4));
    EXPECT_EQ('q', buffer[0]);
}

TEST(MemoryStream, WriteToANewStreamGrowsExactly) {
    zString s;
    zStream& stream = s;
    EXPECT_EQ(3, stream.Write("abc", 3));
    EXPECT_EQ(3, s.GetLength());
    // The capacity is the length plus 4, here 3 + 4 = 7.
    EXPECT_EQ(7u, s.GetCapacity());
    EXPECT_EQ(3, stream.GetPos());
    EXPECT_EQ("abc", Content(s));
    // A zero byte stands behind the content and is not part of the length.
    EXPECT_EQ(0, s.GetText()[3]);
    EXPECT_EQ(1, stream.IsEof());
    stream.SetPos(1);
    EXPECT_EQ(0, stream.IsEof());
}

TEST(MemoryStream, SeekClampsIntoTheContent) {
    struct Case {
        int32_t from, offset;
        uint32_t origin;
        int32_t want;
    };
    // A memory stream clamps where a file seek fails: -100 from position 2 gives 0, and 10 from
    // the start gives 3. An origin other than 0, 1 or 2 leaves the cursor where it is. The
    // INT32_MAX and INT32_MIN rows need a sum that does not overflow, or 2 + INT32_MAX would wrap
    // and clamp to the wrong end.
    const Case cases[] = {
        {1, -1, 0, 0},        {1, 10, 0, 3},        {1, 2, 0, 2},         {0, -1, 2, 2},
        {0, 5, 2, 3},         {2, 1, 1, 3},         {2, -1, 1, 1},        {2, -100, 1, 0},
        {1, 5, 7, 1},         {3, 5, 7, 3},         {1, 0, 3, 1},         {2, INT32_MAX, 1, 3},
        {2, INT32_MIN, 1, 0}, {0, INT32_MIN, 2, 0}, {0, INT32_MAX, 2, 3},
    };
    zString s;
    s.Write("abc", 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "from " << c.from << " Seek(" << c.offset << ", " << c.origin << ")");
        ASSERT_EQ(c.from, s.SetPos(c.from));
        EXPECT_EQ(c.want, s.Seek(c.offset, c.origin));
        EXPECT_EQ(c.want, s.GetPos());
    }
    EXPECT_EQ(3, s.SetPos(50));
    EXPECT_EQ(0, s.SetPos(-50));
    EXPECT_EQ(3, s.GetSize());
}

TEST(MemoryStream, WriteOverwritesThenAppends) {
    struct Case {
        int32_t position;
        const char* bytes;
        std::string want;
        int32_t wantPos;
    };
    const Case cases[] = {
        {1, "WXYZ", "aWXYZ", 5},  // two overwrite, two are appended
        {0, "W", "Wbc", 1},       // inside
        {1, "WX", "aWX", 3},      // exactly up to the end
        {3, "WX", "abcWX", 5},    // at the end: appended
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        zString s("abc");
        s.SetPos(c.position);
        uint32_t count = static_cast<uint32_t>(strlen(c.bytes));
        // For "WXYZ" at position 1, W and X replace the two bytes up to the old end, Y and Z
        // extend the length from 3 to 5, and the cursor ends at 5.
        EXPECT_EQ(static_cast<int32_t>(count), s.Write(c.bytes, count));
        EXPECT_EQ(c.want, Content(s));
        EXPECT_EQ(c.wantPos, s.GetPos());
        EXPECT_EQ(0, s.GetText()[s.GetLength()]);
    }
    zString s("abc");
    s.SetPos(1);
    // Writing nothing must not cut off the bytes behind the cursor, move it or grow the block.
    EXPECT_EQ(0, s.Write("Z", 0));
    EXPECT_EQ("abc", Content(s));
    EXPECT_EQ(1, s.GetPos());
    EXPECT_EQ(7u, s.GetCapacity());
}

TEST(MemoryStream, ReadStopsAtTheEnd) {
    zString s("abc");
    char buffer[10] = {0};
    s.SetPos(1);
    EXPECT_EQ(2, s.Read(buffer, 10));
    // Read puts no terminator behind the bytes, so the comparison passes their count.
    EXPECT_EQ(std::string("bc"), std::string(buffer, 2));
    EXPECT_EQ(3, s.GetPos());
    EXPECT_EQ(0, s.Read(buffer, 10));
    s.SetPos(0);
    EXPECT_EQ(1, s.Read(buffer, 1));
    EXPECT_EQ('a', buffer[0]);
    EXPECT_EQ(1, s.GetPos());
}

TEST(MemoryStream, SetSizeShrinksInPlaceAndZeroReleases) {
    zString s;
    s.Write("abc", 3);
    // The address of the first byte stands for the block, so an equal address later means that
    // nothing was moved.
    const char* block = &s.GetAt(0);
    s.SetSize(1);
    EXPECT_EQ(1, s.GetLength());
    EXPECT_EQ(1, s.GetPos()) << "the cursor is pulled back to the new end";
    EXPECT_EQ(7u, s.GetCapacity());
    EXPECT_EQ(block, &s.GetAt(0)) << "shrinking keeps the block";
    EXPECT_EQ(0, s.GetAt(1));

    s.SetSize(5);  // below the capacity: same block, zero behind the new length
    EXPECT_EQ(5, s.GetLength());
    EXPECT_EQ(block, &s.GetAt(0));
    // Six bytes are compared: the five of the content and the zero behind them.
    EXPECT_EQ(std::string("a\0\0\0\0\0", 6), std::string(s.GetText(), 6))
        << "the added bytes read as zeros, not as the old content";
    EXPECT_EQ(1, s.GetPos());

    s.SetSize(7);  // reaching the capacity grows to length + 4
    EXPECT_EQ(11u, s.GetCapacity());

    // A string that was never filled has no block, so its first byte gives the address to compare
    // with once the block is released.
    zString fresh;
    s.SetSize(0);
    EXPECT_EQ(0, s.GetLength());
    EXPECT_EQ(0u, s.GetCapacity());
    EXPECT_EQ(0, s.GetPos());
    EXPECT_EQ(&fresh.GetAt(0), &s.GetAt(0)) << "no block: the shared zero byte";
}

TEST(MemoryStream, GrowthIsLengthPlusFour) {
    zString s;
    std::vector<std::pair<int32_t, uint32_t>> changes;  // (length, capacity) at each growth
    uint32_t capacity = 0;
    for (int i = 0; i < 20; ++i) {
        char byte = static_cast<char>('a' + i);
        ASSERT_EQ(1, s.Write(&byte, 1));
        if (s.GetCapacity() != capacity) {
            capacity = s.GetCapacity();
            changes.emplace_back(s.GetLength(), capacity);
        }
    }
    // The terminator needs room too, so a capacity of 5 holds at most 4 characters. The fifth
    // makes the length reach the capacity, which then grows to 5 + 4 = 9.
    std::vector<std::pair<int32_t, uint32_t>> expected = {
        {1, 5}, {5, 9}, {9, 13}, {13, 17}, {17, 21}};
    EXPECT_EQ(expected, changes);
    EXPECT_EQ("abcdefghijklmnopqrst", Content(s));
}

TEST(MemoryStream, BlockMovesOnlyWhenItsSizeClassChanges) {
    // Capacity is length + 4 and every block carries an 8-byte header: the block leaves the
    // 64-byte class at length 53, the 256-byte class at 245, the 1024-byte class at 1013.
    zString s;
    // Growing from one byte at a time, the capacity changes at lengths 1, 5, 9 and so on. At 49
    // the block needs 49 + 4 + 8 = 61 bytes and still fits the 64-byte class, while at 53 it needs
    // 65 and has to move.
    s.Write("x", 1);
    const char* block = &s.GetAt(0);
    std::vector<int32_t> moves;
    while (s.GetLength() < 1100) {
        char byte = static_cast<char>('a' + s.GetLength() % 26);
        ASSERT_EQ(1, s.Write(&byte, 1));
        if (&s.GetAt(0) != block) {
            block = &s.GetAt(0);
            moves.push_back(s.GetLength());
        }
    }
    EXPECT_EQ((std::vector<int32_t>{53, 245, 1013}), moves);
    // Index 0 holds the "x" written before the loop, so the letter pattern starts at 1.
    for (int32_t i = 1; i < s.GetLength(); ++i) {
        ASSERT_EQ(static_cast<char>('a' + i % 26), s.GetAt(i)) << "content moved intact";
    }
}

TEST(MemoryStream, SizeAndPositionPullACursorBeyondTheEndBack) {
    zString s("0123456789");
    s.SetPos(10);
    s.Assign("xyz");  // the cursor stays at 10
    EXPECT_EQ(3, s.GetSize());
    EXPECT_EQ(3, s.GetPos());

    zString t("0123456789");
    t.SetPos(10);
    t.Assign("xyz");
    char byte;
    // A second string is needed because the size and position calls above have already corrected
    // the cursor of the first. Here Read is the first call to meet a cursor at 10 in a content of
    // 3.
    EXPECT_EQ(0, t.Read(&byte, 1)) << "reading past the end gives nothing";
    EXPECT_EQ(2, t.Write("uv", 2)) << "writing past the end appends";
    EXPECT_EQ("xyzuv", Content(t));
    EXPECT_EQ(5, t.GetPos());

    // The write itself leaves the cursor behind the bytes it appended, inside the content: one
    // back from there is the last written byte.
    zString u("0123456789");
    u.SetPos(10);
    u.Assign("xyz");
    EXPECT_EQ(2, u.Write("uv", 2));
    // GetPos is left out before this step, because it pulls the cursor back itself and would hide
    // one that the write had left outside.
    EXPECT_EQ(4, u.Seek(-1, 1));
    EXPECT_EQ(1, u.Read(&byte, 1));
    EXPECT_EQ('v', byte);
}
