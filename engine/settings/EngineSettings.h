// EngineSettings: the engine's settings record, the integers ES_* and one text.
//
// Owns its values (the text in a zString). Not synchronised: the engine's record is written only
// by the logic thread at start-up (LoadDefaults) and read by every thread afterwards; a service
// holds its own copy, taken when it is created. There is no operation that changes the engine's
// record from outside; the values are the fixed defaults below.
#ifndef VLT_SETTINGS_ENGINESETTINGS_H
#define VLT_SETTINGS_ENGINESETTINGS_H

#include <stdint.h>

#include "vlt/engine.h"
#include "zkit.h"

namespace vlt {

// The setting indexes are the public header's (ES_*). The record holds every integer index up to
// the last one and one text.
enum { ES_INT_COUNT = ES_PORT_BACKEND + 1, ES_TEXT_COUNT = 1 };

class EngineSettings {
  public:
    EngineSettings();  // loads the defaults
    EngineSettings(const EngineSettings& other);
    EngineSettings& operator=(const EngineSettings& other);
    virtual ~EngineSettings();

    // The value for 0 <= index < ES_INT_COUNT, else 0.
    int32_t GetInt(int32_t index) const;
    // Stores for 0 <= index < ES_INT_COUNT, else ignored.
    void SetInt(int32_t index, int32_t value);
    // The text for index 0 ("" when empty), else null.
    const char* GetText(int32_t index) const;
    // Assigns for index 0, else ignored. A null text assigns "".
    void SetText(int32_t index, const char* text);

    // Every integer and the text back to the defaults.
    void LoadDefaults();

  private:
    int32_t m_aiValues[ES_INT_COUNT];
    zkit::zString m_logPath;
};

}  // namespace vlt

#endif  // VLT_SETTINGS_ENGINESETTINGS_H
