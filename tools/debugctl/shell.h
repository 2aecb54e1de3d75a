// The shell: the commands of debugctl read line by line until "exit",
// "quit" or end of input. On a terminal with line editing, history,
// completion by position (Tab) and context help ("?" anywhere on a line);
// from a pipe or file the same commands, a line ending in "?" printing that
// help. "terminal monitor" shows the session's terminal's debug lines
// between and during commands, the line being typed kept intact. The exit
// status is that of the last command run.
#ifndef DEBUGCTL_SHELL_H
#define DEBUGCTL_SHELL_H

#include <string>

#include "cli.h"
#include "grammar.h"

namespace debugctl {

// Runs one line of the shell: its exit code (a blank line: 0).
int run_shell_line(const std::string &line, Context &ctx);

int run_shell(Context &ctx);

// The completions of a command line (without the program's name) at byte
// point, one per line on ctx.out: what the bash completion asks for.
int print_completions(const std::string &line, size_t point, Context &ctx);

// What the store knows of flags, terminals and processes, for completion.
Known known_from(Context &ctx);

}  // namespace debugctl

#endif
