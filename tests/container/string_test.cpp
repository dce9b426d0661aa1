// zString as a string: empty forms, assignment and appending, byte access, copies, aliasing
// sources and refused growth.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "zexception.h"
#include "zstring.h"

using zkit::zString;

namespace {

std::string Content(const zString& s) {
    return std::string(s.GetText(), s.GetLength());
}

// Runs `grow` and expects the GB2312 text to be thrown as a char*.
template <class F>
void ExpectRefused(F grow) {
    bool caught = false;
    try {
        grow();
    } catch (char* text) {
        caught = true;
        EXPECT_EQ(zkit::zTextCreateMemoryFailed, text);
        EXPECT_EQ(0, memcmp(zkit::zTextCreateMemoryFailed, text, 14));
    }
    EXPECT_TRUE(caught) << "growth was not refused";
}

}  // namespace

TEST(String, NewStringIsEmptyWithoutABlock) {
    zString s;
    EXPECT_EQ(0, s.GetLength());
    EXPECT_EQ(0u, s.GetCapacity());
    ASSERT_NE(nullptr, s.GetText());
    EXPECT_STREQ("", s.GetText());
    EXPECT_EQ(0, s.GetAt(0));
    EXPECT_EQ(0, s.GetAt(-1));
    EXPECT_EQ(0, s.GetAt(5));
}

TEST(String, EmptyAssignmentKeepsTheBlockButGetTextIsTheSharedEmptyText) {
    zString fresh;
    zString s("abcdef");
    s.SetPos(4);
    uint32_t capacity = s.GetCapacity();
    s.Assign("");
    EXPECT_EQ(0, s.GetLength());
    EXPECT_EQ(0, s.GetPos());
    EXPECT_EQ(capacity, s.GetCapacity()) << "the block is kept";
    EXPECT_EQ(0, s.GetAt(0)) << "its first byte is zeroed";
    EXPECT_NE(s.GetText(), &s.GetAt(0)) << "GetText must not hand out the block";
    EXPECT_EQ(fresh.GetText(), s.GetText());

    s.Assign("xyz", 0);  // zero bytes: the same
    EXPECT_EQ(0, s.GetLength());
    s.Assign(static_cast<const char*>(nullptr));
    EXPECT_EQ(0, s.GetLength());
}

TEST(String, AppendBuildsTheConcatenationWithATerminator) {
    zString s;
    s.Append('/');
    s.Append("dir");
    s.Append("ab", 1);
    s.Append(static_cast<const char*>(nullptr));
    s.Append("", 0);
    EXPECT_EQ("/dira", Content(s));
    EXPECT_EQ(0, s.GetText()[5]);
    EXPECT_EQ(0, s.GetPos()) << "appending does not move the cursor";
}

TEST(String, BytesAreNotInterpreted) {
    const char bytes[] = {'a', 0, '\xb7', 0, 'z'};
    zString s;
    s.Assign(bytes, 5);
    EXPECT_EQ(5, s.GetLength());
    zString copy(s);
    ASSERT_EQ(5, copy.GetLength());
    EXPECT_EQ(0, memcmp(bytes, copy.GetText(), 5));
    EXPECT_EQ('\xb7', copy.GetAt(2));
}

TEST(String, GetAtClampsToTheTerminator) {
    zString s("abc");
    struct Case {
        int32_t index;
        char want;
    };
    const Case cases[] = {{0, 'a'}, {2, 'c'}, {3, 0}, {4, 0}, {1000, 0}, {-1, 0}, {INT32_MIN, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(c.want, s.GetAt(c.index));
    }
    EXPECT_EQ(&s.GetAt(3), &s.GetAt(-1)) << "out-of-range indexes give the terminating byte";
    EXPECT_EQ(&s.GetAt(3), &s.GetAt(99));
}

TEST(String, CopiesAreIndependent) {
    zString original("hello");
    zString copy(original);
    zString assigned;
    assigned = original;
    EXPECT_NE(original.GetText(), copy.GetText());
    EXPECT_NE(original.GetText(), assigned.GetText());
    copy.Append(" world");
    assigned.SetPos(0);
    assigned.Write("J", 1);
    EXPECT_EQ("hello", Content(original));
    EXPECT_EQ("hello world", Content(copy));
    EXPECT_EQ("Jello", Content(assigned));

    original = original;  // self-assignment keeps the content
    EXPECT_EQ("hello", Content(original));
    zString empty;
    zString emptyCopy(empty);
    EXPECT_EQ(0, emptyCopy.GetLength());
}

TEST(String, AssignKeepsACursorBeyondTheNewEnd) {
    zString s("0123456789AB");
    s.SetPos(10);
    s.Assign("xyz");
    EXPECT_EQ(3, s.GetLength());
    // The cursor still stands at 10: eight back from there is 2 (from 3 it would clamp to 0).
    EXPECT_EQ(2, s.Seek(-8, 1));
}

TEST(String, SourcesInsideTheStringSurviveTheBlockMoving) {
    zString s("abcdefgh");
    for (int i = 0; i < 10; ++i) {
        s.Append(s.GetText(), static_cast<uint32_t>(s.GetLength()));
    }
    ASSERT_EQ(8 << 10, s.GetLength());
    for (int32_t i = 0; i < s.GetLength(); ++i) {
        ASSERT_EQ("abcdefgh"[i % 8], s.GetAt(i)) << "at " << i;
    }
    s.Assign(s.GetText() + 2, 3);
    EXPECT_EQ("cde", Content(s));
    s.Append(s.GetText());
    EXPECT_EQ("cdecde", Content(s));
}

TEST(String, RefusedGrowthThrowsTheTextAndChangesNothing) {
    zString s("abc");
    s.SetPos(2);
    const char* text = s.GetText();
    uint32_t capacity = s.GetCapacity();
    ExpectRefused([&] { s.SetSize(zString::MAX_LENGTH + 1); });
    ExpectRefused([&] { s.SetSize(-1); });
    // Nothing is read from the source: the length alone is refused.
    ExpectRefused([&] { s.Append("x", 0xFFFFFFFFu); });
    EXPECT_EQ("abc", Content(s));
    EXPECT_EQ(text, s.GetText());
    EXPECT_EQ(capacity, s.GetCapacity());
    EXPECT_EQ(2, s.GetPos());

    // A write that reaches past the end overwrites up to the end first; those bytes stay
    // written when the growth for the rest is refused. Length and cursor stay.
    s.SetPos(1);
    ExpectRefused([&] { s.Write("xy", 0xFFFFFFF0u); });
    EXPECT_EQ("axy", Content(s));
    EXPECT_EQ(1, s.GetPos());
    EXPECT_EQ(capacity, s.GetCapacity());
}
