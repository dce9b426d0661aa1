// Host programs call the public interfaces by slot position, with the member calling convention
// of their own compiler (on 32-bit Windows: __thiscall, `this` in ECX, callee pops). This test
// makes those calls itself: it reads the function at a slot position of an object's table, calls
// it as a plain function taking the object first in that convention, and checks that the
// expected operation ran, on the right object, with every argument intact, and that its result
// came back. A slot added, removed or moved in the header, a second destructor slot on Windows,
// or a member built with another convention makes a row fail.
#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "vlt/engine.h"

namespace {

#if defined(_WIN32)
// One destructor slot, as the platform's own compiler lays it out; members are __thiscall.
constexpr int kDestructorSlots = 1;
#define VLT_TEST_MEMBER_CALL __attribute__((thiscall))
#else
// The Itanium C++ ABI: complete-object and deleting destructor.
constexpr int kDestructorSlots = 2;
#define VLT_TEST_MEMBER_CALL
#endif

// Calls slot `slot` of `object`'s table as the host's compiler would.
template <class R, class... A>
R CallSlot(void* object, int slot, A... args) {
    using Fn = R(VLT_TEST_MEMBER_CALL*)(void*, A...);
    void* const* table = *static_cast<void* const* const*>(object);
    return reinterpret_cast<Fn>(table[slot])(object, args...);
}

// What the overrides saw: the operation, its arguments as integers, and the object it ran on.
class Journal {
  public:
    template <class... A>
    void Note(const void* self, const char* name, A... args) {
        m_self = self;
        m_entry = name;
        m_entry += "(";
        const int64_t values[] = {0, ToInteger(args)...};
        for (size_t i = 1; i < sizeof(values) / sizeof(values[0]); ++i) {
            m_entry += (i > 1 ? "," : "") + std::to_string(values[i]);
        }
        m_entry += ")";
        ++m_calls;
    }
    const void* m_self = nullptr;
    std::string m_entry;
    int m_calls = 0;

  private:
    template <class T>
    static int64_t ToInteger(T* p) {
        return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p));
    }
    template <class T>
    static int64_t ToInteger(T v) {
        return static_cast<int64_t>(v);
    }
};

// Recognisable argument values: each pointer is a distinct fake address that is never read.
template <class T>
T* Fake(uintptr_t address) {
    return reinterpret_cast<T*>(address);
}

template <class Interface>
class ConnectionProbeOf : public Interface, public Journal {
  public:
    void SendV(const vlt::SendItem* items, uint32_t count) override {
        Note(this, "SendV", items, count);
    }
    void Send(const void* data, int32_t length) override { Note(this, "Send", data, length); }
    int32_t Close(int32_t reason) override {
        Note(this, "Close", reason);
        return reason + 1;
    }
    void CloseAfter(uint32_t delayMs, int32_t reason) override {
        Note(this, "CloseAfter", delayMs, reason);
    }
    void CancelCloseAfter() override { Note(this, "CancelCloseAfter"); }
    void GetPeerAddress(char* text, int32_t* port) override {
        Note(this, "GetPeerAddress", text, port);
    }
    void GetLocalAddress(char* text, int32_t* port) override {
        Note(this, "GetLocalAddress", text, port);
    }
    int32_t GetState() override {
        Note(this, "GetState");
        return 2;
    }
};

typedef ConnectionProbeOf<vlt::IConnection> ConnectionProbe;

class Connection2Probe : public ConnectionProbeOf<vlt::IConnection2> {
  public:
    uint32_t GetPendingSendBytes() override {
        Note(this, "GetPendingSendBytes");
        return 4000000000u;
    }
    void GetTraffic(uint64_t* received, uint64_t* sent) override {
        Note(this, "GetTraffic", received, sent);
    }
    void SendPayload(vlt::IPayload* payload) override { Note(this, "SendPayload", payload); }
    void GetPeerAddressText(char* text, int32_t size, int32_t* port) override {
        Note(this, "GetPeerAddressText", text, size, port);
    }
    void GetLocalAddressText(char* text, int32_t size, int32_t* port) override {
        Note(this, "GetLocalAddressText", text, size, port);
    }
};

class PayloadProbe : public vlt::IPayload, public Journal {
  public:
    void AddRef() override { Note(this, "AddRef"); }
    void Release() override { Note(this, "Release"); }
    const void* GetData() override {
        Note(this, "GetData");
        return reinterpret_cast<const void*>(uintptr_t{0x9000});
    }
    int32_t GetLength() override {
        Note(this, "GetLength");
        return 1200;
    }
};

class ConnectionHandlerProbe : public vlt::IConnectionHandler, public Journal {
  public:
    void OnConnectFailed(int32_t error) override { Note(this, "OnConnectFailed", error); }
    void OnConnected(vlt::IConnection* connection) override {
        Note(this, "OnConnected", connection);
    }
    void OnDisconnected(int32_t reason, int32_t error) override {
        Note(this, "OnDisconnected", reason, error);
    }
    void OnReceive(const char* data, uint32_t length) override {
        Note(this, "OnReceive", data, length);
    }
    void OnUpdate() override { Note(this, "OnUpdate"); }
};

class ServiceHandlerProbe : public vlt::IServiceHandler, public Journal {
  public:
    vlt::IConnectionHandler* CreateConnectionHandler() override {
        Note(this, "CreateConnectionHandler");
        return Fake<vlt::IConnectionHandler>(0x7000);
    }
    void ReleaseConnectionHandler(vlt::IConnectionHandler* handler) override {
        Note(this, "ReleaseConnectionHandler", handler);
    }
    bool OnAccept(vlt::SocketHandle socket) override {
        Note(this, "OnAccept", socket);
        return socket == 77;
    }
    void OnUpdate() override { Note(this, "OnUpdate"); }
    void OnStart() override { Note(this, "OnStart"); }
    void OnStop() override { Note(this, "OnStop"); }
};

class EngineHandlerProbe : public vlt::IEngineHandler, public Journal {
  public:
    bool OnStartup() override {
        Note(this, "OnStartup");
        return true;
    }
    void OnShutdown() override { Note(this, "OnShutdown"); }
    void OnUpdate() override { Note(this, "OnUpdate"); }
};

template <class Interface>
class EngineProbeOf : public Interface, public Journal {
  public:
    void Release() override { Note(this, "Release"); }
    bool Start(vlt::IEngineHandler* handler) override {
        Note(this, "Start", handler);
        return true;
    }
    bool Stop() override {
        Note(this, "Stop");
        return true;
    }
    bool Wait() override {
        Note(this, "Wait");
        return true;
    }
    bool IsRunning() override {
        Note(this, "IsRunning");
        return true;
    }
    bool AddService(vlt::IServiceHandler* handler, bool ownThread) override {
        Note(this, "AddService", handler, ownThread);
        return ownThread;
    }
    bool AddListener(vlt::IServiceHandler* handler, const char* host, int32_t port,
                     bool ownThread) override {
        Note(this, "AddListener", handler, host, port, ownThread);
        return port == 8001;
    }
    bool Connect(vlt::IConnectionHandler* handler, const char* host, int32_t port) override {
        Note(this, "Connect", handler, host, port);
        return port == 8002;
    }
    bool ConnectForService(vlt::IServiceHandler* service, vlt::IConnectionHandler* handler,
                           const char* host, int32_t port) override {
        Note(this, "ConnectForService", service, handler, host, port);
        return port == 8003;
    }
    void RemoveService(vlt::IServiceHandler* handler) override {
        Note(this, "RemoveService", handler);
    }
};

typedef EngineProbeOf<vlt::IEngine> EngineProbe;

class Engine2Probe : public EngineProbeOf<vlt::IEngine2> {
  public:
    bool SetSetting(int32_t index, int32_t value) override {
        Note(this, "SetSetting", index, value);
        return index == 13;
    }
    int32_t GetSetting(int32_t index) override {
        Note(this, "GetSetting", index);
        return index * 3;
    }
    bool SetTextSetting(int32_t index, const char* text) override {
        Note(this, "SetTextSetting", index, text);
        return index == 0;
    }
    bool GetStats(vlt::EngineStats* stats) override {
        Note(this, "GetStats", stats);
        return stats != nullptr;
    }
    int32_t GetListenerPort(vlt::IServiceHandler* listener) override {
        Note(this, "GetListenerPort", listener);
        return 40123;
    }
    void GetLastFailure(int32_t* reason, int32_t* error) override {
        Note(this, "GetLastFailure", reason, error);
    }
    vlt::IPayload* CreatePayload(const void* data, int32_t length) override {
        Note(this, "CreatePayload", data, length);
        return Fake<vlt::IPayload>(0xA000);
    }
};

// One operation: its position among the interface's operations (0 = first after the destructor
// slot), what its override must record when called with the row's arguments, and the call,
// which returns the operation's result as an integer (0 for none).
struct SlotRow {
    int operation;
    const char* expected;
    std::function<int64_t(void* object, int slot)> call;
    int64_t result;
};

// Calls every row's slot on `probe` (seen through its interface subobject `object`) and checks
// what the probe recorded.
template <class Probe>
void CheckSlots(Probe& probe, void* object, const std::vector<SlotRow>& rows) {
    for (const SlotRow& row : rows) {
        SCOPED_TRACE(row.expected);
        int before = probe.m_calls;
        int64_t result = row.call(object, kDestructorSlots + row.operation);
        EXPECT_EQ(before + 1, probe.m_calls);
        EXPECT_EQ(object, probe.m_self);
        EXPECT_EQ(row.expected, probe.m_entry);
        EXPECT_EQ(row.result, result);
    }
}

int64_t AsInteger(bool v) {
    return v ? 1 : 0;
}
int64_t AsInteger(int32_t v) {
    return v;
}
int64_t AsInteger(uint32_t v) {
    return v;
}
int64_t AsInteger(const void* p) {
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p));
}

template <class R, class... A>
std::function<int64_t(void*, int)> Call(A... args) {
    return [=](void* object, int slot) -> int64_t {
        return AsInteger(CallSlot<R>(object, slot, args...));
    };
}

template <class... A>
std::function<int64_t(void*, int)> CallVoid(A... args) {
    return [=](void* object, int slot) -> int64_t {
        CallSlot<void>(object, slot, args...);
        return 0;
    };
}

std::vector<SlotRow> ConnectionRows() {
    return {
        {0, "SendV(4096,3)", CallVoid(Fake<const vlt::SendItem>(4096), uint32_t{3}), 0},
        {1, "Send(4100,-17)", CallVoid(Fake<const void>(4100), int32_t{-17}), 0},
        {2, "Close(20002)", Call<int32_t>(int32_t{20002}), 20003},
        {3, "CloseAfter(1500,13)", CallVoid(uint32_t{1500}, int32_t{13}), 0},
        {4, "CancelCloseAfter()", CallVoid(), 0},
        {5, "GetPeerAddress(4104,4108)", CallVoid(Fake<char>(4104), Fake<int32_t>(4108)), 0},
        {6, "GetLocalAddress(4112,4116)", CallVoid(Fake<char>(4112), Fake<int32_t>(4116)), 0},
        {7, "GetState()", Call<int32_t>(), 2},
    };
}

TEST(SlotLayout, IConnection) {
    ConnectionProbe probe;
    vlt::IConnection* object = &probe;
    CheckSlots(probe, object, ConnectionRows());
}

// IConnection2 keeps every IConnection slot and appends its own (slots 9-13 on Windows).
TEST(SlotLayout, IConnection2) {
    Connection2Probe probe;
    vlt::IConnection2* object = &probe;
    ASSERT_EQ(static_cast<void*>(object),
              static_cast<void*>(static_cast<vlt::IConnection*>(object)));
    CheckSlots(probe, object, ConnectionRows());
    CheckSlots(probe, object,
               {
                   {8, "GetPendingSendBytes()", Call<uint32_t>(), 4000000000ll},
                   {9, "GetTraffic(24576,24580)",
                    CallVoid(Fake<uint64_t>(24576), Fake<uint64_t>(24580)), 0},
                   {10, "SendPayload(24584)", CallVoid(Fake<vlt::IPayload>(24584)), 0},
                   {11, "GetPeerAddressText(24588,46,24592)",
                    CallVoid(Fake<char>(24588), int32_t{46}, Fake<int32_t>(24592)), 0},
                   {12, "GetLocalAddressText(24596,-1,24600)",
                    CallVoid(Fake<char>(24596), int32_t{-1}, Fake<int32_t>(24600)), 0},
               });
}

TEST(SlotLayout, IPayload) {
    PayloadProbe probe;
    vlt::IPayload* object = &probe;
    CheckSlots(probe, object,
               {
                   {0, "AddRef()", CallVoid(), 0},
                   {1, "Release()", CallVoid(), 0},
                   {2, "GetData()", Call<const void*>(), 0x9000},
                   {3, "GetLength()", Call<int32_t>(), 1200},
               });
}

TEST(SlotLayout, IConnectionHandler) {
    ConnectionHandlerProbe probe;
    vlt::IConnectionHandler* object = &probe;
    CheckSlots(probe, object,
               {
                   {0, "OnConnectFailed(10061)", CallVoid(int32_t{10061}), 0},
                   {1, "OnConnected(8192)", CallVoid(Fake<vlt::IConnection>(8192)), 0},
                   {2, "OnDisconnected(20002,-3)", CallVoid(int32_t{20002}, int32_t{-3}), 0},
                   {3, "OnReceive(8196,4096)", CallVoid(Fake<const char>(8196), uint32_t{4096}), 0},
                   {4, "OnUpdate()", CallVoid(), 0},
               });
}

TEST(SlotLayout, IServiceHandler) {
    ServiceHandlerProbe probe;
    vlt::IServiceHandler* object = &probe;
    CheckSlots(probe, object,
               {
                   {0, "CreateConnectionHandler()", Call<vlt::IConnectionHandler*>(), 0x7000},
                   {1, "ReleaseConnectionHandler(12288)",
                    CallVoid(Fake<vlt::IConnectionHandler>(12288)), 0},
                   {2, "OnAccept(77)", Call<bool>(vlt::SocketHandle{77}), 1},
                   {3, "OnUpdate()", CallVoid(), 0},
                   {4, "OnStart()", CallVoid(), 0},
                   {5, "OnStop()", CallVoid(), 0},
               });
}

TEST(SlotLayout, IEngineHandler) {
    EngineHandlerProbe probe;
    vlt::IEngineHandler* object = &probe;
    CheckSlots(probe, object,
               {
                   {0, "OnStartup()", Call<bool>(), 1},
                   {1, "OnShutdown()", CallVoid(), 0},
                   {2, "OnUpdate()", CallVoid(), 0},
               });
}

std::vector<SlotRow> EngineRows() {
    auto* service = Fake<vlt::IServiceHandler>(16384);
    auto* handler = Fake<vlt::IConnectionHandler>(16388);
    auto* host = Fake<const char>(16392);
    return {
        {0, "Release()", CallVoid(), 0},
        {1, "Start(16396)", Call<bool>(Fake<vlt::IEngineHandler>(16396)), 1},
        {2, "Stop()", Call<bool>(), 1},
        {3, "Wait()", Call<bool>(), 1},
        {4, "IsRunning()", Call<bool>(), 1},
        {5, "AddService(16384,1)", Call<bool>(service, true), 1},
        {6, "AddListener(16384,16392,8001,0)", Call<bool>(service, host, int32_t{8001}, false), 1},
        {7, "Connect(16388,16392,8002)", Call<bool>(handler, host, int32_t{8002}), 1},
        {8, "ConnectForService(16384,16388,16392,8003)",
         Call<bool>(service, handler, host, int32_t{8003}), 1},
        {9, "RemoveService(16384)", CallVoid(service), 0},
    };
}

TEST(SlotLayout, IEngine) {
    EngineProbe probe;
    vlt::IEngine* object = &probe;
    CheckSlots(probe, object, EngineRows());
}

// IEngine2 keeps every IEngine slot where it was and appends its own (slots 11-17 on Windows).
TEST(SlotLayout, IEngine2) {
    Engine2Probe probe;
    vlt::IEngine2* object = &probe;
    ASSERT_EQ(static_cast<void*>(object), static_cast<void*>(static_cast<vlt::IEngine*>(object)));
    CheckSlots(probe, object, EngineRows());
    CheckSlots(
        probe, object,
        {
            {10, "SetSetting(13,250)", Call<bool>(int32_t{13}, int32_t{250}), 1},
            {11, "GetSetting(7)", Call<int32_t>(int32_t{7}), 21},
            {12, "SetTextSetting(0,20480)", Call<bool>(int32_t{0}, Fake<const char>(20480)), 1},
            {13, "GetStats(20484)", Call<bool>(Fake<vlt::EngineStats>(20484)), 1},
            {14, "GetListenerPort(20488)", Call<int32_t>(Fake<vlt::IServiceHandler>(20488)), 40123},
            {15, "GetLastFailure(20492,20496)",
             CallVoid(Fake<int32_t>(20492), Fake<int32_t>(20496)), 0},
            {16, "CreatePayload(20500,-9)",
             Call<vlt::IPayload*>(Fake<const void>(20500), int32_t{-9}), 0xA000},
        });
}

#if defined(_WIN32)
// Slot 0 is what a host's `delete p` calls: the deleting destructor, __thiscall with one flags
// argument. On the engine's side it is one slot that takes that argument and does nothing, so a
// host that deletes an engine object instead of releasing it does not corrupt its own stack.
TEST(SlotLayout, SlotZeroTakesTheDeletingDestructorCall) {
    ConnectionProbe probe;
    vlt::IConnection* object = &probe;
    CallSlot<void>(object, 0, 1u);
    EXPECT_EQ(0, probe.m_calls);
    EXPECT_EQ(2, CallSlot<int32_t>(object, kDestructorSlots + 7));  // still intact and callable
}
#endif

}  // namespace
