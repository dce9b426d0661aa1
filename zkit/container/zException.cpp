// The library's exceptions and its two GB2312 message texts.
#include "zexception.h"

namespace zkit {

// Written as byte escapes so that no source file depends on its own encoding.
const char zTextInvalidIndex[14] = "\xb7\xc7\xb7\xa8\xb5\xc4\xcb\xf7\xd2\xfd\xd6\xb5!";
const char zTextCreateMemoryFailed[14] = "\xb4\xb4\xbd\xa8\xc4\xda\xb4\xe6\xca\xa7\xb0\xdc!";
const char zTextEmpty[1] = "";

zException::zException(const char* text, int32_t code) : m_iCode(code), m_message(text) {}

zException::zException(const zException& other)
    : m_iCode(other.m_iCode), m_message(other.m_message) {}

zException& zException::operator=(const zException& other) {
    m_iCode = other.m_iCode;
    m_message = other.m_message;
    return *this;
}

zException::~zException() {}

zInvalidIndexException::zInvalidIndexException() : zException(zTextInvalidIndex, 0) {}

zInvalidIndexException::zInvalidIndexException(const zInvalidIndexException& other)
    : zException(other) {}

zInvalidIndexException& zInvalidIndexException::operator=(const zInvalidIndexException& other) {
    zException::operator=(other);
    return *this;
}

void zThrowText(const char* text) {
    throw const_cast<char*>(text);
}

}  // namespace zkit
