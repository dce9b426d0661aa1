// The hostile suite's entry: `--netns` moves the process into a network namespace of its own
// before any thread starts (the network-fault group needs it), `--hostile-child ROLE args...`
// runs one client-process role instead of the tests.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "HostileHarness.h"
#include "engine_sockets.h"

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--hostile-child") == 0) {
        auto role = hostile::ChildRoles().find(argv[2]);
        if (role == hostile::ChildRoles().end()) {
            fprintf(stderr, "no child role %s\n", argv[2]);
            return 2;
        }
        if (vlt::port::StartupSockets() != 0) {
            return 2;
        }
        const int result = role->second(std::vector<std::string>(argv + 3, argv + argc));
        vlt::port::CleanupSockets();
        return result;
    }
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--netns") == 0) {
            const std::string problem = hostile::EnterNetworkNamespace();
            if (!problem.empty()) {
                printf("network namespace unavailable: %s\n", problem.c_str());
            }
        } else {
            rest.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(rest.size());
    rest.push_back(nullptr);  // argv ends with a null pointer
    ::testing::InitGoogleTest(&count, rest.data());
    return RUN_ALL_TESTS();
}
