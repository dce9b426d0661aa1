// zLogFile and the process-wide engine log file.
#ifndef ZKIT_ZLOGFILE_H
#define ZKIT_ZLOGFILE_H

#include <stdint.h>

#include "zfilestream.h"
#include "zlock.h"

namespace zkit {

// A file stream opened one fixed way for appending: write access, no sharing with any other
// opener while it is open, created when missing, positioned at its end. Keeps a level word set by
// Open and a lock for writers that need one; no operation here takes the lock. Owns its handle and
// its lock. One thread at a time for the stream operations.
class zLogFile : public zFileStream {
  public:
    zLogFile() : m_iLevel(0) {}
    ~zLogFile() override;

    // Closes the current file and opens `path` for appending. 1 with the level set, or 0 with the
    // stream closed and the level unchanged.
    int Open(const char* path, int32_t level);
    int32_t GetLevel() const { return m_iLevel; }
    zCriticalSection& GetLock() { return m_lock; }

  private:
    zCriticalSection m_lock;
    int32_t m_iLevel;
};

// The engine's log file: constructed when the library is loaded, closed and destroyed when it is
// unloaded. Engine start-up opens it when the log-path setting is non-empty.
zLogFile& zGetEngineLogFile();

}  // namespace zkit

#endif  // ZKIT_ZLOGFILE_H
