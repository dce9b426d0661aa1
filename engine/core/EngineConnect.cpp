// The engine's listen and connect operations. They are completed with the connection code; until
// then every one of them refuses.
#include "core/Engine.h"

namespace vlt {

bool Engine::AddListener(IServiceHandler*, const char*, int32_t, bool) {
    return false;
}

bool Engine::Connect(IConnectionHandler*, const char*, int32_t) {
    return false;
}

bool Engine::ConnectForService(IServiceHandler*, IConnectionHandler*, const char*, int32_t) {
    return false;
}

}  // namespace vlt
