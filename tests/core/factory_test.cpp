// The engine factory: one engine per process, counted references, a fresh engine after the last
// release.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/Engine.h"
#include "core/EngineFactory.h"
#include "engine_recorders.h"
#include "engine_watchdog.h"

namespace vlt {
namespace {

using test::EngineRecorder;
using test::RecordingService;

TEST(EngineFactoryTest, WrongVersionIsRefusedWithoutChange) {
    ASSERT_EQ(0, GetEngineReferenceCount());
    for (int32_t version : {63, 66, 0, -64, 128}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(nullptr, CreateEngine(version));
    }
    EXPECT_EQ(0, GetEngineReferenceCount());
    IEngine* engine = CreateEngine(64);
    ASSERT_NE(nullptr, engine);
    EXPECT_EQ(1, GetEngineReferenceCount());
    EXPECT_EQ(nullptr, CreateEngine(63));
    EXPECT_EQ(1, GetEngineReferenceCount());
    engine->Release();
    EXPECT_EQ(0, GetEngineReferenceCount());
}

TEST(EngineFactoryTest, SameEngineUntilTheLastReleaseThenAFreshOne) {
    IEngine* first = CreateEngine(64);
    IEngine* second = CreateEngine(64);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(2, GetEngineReferenceCount());

    first->Release();
    EXPECT_EQ(1, GetEngineReferenceCount());
    // Still alive: its operations answer.
    EXPECT_FALSE(second->IsRunning());
    EXPECT_EQ(30, static_cast<Engine*>(second)->GetInt(ES_TICKS_PER_SECOND));

    // A service registered on it is destroyed with it (its handler is told it stops).
    RecordingService service;
    ASSERT_TRUE(second->AddService(&service, false));
    EXPECT_EQ(1, service.Starts());

    second->Release();
    EXPECT_EQ(0, GetEngineReferenceCount());
    EXPECT_EQ(1, service.Stops());
    ReleaseEngine();  // more releases than creations: nothing happens
    EXPECT_EQ(0, GetEngineReferenceCount());

    IEngine* fresh = CreateEngine(64);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(1, GetEngineReferenceCount());
    EXPECT_EQ(30, static_cast<Engine*>(fresh)->GetInt(ES_TICKS_PER_SECOND));
    fresh->Release();
    EXPECT_EQ(0, GetEngineReferenceCount());
}

TEST(EngineFactoryTest, BothVersionsShareOneEngineAndItsReferences) {
    IEngine* first = CreateEngine(VLT_INTERFACE_VERSION);
    IEngine* second = CreateEngine(VLT_INTERFACE_VERSION_2);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(2, GetEngineReferenceCount());
    // The version-65 pointer is the engine's IEngine2, and its IEngine part is the version-64
    // pointer: a host's static_cast is exact.
    IEngine2* engine2 = static_cast<IEngine2*>(second);
    EXPECT_EQ(static_cast<IEngine2*>(static_cast<Engine*>(first)), engine2);
    EXPECT_EQ(first, static_cast<IEngine*>(engine2));
    // A setting made through one is seen by the other.
    ASSERT_TRUE(engine2->SetSetting(ES_TICKS_PER_SECOND, 60));
    EXPECT_EQ(60, static_cast<Engine*>(first)->GetInt(ES_TICKS_PER_SECOND));
    second->Release();
    EXPECT_EQ(1, GetEngineReferenceCount());
    EXPECT_FALSE(first->IsRunning());
    first->Release();
    EXPECT_EQ(0, GetEngineReferenceCount());
    // The last release ended that engine and its settings with it.
    IEngine* fresh = CreateEngine(VLT_INTERFACE_VERSION_2);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(30, static_cast<IEngine2*>(fresh)->GetSetting(ES_TICKS_PER_SECOND));
    fresh->Release();
}

TEST(EngineFactoryTest, FirstCallersRacingGetOneEngine) {
    const int kThreads = 8;
    std::vector<IEngine*> engines(kThreads, nullptr);
    std::atomic<bool> go(false);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i]() {
            while (!go.load()) {
            }
            engines[i] = CreateEngine(64);
        });
    }
    go.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    for (IEngine* e : engines) {
        EXPECT_EQ(engines[0], e);
    }
    EXPECT_EQ(kThreads, GetEngineReferenceCount());
    for (IEngine* e : engines) {
        e->Release();
    }
    EXPECT_EQ(0, GetEngineReferenceCount());
}

// The last release runs the shutdown; its callbacks may call the factory without deadlocking on
// it: a create (even of a refused version) gets null there and a release does nothing. Once the
// last release returned, a create gets a fresh engine.
TEST(EngineFactoryTest, FactoryCalledFromTheCallbacksOfTheLastRelease) {
    vlt_test::Watchdog watchdog(60, "FactoryCalledFromTheCallbacksOfTheLastRelease");
    std::atomic<int> calls{0};
    std::atomic<int> engines{0};
    auto callFactory = [&]() {
        ++calls;
        if (CreateEngine(63) != nullptr) {
            ++engines;
        }
        IEngine* e = CreateEngine(64);
        if (e != nullptr) {
            ++engines;
            e->Release();
        }
        ReleaseEngine();
    };
    EngineRecorder handler;
    handler.onShutdown = callFactory;
    RecordingService loop;
    RecordingService own;
    loop.onStop = callFactory;
    own.onStop = callFactory;

    IEngine* engine = CreateEngine(64);
    ASSERT_NE(nullptr, engine);
    ASSERT_TRUE(engine->Start(&handler));
    ASSERT_TRUE(engine->AddService(&loop, false));
    ASSERT_TRUE(engine->AddService(&own, true));
    engine->Release();  // the last one: stops the engine and destroys it
    EXPECT_EQ(3, calls.load());
    EXPECT_EQ(0, engines.load());
    EXPECT_EQ(0, GetEngineReferenceCount());
    IEngine* fresh = CreateEngine(64);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(1, GetEngineReferenceCount());
    fresh->Release();
    EXPECT_EQ(0, GetEngineReferenceCount());
}

}  // namespace
}  // namespace vlt
