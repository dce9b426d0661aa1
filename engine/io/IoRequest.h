// IoRequest: the record of one overlapped socket operation (accept, receive, send).
//
// A record belongs to the completion layer while its operation is outstanding, to the I/O worker
// from dequeue to dispatch, and to its owner from OnIoComplete on (the owner re-posts, keeps or
// frees it). Records come from the memory pool through NewIoRequest and go back through
// FreeIoRequest; nothing else allocates or frees them.
#ifndef VLT_IO_IOREQUEST_H
#define VLT_IO_IOREQUEST_H

#include <stddef.h>
#include <stdint.h>

#include "port/port.h"
#include "vlt/engine.h"

namespace vlt {

class IDataBuffer;
class RegisteredSocket;

// Values of IoRequest::m_iKind.
enum {
    IO_KIND_RECEIVE = 0,
    IO_KIND_SEND = 1,
    // An accept. The I/O worker closes m_socket when an accept completes after its listener is
    // gone; issuers of accepts set this kind so that the socket is never leaked.
    IO_KIND_ACCEPT = 2
};

// The engine's fields come first and the layer's record after them: a worker reads the owner,
// its id and serial and the kind right after the layer has written the head of the overlapped
// record, so they share its cache lines instead of lying behind the layer's buffer lists.
struct IoRequest {
    int32_t m_iKind;
    SocketHandle m_socket;       // accept: the socket created in advance that the accept connects
    uint32_t m_dwFlags;          // flags word passed to the receive call
    uint32_t m_dwBytes;          // bytes transferred; the worker stores the completion's count
    uint32_t m_uSequence;        // receive sequence number
    uint32_t m_uSerial;          // the owner's serial when the operation was issued
    uint32_t m_uRegistryId;      // the owner's registry id when the operation was issued
    IDataBuffer* m_pBuffer;      // first buffer of the operation's chain
    RegisteredSocket* m_pOwner;  // the object that issued the operation
    // The layer's record of the operation; the completion gives back its address.
    port::Overlapped m_overlapped;
};

// A new record filled with zero bytes, or null when the pool fails. Any thread.
IoRequest* NewIoRequest();
// Returns a record to the pool; null is ignored. Any thread.
void FreeIoRequest(IoRequest* request);
// Clears the engine's fields of a record again, for an issuer that reuses one it got back. The
// overlapped record is left as it is: every post sets the fields it uses.
void ClearIoRequest(IoRequest* request);

// The record that begins with `overlapped`.
inline IoRequest* IoRequestFromOverlapped(port::Overlapped* overlapped) {
    return reinterpret_cast<IoRequest*>(reinterpret_cast<char*>(overlapped) -
                                        offsetof(IoRequest, m_overlapped));
}

// Records handed out by NewIoRequest and not yet freed, process-wide; for tests and diagnostics.
int32_t GetLiveIoRequestCount();

}  // namespace vlt

#endif  // VLT_IO_IOREQUEST_H
