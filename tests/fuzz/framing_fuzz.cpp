// Fuzz target for the framing readers (<vlt/framing.h>), no sockets. The first input bytes choose
// the reader and its maximum and how the rest is split into blocks; the rest is the stream.
// Checks, for every input:
//   - a message reader delivers exactly what a plain decode of the whole stream gives (bodies in
//     order, then the same end: ok, truncated or too large), however the stream is split;
//   - a line reader delivers the same lines and the same end for any split as for one block,
//     no line is longer than the maximum or holds a '\n', and nothing more is held than one
//     unfinished line;
//   - after a failure the reader stays failed and takes nothing.
// A failed check aborts, which both libFuzzer and the corpus replay report.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "vlt/framing.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "framing fuzz: %s\n", what);
        abort();
    }
}

// The block sizes a split gives: each from the split bytes, 1 to 64, cycling.
std::vector<size_t> Blocks(const uint8_t* split, size_t splitLength, size_t total) {
    std::vector<size_t> blocks;
    size_t at = 0;
    for (size_t i = 0; at < total; ++i) {
        size_t n = splitLength == 0 ? total : 1 + split[i % splitLength] % 64;
        n = n < total - at ? n : total - at;
        blocks.push_back(n);
        at += n;
    }
    return blocks;
}

struct Outcome {
    std::vector<std::string> frames;
    vlt::FrameResult end = vlt::kFrameOk;
};

template <class Reader>
Outcome FeedAll(Reader& reader, const char* data, size_t length, const std::vector<size_t>& blocks,
                size_t maxHeld) {
    Outcome out;
    size_t at = 0;
    for (size_t n : blocks) {
        const vlt::FrameResult r = reader.Feed(data + at, n, [&](const char* p, uint32_t len) {
            out.frames.emplace_back(p, len);
            return true;
        });
        at += n;
        Check(reader.Pending() <= maxHeld, "a reader holds more than one unfinished frame");
        if (r != vlt::kFrameOk) {
            out.end = r;
            // Failed for good: a further block is refused and delivers nothing.
            const size_t before = out.frames.size();
            Check(reader.Feed(data, length,
                              [&](const char*, uint32_t) {
                                  out.frames.emplace_back();
                                  return true;
                              }) == r,
                  "a failed reader did not stay failed");
            Check(out.frames.size() == before, "a failed reader delivered");
            return out;
        }
    }
    out.end = reader.Finish();
    return out;
}

// The plain decode of a whole length-prefixed stream.
Outcome DecodeMessages(const std::string& s, uint32_t prefix, uint32_t maxMessage) {
    Outcome out;
    size_t at = 0;
    while (at < s.size()) {
        if (s.size() - at < prefix) {
            out.end = vlt::kFrameTruncated;
            return out;
        }
        uint32_t body = 0;
        for (uint32_t i = 0; i < prefix; ++i) {
            body |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
        }
        at += prefix;
        if (body > maxMessage) {
            out.end = vlt::kFrameTooLarge;
            return out;
        }
        if (s.size() - at < body) {
            out.end = vlt::kFrameTruncated;
            return out;
        }
        out.frames.push_back(s.substr(at, body));
        at += body;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const uint8_t kind = data[0] % 3;
    const uint32_t maxFrame = 1 + data[1] % 200;
    const size_t splitLength = data[2] % 8;
    if (size < 3 + splitLength) {
        return 0;
    }
    const uint8_t* split = data + 3;
    const std::string stream(reinterpret_cast<const char*>(data + 3 + splitLength),
                             size - 3 - splitLength);
    const std::vector<size_t> blocks = Blocks(split, splitLength, stream.size());
    const std::vector<size_t> whole = Blocks(nullptr, 0, stream.size());
    if (kind < 2) {
        const uint32_t prefix = kind == 0 ? 2 : 4;
        vlt::MessageReader reader(prefix, maxFrame);
        const Outcome got =
            FeedAll(reader, stream.data(), stream.size(), blocks, prefix + maxFrame);
        const Outcome want = DecodeMessages(stream, prefix, maxFrame);
        Check(got.frames == want.frames, "messages differ from the plain decode");
        Check(got.end == want.end, "the end differs from the plain decode");
    } else {
        vlt::LineReader split1(maxFrame);
        vlt::LineReader one(maxFrame);
        const Outcome got = FeedAll(split1, stream.data(), stream.size(), blocks, maxFrame + 1);
        const Outcome want = FeedAll(one, stream.data(), stream.size(), whole, maxFrame + 1);
        Check(got.frames == want.frames, "lines depend on how the stream is split");
        Check(got.end == want.end, "the end depends on how the stream is split");
        for (const std::string& line : got.frames) {
            Check(line.size() <= maxFrame, "a line over the maximum was delivered");
            Check(line.find('\n') == std::string::npos, "a line holds its end");
        }
    }
    return 0;
}
