// The fault layer under the POSIX layer's socket calls (engine/port/posix/sys_calls.h), linked
// only into test binaries that compile the layer with VLT_SYSCALL_FAULTS. A plan makes calls fail
// with EINTR, EAGAIN or ENOMEM, or hands a write only a prefix of its bytes, at random (seeded)
// or on the Nth call; counters tell a test what was injected. Any thread may arm, disarm or read.
//
// Only sockets bound to a completion port (registered in an epoll set) are touched, so that a
// test's own plain client sockets keep working. An injected EAGAIN is followed by a readiness
// report for the socket (the registration is renewed), as the kernel reports readiness after a
// real "would block": the layer must park the operation and resume it on that report.
#ifndef VLT_TESTS_FAULTS_SYSCALLFAULTS_H
#define VLT_TESTS_FAULTS_SYSCALLFAULTS_H

#include <stdint.h>

#include <string>

namespace vlt_test {
namespace faults {

enum Call { kRecv, kSend, kSendMsg, kAccept, kCallKinds };
enum Fault { kNone, kEintr, kEagain, kShortWrite, kEnomem, kFaultKinds };

inline uint32_t CallBit(Call c) {
    return 1u << c;
}
const uint32_t kAllCalls = (1u << kCallKinds) - 1;

struct Plan {
    uint32_t seed = 1;
    uint32_t calls = kAllCalls;           // which calls the plan touches (CallBit)
    uint32_t perMille[kFaultKinds] = {};  // random share of those calls per fault
    uint64_t nth = 0;                     // 1-based: the Nth touched call gets nthFault (0: none)
    Fault nthFault = kNone;
};

struct Counts {
    uint64_t calls[kCallKinds] = {};  // calls the plan touched
    uint64_t injected[kCallKinds][kFaultKinds] = {};
    uint64_t Injected(Fault f) const {
        uint64_t n = 0;
        for (int c = 0; c < kCallKinds; ++c)
            n += injected[c][f];
        return n;
    }
};

// Replaces the plan (counters restart at zero).
void Arm(const Plan& plan);
void Disarm();
Counts Read();
// "seed=7,eintr=20,eagain=20,short=150,enomem=0" (shares per mille): false for a malformed text.
bool ParsePlan(const std::string& text, Plan* plan);
std::string Describe(const Counts& counts);

// Disarms on every way out of a case.
struct ArmedPlan {
    explicit ArmedPlan(const Plan& plan) { Arm(plan); }
    ~ArmedPlan() { Disarm(); }
};

inline Plan Random(Fault fault, uint32_t perMille, uint32_t calls, uint32_t seed) {
    Plan p;
    p.seed = seed;
    p.calls = calls;
    p.perMille[fault] = perMille;
    return p;
}

inline Plan Nth(Fault fault, uint32_t calls, uint64_t nth) {
    Plan p;
    p.calls = calls;
    p.nth = nth;
    p.nthFault = fault;
    return p;
}

}  // namespace faults
}  // namespace vlt_test

#endif  // VLT_TESTS_FAULTS_SYSCALLFAULTS_H
