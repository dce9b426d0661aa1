// Checks that the public header compiles on its own and declares the interface version.
#include <gtest/gtest.h>

#include "vlt/engine.h"

TEST(PublicHeader, DeclaresInterfaceVersion) { EXPECT_EQ(64, vlt::VLT_INTERFACE_VERSION); }
