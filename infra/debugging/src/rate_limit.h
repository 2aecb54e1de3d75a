// Rate limits of settings: per flag and terminal, a bucket of N lines that
// refills every second. A line over the limit is not formatted; it is
// counted, and the terminal is told once a second how many were suppressed.
#ifndef DEBUG_SRC_RATE_LIMIT_H
#define DEBUG_SRC_RATE_LIMIT_H

#include <stdint.h>

#include "internal.h"

namespace dbg {

// Limits in force anywhere in the process; read relaxed on every print.
extern uint32_t rate_limits_in_use;

// The environment variable of the site's default limit (lines per second of
// every setting that names none); unset or 0: no default.
inline constexpr const char *kRateDefaultEnv = "DEBUG_RATE_LIMIT";
// The process's default limit, read once from kRateDefaultEnv.
uint32_t rate_default();

// Puts the limit of a setting of ev on terminal bit tty_bit: rate lines per
// second (0: the default, and without one, no limit). flag is the setting's
// flag path, tty the terminal's name (both copied, for the announcements).
void rate_set(debug_event *ev, uint32_t tty_bit, uint32_t rate, const char *flag,
              const char *tty);
// Ends the limit of ev on tty_bit; what it suppressed and has not yet
// announced is announced now.
void rate_clear(debug_event *ev, uint32_t tty_bit);

// The terminals of `selected` whose bucket still holds a line for ev; each
// terminal refused counts one suppressed line.
ttylist rate_admit_slow(debug_event *ev, ttylist selected);
inline ttylist rate_admit(debug_event *ev, ttylist selected) {
    if (__atomic_load_n(&rate_limits_in_use, __ATOMIC_RELAXED) == 0) return selected;
    return rate_admit_slow(ev, selected);
}

// Lines of ev suppressed on tty_bit by the limit in force (test and counter
// use: summed over every thread, announced or not).
uint64_t rate_suppressed(debug_event *ev, uint32_t tty_bit);

}  // namespace dbg

#endif
