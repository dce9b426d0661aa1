// EngineSettings: the engine's settings record, 13 integers and one text.
//
// Owns its values (the text in a zString). Not synchronised: the engine's record is written only
// by the logic thread at start-up (LoadDefaults) and read by every thread afterwards; a service
// holds its own copy, taken when it is created. There is no operation that changes the engine's
// record from outside; the values are the fixed defaults below.
#ifndef VLT_SETTINGS_ENGINESETTINGS_H
#define VLT_SETTINGS_ENGINESETTINGS_H

#include <stdint.h>

#include "zkit.h"

namespace vlt {

// Integer setting indexes (0 to 3 carry no meaning and stay 0).
enum {
    ES_RECV_POSTS = 4,             // receives posted when a connection becomes connected (0 = 1)
    ES_MAX_SENDS = 5,              // most sends in flight for one batched flush
    ES_FLUSH_INTERVAL = 6,         // least milliseconds between two batched flushes
    ES_SEND_BATCH = 7,             // 0: send at once; N > 0: batch with at most N buffers pending
    ES_RECV_CLASS = 8,             // receive buffer size class
    ES_SEND_CLASS = 9,             // send buffer size class
    ES_RECV_DELIVERY = 10,         // 1: deliver received data on the I/O worker
    ES_TICKS_PER_SECOND = 11,      // frame rate of the logic loop and of service threads
    ES_ACCEPTS_PER_LISTENER = 12,  // accepts each listener keeps posted
    ES_INT_COUNT = 13
};

// Text setting indexes.
enum {
    ES_LOG_PATH = 0,  // engine log file path; empty: no log file
    ES_TEXT_COUNT = 1
};

class EngineSettings {
  public:
    EngineSettings();  // loads the defaults
    EngineSettings(const EngineSettings& other);
    EngineSettings& operator=(const EngineSettings& other);
    virtual ~EngineSettings();

    // The value for 0 <= index <= 12, else 0.
    int32_t GetInt(int32_t index) const;
    // Stores for 0 <= index <= 12, else ignored.
    void SetInt(int32_t index, int32_t value);
    // The text for index 0 ("" when empty), else null.
    const char* GetText(int32_t index) const;
    // Assigns for index 0, else ignored. A null text assigns "".
    void SetText(int32_t index, const char* text);

    // All 13 integers and the text back to the defaults.
    void LoadDefaults();

  private:
    int32_t m_aiValues[ES_INT_COUNT];
    zkit::zString m_logPath;
};

}  // namespace vlt

#endif  // VLT_SETTINGS_ENGINESETTINGS_H
