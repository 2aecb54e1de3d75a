// The process side of the terminal router (see platform/tty_monitor.h for
// the runtime directory, the monitors and the debug log).
//
// The system log calls tty_router_deliver for each line that no registered
// terminal sink takes. The names are exported for the tests of libplatform
// and of the tools; no public header declares them.
#ifndef PLATFORM_SRC_TTY_ROUTER_H
#define PLATFORM_SRC_TTY_ROUTER_H

#include <stdint.h>

#include "platform/export.h"
#include "platform/syslog.h"

#ifdef __cplusplus
extern "C" {
#endif

// Hands the line to the live monitor of line->tty (no monitor for a NULL
// tty, the rsyslog road) and appends it to the debug log. Any thread; never
// waits for a monitor; allocates nothing once the first line has set the
// router up. A terminal name that is not valid is logged and not used.
PLAT_API void tty_router_deliver(const syslog_tty_line *line);

// Lines this process could not hand to a live monitor because it was too
// slow, since the start (or the last reset).
PLAT_API uint64_t tty_router_dropped(void);

// Writes what the debug log has gathered (it is written in batches: when a
// batch is full, a short while after its first line, and at exit).
PLAT_API void tty_router_flush(void);

// Debug-log limit in bytes from now on, in place of PLATFORM_DEBUG_LOG_MAX
// (0: no debug log). The log is reopened at the next line.
PLAT_API void tty_router_set_log_limit(uint64_t bytes);

// Forgets the connections to monitors, the debug log, the runtime directory,
// the log limit and the drop counts (counts not yet reported are lost): the
// next line reads the environment again. For tests.
PLAT_API void tty_router_reset(void);

#ifdef __cplusplus
}
#endif

#endif
