#include "service/ServiceBase.h"

namespace vlt {

ServiceBase::ServiceBase(IServiceHandler* handler)
    : zkit::zListNode<ServiceBase>(this),
      zkit::zThread(),
      m_pHandler(handler),
      m_bOwnThread(false),
      m_bRemoved(false) {}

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

void ServiceBase::Park() {}

void ServiceBase::End() {
    if (m_bOwnThread) {
        RequestStop();
        Wait(0);
    } else {
        Stop();
    }
}

void ServiceBase::Run(void*) {}

void DestroyService(ServiceBase* service) {
    if (service == nullptr) {
        return;
    }
    service->~ServiceBase();
    zkit::zFree(service);
}

}  // namespace vlt
