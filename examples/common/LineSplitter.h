// Newline framing for a TCP byte stream. The engine hands over each completed receive as one
// block of bytes with no regard to message boundaries; a line-based protocol therefore keeps the
// unfinished tail of the last block until its newline arrives.
#ifndef VLT_EXAMPLES_LINE_SPLITTER_H
#define VLT_EXAMPLES_LINE_SPLITTER_H

#include <cstddef>
#include <cstring>
#include <string>

// Owns the bytes of one connection's unfinished line. Not synchronised: one connection's
// receives are delivered on one thread at a time, which is the only caller.
class LineSplitter {
  public:
    explicit LineSplitter(size_t maxLine) : m_uMaxLine(maxLine) {}

    // Calls onLine(const char* text, size_t length) for every complete line in the bytes, without
    // its '\n' and without one '\r' before it. onLine returns false to stop early (the rest of
    // the block is dropped). Returns false when a line is longer than the limit, complete or not:
    // the caller closes the connection; nothing more is delivered.
    template <class OnLine>
    bool Feed(const char* data, size_t length, OnLine onLine) {
        const char* p = data;
        const char* end = data + length;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
            if (nl == nullptr) {
                m_partial.append(p, end - p);
                size_t open = m_partial.size();
                if (open > 0 && m_partial[open - 1] == '\r') {
                    --open;  // may still become the "\r\n" of a line of allowed length
                }
                return open <= m_uMaxLine;
            }
            const char* line = p;
            size_t lineLength = nl - p;
            if (!m_partial.empty()) {
                m_partial.append(p, lineLength);
                line = m_partial.data();
                lineLength = m_partial.size();
            }
            if (lineLength > 0 && line[lineLength - 1] == '\r') {
                --lineLength;
            }
            if (lineLength > m_uMaxLine) {
                return false;
            }
            bool more = onLine(line, lineLength);
            m_partial.clear();
            if (!more) {
                return true;
            }
            p = nl + 1;
        }
        return true;
    }

    size_t Pending() const { return m_partial.size(); }

  private:
    std::string m_partial;
    size_t m_uMaxLine;
};

#endif  // VLT_EXAMPLES_LINE_SPLITTER_H
