// The engine under injected system-call faults: an operation that fails with ENOMEM ends its
// connection, cleanly and alone.
#include <gtest/gtest.h>

#include <errno.h>

#include "EngineFixture.h"
#include "SyscallFaults.h"

namespace vlt {
namespace test {
namespace {

using vlt_test::faults::ArmedPlan;
using vlt_test::faults::Call;
using vlt_test::faults::CallBit;
using vlt_test::faults::Describe;
using vlt_test::faults::kEnomem;
using vlt_test::faults::kRecv;
using vlt_test::faults::kSendMsg;
using vlt_test::faults::Nth;
using vlt_test::faults::Read;

class EngineFaults : public EngineFixture {};

// A connection whose receive or send fails with ENOMEM ends once, with that error; its
// handler is released, the peer sees the close, and the fixture finds no buffer or request
// left. A neighbour on the same listener keeps its connection.
TEST_F(EngineFaults, OutOfMemoryClosesOnlyThatConnection) {
    Watchdog dog("OutOfMemoryClosesOnlyThatConnection", 60);
    for (Call call : {kRecv, kSendMsg}) {
        SCOPED_TRACE(call == kRecv ? "receive" : "send");
        RecordingService& service = Make<RecordingService>();
        service.SetupConnections([](RecordingConnection* c) { c->SetEcho(true); });
        const int32_t port = Listen(&service, false);
        ASSERT_NE(0, port);
        Client neighbour, victim;
        ASSERT_TRUE(neighbour.Connect(port));
        ASSERT_TRUE(neighbour.SendText("n1"));
        ASSERT_EQ("n1", neighbour.ReceiveExactly(2));
        ASSERT_TRUE(victim.Connect(port));
        ASSERT_TRUE(victim.SendText("v1"));
        ASSERT_EQ("v1", victim.ReceiveExactly(2));
        {
            ArmedPlan plan(Nth(kEnomem, CallBit(call), 1));
            ASSERT_TRUE(victim.SendText("v2"));
            EXPECT_TRUE(victim.WaitClosed(10000)) << Describe(Read());
            EXPECT_EQ(1u, Read().injected[call][kEnomem]);
        }
        ASSERT_TRUE(WaitFor([&] { return service.LiveHandlers() == 1; }, 10000));
        int closed = 0;
        for (RecordingConnection* c : service.Created()) {
            Event e;
            if (c->log.Find("OnDisconnected", &e)) {
                ++closed;
                EXPECT_EQ(1, c->Calls("OnDisconnected"));
                EXPECT_EQ(ENOMEM, e.b) << "closed with reason " << e.a;
            }
        }
        EXPECT_EQ(1, closed);
        ASSERT_TRUE(neighbour.SendText("n2"));
        EXPECT_EQ("n2", neighbour.ReceiveExactly(2));
        EXPECT_EQ(0, service.BadReleases());
    }
}

}  // namespace
}  // namespace test
}  // namespace vlt
