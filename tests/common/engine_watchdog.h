// A watchdog for tests that wait on threads: if the guarded scope has not ended after the given
// number of seconds, the process aborts with a message, so a hang fails instead of blocking. On
// Linux it first prints every thread's stack (through gdb, when the machine has it), so that a
// hang seen once in a loaded CI run shows where each thread waited.
// Beside it the one polling helper of the engine-level suites.
#ifndef VLT_TESTS_ENGINE_WATCHDOG_H
#define VLT_TESTS_ENGINE_WATCHDOG_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#if defined(__linux__)
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vlt_test {

class Watchdog {
  public:
    Watchdog(int seconds, std::string what) : m_what(std::move(what)) {
        m_thread = std::thread([this, seconds]() {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_signal.wait_for(lock, std::chrono::seconds(seconds),
                                   [this]() { return m_bDone; })) {
                fprintf(stderr, "watchdog: %s did not finish within %d s\n", m_what.c_str(),
                        seconds);
                fflush(stderr);
                DumpThreads();
                abort();
            }
        });
    }
    Watchdog(const char* what, int seconds) : Watchdog(seconds, std::string(what)) {}
    // Names the running test.
    explicit Watchdog(int seconds) : Watchdog(seconds, CurrentTestName()) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_signal.notify_all();
        m_thread.join();
    }

  private:
    // Every thread's stack on stderr, from a debugger attached for the moment (bounded by a
    // minute); nothing where there is none.
    static void DumpThreads() {
#if defined(__linux__)
        char command[200];
        snprintf(command, sizeof command,
                 "command -v gdb >/dev/null && timeout 60 gdb -q -batch -p %d "
                 "-ex 'thread apply all bt' 1>&2 2>/dev/null",
                 static_cast<int>(getpid()));
        if (system(command) != 0) {
            fprintf(stderr, "watchdog: no thread stacks (gdb missing or could not attach)\n");
        }
        fflush(stderr);
#endif
    }
    static std::string CurrentTestName() {
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        return t != nullptr ? std::string(t->test_suite_name()) + "." + t->name() : "the test";
    }

    std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_signal;
    bool m_bDone = false;
    std::thread m_thread;
};

// The one polling helper of the engine-level suites: polls `condition` every `stepMs`
// milliseconds until it holds or `timeoutMs` passed; returns its last value.
template <class Condition>
bool WaitFor(Condition condition, int timeoutMs = 5000, int stepMs = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return true;
}

}  // namespace vlt_test

#endif  // VLT_TESTS_ENGINE_WATCHDOG_H
