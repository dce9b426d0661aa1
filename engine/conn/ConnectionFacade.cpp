// ConnectionFacade: the application's calls, passed on to the connection that contains it.
#include "conn/ConnectionFacade.h"

#include "conn/Connection.h"

namespace vlt {

// A null array ends here, so the connection gets a non-null pointer from this path; `count` goes
// on unchecked, zero included.
void ConnectionFacade::SendV(const SendItem* items, uint32_t count) {
    if (items == nullptr) {
        return;
    }
    m_pConnection->SendV(items, count);
}

// Builds a one-element array on the stack and takes the array path. The null test there sees the
// address of `item`, so a null `data` or a negative `length` reaches the connection as given.
void ConnectionFacade::Send(const void* data, int32_t length) {
    SendItem item;
    item.data = data;
    item.length = length;
    SendV(&item, 1);
}

// Drops the connection's result and answers 1 even when an earlier close has already fixed the
// reason.
int32_t ConnectionFacade::Close(int32_t reason) {
    m_pConnection->Close(reason);
    return 1;
}

void ConnectionFacade::CloseAfter(uint32_t delayMs, int32_t reason) {
    m_pConnection->CloseAfter(delayMs, reason);
}

void ConnectionFacade::CancelCloseAfter() {
    m_pConnection->CancelCloseAfter();
}

void ConnectionFacade::GetPeerAddress(char* text, int32_t* port) {
    m_pConnection->GetPeerAddress(text, port);
}

void ConnectionFacade::GetLocalAddress(char* text, int32_t* port) {
    m_pConnection->GetLocalAddress(text, port);
}

// Folds every value other than 1 and 2 into 0, so the application meets just the three documented
// states.
int32_t ConnectionFacade::GetState() {
    int32_t state = m_pConnection->GetState();
    return (state == 1 || state == 2) ? state : 0;
}

uint32_t ConnectionFacade::GetPendingSendBytes() {
    return m_pConnection->GetPendingSendBytes();
}

void ConnectionFacade::GetTraffic(uint64_t* received, uint64_t* sent) {
    m_pConnection->GetTraffic(received, sent);
}

// Unlike SendV, passes a null on for the connection to deal with.
void ConnectionFacade::SendPayload(IPayload* payload) {
    m_pConnection->SendPayload(payload);
}

void ConnectionFacade::GetPeerAddressText(char* text, int32_t size, int32_t* port) {
    m_pConnection->GetPeerAddressText(text, size, port);
}

void ConnectionFacade::GetLocalAddressText(char* text, int32_t size, int32_t* port) {
    m_pConnection->GetLocalAddressText(text, size, port);
}

}  // namespace vlt
