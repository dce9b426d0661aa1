// A completion backend without sockets, for the API fuzzer and tests: it implements the whole
// completion layer (port.h) and the layer's socket calls (socket_ops.h) over sockets that exist
// only in memory, each with a fake peer. Nothing completes by itself: the caller decides which
// queued operation is performed when (a receive takes as many of the peer's bytes as it is told),
// which fails (a reset), and in which order the finished completions are taken; closing a socket
// cancels its queued operations (aborted), as the real layer does. Linked instead of the engine's
// own layer (it defines every symbol of it), so it is never part of the library.
//
// One lock guards everything; any thread may call in.
#ifndef VLT_TESTS_FUZZ_FAKEPORT_H
#define VLT_TESTS_FUZZ_FAKEPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "port/port.h"

namespace fakeport {

// The peer's side of a fake socket.
void PeerSend(vlt::SocketHandle s, const char* data, size_t length);
void PeerClose(vlt::SocketHandle s);  // the end of stream, once its bytes are read
void PeerReset(vlt::SocketHandle s);  // every operation from now on fails with a reset

// Performs the oldest queued operation of one direction (`read`: receives; else sends). A
// receive takes at most `limit` (at least 1) of the peer's bytes, or ends the stream once the
// peer closed; a send hands every byte over. `fail`: the operation fails with a reset instead,
// and so does every later one, as after a real reset.
// False when nothing is queued, or a receive has nothing to take yet.
bool Perform(vlt::SocketHandle s, bool read, uint32_t limit, bool fail);

// Finished completions not yet taken from `port`; Take removes the one at `index` (modulo
// their count): any order.
size_t Finished(vlt::port::Port* port);
bool Take(vlt::port::Port* port, size_t index, vlt::port::Completion* out);

// Posts made from now on are performed at once where they can be (their completion is still
// queued, as the layer does), or always wait for Perform.
void SetAtOnce(bool atOnce);

// The bytes the engine's completed sends handed to the peer, in order.
std::string Wire(vlt::SocketHandle s);
// Fake sockets not closed yet.
int OpenSockets();

}  // namespace fakeport

#endif  // VLT_TESTS_FUZZ_FAKEPORT_H
