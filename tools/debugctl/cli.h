// The commands of debugctl, from a command line to what they do; shared by
// the one-shot form, the interactive shell and the tests.
#ifndef DEBUGCTL_CLI_H
#define DEBUGCTL_CLI_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "monitor.h"
#include "show.h"
#include "store.h"

namespace CLI {
class App;
}

namespace debugctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the store failed, or nothing to remove
inline constexpr int kExitUsage = 2;   // bad input: nothing was written
inline constexpr int kExitInterrupted = 130;  // the shell's input given up with Ctrl-C

struct Context {
    Context(std::ostream &o, std::ostream &e, Store &s) : out(o), err(e), store(s) {}
    std::ostream &out;
    std::ostream &err;
    Store &store;
    ProcessInfo procs = system_processes();
    // Refuse the in-process store: what is written there dies with us.
    bool need_shared_store = false;
    // Check a flag switched on against the catalogue of the running
    // processes (off: every flag is taken as if forced).
    bool check_flags = true;
    // The monitor stops when this becomes readable; -1: on SIGINT.
    int stop_fd = -1;
    bool in_shell = false;
    // Set by the shell: switches the session's terminal monitor of tty on
    // or off; an exit code. Unset outside the shell.
    std::function<int(bool on, const std::string &tty, const MonitorOptions &opts)> terminal_monitor;
    // Set by "exit" and "quit" in the shell.
    bool leave = false;
};

// Every command, its options and their descriptions (for completion and
// help); never parsed.
const CLI::App &command_tree();

// args: the command line without the program name. An exit code.
int run_command(const std::vector<std::string> &args, Context &ctx);

// Splits a shell line into words: blanks separate, quotes ('' and "") and
// backslashes as in a POSIX shell. Throws UsageError for an open quote.
std::vector<std::string> split_words(const std::string &line);

}  // namespace debugctl

#endif
