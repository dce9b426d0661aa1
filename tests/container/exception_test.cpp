// zException and zInvalidIndexException; the two GB2312 texts.
#include <gtest/gtest.h>

#include <string.h>

#include "zexception.h"

using zkit::zException;
using zkit::zInvalidIndexException;

namespace {

// Thirteen text bytes and the terminating zero, written as numbers so that the comparison does not
// depend on the encoding this source is saved in.
const unsigned char kInvalidIndexBytes[14] = {0xb7, 0xc7, 0xb7, 0xa8, 0xb5, 0xc4, 0xcb,
                                              0xf7, 0xd2, 0xfd, 0xd6, 0xb5, 0x21, 0x00};
const unsigned char kCreateMemoryFailedBytes[14] = {0xb4, 0xb4, 0xbd, 0xa8, 0xc4, 0xda, 0xb4,
                                                    0xe6, 0xca, 0xa7, 0xb0, 0xdc, 0x21, 0x00};

}  // namespace

TEST(ExceptionTexts, AreTheGb2312Bytes) {
    // Comparing 14 bytes takes in the terminator; the strlen checks below then show that no zero
    // comes earlier.
    EXPECT_EQ(0, memcmp(kInvalidIndexBytes, zkit::zTextInvalidIndex, 14));
    EXPECT_EQ(0, memcmp(kCreateMemoryFailedBytes, zkit::zTextCreateMemoryFailed, 14));
    EXPECT_EQ(13u, strlen(zkit::zTextInvalidIndex));
    EXPECT_EQ(13u, strlen(zkit::zTextCreateMemoryFailed));
    EXPECT_EQ(0, zkit::zTextEmpty[0]);
}

TEST(Exception, CopiesOwnTheirMessage) {
    char text[] = "bad thing";
    // Made on the heap so that it can be destroyed while its copy is still in use.
    zException* original = new zException(text, -42);
    text[0] = 'X';  // the exception copied the text when it was made
    EXPECT_STREQ("bad thing", original->GetMessage().GetText());
    EXPECT_EQ(-42, original->GetCode());

    zException copy(*original);
    // Different addresses mean the copy did not merely take over the pointer, which would dangle
    // after the delete below.
    EXPECT_NE(original->GetMessage().GetText(), copy.GetMessage().GetText());
    delete original;  // the copy keeps its own block
    EXPECT_STREQ("bad thing", copy.GetMessage().GetText());
    EXPECT_EQ(-42, copy.GetCode());

    // The target already holds a message and a code, and assignment must replace both.
    zException assigned("other", 1);
    assigned = copy;
    EXPECT_STREQ("bad thing", assigned.GetMessage().GetText());
    EXPECT_EQ(-42, assigned.GetCode());

    // A null text is accepted and reads back as an empty message.
    zException empty(nullptr, 0);
    EXPECT_STREQ("", empty.GetMessage().GetText());
}

TEST(Exception, InvalidIndexIsCaughtAsTheBaseWithCodeZero) {
    try {
        throw zInvalidIndexException();
    } catch (const zException& e) {
        EXPECT_EQ(0, e.GetCode());
        // The length is asserted first, so that the 14-byte comparison stays inside the message
        // and its terminator.
        ASSERT_EQ(13, e.GetMessage().GetLength());
        EXPECT_EQ(0, memcmp(kInvalidIndexBytes, e.GetMessage().GetText(), 14));
    }
    zInvalidIndexException first;
    zInvalidIndexException second(first);
    EXPECT_EQ(0, second.GetCode());
    EXPECT_STREQ(zkit::zTextInvalidIndex, second.GetMessage().GetText());
}

// A thrown char* matches handlers for char*, void* and const char*, through the pointer
// conversions a handler allows. Thrown as const char*, the text would slip past the first two.
TEST(Exception, BareTextsReachCharAndVoidHandlers) {
    bool asChar = false;
    try {
        zkit::zThrowText(zkit::zTextCreateMemoryFailed);
    } catch (char* text) {
        asChar = true;
        EXPECT_EQ(0, memcmp(kCreateMemoryFailedBytes, text, 14));
    }
    EXPECT_TRUE(asChar);

    bool asVoid = false;
    try {
        zkit::zThrowText(zkit::zTextEmpty);
    } catch (void* text) {
        asVoid = true;
        EXPECT_EQ(static_cast<const void*>(zkit::zTextEmpty), text);
    }
    EXPECT_TRUE(asVoid);

    bool asConstChar = false;
    try {
        zkit::zThrowText(zkit::zTextEmpty);
    } catch (const char* text) {
        asConstChar = true;
        EXPECT_STREQ("", text);
    }
    EXPECT_TRUE(asConstChar);
}
