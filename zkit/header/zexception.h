// The foundation library's exceptions and the texts it throws.
#ifndef ZKIT_ZEXCEPTION_H
#define ZKIT_ZEXCEPTION_H

#include <stdint.h>

#include "zstring.h"

namespace zkit {

// The library's two message texts, as GB2312 (code page 936) bytes, each 13 bytes and a zero.
// "Invalid index value!": the message of zInvalidIndexException.
extern const char zTextInvalidIndex[14];
// "Creating memory failed!": thrown as a bare char* when a string's block cannot grow.
extern const char zTextCreateMemoryFailed[14];
// The empty text, thrown as a bare char* when an array's block cannot be resized.
extern const char zTextEmpty[1];

// Base exception: a code and a message chosen by the thrower. Owns its copy of the message.
// Copyable; thrown by value. Used by whichever thread throws or catches it.
class zException {
  public:
    zException(const char* text, int32_t code);
    zException(const zException& other);
    zException& operator=(const zException& other);
    virtual ~zException();

    int32_t GetCode() const { return m_iCode; }
    const zString& GetMessage() const { return m_message; }

  private:
    int32_t m_iCode;
    zString m_message;
};

// Thrown by zArray::GetAt for an index outside the elements: code 0, message zTextInvalidIndex.
// Owns its copy of the message, as its base does; used by whichever thread throws or catches it.
class zInvalidIndexException : public zException {
  public:
    zInvalidIndexException();
    zInvalidIndexException(const zInvalidIndexException& other);
    zInvalidIndexException& operator=(const zInvalidIndexException& other);
};

// The bare texts are thrown as char* (not const char*), so that handlers for char*, const char*
// and void* all receive them. Nobody may write through the pointer.
[[noreturn]] void zThrowText(const char* text);

}  // namespace zkit

#endif  // ZKIT_ZEXCEPTION_H
