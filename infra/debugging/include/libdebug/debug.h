/* Umbrella header of libdebug: every caller includes this one. */

#ifndef DEBUG_DEBUG_H
#define DEBUG_DEBUG_H

#include "libdebug/debug_errors.h"
#include "libdebug/debug_types.h"
#include "libdebug/debug_lock.h"
#include "libdebug/debug_register.h"
#include "libdebug/debug_print.h"
#include "libdebug/debug_flags.h"
#include "libdebug/debug_condition.h"
#include "libdebug/debug_catalog.h"

#endif
