// The hostile suite's harness: one engine per case, a watchdog over the whole case, and a
// teardown that proves the case left nothing behind: the engine suites' leak check (no live
// buffer or request record), no registry id, the descriptor count back at its baseline. Sanitizer
// reports fail the group through its CTest pass rule (tests/hostile/CMakeLists.txt).
//
// Quick mode (the default, what CI runs) keeps each group to seconds; VLT_HOSTILE_FULL=1 gives
// the full counts (scripts/hostile-full).
#ifndef VLT_TESTS_HOSTILE_HOSTILEHARNESS_H
#define VLT_TESTS_HOSTILE_HOSTILEHARNESS_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "HostilePlatform.h"
#include "NetTestSupport.h"
#include "engine_leak_check.h"
#include "io/ObjectRegistry.h"

namespace hostile {

using vlt::test::Client;
using vlt::test::WaitFor;

inline bool FullMode() {
    const char* v = getenv("VLT_HOSTILE_FULL");
    return v != nullptr && v[0] == '1';
}
// `quick` in CI, `full` under VLT_HOSTILE_FULL=1.
template <class T>
T Scale(T quick, T full) {
    return FullMode() ? full : quick;
}

// The byte stream one end sends: byte i of stream `seed` is the generator's i-th output, so the
// receiver checks every byte in order without keeping a copy.
class Stream {
  public:
    explicit Stream(uint32_t seed = 1) : m_uState(seed * 2654435761u + 1) {}
    uint8_t Next() {
        m_uState ^= m_uState << 13;
        m_uState ^= m_uState >> 17;
        m_uState ^= m_uState << 5;
        return static_cast<uint8_t>(m_uState >> 7);
    }
    void Fill(char* out, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            out[i] = static_cast<char>(Next());
        }
    }
    // The number of leading bytes of `data` that match the stream; the stream advances over them.
    size_t Check(const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (static_cast<uint8_t>(data[i]) != Next()) {
                return i;
            }
        }
        return n;
    }

  private:
    uint32_t m_uState;
};

// Behaviour that the engine's open mends bring. A case that needs one is written in full and
// skips, naming what it waits for, until that behaviour is on main; then its flag turns true.
struct Awaited {
    bool present;
    const char* what;
};
const Awaited kSendCap = {true, "the send cap closing a slow consumer with 20011 (ES_SEND_CAP)"};
const Awaited kIdleAndCap = {true,
                             "the idle time-out and the connection cap (ES_IDLE_TIMEOUT_MS, "
                             "ES_MAX_CONNECTIONS)"};
#define HOSTILE_AWAIT(awaited)                              \
    do {                                                    \
        if (!(awaited).present) {                           \
            GTEST_SKIP() << "waits for " << (awaited).what; \
        }                                                   \
    } while (0)

// Close reasons as OnDisconnected reports them, counted; any thread (its own lock).
class ReasonCounts {
  public:
    void Add(int32_t reason) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_counts[reason];
    }
    // " reason:count" for each reason seen, in reason order.
    std::string Text() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string text;
        for (const auto& r : m_counts) {
            text += " " + std::to_string(r.first) + ":" + std::to_string(r.second);
        }
        return text;
    }

  private:
    std::mutex m_mutex;
    std::map<int32_t, int64_t> m_counts;
};

// Prints one line of figures that the reliability notes collect ("figures <case>: k=v ...").
inline void Figures(const std::string& text) {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    printf("figures %s.%s: %s\n", t->test_suite_name(), t->name(), text.c_str());
    fflush(stdout);
}

// Roles a client process can play: the test binary started with `--hostile-child NAME args...`
// runs the role's function and exits with its result.
typedef std::function<int(const std::vector<std::string>&)> ChildRole;
inline std::map<std::string, ChildRole>& ChildRoles() {
    static std::map<std::string, ChildRole> roles;
    return roles;
}
struct ChildRoleRegistration {
    ChildRoleRegistration(const char* name, ChildRole role) { ChildRoles()[name] = role; }
};

// One case: an engine the case starts when its settings are in place, and the leak checks.
class HostileCase : public vlt_test::LeakChecked {
  protected:
    // The whole case, engine stop and checks included, must end within this many seconds.
    virtual int CaseSeconds() const { return Scale(120, 1200); }

    void SetUp() override {
        vlt_test::LeakChecked::SetUp();
        m_watchdog.reset(new vlt_test::Watchdog(CaseSeconds()));
        m_iRegistry = vlt::ObjectRegistry::Instance().GetCount();
        m_iDescriptors = CountDescriptors();
    }
    void TearDown() override {
        engine.Stop();
        m_owned.clear();
        EXPECT_EQ(m_iRegistry, vlt::ObjectRegistry::Instance().GetCount()) << "registry ids";
        if (m_iDescriptors >= 0) {
            // A client process's or a peer's last close may still be on its way.
            WaitFor([this]() { return CountDescriptors() <= m_iDescriptors; }, 2000);
            EXPECT_EQ(m_iDescriptors, CountDescriptors()) << "open descriptors";
        }
        vlt_test::LeakChecked::TearDown();
        m_watchdog.reset();
    }

    // One setting through the second interface, as a host sets it; false where the engine does
    // not offer that interface or refuses the value.
    bool SetSetting(int32_t index, int32_t value) {
        vlt::IEngine2* second = dynamic_cast<vlt::IEngine2*>(static_cast<vlt::IEngine*>(&engine));
        return second != nullptr && second->SetSetting(index, value);
    }
    // One integer setting of the engine's record; listeners copy the record when they are made.
    void Set(int32_t index, int32_t value) { engine.GetSettings().SetInt(index, value); }
    bool Start() { return engine.Start(&engineHandler); }
    // A listener on loopback port 0; the bound port, or 0.
    int32_t Listen(vlt::IServiceHandler* service, bool ownThread = false) {
        if (!engine.AddListener(service, "127.0.0.1", 0, ownThread)) {
            return 0;
        }
        return vlt::Listener::GetLastAdded()->GetBoundPort();
    }
    // A handler owned by the case: it outlives the engine's last callback.
    template <class T, class... Args>
    T& Make(Args&&... args) {
        std::shared_ptr<T> object = std::make_shared<T>(std::forward<Args>(args)...);
        m_owned.push_back(object);
        return *object;
    }
    int32_t BaselineDescriptors() const { return m_iDescriptors; }

    vlt::test::EngineRecorder engineHandler;
    vlt::Engine engine;

  private:
    std::unique_ptr<vlt_test::Watchdog> m_watchdog;
    std::vector<std::shared_ptr<void>> m_owned;
    int32_t m_iRegistry = 0;
    int32_t m_iDescriptors = 0;
};

}  // namespace hostile

#endif  // VLT_TESTS_HOSTILE_HOSTILEHARNESS_H
