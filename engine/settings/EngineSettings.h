// EngineSettings: the engine's settings record, the integers ES_* and one text.
//
// Owns its values (the text in a zString). The integers are relaxed atomics: a host may set one
// on any thread (IEngine2::SetSetting) while workers and ticking threads read the record; each
// value is read on its own, so no order between two of them is promised. The text is guarded by
// the record's own lock (CopyText, SetText); GetText hands out the stored text itself and is only
// for a thread that knows nobody sets it meanwhile. The engine's record keeps what a host set
// across restarts; a service holds its own copy, taken when it is created.
#ifndef VLT_SETTINGS_ENGINESETTINGS_H
#define VLT_SETTINGS_ENGINESETTINGS_H

#include <stdint.h>

#include <atomic>

#include "vlt/engine.h"
#include "zkit.h"

namespace vlt {

// The setting indexes are the public header's (ES_*). The record holds every integer index up to
// the last one and one text.
enum { ES_INT_COUNT = ES_UPDATE_AT_FRAME_END + 1, ES_TEXT_COUNT = 1 };
// The first index a host may set; 0 to 3 carry no meaning.
enum { ES_FIRST_SETTABLE = ES_RECV_POSTS };

class EngineSettings {
  public:
    EngineSettings();  // loads the defaults
    EngineSettings(const EngineSettings& other);
    EngineSettings& operator=(const EngineSettings& other);
    virtual ~EngineSettings();

    // The value for 0 <= index < ES_INT_COUNT, else 0. Any thread.
    int32_t GetInt(int32_t index) const;
    // Stores for 0 <= index < ES_INT_COUNT, else ignored; no range check. Any thread.
    void SetInt(int32_t index, int32_t value);
    // The text for index 0 ("" when empty), else null. Only while no other thread sets it.
    const char* GetText(int32_t index) const;
    // Copies the text for index 0 into *out under the record's lock; false for another index.
    bool CopyText(int32_t index, zkit::zString* out) const;
    // Assigns for index 0, else ignored. A null text assigns "". Any thread.
    void SetText(int32_t index, const char* text);

    // Every integer and the text back to the defaults.
    void LoadDefaults();

    // Whether a host may give `index` the value `value` (IEngine2::SetSetting): the index is one
    // of 4 to ES_UPDATE_AT_FRAME_END and the value lies in its range.
    static bool IsAccepted(int32_t index, int32_t value);
    // The inclusive range of a settable index; false for any other index.
    static bool GetRange(int32_t index, int32_t* minimum, int32_t* maximum);
    // The default of an integer index (0 outside the record).
    static int32_t GetDefault(int32_t index);

  private:
    std::atomic<int32_t> m_aiValues[ES_INT_COUNT];
    mutable zkit::zCriticalSection m_textLock;
    zkit::zString m_logPath;  // guarded by m_textLock
};

}  // namespace vlt

#endif  // VLT_SETTINGS_ENGINESETTINGS_H
