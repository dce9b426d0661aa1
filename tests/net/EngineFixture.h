// A running engine for end-to-end tests; after it stopped no buffer or request record may be
// left alive.
#ifndef VLT_TESTS_NET_ENGINEFIXTURE_H
#define VLT_TESTS_NET_ENGINEFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "NetTestSupport.h"
#include "engine_leak_check.h"

namespace vlt {
namespace test {

class EngineFixture : public vlt_test::LeakChecked {
  protected:
    void SetUp() override {
        vlt_test::LeakChecked::SetUp();
        ASSERT_TRUE(engine.Start(&engineHandler));
    }
    void TearDown() override {
        engine.Stop();
        m_owned.clear();
        vlt_test::LeakChecked::TearDown();
    }
    // Adds a listener on loopback port 0; the bound port, or 0.
    int32_t Listen(RecordingService* service, bool ownThread) {
        if (!engine.AddListener(service, "127.0.0.1", 0, ownThread)) {
            return 0;
        }
        listener = Listener::GetLastAdded();
        return listener->GetBoundPort();
    }
    // As Listen, with one integer setting changed for the listener's connections.
    int32_t ListenWith(RecordingService* service, bool ownThread, int32_t index, int32_t value) {
        // The listener copies the engine's record when it is made.
        const int32_t old = engine.GetSettings().GetInt(index);
        engine.GetSettings().SetInt(index, value);
        const int32_t port = Listen(service, ownThread);
        engine.GetSettings().SetInt(index, old);
        return port;
    }

    // A handler owned by the fixture: it outlives the engine's last callback even when an
    // assertion ends the test body early.
    template <class T, class... Args>
    T& Make(Args&&... args) {
        std::shared_ptr<T> object = std::make_shared<T>(std::forward<Args>(args)...);
        m_owned.push_back(object);
        return *object;
    }

    EngineRecorder engineHandler;
    Engine engine;
    Listener* listener = nullptr;

  private:
    std::vector<std::shared_ptr<void>> m_owned;
};

// Notes the thread that ticks a service.
struct TickThread {
    std::mutex mutex;
    std::thread::id id;
    void Note() {
        std::lock_guard<std::mutex> lock(mutex);
        id = std::this_thread::get_id();
    }
    std::thread::id Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return id;
    }
};

}  // namespace test
}  // namespace vlt

#endif  // VLT_TESTS_NET_ENGINEFIXTURE_H
