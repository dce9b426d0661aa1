// The framing readers of <vlt/framing.h>: every stream of the table is fed under every way of
// splitting it into receives (whole, one byte at a time, cut in two at each position, seeded
// random cuts), and must give the same messages and the same result each time.
#include <gtest/gtest.h>
#include <vlt/framing.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

std::string Prefixed(uint32_t width, const std::string& body) {
    char prefix[4];
    EXPECT_TRUE(vlt::WriteFramePrefix(uint32_t(body.size()), width, prefix));
    return std::string(prefix, width) + body;
}

std::string Many(uint32_t width, int count, std::vector<std::string>* bodies) {
    std::string stream;
    for (int i = 0; i < count; ++i) {
        std::string body(size_t(i % 7) * 3, char('a' + i % 26));
        bodies->push_back(body);
        stream += Prefixed(width, body);
    }
    return stream;
}

// The ways one stream is cut into receives.
std::vector<Pieces> Splits(const std::string& stream) {
    std::vector<Pieces> out;
    out.push_back({stream});
    Pieces single;
    for (char c : stream) {
        single.push_back(std::string(1, c));
    }
    out.push_back(single);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        out.push_back({stream.substr(0, cut), stream.substr(cut)});
    }
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        Pieces pieces;
        size_t at = 0;
        while (at < stream.size()) {
            size_t n = 1 + random() % 9;
            pieces.push_back(stream.substr(at, n));
            at += n;
        }
        out.push_back(pieces);
    }
    return out;
}

struct Outcome {
    std::vector<std::string> messages;
    vlt::FrameResult fed = vlt::kFrameOk;       // the first result other than ok, or ok
    vlt::FrameResult finished = vlt::kFrameOk;  // Finish after the last piece
    size_t maxPending = 0;                      // the most the reader held between receives
};

template <class Reader>
Outcome FeedAll(Reader& reader, const Pieces& pieces) {
    Outcome o;
    for (const std::string& piece : pieces) {
        vlt::FrameResult r =
            reader.Feed(piece.data(), piece.size(), [&o](const char* data, uint32_t n) {
                o.messages.push_back(std::string(data, n));
                return true;
            });
        o.maxPending = std::max(o.maxPending, reader.Pending());
        if (r != vlt::kFrameOk && o.fed == vlt::kFrameOk) {
            o.fed = r;
        }
    }
    o.finished = reader.Finish();
    return o;
}

struct MessageCase {
    const char* name;
    uint32_t width;
    uint32_t max;
    std::string stream;
    std::vector<std::string> messages;
    vlt::FrameResult fed;
    vlt::FrameResult finished;
};

std::vector<MessageCase> MessageCases() {
    std::vector<MessageCase> cases;
    for (uint32_t width : {2u, 4u}) {
        cases.push_back(
            {"one", width, 100, Prefixed(width, "hello"), {"hello"}, vlt::kFrameOk, vlt::kFrameOk});
        cases.push_back({"zero_length",
                         width,
                         100,
                         Prefixed(width, "") + Prefixed(width, "x") + Prefixed(width, ""),
                         {"", "x", ""},
                         vlt::kFrameOk,
                         vlt::kFrameOk});
        std::vector<std::string> bodies;
        std::string many = Many(width, 40, &bodies);
        cases.push_back({"many", width, 100, many, bodies, vlt::kFrameOk, vlt::kFrameOk});
        cases.push_back({"at_max",
                         width,
                         300,
                         Prefixed(width, std::string(300, 'm')),
                         {std::string(300, 'm')},
                         vlt::kFrameOk,
                         vlt::kFrameOk});
        // The first message is delivered; the second announces one byte too many.
        cases.push_back(
            {"oversize",
             width,
             8,
             Prefixed(width, "ok") + Prefixed(width, "123456789") + Prefixed(width, "z"),
             {"ok"},
             vlt::kFrameTooLarge,
             vlt::kFrameTooLarge});
        cases.push_back({"truncated_body",
                         width,
                         100,
                         Prefixed(width, "a") + Prefixed(width, "abcdef").substr(0, width + 3),
                         {"a"},
                         vlt::kFrameOk,
                         vlt::kFrameTruncated});
        cases.push_back({"truncated_prefix",
                         width,
                         100,
                         Prefixed(width, "a") + Prefixed(width, "b").substr(0, 1),
                         {"a"},
                         vlt::kFrameOk,
                         vlt::kFrameTruncated});
    }
    // A 4-byte prefix reads all four bytes little-endian: 0x00010000 is over a 65535 maximum.
    cases.push_back({"high_prefix_byte",
                     4,
                     65535,
                     std::string("\x00\x00\x01\x00", 4) + "x",
                     {},
                     vlt::kFrameTooLarge,
                     vlt::kFrameTooLarge});
    return cases;
}

TEST(MessageReader, EveryCaseGivesTheSameMessagesUnderEverySplit) {
    for (const MessageCase& c : MessageCases()) {
        for (const Pieces& pieces : Splits(c.stream)) {
            SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(c.width) + ", " +
                         std::to_string(pieces.size()) + " receives");
            vlt::MessageReader reader(c.width, c.max);
            Outcome o = FeedAll(reader, pieces);
            EXPECT_EQ(c.messages, o.messages);
            EXPECT_EQ(c.fed, o.fed);
            EXPECT_EQ(c.finished, o.finished);
            // Never more than one message's prefix and body is held.
            EXPECT_LE(o.maxPending, size_t(c.width) + c.max);
            if (c.fed != vlt::kFrameOk) {
                EXPECT_EQ(0u, reader.Pending());
            }
        }
    }
}

TEST(MessageReader, OversizeIsReportedAtThePrefixAndTheReaderStaysFailed) {
    vlt::MessageReader reader(4, 1024);
    std::string prefix = Prefixed(4, std::string(2000, 'x')).substr(0, 4);
    int delivered = 0;
    auto count = [&delivered](const char*, uint32_t) { return ++delivered > 0; };
    EXPECT_EQ(vlt::kFrameTooLarge, reader.Feed(prefix.data(), prefix.size(), count));
    EXPECT_EQ(0u, reader.Pending());
    // What follows is neither delivered nor held, however much of it comes.
    std::string more(4096, 'x');
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(vlt::kFrameTooLarge, reader.Feed(more.data(), more.size(), count));
    }
    EXPECT_EQ(0u, reader.Pending());
    EXPECT_EQ(0, delivered);
    reader.Reset();
    std::string ok = Prefixed(4, "fine");
    EXPECT_EQ(vlt::kFrameOk, reader.Feed(ok.data(), ok.size(), count));
    EXPECT_EQ(1, delivered);
}

TEST(MessageReader, AWholeMessageInOneReceiveIsHandedOverInPlace) {
    vlt::MessageReader reader(2, 100);
    std::string stream = Prefixed(2, "abc") + Prefixed(2, "defg") + Prefixed(2, "hi");
    std::vector<const char*> where;
    // The last message is split: its body must be a copy held by the reader.
    ASSERT_EQ(vlt::kFrameOk,
              reader.Feed(stream.data(), stream.size() - 1, [&where](const char* d, uint32_t) {
                  where.push_back(d);
                  return true;
              }));
    ASSERT_EQ(2u, where.size());
    EXPECT_EQ(stream.data() + 2, where[0]);
    EXPECT_EQ(stream.data() + 7, where[1]);
    std::string tail = stream.substr(stream.size() - 1);
    std::string got;
    ASSERT_EQ(vlt::kFrameOk, reader.Feed(tail.data(), 1, [&got](const char* d, uint32_t n) {
        got.assign(d, n);
        return true;
    }));
    EXPECT_EQ("hi", got);
}

TEST(MessageReader, StoppingDropsTheRestOfTheReceive) {
    vlt::MessageReader reader(2, 100);
    std::string stream = Prefixed(2, "one") + Prefixed(2, "two") + Prefixed(2, "thr");
    std::vector<std::string> got;
    auto stopAtTwo = [&got](const char* d, uint32_t n) {
        got.push_back(std::string(d, n));
        return got.back() != "two";
    };
    EXPECT_EQ(vlt::kFrameStopped, reader.Feed(stream.data(), stream.size(), stopAtTwo));
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), got);
    EXPECT_EQ(vlt::kFrameOk, reader.Finish());
    std::string next = Prefixed(2, "four");
    EXPECT_EQ(vlt::kFrameOk, reader.Feed(next.data(), next.size(), stopAtTwo));
    EXPECT_EQ("four", got.back());
}

TEST(MessageReader, AWidthOtherThanTwoOrFourIsMalformed) {
    for (uint32_t width : {0u, 1u, 3u, 8u}) {
        vlt::MessageReader reader(width, 100);
        EXPECT_EQ(vlt::kFrameMalformed, reader.Feed("\x01\x00x", 3, [](const char*, uint32_t) {
            ADD_FAILURE() << "a malformed reader delivered";
            return true;
        }));
        EXPECT_EQ(vlt::kFrameMalformed, reader.Finish());
    }
    char prefix[4];
    EXPECT_FALSE(vlt::WriteFramePrefix(0x10000, 2, prefix));
    EXPECT_FALSE(vlt::WriteFramePrefix(1, 3, prefix));
    ASSERT_TRUE(vlt::WriteFramePrefix(0x01020304, 4, prefix));
    EXPECT_EQ(std::string("\x04\x03\x02\x01", 4), std::string(prefix, 4));
}

struct LineCase {
    const char* name;
    uint32_t max;
    std::string stream;
    std::vector<std::string> lines;
    vlt::FrameResult fed;
    vlt::FrameResult finished;
};

TEST(LineReader, EveryCaseGivesTheSameLinesUnderEverySplit) {
    std::string many;
    std::vector<std::string> manyLines;
    for (int i = 0; i < 50; ++i) {
        manyLines.push_back(std::string(size_t(i % 5), char('a' + i % 26)));
        many += manyLines.back() + (i % 3 == 0 ? "\r\n" : "\n");
    }
    const std::vector<LineCase> cases = {
        {"one", 16, "hello\n", {"hello"}, vlt::kFrameOk, vlt::kFrameOk},
        {"crlf", 16, "a\r\nb\n", {"a", "b"}, vlt::kFrameOk, vlt::kFrameOk},
        {"empty_lines", 16, "\n\r\n\n", {"", "", ""}, vlt::kFrameOk, vlt::kFrameOk},
        {"many", 16, many, manyLines, vlt::kFrameOk, vlt::kFrameOk},
        // Only the one '\r' before the '\n' goes; others are text.
        {"inner_cr", 16, "a\rb\r\r\n", {"a\rb\r"}, vlt::kFrameOk, vlt::kFrameOk},
        {"at_max",
         8,
         "12345678\r\n12345678\n",
         {"12345678", "12345678"},
         vlt::kFrameOk,
         vlt::kFrameOk},
        {"over_max", 8, "ok\n123456789\nz\n", {"ok"}, vlt::kFrameTooLarge, vlt::kFrameTooLarge},
        // Too long before any newline arrives: reported without waiting for the end of the line.
        {"over_max_unended", 8, "ok\n1234567890", {"ok"}, vlt::kFrameTooLarge, vlt::kFrameTooLarge},
        {"truncated", 16, "a\nbc", {"a"}, vlt::kFrameOk, vlt::kFrameTruncated},
        {"truncated_cr", 16, "a\r", {}, vlt::kFrameOk, vlt::kFrameTruncated},
    };
    for (const LineCase& c : cases) {
        for (const Pieces& pieces : Splits(c.stream)) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(pieces.size()) + " receives");
            vlt::LineReader reader(c.max);
            Outcome o = FeedAll(reader, pieces);
            EXPECT_EQ(c.lines, o.messages);
            EXPECT_EQ(c.fed, o.fed);
            EXPECT_EQ(c.finished, o.finished);
            EXPECT_LE(o.maxPending, size_t(c.max) + 1);  // a line and its '\r'
        }
    }
}

TEST(LineReader, AnEndlessLineIsCutOffAndNothingMoreIsHeld) {
    vlt::LineReader reader(4096);
    std::string block(4096, 'x');
    vlt::FrameResult r = vlt::kFrameOk;
    int blocks = 0;
    while (r == vlt::kFrameOk && blocks < 100) {
        r = reader.Feed(block.data(), block.size(), [](const char*, uint32_t) {
            ADD_FAILURE() << "a line was delivered";
            return true;
        });
        ++blocks;
    }
    EXPECT_EQ(vlt::kFrameTooLarge, r);
    EXPECT_EQ(2, blocks);
    EXPECT_EQ(0u, reader.Pending());
    EXPECT_EQ(vlt::kFrameTooLarge,
              reader.Feed("\n", 1, [](const char*, uint32_t) { return true; }));
}

TEST(LineReader, StoppingDropsTheRestOfTheReceive) {
    vlt::LineReader reader(64);
    std::vector<std::string> got;
    auto stopAtQuit = [&got](const char* d, uint32_t n) {
        got.push_back(std::string(d, n));
        return got.back() != "/quit";
    };
    const std::string stream = "hi\n/quit\nmore\nunended";
    EXPECT_EQ(vlt::kFrameStopped, reader.Feed(stream.data(), stream.size(), stopAtQuit));
    EXPECT_EQ((std::vector<std::string>{"hi", "/quit"}), got);
    EXPECT_EQ(0u, reader.Pending());
}

}  // namespace
