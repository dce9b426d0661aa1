// The text of the load client's lines: "<seq> <payload>", where the payload is a pseudo-random
// string derived from the sender's key and the sequence number. Any receiver that knows the
// sender's key (its own index, or in chat mode the sender's name on the relayed line) can
// rebuild the exact line and so detect every changed, missing or reordered byte.
#ifndef VLT_EXAMPLES_BOT_LINE_H
#define VLT_EXAMPLES_BOT_LINE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace botline {

inline uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

inline uint64_t HashKey(const char* key, size_t length) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < length; ++i) {
        h = (h ^ static_cast<unsigned char>(key[i])) * 1099511628211ull;
    }
    return h;
}

// The line for (key, seq) with `size` bytes of text (no newline); at least one payload byte.
inline std::string MakeText(const char* key, size_t keyLength, uint64_t seq, size_t size) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-";
    std::string text = std::to_string(seq);
    text += ' ';
    uint64_t state = HashKey(key, keyLength) ^ Mix(seq);
    do {
        state = Mix(state);
        for (int i = 0; i < 8 && text.size() < size; ++i) {
            text += kAlphabet[(state >> (i * 6)) & 63];
        }
    } while (text.size() < size);
    return text;
}

// Reads the leading sequence number of a line's text. False if it does not start with digits
// followed by a space.
inline bool ParseSeq(const char* text, size_t length, uint64_t* seq) {
    size_t i = 0;
    uint64_t v = 0;
    while (i < length && i < 20 && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        ++i;
    }
    if (i == 0 || i >= length || text[i] != ' ') {
        return false;
    }
    *seq = v;
    return true;
}

}  // namespace botline

#endif  // VLT_EXAMPLES_BOT_LINE_H
