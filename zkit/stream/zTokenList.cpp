// zCharSet and zTokenList: byte sets and the in-place splitter.
#include <string.h>

#include "zfile.h"

namespace zkit {

zCharSet::zCharSet() {
    memset(m_uBits, 0, sizeof(m_uBits));
}

zCharSet::zCharSet(const char* members) : zCharSet() {
    if (members == nullptr) {
        return;
    }
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(members); *c != 0; ++c) {
        Add(*c);
    }
}

namespace {

// Trims set members off both ends of [begin, end) (end holds the piece's terminator) and returns
// the new start; the piece is cut short in place.
char* Trim(char* begin, char* end, const zCharSet& trim) {
    while (begin < end && trim.Contains(static_cast<unsigned char>(*begin))) {
        ++begin;
    }
    while (end > begin && trim.Contains(static_cast<unsigned char>(end[-1]))) {
        --end;
    }
    *end = 0;
    return begin;
}

}  // namespace

int32_t zTokenList::Split(char* text, const zCharSet& delimiters, const zCharSet& trim) {
    m_iCount = 0;
    if (text == nullptr || text[0] == 0) {
        return 0;
    }
    char* begin = text;
    bool quoted = false;
    for (char* c = text;; ++c) {
        bool last = *c == 0;
        if (!last) {
            if (*c == '"') {
                quoted = !quoted;
                continue;
            }
            if (quoted || !delimiters.Contains(static_cast<unsigned char>(*c))) {
                continue;
            }
        }
        if (m_iCount == MAX_TOKENS) {
            m_iCount = 0;
            return -1;
        }
        m_pTokens[m_iCount++] = Trim(begin, c, trim);
        if (last) {
            break;
        }
        begin = c + 1;
    }
    return m_iCount;
}

}  // namespace zkit
