// `debugctl monitor`: the live debug output of one terminal.
#ifndef DEBUGCTL_MONITOR_H
#define DEBUGCTL_MONITOR_H

#include <time.h>

#include <functional>
#include <ostream>
#include <string>

#include "platform/tty_monitor.h"

namespace debugctl {

struct MonitorOptions {
    bool timestamps = false;  // the time the line was made, before it
    std::string process;      // only lines of this process name or pid ("" = all)
};

// When the line was made (as the sender says), else now.
timespec made_at(const tty_monitor_msg &msg);

// Whether the message passes the filters.
bool wanted(const tty_monitor_msg &msg, const MonitorOptions &opts);

// One message as the operator reads it, ending in a newline; with
// timestamps, `when` (wall clock) comes first.
std::string format_message(const tty_monitor_msg &msg, const MonitorOptions &opts = {},
                           const timespec &when = {});

// Prints what reaches terminal tty until stop_fd becomes readable (it is
// not read). on_ready runs once the terminal's socket is in place. 0, or 1
// after one line on err.
int run_monitor(const std::string &tty, const MonitorOptions &opts, std::ostream &out, std::ostream &err,
                int stop_fd, const std::function<void()> &on_ready = {});

// run_monitor until SIGINT (which is taken, not passed on).
int monitor_until_interrupted(const std::string &tty, const MonitorOptions &opts, std::ostream &out,
                              std::ostream &err);

// A terminal's monitor opened, or one line on err naming why not.
tty_monitor *open_monitor(const std::string &tty, std::ostream &err);

}  // namespace debugctl

#endif
