// The object registry: id order, lookups, serials, and the validation a completion goes through.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "io/IoRequest.h"
#include "io/ObjectRegistry.h"
#include "io/RegisteredSocket.h"
#include "port/port.h"
#include "port/socket_ops.h"

namespace vlt {
namespace {

RegisteredSocket* Fake(uintptr_t n) {
    return reinterpret_cast<RegisteredSocket*>(n * 64);
}

TEST(ObjectRegistryTest, IdsAreSlotPlusOneAndFreeSlotsAreReusedLastInFirstOut) {
    ObjectRegistry registry;
    EXPECT_EQ(1u, registry.Register(Fake(1)));  // A
    EXPECT_EQ(2u, registry.Register(Fake(2)));  // B
    EXPECT_EQ(3u, registry.Register(Fake(3)));  // C
    EXPECT_EQ(3, registry.GetCount());

    EXPECT_TRUE(registry.Unregister(2));
    EXPECT_EQ(2u, registry.Register(Fake(4)));  // D takes B's slot
    EXPECT_TRUE(registry.Unregister(1));
    EXPECT_TRUE(registry.Unregister(3));
    EXPECT_EQ(3u, registry.Register(Fake(5)));  // E: the slot freed last
    EXPECT_EQ(1u, registry.Register(Fake(6)));  // F
    EXPECT_EQ(4u, registry.Register(Fake(7)));  // no free slot: a new one
    EXPECT_EQ(4, registry.GetCount());
    EXPECT_EQ(4, registry.GetSlotCount());

    EXPECT_EQ(Fake(6), registry.Find(1, nullptr));
    EXPECT_EQ(Fake(4), registry.Find(2, nullptr));
    EXPECT_EQ(Fake(5), registry.Find(3, nullptr));
    EXPECT_EQ(Fake(7), registry.Find(4, nullptr));
}

TEST(ObjectRegistryTest, LookupsOutsideTheLiveIdsGiveTheFallback) {
    ObjectRegistry registry;
    RegisteredSocket* const fallback = Fake(99);
    ASSERT_EQ(1u, registry.Register(Fake(1)));
    ASSERT_EQ(2u, registry.Register(Fake(2)));
    ASSERT_TRUE(registry.Unregister(2));

    EXPECT_EQ(fallback, registry.Find(0, fallback));
    EXPECT_EQ(fallback, registry.Find(3, fallback));  // beyond the slots
    EXPECT_EQ(fallback, registry.Find(0xFFFFFFFFu, fallback));
    EXPECT_EQ(fallback, registry.Find(2, fallback));  // free slot, stale pointer kept
    EXPECT_EQ(Fake(1), registry.Find(1, fallback));

    // A second unregistration of the same id is refused and changes nothing.
    EXPECT_FALSE(registry.Unregister(2));
    EXPECT_FALSE(registry.Unregister(0));
    EXPECT_FALSE(registry.Unregister(7));
    EXPECT_EQ(1, registry.GetCount());
    EXPECT_EQ(2u, registry.Register(Fake(3)));
    EXPECT_EQ(3u, registry.Register(Fake(4)));  // the free list held slot 2 only once
}

TEST(ObjectRegistryTest, GrowsWithoutLimitAndKeepsEveryEntry) {
    ObjectRegistry registry;
    for (uint32_t i = 1; i <= 1000; ++i) {
        ASSERT_EQ(i, registry.Register(Fake(i)));
    }
    for (uint32_t i = 1; i <= 1000; ++i) {
        ASSERT_EQ(Fake(i), registry.Find(i, nullptr));
    }
    for (uint32_t i = 1; i <= 1000; i += 2) {
        ASSERT_TRUE(registry.Unregister(i));
    }
    // Reused from the most recently freed down.
    EXPECT_EQ(999u, registry.Register(Fake(5000)));
    EXPECT_EQ(997u, registry.Register(Fake(5001)));
    EXPECT_EQ(1000, registry.GetSlotCount());
}

class Probe : public RegisteredSocket {
  public:
    ~Probe() override { Retire(); }
    void OnIoComplete(bool success, IoRequest* request) override {
        ++calls;
        lastSuccess = success;
        lastBytes = request->m_dwBytes;
        lastError = port::LastSocketError();
        FreeIoRequest(request);
    }
    int calls = 0;
    bool lastSuccess = false;
    uint32_t lastBytes = 0;
    int32_t lastError = 0;
};

TEST(RegisteredSocketTest, EachObjectTakesTheNextSerialAndAnId) {
    Probe* a = new Probe();
    Probe* b = new Probe();
    EXPECT_EQ(a->GetSerial() + 1, b->GetSerial());
    EXPECT_EQ(b->GetSerial(), RegisteredSocket::GetLastSerial());
    EXPECT_NE(0u, a->GetRegistryId());
    EXPECT_NE(a->GetRegistryId(), b->GetRegistryId());
    EXPECT_EQ(a, ObjectRegistry::Instance().Find(a->GetRegistryId(), nullptr));
    EXPECT_EQ(b, ObjectRegistry::Instance().Find(b->GetRegistryId(), nullptr));
    const uint32_t idA = a->GetRegistryId();
    delete a;
    EXPECT_EQ(nullptr, ObjectRegistry::Instance().Find(idA, nullptr));
    Probe* c = new Probe();
    EXPECT_EQ(idA, c->GetRegistryId());  // the id freed last comes back first
    delete b;
    delete c;
}

// A request outlives its owner; a new object at the same address gets the same id. Only the
// serial tells the stale request apart.
TEST(RegisteredSocketTest, StaleRequestIsToldApartBySerialAtTheSameAddressAndId) {
    void* memory = operator new(sizeof(Probe));
    Probe* first = new (memory) Probe();
    IoRequest* stale = NewIoRequest();
    ASSERT_NE(nullptr, stale);
    first->StampRequest(stale);
    EXPECT_EQ(first, stale->m_pOwner);
    const uint32_t id = first->GetRegistryId();
    first->~Probe();

    Probe* second = new (memory) Probe();
    ASSERT_EQ(static_cast<void*>(first), static_cast<void*>(second));
    ASSERT_EQ(id, second->GetRegistryId());
    EXPECT_NE(stale->m_uSerial, second->GetSerial());
    EXPECT_FALSE(ObjectRegistry::Instance().Dispatch(true, 0, stale));
    EXPECT_EQ(0, second->calls);

    IoRequest* fresh = NewIoRequest();
    second->StampRequest(fresh);
    fresh->m_dwBytes = 17;
    port::SetLastSocketError(0);
    EXPECT_TRUE(ObjectRegistry::Instance().Dispatch(false, 10054, fresh));  // frees `fresh`
    EXPECT_EQ(1, second->calls);
    EXPECT_FALSE(second->lastSuccess);
    EXPECT_EQ(10054, second->lastError);  // a failure's error is the thread's error in the call
    EXPECT_EQ(17u, second->lastBytes);

    // The pointer test: an id that belongs to another object.
    Probe other;
    IoRequest* foreign = NewIoRequest();
    other.StampRequest(foreign);
    foreign->m_pOwner = second;
    EXPECT_FALSE(ObjectRegistry::Instance().Dispatch(true, 0, foreign));
    EXPECT_EQ(0, other.calls);

    FreeIoRequest(stale);
    FreeIoRequest(foreign);
    second->~Probe();
    operator delete(memory);
}

}  // namespace
}  // namespace vlt
