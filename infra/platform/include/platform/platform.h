/* Umbrella header of libplatform. */
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/proc.h"
#include "platform/sysdb.h"
#include "platform/syslog.h"
#include "platform/util.h"

#endif
