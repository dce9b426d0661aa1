// The leak check of the engine-level suites: every data buffer, request record and payload alive
// when a test ends was alive when it began. A fixture derives from LeakChecked, calls its SetUp
// first and its TearDown last, after its own clean-up.
#ifndef VLT_TESTS_ENGINE_LEAK_CHECK_H
#define VLT_TESTS_ENGINE_LEAK_CHECK_H

#include <gtest/gtest.h>
#include <stdint.h>

#include "buffer/BufferFactory.h"
#include "conn/Payload.h"
#include "io/IoRequest.h"

namespace vlt_test {

class LeakChecked : public ::testing::Test {
  protected:
    void SetUp() override {
        m_iBuffers = vlt::GetLiveBufferCount();
        m_iRequests = vlt::GetLiveIoRequestCount();
        m_iPayloads = vlt::Payload::GetLiveCount();
    }
    void TearDown() override { ExpectNothingLeaked(); }
    // The check itself, for a test that also makes it between its rounds.
    void ExpectNothingLeaked() {
        EXPECT_EQ(m_iBuffers, vlt::GetLiveBufferCount()) << "data buffers left alive";
        EXPECT_EQ(m_iRequests, vlt::GetLiveIoRequestCount()) << "request records left alive";
        EXPECT_EQ(m_iPayloads, vlt::Payload::GetLiveCount()) << "payloads left alive";
    }

    // The counts when the test began.
    int32_t m_iBuffers = 0;
    int32_t m_iRequests = 0;
    int32_t m_iPayloads = 0;
};

}  // namespace vlt_test

#endif  // VLT_TESTS_ENGINE_LEAK_CHECK_H
