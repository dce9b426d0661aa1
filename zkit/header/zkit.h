// The foundation library in one include: every public header of zkit.
#ifndef ZKIT_ZKIT_H
#define ZKIT_ZKIT_H

#include "zalloc.h"
#include "zarray.h"
#include "zblockpool.h"
#include "zexception.h"
#include "zfile.h"
#include "zfilestream.h"
#include "zlist.h"
#include "zlock.h"
#include "zlogfile.h"
#include "zstream.h"
#include "zstring.h"
#include "zthread.h"
#include "ztime.h"

#endif  // ZKIT_ZKIT_H
