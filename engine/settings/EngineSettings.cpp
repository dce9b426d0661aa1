#include "settings/EngineSettings.h"

namespace vlt {

namespace {

typedef zkit::zScopedLock<zkit::zCriticalSection> Guard;

// One integer setting: its default and the inclusive range a host may set.
struct IntSetting {
    int32_t defaultValue;
    int32_t minimum;
    int32_t maximum;
};

const int32_t kIntMax = 0x7FFFFFFF;
// A day in milliseconds: the longest time-out and linger a host may set (clock arithmetic is
// 32-bit milliseconds).
const int32_t kDayMs = 86400000;

// Indexed by setting. 4 to 12 keep the first interface's fixed values as their defaults. Indexes
// 0 to 3 have no range: a host cannot set them.
const IntSetting kSettings[ES_INT_COUNT] = {
    {0, 1, 0},              // no meaning
    {0, 1, 0},              // no meaning
    {0, 1, 0},              // no meaning
    {0, 1, 0},              // no meaning
    {1, 0, 64},             // ES_RECV_POSTS (0 counts as 1)
    {8, 1, 1024},           // ES_MAX_SENDS
    {0, 0, 10000},          // ES_FLUSH_INTERVAL
    {0, 0, 65536},          // ES_SEND_BATCH
    {2, 0, 1 << 20},        // ES_RECV_CLASS (0-4 fixed classes, 256..1 MiB a heap capacity)
    {2, 0, 1 << 20},        // ES_SEND_CLASS (likewise)
    {0, 0, 1},              // ES_RECV_DELIVERY
    {30, 1, 1000},          // ES_TICKS_PER_SECOND
    {32, 1, 1024},          // ES_ACCEPTS_PER_LISTENER
    {1, 1, 1 << 20},        // ES_ANNOUNCE_PER_FRAME
    {4 << 20, 0, kIntMax},  // ES_SEND_CAP
    {5000, 0, kDayMs},      // ES_CLOSE_LINGER_MS
    {0, 0, 1},              // ES_TCP_NODELAY
    {0, 0, 32767},          // ES_KEEPALIVE_S (the largest idle time the systems take)
    {0, 0, kDayMs},         // ES_IDLE_TIMEOUT_MS
    {0, 0, kDayMs},         // ES_CONNECT_TIMEOUT_MS
    {0, 0, 1 << 20},        // ES_MAX_CONNECTIONS
    {256, 1, 65536},        // ES_RECV_QUEUE_LIMIT
    {0, 0, 65535},          // ES_LISTEN_BACKLOG
    {0, 0, 256},            // ES_IO_WORKERS
    {0, 0, 2},              // ES_PORT_BACKEND
    {0, 0, 1},              // ES_UPDATE_AT_FRAME_END
};

// A size class below 256 that is not one of the fixed classes would be a heap buffer too small
// to be useful.
const int32_t kFixedClasses = 5;
const int32_t kSmallestHeapClass = 256;

}  // namespace

EngineSettings::EngineSettings() {
    LoadDefaults();
}

EngineSettings::EngineSettings(const EngineSettings& other) {
    for (int32_t i = 0; i < ES_INT_COUNT; ++i) {
        m_aiValues[i].store(other.GetInt(i), std::memory_order_relaxed);
    }
    Guard lock(other.m_textLock);
    m_logPath.Assign(other.m_logPath);
}

EngineSettings& EngineSettings::operator=(const EngineSettings& other) {
    if (this != &other) {
        for (int32_t i = 0; i < ES_INT_COUNT; ++i) {
            SetInt(i, other.GetInt(i));
        }
        zkit::zString text;
        other.CopyText(ES_LOG_PATH, &text);
        SetText(ES_LOG_PATH, text.GetText());
    }
    return *this;
}

EngineSettings::~EngineSettings() {}

int32_t EngineSettings::GetInt(int32_t index) const {
    if (index < 0 || index >= ES_INT_COUNT) {
        return 0;
    }
    return m_aiValues[index].load(std::memory_order_relaxed);
}

void EngineSettings::SetInt(int32_t index, int32_t value) {
    if (index < 0 || index >= ES_INT_COUNT) {
        return;
    }
    m_aiValues[index].store(value, std::memory_order_relaxed);
}

const char* EngineSettings::GetText(int32_t index) const {
    if (index != ES_LOG_PATH) {
        return nullptr;
    }
    return m_logPath.GetText();
}

bool EngineSettings::CopyText(int32_t index, zkit::zString* out) const {
    if (index != ES_LOG_PATH || out == nullptr) {
        return false;
    }
    Guard lock(m_textLock);
    out->Assign(m_logPath);
    return true;
}

void EngineSettings::SetText(int32_t index, const char* text) {
    if (index != ES_LOG_PATH) {
        return;
    }
    Guard lock(m_textLock);
    m_logPath.Assign(text != nullptr ? text : "");
}

void EngineSettings::LoadDefaults() {
    for (int32_t i = 0; i < ES_INT_COUNT; ++i) {
        m_aiValues[i].store(kSettings[i].defaultValue, std::memory_order_relaxed);
    }
    SetText(ES_LOG_PATH, "");
}

bool EngineSettings::GetRange(int32_t index, int32_t* minimum, int32_t* maximum) {
    if (index < ES_FIRST_SETTABLE || index >= ES_INT_COUNT) {
        return false;
    }
    if (minimum != nullptr) {
        *minimum = kSettings[index].minimum;
    }
    if (maximum != nullptr) {
        *maximum = kSettings[index].maximum;
    }
    return true;
}

bool EngineSettings::IsAccepted(int32_t index, int32_t value) {
    int32_t minimum = 0;
    int32_t maximum = 0;
    if (!GetRange(index, &minimum, &maximum) || value < minimum || value > maximum) {
        return false;
    }
    if (index == ES_RECV_CLASS || index == ES_SEND_CLASS) {
        return value < kFixedClasses || value >= kSmallestHeapClass;
    }
    return true;
}

int32_t EngineSettings::GetDefault(int32_t index) {
    if (index < 0 || index >= ES_INT_COUNT) {
        return 0;
    }
    return kSettings[index].defaultValue;
}

}  // namespace vlt
