// Interactive mode: the commands of debugctl read with line editing and
// history until "exit", "quit" or end of input.
#ifndef DEBUGCTL_SHELL_H
#define DEBUGCTL_SHELL_H

#include "cli.h"

namespace debugctl {

// Runs one line of the shell; false when it asks to leave.
bool run_shell_line(const std::string &line, Context &ctx);

int run_shell(Context &ctx);

}  // namespace debugctl

#endif
