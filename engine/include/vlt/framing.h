// Message framing on top of a connection's byte stream, header-only: nothing here is exported by
// the library or changes its interface. The engine hands over each completed receive as one block
// of bytes with no regard to message boundaries; these readers take the blocks of OnReceive as
// they come, across any split, and call back once per whole message.
//
//   MessageReader  messages with a 2- or 4-byte little-endian length prefix (the prefix counts
//                  the body only), at most a given body size
//   LineReader     lines ended by '\n' (one '\r' before it is dropped), at most a given length
//
// Both keep at most one unfinished message (bounded by the maximum) and nothing else. A frame
// over the maximum is reported as soon as its prefix, or the first byte past the line limit,
// arrives: the reader then stays failed and buffers nothing more, and the host closes the
// connection. A whole message that lies inside one block is handed over in place, without a copy.
//
// A reader belongs to one connection and is not synchronised: the engine delivers one
// connection's receives on one thread at a time, which is the only caller.
#ifndef VLT_FRAMING_H
#define VLT_FRAMING_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace vlt {

// What a Feed or a Finish reports. Everything but kFrameOk and kFrameStopped is an error that
// leaves the reader failed until Reset.
enum FrameResult {
    kFrameOk = 0,         // every byte was taken
    kFrameStopped = 1,    // the callback returned false; the rest of the block was dropped
    kFrameTooLarge = 2,   // a message or line over the maximum
    kFrameMalformed = 3,  // a reader built with a prefix width other than 2 or 4
    kFrameTruncated = 4   // Finish: the stream ended inside a message
};

inline const char* FrameResultText(FrameResult result) {
    switch (result) {
        case kFrameOk:
            return "ok";
        case kFrameStopped:
            return "stopped";
        case kFrameTooLarge:
            return "frame too large";
        case kFrameMalformed:
            return "malformed frame";
        case kFrameTruncated:
            return "stream ended inside a frame";
    }
    return "unknown";
}

// Writes the little-endian length prefix of a `length`-byte body into `out` (`prefixBytes`, 2 or
// 4, bytes). False when the width is neither or the length does not fit it.
inline bool WriteFramePrefix(uint32_t length, uint32_t prefixBytes, char* out) {
    if ((prefixBytes != 2 && prefixBytes != 4) || (prefixBytes == 2 && length > 0xFFFFu)) {
        return false;
    }
    for (uint32_t i = 0; i < prefixBytes; ++i) {
        out[i] = static_cast<char>((length >> (8 * i)) & 0xFFu);
    }
    return true;
}

// Length-prefixed messages. Owns the bytes of the unfinished prefix and body.
class MessageReader {
  public:
    // `prefixBytes` 2 or 4; a body of more than `maxMessage` bytes is an error (with a 2-byte
    // prefix no body can exceed 65535).
    MessageReader(uint32_t prefixBytes, uint32_t maxMessage)
        : m_uPrefixBytes(prefixBytes),
          m_uMaxMessage(maxMessage),
          m_uHave(0),
          m_uBody(0),
          m_eFailed(prefixBytes == 2 || prefixBytes == 4 ? kFrameOk : kFrameMalformed) {}

    // Calls onMessage(const char* body, uint32_t length) -> bool once per whole message, in
    // order; a zero-length message is delivered too. The pointer is valid during the call only.
    // Returning false stops: the rest of the block is dropped and Feed returns kFrameStopped; the
    // next Feed starts at a message boundary.
    template <class OnMessage>
    FrameResult Feed(const char* data, size_t length, OnMessage onMessage) {
        if (m_eFailed != kFrameOk) {
            return m_eFailed;
        }
        const char* p = data;
        const char* end = data + length;
        while (p < end) {
            if (m_uHave < m_uPrefixBytes) {
                // The prefix: taken one byte at a time into m_prefix when it is split.
                if (m_uHave == 0 && size_t(end - p) >= m_uPrefixBytes) {
                    m_uBody = Decode(p);
                    p += m_uPrefixBytes;
                    m_uHave = m_uPrefixBytes;
                } else {
                    m_prefix[m_uHave++] = *p++;
                    if (m_uHave < m_uPrefixBytes) {
                        continue;
                    }
                    m_uBody = Decode(m_prefix);
                }
                if (m_uBody > m_uMaxMessage) {
                    return Fail(kFrameTooLarge);
                }
            }
            size_t bodyHave = m_body.size();
            size_t bodyNeed = m_uBody - bodyHave;
            size_t available = size_t(end - p);
            const char* body = nullptr;
            if (bodyHave == 0 && available >= bodyNeed) {
                body = p;  // the whole body is in this block: no copy
                p += bodyNeed;
            } else {
                // Grows with the bytes that came, not with what the prefix announced.
                size_t take = available < bodyNeed ? available : bodyNeed;
                m_body.append(p, take);
                p += take;
                if (m_body.size() < m_uBody) {
                    return kFrameOk;  // p == end
                }
                body = m_body.data();
            }
            bool more = onMessage(body, m_uBody);
            m_uHave = 0;
            m_uBody = 0;
            m_body.clear();
            if (!more) {
                return kFrameStopped;
            }
        }
        return kFrameOk;
    }

    // At the end of the stream: kFrameTruncated when a message was begun and not finished, the
    // failure if the reader has failed, else kFrameOk.
    FrameResult Finish() const {
        if (m_eFailed != kFrameOk) {
            return m_eFailed;
        }
        return m_uHave > 0 ? kFrameTruncated : kFrameOk;
    }

    // Bytes of the unfinished message held (prefix and body).
    size_t Pending() const { return m_uHave + m_body.size(); }

    // Forgets the unfinished message and a failure, and gives the buffer back.
    void Reset() {
        m_uHave = 0;
        m_uBody = 0;
        std::string().swap(m_body);
        m_eFailed = m_uPrefixBytes == 2 || m_uPrefixBytes == 4 ? kFrameOk : kFrameMalformed;
    }

  private:
    uint32_t Decode(const char* prefix) const {
        uint32_t value = 0;
        for (uint32_t i = 0; i < m_uPrefixBytes; ++i) {
            value |= uint32_t(static_cast<unsigned char>(prefix[i])) << (8 * i);
        }
        return value;
    }
    FrameResult Fail(FrameResult result) {
        m_eFailed = result;
        m_uHave = 0;
        m_uBody = 0;
        std::string().swap(m_body);
        return result;
    }

    uint32_t m_uPrefixBytes;
    uint32_t m_uMaxMessage;
    uint32_t m_uHave;  // prefix bytes read of the current message
    uint32_t m_uBody;  // the current message's body length, once its prefix is whole
    char m_prefix[4];
    std::string m_body;  // the body so far, only when it spans blocks
    FrameResult m_eFailed;
};

// Lines ended by '\n'. Owns the bytes of the unfinished line.
class LineReader {
  public:
    // A line of more than `maxLine` bytes (without its "\n" or "\r\n") is an error.
    explicit LineReader(uint32_t maxLine) : m_uMaxLine(maxLine), m_eFailed(kFrameOk) {}

    // Calls onLine(const char* text, uint32_t length) -> bool once per whole line, without its
    // '\n' and without one '\r' before it; empty lines are delivered too. The pointer is valid
    // during the call only. Returning false stops: the rest of the block is dropped and Feed
    // returns kFrameStopped; the next Feed starts a new line.
    template <class OnLine>
    FrameResult Feed(const char* data, size_t length, OnLine onLine) {
        if (m_eFailed != kFrameOk) {
            return m_eFailed;
        }
        const char* p = data;
        const char* end = data + length;
        while (p < end) {
            const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
            size_t piece = size_t((nl != nullptr ? nl : end) - p);
            // A line's text may be one byte longer than the limit while that byte is a '\r'
            // that its '\n' will drop; anything more can never become a line of allowed length.
            if (m_partial.size() + piece > size_t(m_uMaxLine) + 1) {
                return Fail(kFrameTooLarge);
            }
            if (nl == nullptr) {
                m_partial.append(p, piece);
                if (m_partial.size() > m_uMaxLine && m_partial.back() != '\r') {
                    return Fail(kFrameTooLarge);
                }
                return kFrameOk;
            }
            const char* line = p;
            size_t lineLength = piece;
            if (!m_partial.empty()) {
                m_partial.append(p, piece);
                line = m_partial.data();
                lineLength = m_partial.size();
            }
            if (lineLength > 0 && line[lineLength - 1] == '\r') {
                --lineLength;
            }
            if (lineLength > m_uMaxLine) {
                return Fail(kFrameTooLarge);
            }
            bool more = onLine(line, uint32_t(lineLength));
            m_partial.clear();
            p = nl + 1;
            if (!more) {
                return kFrameStopped;
            }
        }
        return kFrameOk;
    }

    // At the end of the stream: kFrameTruncated when bytes of a line without its '\n' are held
    // (Pending says how many), the failure if the reader has failed, else kFrameOk.
    FrameResult Finish() const {
        if (m_eFailed != kFrameOk) {
            return m_eFailed;
        }
        return m_partial.empty() ? kFrameOk : kFrameTruncated;
    }

    size_t Pending() const { return m_partial.size(); }

    void Reset() {
        std::string().swap(m_partial);
        m_eFailed = kFrameOk;
    }

  private:
    FrameResult Fail(FrameResult result) {
        m_eFailed = result;
        std::string().swap(m_partial);
        return result;
    }

    uint32_t m_uMaxLine;
    std::string m_partial;  // the unfinished line, only when it spans blocks
    FrameResult m_eFailed;
};

}  // namespace vlt

#endif  // VLT_FRAMING_H
