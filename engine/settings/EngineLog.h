// The engine log: one line per notable event, written to the process's engine log file
// (zGetEngineLogFile) while the engine has it open.
//
// Owns nothing; the log file object is the foundation's. Any thread: every operation takes the
// log file's lock, so lines never interleave. Only for events (start-up, shutdown, a failure, a
// close by the engine's own decision), never from a path that runs per byte or per completion.
#ifndef VLT_SETTINGS_ENGINELOG_H
#define VLT_SETTINGS_ENGINELOG_H

#include <stdint.h>

namespace vlt {

// Opens `path` for appending (level 7); false when it cannot be opened.
bool OpenEngineLog(const char* path);
// Closes the file; lines written afterwards go nowhere.
void CloseEngineLog();
// Whether a line written now reaches a file.
bool IsEngineLogOpen();
// One line: "YYYY-MM-DD hh:mm:ss.mmm " (UTC), the formatted text, a newline. Nothing without an
// open file; a text longer than the line buffer is cut.
void WriteEngineLog(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace vlt

#endif  // VLT_SETTINGS_ENGINELOG_H
