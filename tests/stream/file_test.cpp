// The file functions: mode words, opening and creating, reads, writes and seeks, sharing between
// openers, file times, directories, and the splitter under them.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "zfile.h"

#ifndef _WIN32
#include <unistd.h>
#include <utime.h>
#endif

using namespace zkit;

namespace {

// The file functions are run on real files in a fresh directory for each test, mostly from tables
// of cases with the expected result beside the input. Many cases reuse one path, so Handle has to
// close what a scope opened before the next case starts, or the sharing rules would refuse it. The
// raw functions report failure as -1, with zFileClose and the yes-or-no queries giving 0. The
// token list and character set tests at the end work in memory and need no directory.
class FileTest : public TempDirTest {};

// Closes a handle at the end of a scope.
struct Handle {
    explicit Handle(int h) : value(h) {}
    ~Handle() {
        // A negative value is a failed open with nothing to close, so a test can wrap the result
        // first and check it afterwards.
        if (value >= 0) {
            zFileClose(value);
        }
    }
    // A copy would close the same handle a second time.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    int value;
};

}  // namespace

TEST_F(FileTest, InvalidModeWordsTouchNothing) {
    // Four of these words carry ZF_CREATE with an otherwise bad field. The mode therefore has to
    // be checked before anything is created, or the file would be left behind by a call that
    // failed.
    const uint32_t modes[] = {3,
                              ZF_CREATE | 3,
                              ZF_CREATE | ZF_WRITE | 0x50,
                              ZF_CREATE | ZF_READWRITE | 0x60,
                              ZF_CREATE | 0xF0,
                              ZF_CREATE_ALWAYS};
    std::string path = Path("untouched");
    for (uint32_t mode : modes) {
        SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << mode);
        EXPECT_EQ(-1, zFileOpen(path.c_str(), mode));
        EXPECT_FALSE(Exists(path));
    }
    // Bits outside the fields are ignored.
    Handle h(zFileOpen(path.c_str(), ZF_WRITE | ZF_CREATE | 0x8000 | 0x200 | 0x8));
    EXPECT_GE(h.value, 0);
    EXPECT_TRUE(Exists(path));
}

TEST_F(FileTest, OpenCreatesOnlyWithCreateAndKeepsContent) {
    std::string path = Path("f");
    EXPECT_EQ(-1, zFileOpen(path.c_str(), ZF_READ));
    EXPECT_EQ(-1, zFileOpen(path.c_str(), ZF_WRITE | ZF_SHARE_DENY_NONE));
    EXPECT_FALSE(Exists(path));
    {
        Handle h(zFileOpen(path.c_str(), ZF_WRITE | ZF_CREATE));
        ASSERT_GE(h.value, 0);
        // Seeking by 0 from the end returns the size, so 0 shows that the created file is empty.
        EXPECT_EQ(0, zFileSeek(h.value, 0, 2));
    }
    EXPECT_EQ("", ReadFile(path));
    WriteFile(path, "0123456789");
    {
        // ZF_CREATE on a file that exists opens it as it is, without emptying it, and without
        // ZF_APPEND the position starts at 0.
        Handle h(zFileOpen(path.c_str(), ZF_READWRITE | ZF_CREATE));
        ASSERT_GE(h.value, 0);
        EXPECT_EQ(0, zFileSeek(h.value, 0, 1)) << "opened at the start";
    }
    EXPECT_EQ("0123456789", ReadFile(path));
    EXPECT_EQ(-1, zFileOpen(nullptr, ZF_READ));
    EXPECT_EQ(-1, zFileOpen(Dir().c_str(), ZF_READ)) << "a directory is not a file";
    // ZF_CREATE makes the file itself but not the missing directory above it.
    EXPECT_EQ(-1, zFileOpen(Path("missing/f").c_str(), ZF_WRITE | ZF_CREATE));
}

TEST_F(FileTest, AppendStartsAtTheEnd) {
    std::string path = Path("log");
    WriteFile(path, "0123456789");
    {
        Handle h(zFileOpen(path.c_str(), ZF_WRITE | ZF_CREATE | ZF_APPEND));
        ASSERT_GE(h.value, 0);
        // An offset of 0 from the current position only asks where the handle stands. It is at 10,
        // so the four bytes go to offsets 10 to 13.
        EXPECT_EQ(10, zFileSeek(h.value, 0, 1));
        EXPECT_EQ(4, zFileWrite(h.value, "abcd", 4));
    }
    EXPECT_EQ("0123456789abcd", ReadFile(path));
}

TEST_F(FileTest, ReadWriteAndTheirFailures) {
    std::string path = Path("rw");
    {
        Handle h(zFileOpen(path.c_str(), ZF_READWRITE | ZF_CREATE));
        ASSERT_GE(h.value, 0);
        EXPECT_EQ(5, zFileWrite(h.value, "hello", 5));
        // The write left the position at 5, the end of the file, so without this step the read
        // below would return 0.
        EXPECT_EQ(0, zFileSeek(h.value, 0, 0));
        char buffer[16] = {0};
        EXPECT_EQ(5, zFileRead(h.value, buffer, sizeof(buffer)));
        EXPECT_STREQ("hello", buffer);
        EXPECT_EQ(0, zFileRead(h.value, buffer, sizeof(buffer))) << "at the end";
        // Writing nothing succeeds with 0, which is distinct from the failure value -1.
        EXPECT_EQ(0, zFileWrite(h.value, "", 0));
    }
    char byte;
    {
        Handle h(zFileOpen(path.c_str(), ZF_READ | ZF_SHARE_DENY_NONE));
        ASSERT_GE(h.value, 0);
        EXPECT_EQ(-1, zFileWrite(h.value, "x", 1)) << "read-only handle";
    }
    {
        Handle h(zFileOpen(path.c_str(), ZF_WRITE | ZF_SHARE_DENY_NONE));
        ASSERT_GE(h.value, 0);
        // The raw functions return -1 for missing access, where the stream classes return 0 for a
        // transfer that fails.
        EXPECT_EQ(-1, zFileRead(h.value, &byte, 1)) << "write-only handle";
    }
    EXPECT_EQ(-1, zFileRead(-1, &byte, 1));
    EXPECT_EQ(-1, zFileWrite(-1, "x", 1));
    EXPECT_EQ(-1, zFileSeek(-1, 0, 0));
    // For zFileClose 0 is the failure value. A successful close is nonzero, as checked below.
    EXPECT_EQ(0, zFileClose(-1));
    int h = zFileOpen(path.c_str(), ZF_READ);
    ASSERT_GE(h, 0);
    EXPECT_NE(0, zFileClose(h));
    EXPECT_EQ("hello", ReadFile(path));
}

TEST_F(FileTest, SeekMovesOrFailsWithoutMoving) {
    std::string path = Path("seek");
    WriteFile(path, "0123456789");
    Handle h(zFileOpen(path.c_str(), ZF_READ));
    ASSERT_GE(h.value, 0);
    struct Case {
        int32_t offset;
        uint32_t origin;
        int32_t want;  // -1: fails, position stays
    };
    // The cases run in order on one handle, and each starts where the one before left it. From 7,
    // an offset of -8 would give -1 and fails, as does the unknown origin 7, while 20 is accepted
    // although the file has 10 bytes. INT32_MAX is added once to position 5 and once to size 10;
    // both sums pass the 32-bit range and must fail instead of wrapping round.
    const Case cases[] = {{4, 0, 4},          {2, 1, 6},   {-3, 2, 7}, {0, 1, 7},
                          {-1, 0, -1},        {-8, 1, -1}, {3, 7, -1}, {20, 0, 20},
                          {0, 2, 10},         {-10, 2, 0}, {5, 0, 5},  {INT32_MAX, 1, -1},
                          {INT32_MAX, 2, -1}, {0, 1, 5}};
    int32_t position = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Seek(" << c.offset << ", " << c.origin << ")");
        EXPECT_EQ(c.want, zFileSeek(h.value, c.offset, c.origin));
        if (c.want >= 0) {
            // Only a successful seek changes the expected position, so the query below also proves
            // that a failed one moved nothing.
            position = c.want;
        }
        EXPECT_EQ(position, zFileSeek(h.value, 0, 1));
    }
    // Beyond 31 bits: the 64-bit seek reaches it, the 32-bit one reports failure.
    const int64_t far = int64_t(1) << 33;
    // The target, 8589934592, is far past the 10 bytes of the file. A seek there is allowed, and
    // the file does not grow because nothing is written.
    EXPECT_EQ(far, zFileSeek64(h.value, far, 0));
    EXPECT_EQ(far + 5, zFileSeek64(h.value, 5, 1));
    // Even a query that moves nothing fails here, since the position 8589934597 does not fit the
    // 32-bit result.
    EXPECT_EQ(-1, zFileSeek(h.value, 0, 1));
    EXPECT_EQ(10, zFileSeek64(h.value, 0, 2));
    // Ten bytes less eleven is a position before the start, which the 64-bit seek refuses as well.
    EXPECT_EQ(-1, zFileSeek64(h.value, -11, 2));
}

TEST_F(FileTest, SharingBetweenOpenersOfOneProcess) {
    struct Case {
        uint32_t first, second;
        bool secondOpens;
    };
    // The check works in both directions: the second opener's access must be allowed by the first
    // one's sharing, and the first one's access by the second's. A writer that denies nothing
    // still blocks a later reader with ZF_SHARE_DENY_WRITE, because writing is already going on.
    // Likewise a reader that denies nothing blocks a later ZF_SHARE_EXCLUSIVE.
    const Case cases[] = {
        {ZF_WRITE | ZF_SHARE_COMPAT, ZF_READ | ZF_SHARE_DENY_NONE, false},
        {ZF_WRITE | ZF_SHARE_COMPAT, ZF_WRITE | ZF_SHARE_COMPAT, false},
        {ZF_READ | ZF_SHARE_EXCLUSIVE, ZF_READ | ZF_SHARE_DENY_NONE, false},
        {ZF_READ | ZF_SHARE_DENY_NONE, ZF_READ | ZF_SHARE_EXCLUSIVE, false},
        {ZF_READ | ZF_SHARE_DENY_NONE, ZF_READ | ZF_SHARE_DENY_NONE, true},
        {ZF_READWRITE | ZF_SHARE_DENY_NONE, ZF_READWRITE | ZF_SHARE_DENY_NONE, true},
        {ZF_READ | ZF_SHARE_DENY_WRITE, ZF_READ | ZF_SHARE_DENY_WRITE, true},
        {ZF_READ | ZF_SHARE_DENY_WRITE, ZF_WRITE | ZF_SHARE_DENY_NONE, false},
        {ZF_READ | ZF_SHARE_DENY_NONE, ZF_READ | ZF_SHARE_DENY_WRITE, true},
        {ZF_WRITE | ZF_SHARE_DENY_NONE, ZF_READ | ZF_SHARE_DENY_WRITE, false},
        {ZF_WRITE | ZF_SHARE_DENY_READ, ZF_WRITE | ZF_SHARE_DENY_READ, true},
        {ZF_WRITE | ZF_SHARE_DENY_READ, ZF_READ | ZF_SHARE_DENY_NONE, false},
        {ZF_READ | ZF_SHARE_DENY_WRITE, ZF_READWRITE | ZF_SHARE_DENY_NONE, false},
        {ZF_WRITE | ZF_SHARE_DENY_READ, ZF_READWRITE | ZF_SHARE_DENY_NONE, false},
    };
    std::string path = Path("shared");
    WriteFile(path, "content");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << "first 0x" << c.first << " second 0x" << c.second);
        {
            Handle first(zFileOpen(path.c_str(), c.first));
            ASSERT_GE(first.value, 0);
            // Both handles live in the inner scope, so they are closed before the same mode is
            // tried alone. A refused open leaves -1 here, which Handle does not close.
            Handle second(zFileOpen(path.c_str(), c.second));
            EXPECT_EQ(c.secondOpens, second.value >= 0);
        }
        // Once the first is closed, nothing holds the file any more.
        Handle again(zFileOpen(path.c_str(), c.second));
        // The second mode has to work when nobody else holds the file. This shows that a refusal
        // above came from the first handle and not from the mode itself.
        EXPECT_GE(again.value, 0);
    }
    EXPECT_EQ("content", ReadFile(path));
}

TEST_F(FileTest, CreateEmptiesOnlyAFileNobodyHolds) {
    std::string path = Path("created");
    WriteFile(path, "old content");
    {
        Handle reader(zFileOpen(path.c_str(), ZF_READ | ZF_SHARE_DENY_NONE));
        ASSERT_GE(reader.value, 0);
        // The reader denies nothing, yet the create is refused, because it wants the file for
        // itself. The refusal has to come before the truncation, or the reader would lose the
        // content under its open handle.
        EXPECT_EQ(-1, zFileCreate(path.c_str()));
        EXPECT_EQ("old content", ReadFile(path)) << "a held file is not emptied";
    }
    {
        Handle created(zFileCreate(path.c_str()));
        ASSERT_GE(created.value, 0);
        EXPECT_EQ("", ReadFile(path));
        EXPECT_EQ(3, zFileWrite(created.value, "new", 3));
        // One handle both writes and reads, with a single position, so it has to go back to the
        // start before the three bytes can be read.
        EXPECT_EQ(0, zFileSeek(created.value, 0, 0));
        char buffer[4] = {0};
        EXPECT_EQ(3, zFileRead(created.value, buffer, 3)) << "read and write access";
        EXPECT_EQ(-1, zFileOpen(path.c_str(), ZF_READ | ZF_SHARE_DENY_NONE)) << "no sharing";
    }
    EXPECT_EQ("new", ReadFile(path));
    Handle fresh(zFileCreate(Path("brand_new").c_str()));
    EXPECT_GE(fresh.value, 0);
    EXPECT_TRUE(Exists(Path("brand_new")));
}

#ifndef _WIN32
TEST_F(FileTest, SharingHoldsAcrossProcesses) {
    std::string path = Path("held_by_parent");
    Handle held(zFileOpen(path.c_str(), ZF_WRITE | ZF_SHARE_COMPAT | ZF_CREATE));
    ASSERT_GE(held.value, 0);
    // A forked child is another process. Once it has closed its inherited copy of the handle,
    // only the parent holds the file: the child's own opens must fail.
    GTEST_FLAG_SET(death_test_style, "fast");
    // This runs in the child. The fast style forks without starting the test program again, which
    // is why the child inherits the open handle and the captured variables.
    auto childOpens = [&] {
        zFileClose(held.value);
        bool refused = zFileOpen(path.c_str(), ZF_READ | ZF_SHARE_DENY_NONE) == -1 &&
                       zFileCreate(path.c_str()) == -1;
        // The exit code carries the result to the parent. _exit leaves at once, without running
        // the exit handlers or flushing the stream buffers that the child copied from its parent.
        _exit(refused ? 0 : 1);
    };
    EXPECT_EXIT(childOpens(), testing::ExitedWithCode(0), "");
    // The parent's handle is untouched by the child's close.
    EXPECT_EQ(1, zFileWrite(held.value, "p", 1));
}
#endif

TEST_F(FileTest, RacingExclusiveOpenersNeverBothWin) {
    std::string path = Path("race");
    WriteFile(path, "x");
    const int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        // Both threads count themselves in and spin until the other has arrived, so that the two
        // opens start as close together as possible.
        std::atomic<int> ready{0};
        int handles[2] = {-1, -1};
        std::thread threads[2];
        for (int t = 0; t < 2; ++t) {
            threads[t] = std::thread([&, t] {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                // Each thread writes only its own element, and the array is read after both joins,
                // so it needs no lock.
                handles[t] = zFileOpen(path.c_str(), ZF_READWRITE | ZF_SHARE_EXCLUSIVE);
            });
        }
        threads[0].join();
        threads[1].join();
        // Only two winners are an error. A round in which both openers are refused passes, since
        // each may have got in the other's way.
        ASSERT_FALSE(handles[0] >= 0 && handles[1] >= 0) << "both opened in round " << round;
        // The winner has to be closed here, or the next round would start with the file already
        // held.
        for (int h : handles) {
            if (h >= 0) {
                zFileClose(h);
            }
        }
    }
}

TEST_F(FileTest, FileTimesArePackedLocalDosTimes) {
    std::string path = Path("timed");
    WriteFile(path, "t");
    EXPECT_EQ(-1, zFileTime(Path("missing").c_str()));
    EXPECT_EQ(-1, zFileTime(Dir().c_str())) << "a directory";
    EXPECT_EQ(-1, zFileTime(nullptr));
    EXPECT_EQ(0, zFileExists(Path("missing").c_str()));
    // A directory does not count as an existing file, in line with the -1 that zFileTime gives for
    // it.
    EXPECT_EQ(0, zFileExists(Dir().c_str()));
    EXPECT_EQ(1, zFileExists(path.c_str()));
    EXPECT_EQ(-1, zFileTimeOfHandle(-1));

    // Just written: within a few seconds of now, in local time.
    time_t now = time(nullptr);
    struct tm local = *localtime(&now);
    // The year fills the top seven bits, so from 2044 on, 64 years after 1980, the value is
    // negative as a signed number. The cast makes the shift bring in zeros instead of copies of
    // the sign.
    uint32_t packed = static_cast<uint32_t>(zFileTime(path.c_str()));
    EXPECT_EQ(local.tm_year + 1900 - 1980, static_cast<int>(packed >> 25));
    EXPECT_EQ(local.tm_mon + 1, static_cast<int>((packed >> 21) & 15));
    EXPECT_EQ(local.tm_mday, static_cast<int>((packed >> 16) & 31));
    // The time takes five bits for hours, six for minutes and five for seconds, which are stored
    // in steps of two.
    int seconds = static_cast<int>(((packed >> 11) & 31) * 3600 + ((packed >> 5) & 63) * 60 +
                                   (packed & 31) * 2);
    int nowSeconds = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    // The tolerance covers both the second lost by halving and the time that passes between the
    // write and the call to time.
    EXPECT_NEAR(nowSeconds, seconds, 4);

#ifndef _WIN32
    // A chosen local time: 2021-06-15 13:45:59 packs with the seconds halved.
    struct tm chosen = {};
    // struct tm counts years from 1900 and months from 0, so month 5 is June.
    chosen.tm_year = 2021 - 1900;
    chosen.tm_mon = 5;
    chosen.tm_mday = 15;
    chosen.tm_hour = 13;
    chosen.tm_min = 45;
    chosen.tm_sec = 59;
    // With -1 mktime works out itself whether daylight saving applies, so the file time converts
    // back to the same local clock time.
    chosen.tm_isdst = -1;
    struct utimbuf times = {mktime(&chosen), mktime(&chosen)};
    ASSERT_EQ(0, utime(path.c_str(), &times));
    // The year is 2021 - 1980 = 41, and 59 seconds halve to 29 with the odd second dropped. The
    // date half is 41 * 512 + 6 * 32 + 15 = 21199 and the time half 13 * 2048 + 45 * 32 + 29 =
    // 28093.
    uint32_t want = ((41u << 9 | 6u << 5 | 15u) << 16) | (13u << 11 | 45u << 5 | 29u);
    EXPECT_EQ(want, static_cast<uint32_t>(zFileTime(path.c_str())));
    Handle h(zFileOpen(path.c_str(), ZF_READ));
    ASSERT_GE(h.value, 0);
    // Asking by handle and asking by path must give the same packed value.
    EXPECT_EQ(want, static_cast<uint32_t>(zFileTimeOfHandle(h.value)));

    // Before 1980 there is no MS-DOS date.
    chosen.tm_year = 1975 - 1900;
    struct utimbuf old = {mktime(&chosen), mktime(&chosen)};
    ASSERT_EQ(0, utime(path.c_str(), &old));
    EXPECT_EQ(-1, zFileTime(path.c_str()));
    // The file is still on disk, but a time that cannot be packed makes zFileExists answer 0 as
    // well.
    EXPECT_EQ(0, zFileExists(path.c_str()));
#endif
}

TEST_F(FileTest, IsDirectory) {
    WriteFile(Path("file"), "x");
    EXPECT_EQ(1, zIsDirectory(Dir().c_str()));
    EXPECT_EQ(0, zIsDirectory(Path("file").c_str()));
    EXPECT_EQ(0, zIsDirectory(Path("missing").c_str()));
    EXPECT_EQ(0, zIsDirectory(nullptr));
}

TEST_F(FileTest, CreateDirectoriesMakesEveryLevel) {
    // The case with the path "/plain/sub" needs this file in place before the table runs.
    WriteFile(Path("plain"), "x");
    struct Case {
        std::string path;  // below the test directory; "" for none
        int want;
        std::vector<std::string> made;
    };
    const std::string d = Dir();
    std::string deep;
    // This gives 300 levels, more than the 256 pieces that a token list holds.
    for (int i = 0; i < 300; ++i) {
        deep += "/n";
    }
    // The cases share one directory, so their order matters: the second repeats the first to show
    // that levels already present count as success. Blanks around a level are trimmed, and both
    // kinds of slash separate levels. The last four paths name no level to create and give 0.
    const Case cases[] = {
        {d + "/a/b/c", 1, {"a", "a/b", "a/b/c"}},
        {d + "/a/b/c", 1, {"a/b/c"}},  // all there already
        {d + "/t/u/", 1, {"t/u"}},     // trailing separator
        {d + "/x//y", 1, {"x/y"}},     // doubled separator
        {d + "\\bs\\sub", 1, {"bs/sub"}},
        {d + "/ s1 /\t s2\t", 1, {"s1/s2"}},
        {d + "/plain/sub", 0, {}},  // a level that is a file
        {d + deep, 0, {}},          // more levels than the splitter takes
        {"", 0, {}},
        {"/", 0, {}},
        {"C:", 0, {}},
        {" \t ", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        EXPECT_EQ(c.want, zCreateDirectories(c.path.c_str()));
        for (const std::string& made : c.made) {
            EXPECT_EQ(1, zIsDirectory(Path(made).c_str())) << made;
        }
    }
    EXPECT_EQ(0, zIsDirectory(Path("plain/sub").c_str()));
    // "n" would be the first level of the path that is too deep. Its absence shows that the whole
    // path is split before any directory is made.
    EXPECT_EQ(0, zIsDirectory(Path("n").c_str())) << "a refused path creates nothing";
    EXPECT_EQ(0, zCreateDirectories(nullptr));
}

TEST(TokenList, SplitsInPlace) {
    struct Case {
        std::string text, delimiters, trim;
        std::vector<std::string> want;
    };
    // Delimiters between double quotes do not split, and the quotes stay in the piece. An empty
    // text has no pieces, but a lone delimiter has an empty one on either side, and a text of
    // blanks trims down to one empty piece. Only the ends of a piece are trimmed.
    const Case cases[] = {
        {"a,b,,c", ",", "", {"a", "b", "", "c"}},
        {" a , b ", ",", " ", {"a", "b"}},
        {"x\"a,b\"y,z", ",", "", {"x\"a,b\"y", "z"}},
        {"", ",", "", {}},
        {",", ",", "", {"", ""}},
        {"one", ",", "", {"one"}},
        {"a/b\\c", "/\\", "", {"a", "b", "c"}},
        {"  ", ",", " ", {""}},
        {"\t-a-\t;b", ";", "\t-", {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Split works inside the text it is given, so each case hands over a writable copy and the
        // table stays constant.
        std::string buffer = c.text;
        zTokenList tokens;
        int32_t count =
            tokens.Split(&buffer[0], zCharSet(c.delimiters.c_str()), zCharSet(c.trim.c_str()));
        ASSERT_EQ(static_cast<int32_t>(c.want.size()), count);
        ASSERT_EQ(count, tokens.GetCount());
        for (int32_t i = 0; i < count; ++i) {
            EXPECT_EQ(c.want[i], tokens.GetAt(i));
        }
        // An index of count is the first one past the pieces. Both it and a negative index must
        // give null instead of an old entry.
        EXPECT_EQ(nullptr, tokens.GetAt(count));
        EXPECT_EQ(nullptr, tokens.GetAt(-1));
    }

    std::string most(255, ',');  // 256 pieces fit
    zTokenList tokens;
    EXPECT_EQ(256, tokens.Split(&most[0], zCharSet(","), zCharSet()));
    // 256 commas make 257 pieces, one too many. The same list still held 256 pieces from the call
    // before, and the refusal has to drop them, not keep them or return a part.
    std::string tooMany(256, ',');
    EXPECT_EQ(-1, tokens.Split(&tooMany[0], zCharSet(","), zCharSet()));
    EXPECT_EQ(0, tokens.GetCount());
    // A null text counts as having no pieces and gives 0, not the -1 of a text with too many.
    EXPECT_EQ(0, tokens.Split(nullptr, zCharSet(","), zCharSet()));
}

TEST(CharSet, HoldsExactlyItsMembers) {
    // 0xff is negative where char is signed, so the set has to treat its characters as unsigned.
    // The loop also checks that the terminating zero of the string did not become a member.
    zCharSet set("a\x7f\xff");
    for (int c = 0; c < 256; ++c) {
        bool member = c == 'a' || c == 0x7f || c == 0xff;
        EXPECT_EQ(member, set.Contains(static_cast<unsigned char>(c))) << c;
    }
    zCharSet empty(nullptr);
    // A zero byte ends a C string, so it can get into the set only through Add.
    empty.Add(0);
    EXPECT_TRUE(empty.Contains(0));
    EXPECT_FALSE(empty.Contains(1));
}
