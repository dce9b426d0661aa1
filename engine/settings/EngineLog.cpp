/*
 * Builds each log line in a fixed stack buffer and hands it to the shared log file in a single
 * write. FormatStamp turns the system clock into a UTC date and time, using CivilFromDays for the
 * date; WriteEngineLog appends the caller's text and a newline. Opening, closing, querying and
 * writing all take the file's own lock.
 */
#include "settings/EngineLog.h"

#include <stdarg.h>
#include <stdio.h>

#include <chrono>

#include "zkit.h"

namespace vlt {

namespace {

typedef zkit::zScopedLock<zkit::zCriticalSection> Guard;

const int32_t kLogLevel = 7;
const int kLineBytes = 512;

// The civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(int64_t days, int* year, unsigned* month, unsigned* day) {
    // Moves day 0 to 0000-03-01. With years starting in March, the leap day comes last and month
    // lengths follow one formula.
    days += 719468;
    // Eras are 400 years of 146097 days; the adjustment makes negative counts round down. Day 0
    // becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1970-01-01.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0));
}

int FormatStamp(char* out, size_t size) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const int64_t msPerDay = 86400000;
    int64_t days = ms / msPerDay;
    int64_t inDay = ms % msPerDay;
    // Division truncates toward zero, so a time before 1970 needs a borrow: -1 ms becomes day -1
    // at 23:59:59.999.
    if (inDay < 0) {
        inDay += msPerDay;
        --days;
    }
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, &year, &month, &day);
    const int hours = static_cast<int>(inDay / 3600000);
    const int minutes = static_cast<int>(inDay / 60000 % 60);
    const int seconds = static_cast<int>(inDay / 1000 % 60);
    const int millis = static_cast<int>(inDay % 1000);
    return snprintf(out, size, "%04d-%02u-%02u %02d:%02d:%02d.%03d ", year, month, day, hours,
                    minutes, seconds, millis);
}

}  // namespace

bool OpenEngineLog(const char* path) {
    zkit::zLogFile& log = zkit::zGetEngineLogFile();
    Guard lock(log.GetLock());
    return log.Open(path, kLogLevel) == 1;
}

void CloseEngineLog() {
    zkit::zLogFile& log = zkit::zGetEngineLogFile();
    Guard lock(log.GetLock());
    log.Close();
}

bool IsEngineLogOpen() {
    zkit::zLogFile& log = zkit::zGetEngineLogFile();
    Guard lock(log.GetLock());
    return log.IsOpen();
}

void WriteEngineLog(const char* format, ...) {
    zkit::zLogFile& log = zkit::zGetEngineLogFile();
    // Held from the open check to the write, so the file can't be closed in between.
    Guard lock(log.GetLock());
    if (!log.IsOpen()) {
        return;
    }
    char line[kLineBytes];
    int length = FormatStamp(line, sizeof(line));
    if (length < 0) {
        length = 0;
    }
    va_list args;
    va_start(args, format);
    const int text =
        vsnprintf(line + length, sizeof(line) - static_cast<size_t>(length) - 1, format, args);
    va_end(args);
    if (text > 0) {
        length += text;
    }
    // vsnprintf returns the untruncated length, which may pass the buffer's end. Capped at 510,
    // the newline replaces the terminator and at most 511 bytes are written.
    if (length > kLineBytes - 2) {
        length = kLineBytes - 2;
    }
    line[length++] = '\n';
    log.Write(line, static_cast<uint32_t>(length));
}

}  // namespace vlt
