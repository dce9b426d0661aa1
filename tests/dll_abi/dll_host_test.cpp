// vlt.dll as a host built with the platform's own compiler uses it: loaded at run time, the
// factory found by ordinal 1 and by its undecorated name and called as __cdecl, the engine driven
// only through slot positions with __thiscall calls, and the host's own handler objects (laid out
// by the public header) called back across the boundary.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "vlt/engine.h"

namespace {

typedef void*(__cdecl* CreateFn)(int32_t version);

// Engine slots as the host sees them: one destructor slot, then the operations.
enum EngineSlot {
    kRelease = 1,
    kStart = 2,
    kStop = 3,
    kWait = 4,
    kIsRunning = 5,
    kAddService = 6,
    kAddListener = 7,
    kRemoveService = 10,
    // IEngine2, appended.
    kSetSetting = 11,
    kGetSetting = 12,
    kSetTextSetting = 13,
    kGetStats = 14,
    kGetListenerPort = 15,
    kGetLastFailure = 16,
    kCreatePayload = 17,
};

template <class R, class... A>
R CallSlot(void* object, int slot, A... args) {
    using Fn = R(__thiscall*)(void*, A...);
    void* const* table = *static_cast<void* const* const*>(object);
    return reinterpret_cast<Fn>(table[slot])(object, args...);
}

// A hang fails the run instead of blocking it.
class Watchdog {
  public:
    explicit Watchdog(int seconds)
        : m_thread([this, seconds] {
              for (int i = 0; i < seconds * 10 && !m_bDone.load(); ++i) {
                  Sleep(100);
              }
              if (!m_bDone.load()) {
                  fprintf(stderr, "watchdog: the DLL host test hung\n");
                  fflush(stderr);
                  abort();
              }
          }) {}
    ~Watchdog() {
        m_bDone.store(true);
        m_thread.join();
    }

  private:
    std::atomic<bool> m_bDone{false};
    std::thread m_thread;
};

class HostEngineHandler : public vlt::IEngineHandler {
  public:
    bool OnStartup() override {
        ++m_iStartups;
        return true;
    }
    void OnShutdown() override { ++m_iShutdowns; }
    void OnUpdate() override { ++m_iUpdates; }
    std::atomic<int> m_iStartups{0};
    std::atomic<int> m_iShutdowns{0};
    std::atomic<int> m_iUpdates{0};
};

class HostServiceHandler : public vlt::IServiceHandler {
  public:
    vlt::IConnectionHandler* CreateConnectionHandler() override { return nullptr; }
    void ReleaseConnectionHandler(vlt::IConnectionHandler*) override {}
    bool OnAccept(vlt::SocketHandle) override { return false; }
    void OnUpdate() override {}
    void OnStart() override { ++m_iStarts; }
    void OnStop() override { ++m_iStops; }
    std::atomic<int> m_iStarts{0};
    std::atomic<int> m_iStops{0};
};

class DllHost : public ::testing::Test {
  protected:
    void SetUp() override {
        m_module = LoadLibraryA("vlt.dll");
        ASSERT_NE(nullptr, m_module) << "LoadLibrary failed: " << GetLastError();
        m_create = reinterpret_cast<CreateFn>(
            reinterpret_cast<void*>(GetProcAddress(m_module, MAKEINTRESOURCEA(1))));
        ASSERT_NE(nullptr, m_create);
    }
    void TearDown() override {
        if (m_module != nullptr) {
            FreeLibrary(m_module);
        }
    }
    HMODULE m_module = nullptr;
    CreateFn m_create = nullptr;
};

TEST_F(DllHost, FactoryIsOrdinalOneUnderItsPlainName) {
    EXPECT_EQ(reinterpret_cast<void*>(m_create),
              reinterpret_cast<void*>(GetProcAddress(m_module, "VLT_Create")));
    EXPECT_EQ(nullptr, reinterpret_cast<void*>(GetProcAddress(m_module, "_VLT_Create")));
    EXPECT_EQ(nullptr, reinterpret_cast<void*>(GetProcAddress(m_module, "VLT_Create@4")));
    EXPECT_EQ(nullptr, reinterpret_cast<void*>(GetProcAddress(m_module, MAKEINTRESOURCEA(2))));
}

TEST_F(DllHost, FactoryGivesOneEngineOfTheRightVersion) {
    EXPECT_EQ(nullptr, m_create(63));
    EXPECT_EQ(nullptr, m_create(66));
    void* first = m_create(64);
    ASSERT_NE(nullptr, first);
    void* second = m_create(64);
    EXPECT_EQ(first, second);
    EXPECT_FALSE(CallSlot<bool>(first, kIsRunning));
    CallSlot<void>(second, kRelease);
    CallSlot<void>(first, kRelease);
}

TEST_F(DllHost, EngineRunsTheHostsHandlersThroughSlots) {
    Watchdog watchdog(60);
    void* engine = m_create(64);
    ASSERT_NE(nullptr, engine);
    HostEngineHandler handler;
    HostServiceHandler service;

    // No completion port before the start: a listener is refused.
    EXPECT_FALSE(CallSlot<bool>(engine, kAddListener, static_cast<vlt::IServiceHandler*>(&service),
                                "127.0.0.1", int32_t{0}, false));

    ASSERT_TRUE(CallSlot<bool>(engine, kStart, static_cast<vlt::IEngineHandler*>(&handler)));
    EXPECT_TRUE(CallSlot<bool>(engine, kIsRunning));
    EXPECT_EQ(1, handler.m_iStartups.load());

    ASSERT_TRUE(CallSlot<bool>(engine, kAddListener, static_cast<vlt::IServiceHandler*>(&service),
                               "127.0.0.1", int32_t{0}, false));
    for (int i = 0; i < 200 && (handler.m_iUpdates.load() < 3 || service.m_iStarts.load() < 1);
         ++i) {
        Sleep(10);
    }
    EXPECT_GE(handler.m_iUpdates.load(), 3);
    EXPECT_EQ(1, service.m_iStarts.load());
    CallSlot<void>(engine, kRemoveService, static_cast<vlt::IServiceHandler*>(&service));
    EXPECT_EQ(1, service.m_iStops.load());

    // A host thread waits for the logic thread while another stops it: both see it end.
    std::atomic<int> waited{-1};
    std::thread waiter([&] { waited = CallSlot<bool>(engine, kWait) ? 1 : 0; });
    Sleep(50);
    EXPECT_EQ(-1, waited.load()) << "Wait returned while the engine ran";
    EXPECT_TRUE(CallSlot<bool>(engine, kStop));
    waiter.join();
    EXPECT_EQ(1, waited.load());
    EXPECT_FALSE(CallSlot<bool>(engine, kIsRunning));
    EXPECT_FALSE(CallSlot<bool>(engine, kWait)) << "no logic thread any more";
    EXPECT_EQ(1, handler.m_iShutdowns.load());
    CallSlot<void>(engine, kRelease);
}

// A version-65 host beside a version-64 one: the same engine, the appended slots callable by
// position, the second interface's results as the host reads them.
TEST_F(DllHost, VersionSixtyFiveHostUsesTheAppendedSlots) {
    Watchdog watchdog(60);
    void* old = m_create(64);
    void* engine = m_create(65);
    ASSERT_NE(nullptr, old);
    ASSERT_EQ(old, engine);
    HostEngineHandler handler;
    HostServiceHandler service;

    EXPECT_FALSE(CallSlot<bool>(engine, kSetSetting, int32_t{vlt::ES_ANNOUNCE_PER_FRAME}, 0));
    EXPECT_TRUE(CallSlot<bool>(engine, kSetSetting, int32_t{vlt::ES_ANNOUNCE_PER_FRAME}, 64));
    EXPECT_EQ(64, CallSlot<int32_t>(engine, kGetSetting, int32_t{vlt::ES_ANNOUNCE_PER_FRAME}));
    EXPECT_EQ(30, CallSlot<int32_t>(engine, kGetSetting, int32_t{vlt::ES_TICKS_PER_SECOND}));
    EXPECT_TRUE(CallSlot<bool>(engine, kSetSetting, int32_t{vlt::ES_IO_WORKERS}, 2));
    EXPECT_TRUE(CallSlot<bool>(engine, kSetTextSetting, int32_t{vlt::ES_LOG_PATH}, ""));
    EXPECT_FALSE(CallSlot<bool>(engine, kSetTextSetting, int32_t{1}, "x"));

    // Before the start: a refused listener says why.
    EXPECT_FALSE(CallSlot<bool>(engine, kAddListener, static_cast<vlt::IServiceHandler*>(&service),
                                "127.0.0.1", int32_t{0}, false));
    int32_t reason = -1;
    int32_t error = -1;
    CallSlot<void>(engine, kGetLastFailure, &reason, &error);
    EXPECT_EQ(vlt::CLOSE_PORT_BIND_FAILED, reason);
    EXPECT_EQ(0, error);

    ASSERT_TRUE(CallSlot<bool>(engine, kStart, static_cast<vlt::IEngineHandler*>(&handler)));
    ASSERT_TRUE(CallSlot<bool>(engine, kAddListener, static_cast<vlt::IServiceHandler*>(&service),
                               "127.0.0.1", int32_t{0}, false));
    const int32_t port =
        CallSlot<int32_t>(engine, kGetListenerPort, static_cast<vlt::IServiceHandler*>(&service));
    EXPECT_GT(port, 0);
    EXPECT_LT(port, 65536);
    for (int i = 0; i < 200 && handler.m_iUpdates.load() < 3; ++i) {
        Sleep(10);
    }
    // An older host's shorter structure: only its fields are written.
    struct {
        uint32_t size, frames, overruns;
        uint32_t guard;
    } shorter = {3 * sizeof(uint32_t), 0, 0, 0xDEADBEEFu};
    ASSERT_TRUE(CallSlot<bool>(engine, kGetStats, &shorter));
    EXPECT_GE(shorter.frames, 3u);
    EXPECT_EQ(0xDEADBEEFu, shorter.guard);
    vlt::EngineStats stats;
    memset(&stats, 0, sizeof(stats));
    stats.size = sizeof(stats);
    ASSERT_TRUE(CallSlot<bool>(engine, kGetStats, &stats));
    EXPECT_EQ(0u, stats.accepted);
    // A payload through the slots of IPayload: 1 AddRef, 2 Release, 3 GetData, 4 GetLength.
    void* payload = CallSlot<void*>(engine, kCreatePayload, "abc", int32_t{3});
    ASSERT_NE(nullptr, payload);
    EXPECT_EQ(3, CallSlot<int32_t>(payload, 4));
    EXPECT_EQ(0, memcmp("abc", CallSlot<const void*>(payload, 3), 3));
    CallSlot<void>(payload, 1);
    CallSlot<void>(payload, 2);
    EXPECT_EQ(3, CallSlot<int32_t>(payload, 4)) << "one reference is still held";
    CallSlot<void>(payload, 2);
    EXPECT_EQ(nullptr, CallSlot<void*>(engine, kCreatePayload, nullptr, int32_t{3}));

    CallSlot<void>(engine, kRemoveService, static_cast<vlt::IServiceHandler*>(&service));
    EXPECT_EQ(0, CallSlot<int32_t>(engine, kGetListenerPort,
                                   static_cast<vlt::IServiceHandler*>(&service)));
    EXPECT_TRUE(CallSlot<bool>(engine, kStop));
    // Kept for the next start: what the host set, not the defaults.
    EXPECT_EQ(64, CallSlot<int32_t>(engine, kGetSetting, int32_t{vlt::ES_ANNOUNCE_PER_FRAME}));
    CallSlot<void>(engine, kRelease);
    CallSlot<void>(old, kRelease);
}

}  // namespace
