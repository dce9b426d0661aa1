// zLogFile and the engine log file object.
#include "zlogfile.h"

namespace zkit {

namespace {

// Built by static initialisation when the library is loaded, so it exists before any engine
// thread runs; destroyed (closing the file) when the library is unloaded.
zLogFile g_engineLogFile;

}  // namespace

zLogFile::~zLogFile() {
    Close();
}

int zLogFile::Open(const char* path, int32_t level) {
    Close();
    if (!zFileStream::Open(path, ZF_WRITE | ZF_SHARE_COMPAT | ZF_CREATE | ZF_APPEND)) {
        return 0;
    }
    m_iLevel = level;
    return 1;
}

zLogFile& zGetEngineLogFile() {
    return g_engineLogFile;
}

}  // namespace zkit
