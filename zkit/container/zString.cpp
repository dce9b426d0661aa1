// zString: byte string and memory stream over one allocator block.
#include "zstring.h"

#include <string.h>

#include "zalloc.h"
#include "zexception.h"

namespace zkit {

namespace {

// Shared by every empty string: GetText() of an empty string and GetAt() without a block. Read
// only; the accessors hand out const references so that nothing can write here.
const char s_emptyText[1] = {0};

// Where `source` lies inside [block, block + size), its offset; otherwise -1. The block may move
// when it grows, so a source inside it must be found again by offset afterwards.
int64_t OffsetInBlock(const char* block, uint32_t size, const void* source) {
    if (block == nullptr || source == nullptr) {
        return -1;
    }
    uintptr_t begin = reinterpret_cast<uintptr_t>(block);
    uintptr_t at = reinterpret_cast<uintptr_t>(source);
    if (at < begin || at >= begin + size) {
        return -1;
    }
    return static_cast<int64_t>(at - begin);
}

}  // namespace

zString::zString() : m_iPos(0), m_pData(nullptr), m_uCapacity(0), m_uLength(0) {}

zString::zString(const char* text) : zString() {
    Assign(text);
}

zString::zString(const zString& other) : zString() {
    Assign(other);
}

zString& zString::operator=(const zString& other) {
    Assign(other);
    return *this;
}

zString& zString::operator=(const char* text) {
    Assign(text);
    return *this;
}

zString::~zString() {
    zFree(m_pData);
}

const char* zString::GetText() const {
    return (m_uLength != 0 && m_pData != nullptr) ? m_pData : s_emptyText;
}

void zString::Reserve(uint64_t length) {
    if (length < m_uCapacity) {
        return;
    }
    // Lengths past MAX_LENGTH are refused like an allocator refusal: they would not fit the
    // 32-bit sizes and positions.
    void* block = nullptr;
    if (length <= MAX_LENGTH) {
        block = zRealloc(m_pData, static_cast<uint32_t>(length) + 4);
    }
    if (block == nullptr) {
        zThrowText(zTextCreateMemoryFailed);
    }
    m_pData = static_cast<char*>(block);
    m_uCapacity = static_cast<uint32_t>(length) + 4;
}

void zString::Resize(uint64_t length) {
    if (length == 0) {
        zFree(m_pData);
        m_pData = nullptr;
        m_uCapacity = 0;
    } else {
        Reserve(length);
        // Bytes a resize adds read as zeros rather than as whatever the block held before.
        if (length > m_uLength) {
            memset(m_pData + m_uLength, 0, static_cast<size_t>(length - m_uLength));
        }
    }
    m_uLength = static_cast<uint32_t>(length);
    if (m_pData != nullptr) {
        m_pData[m_uLength] = 0;
    }
    if (m_iPos > static_cast<int32_t>(m_uLength)) {
        m_iPos = static_cast<int32_t>(m_uLength);
    }
}

void zString::Assign(const void* bytes, uint32_t count) {
    if (count == 0 || bytes == nullptr) {
        m_uLength = 0;
        m_iPos = 0;
        if (m_pData != nullptr) {
            m_pData[0] = 0;
        }
        return;
    }
    // The new content may be a part of the old one: grow first (keeping everything on refusal),
    // then move the bytes down.
    int64_t offset = OffsetInBlock(m_pData, m_uCapacity, bytes);
    Reserve(count);
    const char* source = offset >= 0 ? m_pData + offset : static_cast<const char*>(bytes);
    memmove(m_pData, source, count);
    m_uLength = count;
    m_pData[m_uLength] = 0;
}

void zString::Assign(const zString& other) {
    Assign(other.GetText(), static_cast<uint32_t>(other.GetLength()));
}

void zString::Assign(const char* text) {
    Assign(text, text != nullptr ? static_cast<uint32_t>(strlen(text)) : 0);
}

void zString::Append(const void* bytes, uint32_t count) {
    if (count == 0 || bytes == nullptr) {
        return;
    }
    int64_t offset = OffsetInBlock(m_pData, m_uCapacity, bytes);
    uint64_t length = static_cast<uint64_t>(m_uLength) + count;
    Reserve(length);
    const char* source = offset >= 0 ? m_pData + offset : static_cast<const char*>(bytes);
    memmove(m_pData + m_uLength, source, count);
    m_uLength = static_cast<uint32_t>(length);
    m_pData[m_uLength] = 0;
}

void zString::Append(char c) {
    Append(&c, 1);
}

void zString::Append(const char* text) {
    if (text != nullptr) {
        Append(text, static_cast<uint32_t>(strlen(text)));
    }
}

const char& zString::GetAt(int32_t index) const {
    if (m_pData == nullptr) {
        return s_emptyText[0];
    }
    // Unsigned on purpose: a negative index compares above every length.
    uint32_t at = static_cast<uint32_t>(index);
    if (at > m_uLength) {
        at = m_uLength;
    }
    return m_pData[at];
}

void zString::SetSize(int32_t size) {
    // A negative size is no length at all: refused like a growth that cannot be made.
    if (size < 0) {
        zThrowText(zTextCreateMemoryFailed);
    }
    Resize(static_cast<uint64_t>(size));
}

int32_t zString::Seek(int32_t offset, uint32_t origin) {
    int64_t position;
    switch (origin) {
        case ZS_SEEK_SET:
            position = offset;
            break;
        case ZS_SEEK_CUR:
            position = static_cast<int64_t>(m_iPos) + offset;
            break;
        case ZS_SEEK_END:
            position = static_cast<int64_t>(m_uLength) + offset;
            break;
        default:
            position = m_iPos;
            break;
    }
    if (position < 0) {
        position = 0;
    } else if (position > static_cast<int64_t>(m_uLength)) {
        position = m_uLength;
    }
    m_iPos = static_cast<int32_t>(position);
    return m_iPos;
}

int32_t zString::Read(void* destination, uint32_t count) {
    if (destination == nullptr || m_iPos < 0 || static_cast<uint32_t>(m_iPos) >= m_uLength) {
        return 0;
    }
    uint32_t available = m_uLength - static_cast<uint32_t>(m_iPos);
    uint32_t taken = count < available ? count : available;
    memcpy(destination, m_pData + m_iPos, taken);
    m_iPos += static_cast<int32_t>(taken);
    return static_cast<int32_t>(taken);
}

int32_t zString::Write(const void* source, uint32_t count) {
    if (count == 0 || source == nullptr) {
        return 0;
    }
    const char* bytes = static_cast<const char*>(source);
    int64_t end = static_cast<int64_t>(m_iPos) + count;
    if (m_iPos >= 0 && static_cast<uint32_t>(m_iPos) < m_uLength) {
        uint32_t inside = m_uLength - static_cast<uint32_t>(m_iPos);
        if (count > inside) {
            // The overwritten part stays overwritten if the append of the rest is refused.
            memmove(m_pData + m_iPos, bytes, inside);
            Append(bytes + inside, count - inside);
        } else {
            memmove(m_pData + m_iPos, bytes, count);
        }
    } else {
        Append(bytes, count);
    }
    // After an assignment the cursor may stand past the end; the bytes then went to the end, and
    // the cursor stays inside the content, behind them.
    m_iPos = end > static_cast<int64_t>(m_uLength) ? static_cast<int32_t>(m_uLength)
                                                   : static_cast<int32_t>(end);
    return static_cast<int32_t>(count);
}

}  // namespace zkit
