// Starts the platform's socket layer for a whole test binary (Windows needs it before the first
// socket call; elsewhere it does nothing). Include it in one source file of the binary.
#ifndef VLT_TESTS_ENGINE_SOCKETS_H
#define VLT_TESTS_ENGINE_SOCKETS_H

#include <gtest/gtest.h>

#include "port/socket_ops.h"

namespace vlt_test {

class SocketsEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_EQ(0, vlt::port::StartupSockets()); }
    void TearDown() override { vlt::port::CleanupSockets(); }
};

static ::testing::Environment* const g_socketsEnvironment =
    ::testing::AddGlobalTestEnvironment(new SocketsEnvironment);

}  // namespace vlt_test

#endif  // VLT_TESTS_ENGINE_SOCKETS_H
