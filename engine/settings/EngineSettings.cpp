#include "settings/EngineSettings.h"

namespace vlt {

namespace {

// The defaults of the integer settings. 4 to 12 are the first interface's fixed values.
const int32_t kDefaults[ES_INT_COUNT] = {
    0,       0, 0, 0,  // no meaning
    1,                 // ES_RECV_POSTS
    8,                 // ES_MAX_SENDS
    0,                 // ES_FLUSH_INTERVAL
    0,                 // ES_SEND_BATCH
    2,                 // ES_RECV_CLASS
    2,                 // ES_SEND_CLASS
    0,                 // ES_RECV_DELIVERY
    30,                // ES_TICKS_PER_SECOND
    32,                // ES_ACCEPTS_PER_LISTENER
    1,                 // ES_ANNOUNCE_PER_FRAME
    4 << 20,           // ES_SEND_CAP
    5000,              // ES_CLOSE_LINGER_MS
    0,                 // ES_TCP_NODELAY
    0,                 // ES_KEEPALIVE_S
    0,                 // ES_IDLE_TIMEOUT_MS
    0,                 // ES_CONNECT_TIMEOUT_MS
    0,                 // ES_MAX_CONNECTIONS
    256,               // ES_RECV_QUEUE_LIMIT
    0,                 // ES_LISTEN_BACKLOG
    0,                 // ES_IO_WORKERS
    0,                 // ES_PORT_BACKEND
};

}  // namespace

EngineSettings::EngineSettings() {
    LoadDefaults();
}

EngineSettings::EngineSettings(const EngineSettings& other) : m_logPath(other.m_logPath) {
    for (int32_t i = 0; i < ES_INT_COUNT; ++i) {
        m_aiValues[i] = other.m_aiValues[i];
    }
}

EngineSettings& EngineSettings::operator=(const EngineSettings& other) {
    if (this != &other) {
        for (int32_t i = 0; i < ES_INT_COUNT; ++i) {
            m_aiValues[i] = other.m_aiValues[i];
        }
        m_logPath.Assign(other.m_logPath);
    }
    return *this;
}

EngineSettings::~EngineSettings() {}

int32_t EngineSettings::GetInt(int32_t index) const {
    if (index < 0 || index >= ES_INT_COUNT) {
        return 0;
    }
    return m_aiValues[index];
}

void EngineSettings::SetInt(int32_t index, int32_t value) {
    if (index < 0 || index >= ES_INT_COUNT) {
        return;
    }
    m_aiValues[index] = value;
}

const char* EngineSettings::GetText(int32_t index) const {
    if (index != ES_LOG_PATH) {
        return nullptr;
    }
    return m_logPath.GetText();
}

void EngineSettings::SetText(int32_t index, const char* text) {
    if (index != ES_LOG_PATH) {
        return;
    }
    m_logPath.Assign(text != nullptr ? text : "");
}

void EngineSettings::LoadDefaults() {
    for (int32_t i = 0; i < ES_INT_COUNT; ++i) {
        m_aiValues[i] = kDefaults[i];
    }
    m_logPath.Assign("");
}

}  // namespace vlt
