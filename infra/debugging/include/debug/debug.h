/* Umbrella header of libdebug: every caller includes this one.
 *
 * The C++ standard library of GCC has a header of the same name that its own
 * headers include as <debug/debug.h>; with this directory on the include path
 * that include lands here, so hand it on to the next one of that name. */
#if defined(__cplusplus) && defined(__has_include_next)
#if __has_include_next(<debug/debug.h>)
#include_next <debug/debug.h>
#endif
#endif

#ifndef DEBUG_DEBUG_H
#define DEBUG_DEBUG_H

#include "debug/debug_errors.h"
#include "debug/debug_types.h"
#include "debug/debug_lock.h"
#include "debug/debug_register.h"
#include "debug/debug_print.h"
#include "debug/debug_flags.h"
#include "debug/debug_condition.h"

#endif
