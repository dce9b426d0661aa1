// Counts calls of the global operator new, so that a test can show that a stretch of code takes
// nothing from the general-purpose heap through it. Include in exactly one source file of a test
// binary: it replaces the global allocation functions of that binary.
#ifndef TESTS_COMMON_NEW_COUNTER_H
#define TESTS_COMMON_NEW_COUNTER_H

#include <stdlib.h>

#include <atomic>
#include <new>

namespace test_support {
inline std::atomic<long>& NewCalls() {
    static std::atomic<long> calls{0};
    return calls;
}
}  // namespace test_support

void* operator new(size_t size) {
    test_support::NewCalls().fetch_add(1, std::memory_order_relaxed);
    void* p = malloc(size != 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
// These pair with the operator new above, which the compiler cannot tell: it would warn that
// free() receives a pointer from operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}
#pragma GCC diagnostic pop

#endif  // TESTS_COMMON_NEW_COUNTER_H
