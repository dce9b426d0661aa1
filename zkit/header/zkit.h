// The foundation library in one include: every public header of zkit.
#ifndef ZKIT_ZKIT_H
#define ZKIT_ZKIT_H

#include "zalloc.h"
#include "zlock.h"
#include "zthread.h"
#include "ztime.h"

#endif  // ZKIT_ZKIT_H
