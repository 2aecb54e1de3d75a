// `debugctl monitor`: the live debug output of one terminal.
#ifndef DEBUGCTL_MONITOR_H
#define DEBUGCTL_MONITOR_H

#include <functional>
#include <ostream>
#include <string>

#include "platform/tty_monitor.h"

namespace debugctl {

// One message as the operator reads it, ending in a newline.
std::string format_message(const tty_monitor_msg &msg);

// Prints what reaches terminal tty until stop_fd becomes readable (it is
// not read). on_ready runs once the terminal's socket is in place. 0, or 1
// after one line on err.
int run_monitor(const std::string &tty, std::ostream &out, std::ostream &err, int stop_fd,
                const std::function<void()> &on_ready = {});

// run_monitor until SIGINT (which is taken, not passed on).
int monitor_until_interrupted(const std::string &tty, std::ostream &out, std::ostream &err);

}  // namespace debugctl

#endif
