// The fault suite's entry. With VLT_SYSCALL_FAULTS set (a plan, see ParsePlan) the whole run
// goes through the fault layer, armed before the first case; the run then fails unless faults
// were injected, so that a plan that never reached the layer cannot pass unnoticed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "SyscallFaults.h"

namespace {

class ArmedRun final : public ::testing::Environment {
  public:
    explicit ArmedRun(const vlt_test::faults::Plan& plan) : m_plan(plan) {}
    void SetUp() override { vlt_test::faults::Arm(m_plan); }
    void TearDown() override {
        const vlt_test::faults::Counts counts = vlt_test::faults::Read();
        vlt_test::faults::Disarm();
        printf("faults: %s\n", vlt_test::faults::Describe(counts).c_str());
        uint64_t injected = 0;
        for (int f = vlt_test::faults::kEintr; f < vlt_test::faults::kFaultKinds; ++f)
            injected += counts.Injected(vlt_test::faults::Fault(f));
        EXPECT_GT(injected, 0u) << "the plan injected nothing";
    }

  private:
    vlt_test::faults::Plan m_plan;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* text = getenv("VLT_SYSCALL_FAULTS");
    if (text != nullptr && *text != '\0') {
        vlt_test::faults::Plan plan;
        if (!vlt_test::faults::ParsePlan(text, &plan)) {
            fprintf(stderr, "VLT_SYSCALL_FAULTS: cannot read the plan \"%s\"\n", text);
            return 2;
        }
        printf("faults: plan \"%s\"\n", text);
        ::testing::AddGlobalTestEnvironment(new ArmedRun(plan));
    }
    return RUN_ALL_TESTS();
}
