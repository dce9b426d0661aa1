/*
 * Supplies the do-nothing defaults of a service and a thread-local pointer, set by CurrentScope
 * and read by GetCurrent, that tells a thread which service it runs.
 */
#include "service/ServiceBase.h"

namespace vlt {

ServiceBase::ServiceBase(IServiceHandler* handler)
    : zkit::zListNode<ServiceBase>(this), zkit::zThread(), m_pHandler(handler) {}

ServiceBase::~ServiceBase() {
    // Wait(0) returns at once when no thread was started.
    RequestStop();
    Wait(0);
}

void ServiceBase::Stop() {}

void ServiceBase::Tick() {}

int ServiceBase::AddConnection(Connection*) {
    return 0;
}

int32_t ServiceBase::GetListenPort() {
    return 0;
}

void ServiceBase::Run(void*) {}

namespace {
thread_local ServiceBase* t_pCurrent = nullptr;
}  // namespace

ServiceBase* ServiceBase::GetCurrent() {
    return t_pCurrent;
}

// m_pOuter takes the old pointer before the body replaces it, so nested scopes unwind to the
// enclosing service, or to null.
ServiceBase::CurrentScope::CurrentScope(ServiceBase* service) : m_pOuter(t_pCurrent) {
    t_pCurrent = service;
}

ServiceBase::CurrentScope::~CurrentScope() {
    t_pCurrent = m_pOuter;
}

void DestroyService(ServiceBase* service) {
    if (service == nullptr) {
        return;
    }
    service->~ServiceBase();
    zkit::zFree(service);
}

}  // namespace vlt
