// The arena's wire format, shared by the arena server and the bots' arena mode. Header only.
//
// Client to server: messages with a 2-byte little-endian length prefix; the only message is a
// position update of exactly 12 bytes: uint32 sequence number, float x, float y (little-endian).
// Server to client: messages with a 4-byte little-endian length prefix, whose first byte says what
// follows:
//   kWelcome   uint8 type, 3 zero bytes, uint32 the player's id
//   kSnapshot  uint8 type, 3 zero bytes, uint32 frame, uint32 count, then count entries of
//              uint32 id, uint32 the last sequence number received from that player, float x,
//              float y
//   kKick      uint8 type, then the reason as text (no terminator); the server closes after it
#ifndef VLT_EXAMPLES_ARENA_PROTOCOL_H
#define VLT_EXAMPLES_ARENA_PROTOCOL_H

#include <stdint.h>
#include <string.h>

namespace arena {

enum { kUpdatePrefix = 2, kUpdateSize = 12 };
enum { kServerPrefix = 4, kMaxServerMessage = 16 << 20 };
enum MessageType { kWelcome = 1, kSnapshot = 2, kKick = 3 };
enum { kSnapshotHeader = 12, kEntrySize = 16 };
// Positions outside [-kBound, kBound] on either axis get a player kicked.
const float kBound = 1000.0f;

inline void PutU32(char* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}
inline uint32_t GetU32(const char* in) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    return value;
}
inline void PutF32(char* out, float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    PutU32(out, bits);
}
inline float GetF32(const char* in) {
    const uint32_t bits = GetU32(in);
    float value;
    memcpy(&value, &bits, 4);
    return value;
}

struct Update {
    uint32_t seq;
    float x;
    float y;
};

// The 14 bytes of one framed position update.
inline void EncodeUpdate(const Update& update, char out[kUpdatePrefix + kUpdateSize]) {
    out[0] = static_cast<char>(kUpdateSize);
    out[1] = 0;
    PutU32(out + 2, update.seq);
    PutF32(out + 6, update.x);
    PutF32(out + 10, update.y);
}
inline Update DecodeUpdate(const char* body) {
    return Update{GetU32(body), GetF32(body + 4), GetF32(body + 8)};
}

}  // namespace arena

#endif  // VLT_EXAMPLES_ARENA_PROTOCOL_H
