// The file functions and streams take nothing through operator new.
#include <gtest/gtest.h>

#include <string>

#include "new_counter.h"
#include "temp_dir.h"
#include "zfile.h"
#include "zfilestream.h"
#include "zlogfile.h"
#include "zstring.h"

using namespace zkit;

// One pass through the directory, file, log, splitter and memory stream code runs between two
// readings of the operator new counter, which must agree. A deliberate allocation at the end then
// has to raise the counter by one, which proves that it was counting.
class HeapUse : public TempDirTest {};

TEST_F(HeapUse, FilesAndStreamsUseOnlyTheAllocator) {
    const std::string dirs = Path("a/b/c");
    const std::string file = Path("f");
    const std::string log = Path("log");
    // Read only after the std::string paths are built, since building them may itself call
    // operator new.
    long before = test_support::NewCalls().load();
    {
        EXPECT_EQ(1, zCreateDirectories(dirs.c_str()));
        zFileStream stream;
        EXPECT_EQ(1, stream.Open(file.c_str(), ZF_CREATE_ALWAYS));
        EXPECT_EQ(4, stream.Write("data", 4));
        EXPECT_EQ(4, stream.GetSize());
        zLogFile logFile;
        EXPECT_EQ(1, logFile.Open(log.c_str(), 1));
        EXPECT_NE(-1, zFileTime(file.c_str()));
        char text[] = "x,y,z";
        zTokenList tokens;
        EXPECT_EQ(3, tokens.Split(text, zCharSet(","), zCharSet(" ")));
        zString memory;
        memory.Write("bytes", 5);
        memory.SetPos(0);
        char buffer[5];
        EXPECT_EQ(5, memory.Read(buffer, 5));
    }
    // The scope has ended, so allocations made while the objects were destroyed would show here
    // too.
    EXPECT_EQ(before, test_support::NewCalls().load());
    ::operator delete(::operator new(16));
    EXPECT_EQ(before + 1, test_support::NewCalls().load());
}
