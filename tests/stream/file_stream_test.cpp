// zHandleStream, zFileStream, zLogFile and the engine log file object.
#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"
#include "zfilestream.h"
#include "zlogfile.h"

using namespace zkit;

namespace {

// These tests run zFileStream, zHandleStream and zLogFile on real files in a directory made for
// each test. What a stream did is checked twice: through its own return values, and from outside
// by ReadFile for the bytes and OthersCanRead for the sharing. OthersCanRead doubles as a test of
// whether a handle is still open, because a file held without sharing becomes readable again once
// its holder has closed it.
class FileStreamTest : public TempDirTest {
  protected:
    // Whether another opener can get the file for reading, sharing everything.
    bool OthersCanRead(const std::string& path) {
        // ZF_CREATE is left out, so a missing file also gives false: call this only for a path
        // that exists, or the answer says nothing about sharing.
        int h = zFileOpen(path.c_str(), ZF_READ | ZF_SHARE_DENY_NONE);
        if (h < 0) {
            return false;
        }
        zFileClose(h);
        return true;
    }
};

}  // namespace

TEST_F(FileStreamTest, ClosedStreamReportsFailure) {
    zFileStream stream;
    char byte = 0;
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(0, stream.Read(&byte, 1));
    EXPECT_EQ(0, stream.Write("x", 1));
    // A closed stream answers 0 for transfers but -1 for positions and sizes, so a Read of 0 alone
    // does not tell a closed stream from the end of a file.
    EXPECT_EQ(-1, stream.Seek(0, 0));
    EXPECT_EQ(-1, stream.GetPos());
    EXPECT_EQ(-1, stream.GetSize());
    zHandleStream handles;
    EXPECT_EQ(-1, handles.GetHandle());
    EXPECT_EQ(-1, handles.Seek(0, 2));
    EXPECT_EQ(0, handles.Write("x", 1));
}

TEST_F(FileStreamTest, StreamOperationsGoToTheFile) {
    std::string path = Path("data");
    zFileStream stream;
    ASSERT_EQ(1, stream.Open(path.c_str(), ZF_READWRITE | ZF_CREATE));
    EXPECT_EQ(6, stream.Write("abcdef", 6));
    EXPECT_EQ(6, stream.GetPos());
    EXPECT_EQ(1, stream.IsEof());
    EXPECT_EQ(2, stream.SetPos(2));
    EXPECT_EQ(6, stream.GetSize());
    EXPECT_EQ(2, stream.GetPos()) << "GetSize seeks back";
    EXPECT_EQ(0, stream.IsEof());
    char buffer[8] = {0};
    // Four bytes lie between position 2 and size 6, so the request for 8 is cut short. The zeroed
    // buffer supplies the terminator that the string comparison needs.
    EXPECT_EQ(4, stream.Read(buffer, 8));
    EXPECT_STREQ("cdef", buffer);
    EXPECT_EQ(0, stream.Read(buffer, 8));
    EXPECT_EQ(-1, stream.Seek(-1, 0)) << "the platform's failure value";
    EXPECT_EQ(6, stream.GetPos());
    stream.SetSize(1);  // does nothing for files
    EXPECT_EQ(6, stream.GetSize());
    stream.Close();
    EXPECT_FALSE(stream.IsOpen());
    // A second Close on a stream that is already closed has to be harmless.
    stream.Close();
    EXPECT_EQ("abcdef", ReadFile(path));
}

TEST_F(FileStreamTest, OpenModes) {
    std::string path = Path("f");
    zFileStream stream;
    EXPECT_EQ(0, stream.Open(path.c_str(), ZF_READ)) << "missing file";
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(0, stream.Open(path.c_str(), 3)) << "invalid word";
    EXPECT_FALSE(Exists(path));

    WriteFile(path, "existing content");
    // The word stands alone, without access or sharing bits. zFileOpen refuses this same word, so
    // the stream has to handle it itself and choose read and write access without sharing.
    ASSERT_EQ(1, stream.Open(path.c_str(), ZF_CREATE_ALWAYS));
    EXPECT_EQ(0, stream.GetSize());
    EXPECT_EQ(1, stream.IsEof());
    EXPECT_EQ("", ReadFile(path));
    EXPECT_FALSE(OthersCanRead(path)) << "created without sharing";
    EXPECT_EQ(2, stream.Write("rw", 2));
    stream.SetPos(0);
    char buffer[2];
    EXPECT_EQ(2, stream.Read(buffer, 2)) << "created for reading and writing";
}

TEST_F(FileStreamTest, OpeningClosesTheOldFileEvenWhenTheNewOpenFails) {
    std::string held = Path("held");
    zFileStream stream;
    ASSERT_EQ(1, stream.Open(held.c_str(), ZF_READWRITE | ZF_SHARE_EXCLUSIVE | ZF_CREATE));
    EXPECT_FALSE(OthersCanRead(held));
    // The new path does not exist, so this open fails after the old file has been given up: the
    // stream ends closed and does not fall back to the held file.
    EXPECT_EQ(0, stream.Open(Path("missing").c_str(), ZF_READ));
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_TRUE(OthersCanRead(held));
}

TEST_F(FileStreamTest, OnlyTheFileStreamClosesItsHandle) {
    std::string path = Path("owned");
    int h = zFileOpen(path.c_str(), ZF_WRITE | ZF_CREATE);
    ASSERT_GE(h, 0);
    {
        zHandleStream borrowed;
        // The handle is only lent. The stream writes at the handle's own position, so the later
        // direct write of "def" lands behind "abc".
        borrowed.SetHandle(h);
        EXPECT_EQ(3, borrowed.Write("abc", 3));
    }
    EXPECT_EQ(3, zFileWrite(h, "def", 3)) << "the handle stream left the handle open";
    // zFileClose returns nonzero for success and 0 for failure, the reverse of the C library's
    // close.
    EXPECT_NE(0, zFileClose(h));
    EXPECT_EQ("abcdef", ReadFile(path));

    {
        zFileStream owner;
        ASSERT_EQ(1, owner.Open(path.c_str(), ZF_READ | ZF_SHARE_EXCLUSIVE));
        EXPECT_FALSE(OthersCanRead(path));
    }
    EXPECT_TRUE(OthersCanRead(path)) << "destroying the file stream closed its file";
}

TEST_F(FileStreamTest, LogFileAppendsAndHoldsTheFile) {
    std::string path = Path("engine.log");
    WriteFile(path, "0123456789");
    {
        zLogFile log;
        EXPECT_EQ(0, log.GetLevel());
        ASSERT_EQ(1, log.Open(path.c_str(), 7));
        EXPECT_EQ(7, log.GetLevel());
        EXPECT_EQ(10, log.GetSize());
        // A log file opens positioned at its end, here 10, so the first write extends the old
        // content instead of overwriting it.
        EXPECT_EQ(log.GetSize(), log.GetPos());

        // While it is open nobody else gets the file, not even another log file.
        EXPECT_FALSE(OthersCanRead(path));
        EXPECT_EQ(-1, zFileOpen(path.c_str(), ZF_WRITE | ZF_SHARE_DENY_NONE));
        zLogFile second;
        // The refused open must not store its level: second stays at 0 and does not take the 3.
        EXPECT_EQ(0, second.Open(path.c_str(), 3));
        EXPECT_EQ(0, second.GetLevel()) << "a failed open keeps the level";

        EXPECT_EQ(3, log.Write("abc", 3));
        char byte;
        EXPECT_EQ(0, log.Read(&byte, 1)) << "write access only";
    }
    EXPECT_EQ("0123456789abc", ReadFile(path)) << "content kept, writes appended";
    EXPECT_TRUE(OthersCanRead(path)) << "destruction closed it";

    zLogFile log;
    ASSERT_EQ(1, log.Open(Path("new.log").c_str(), 2));
    EXPECT_EQ(0, log.GetSize());
    // The directory above the file is missing, so the open fails. The level stays 2 although the
    // file it was set with is closed by then.
    EXPECT_EQ(0, log.Open(Path("no/such/dir.log").c_str(), 9));
    EXPECT_FALSE(log.IsOpen()) << "the old file is closed first";
    EXPECT_EQ(2, log.GetLevel());
    EXPECT_TRUE(OthersCanRead(Path("new.log")));
}

TEST(EngineLogFile, ExistsClosedFromLoad) {
    zLogFile& log = zGetEngineLogFile();
    EXPECT_EQ(&log, &zGetEngineLogFile());
    EXPECT_FALSE(log.IsOpen());
    EXPECT_EQ(0, log.GetLevel());
    EXPECT_TRUE(log.GetLock().TryLock()) << "nothing holds its lock";
    // The object is shared by the whole process, so the lock taken by TryLock has to be given
    // back.
    log.GetLock().Unlock();
}
