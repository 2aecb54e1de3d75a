/*
 * Runs the commands of a session line by line and answers completion and help questions by
 * position. run_shell blocks SIGINT and SIGWINCH, reads them as descriptors, lends the context its
 * shell hooks and enters run_terminal or run_piped. Both loops hand their lines to run_shell_line
 * and show the terminal monitor's messages between them. readline's callbacks find the session
 * through g_shell, which must therefore be set before a loop starts and stay set until it ends.
 * known_from supplies names from the store to the command tree, for Tab and for "?" alike.
 */
#include "shell.h"

#include <CLI/CLI.hpp>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "items.h"
#include "monitor.h"

namespace debugctl {
namespace {

constexpr char kPrompt[] = "debugctl> ";
constexpr int kHistoryMax = 1000;

// The session's terminal monitor ("terminal monitor").
struct TerminalMonitor {
    // Owned: null while no terminal is monitored, otherwise closed by stop().
    tty_monitor *m = nullptr;
    std::string tty;
    MonitorOptions opts;
    std::unique_ptr<tty_monitor_msg> msg = std::make_unique<tty_monitor_msg>();

    ~TerminalMonitor() { stop(); }
    void stop() {
        // Clearing m afterwards makes a second stop() harmless, as when run_shell stops the
        // monitor and the destructor follows.
        if (m != nullptr) tty_monitor_close(m);
        m = nullptr;
    }
    // The lines waiting, formatted.
    std::string take() {
        std::string text;
        if (m == nullptr) return text;
        // Reads until nothing waits. Messages that fail the filter are consumed too, and a read
        // error ends the loop just as an empty queue does.
        while (tty_monitor_read(m, msg.get(), 0) == 1) {
            if (!wanted(*msg, opts)) continue;
            text += format_message(*msg, opts, made_at(*msg));
        }
        return text;
    }
};

// readline's callbacks take no context: the one shell of the process.
struct Shell {
    // Borrowed from run_shell's caller.
    Context *ctx = nullptr;
    int int_fd = -1;  // SIGINT as a descriptor
    bool quit = false;
    // Becomes the shell's exit status; blank lines and help requests leave it alone.
    int last_rc = kExitOk;
    bool editing = false;  // the readline handler is installed
    TerminalMonitor term;
    std::vector<std::string> matches;  // of the completion under way
};
// Set only while run_shell is in its loop; it points at a local of that call.
Shell *g_shell = nullptr;

// One session monitors at most one terminal: turning on another replaces the first, and turning
// off must name the one that is on.
int switch_terminal_monitor(Shell &sh, bool on, const std::string &tty, const MonitorOptions &opts) {
    Context &ctx = *sh.ctx;
    if (!on) {
        if (sh.term.m == nullptr || sh.term.tty != tty) {
            ctx.err << "debugctl: terminal " << tty << " is not monitored by this session\n";
            return kExitFailed;
        }
        sh.term.stop();
        ctx.out << "terminal monitor of " << tty << " off\n";
        return kExitOk;
    }
    if (sh.term.m != nullptr && sh.term.tty == tty) {
        sh.term.opts = opts;  // the filters and stamps change; the monitor stays
        ctx.out << "terminal monitor of " << tty << " on\n";
        return kExitOk;
    }
    // Opened before the old one is stopped, so a failure leaves the present monitor running. The
    // same terminal was dealt with above, so this never competes with the session's own monitor.
    tty_monitor *m = open_monitor(tty, ctx.err);
    if (m == nullptr) return kExitFailed;
    sh.term.stop();
    sh.term.m = m;
    sh.term.tty = tty;
    sh.term.opts = opts;
    ctx.out << "terminal monitor of " << tty << " on\n";
    return kExitOk;
}

// Debug lines shown above the line being typed, which is drawn again as it
// was, cursor included.
void show_above_line(const std::string &text) {
    if (text.empty()) return;
    if (!g_shell->editing) {
        fputs(text.c_str(), stdout);
        fflush(stdout);
        return;
    }
    // Both are saved first because emptying the line below loses the text and moves the cursor.
    // rl_copy_text allocates the copy, hence the free at the end.
    int point = rl_point;
    char *line = rl_copy_text(0, rl_end);
    // With the prompt set aside and the line empty, the redraw blanks the row, and the debug text
    // starts on clean ground.
    rl_save_prompt();
    rl_replace_line("", 0);
    rl_redisplay();
    fputs(text.c_str(), stdout);
    fflush(stdout);
    rl_restore_prompt();
    rl_replace_line(line, 0);
    // Only after the text is back: in an empty line the cursor could stand nowhere but at 0.
    rl_point = point;
    rl_redisplay();
    free(line);
}

// The finished words before the cursor choose the place in the command tree; the unfinished one
// narrows the help given there.
std::string help_at(const std::string &line, size_t cursor) {
    std::vector<std::string> before;
    std::string partial;
    words_at(line, cursor, &before, &partial);
    return help_text(place_of(command_tree(), before, known_from(*g_shell->ctx)), partial);
}

// "?": the help of the place under the cursor, then the line as it was.
int on_question_mark(int, int) {
    // Inside quotes a "?" is text.
    std::string upto(rl_line_buffer, static_cast<size_t>(rl_point));
    // split_words throws on text it cannot split, such as an open quote; the key is then inserted
    // like any other.
    try {
        split_words(upto);
    } catch (const UsageError &) {
        return rl_insert(1, '?');
    }
    std::string help = help_at(rl_line_buffer, static_cast<size_t>(rl_point));
    fputs("?\n", stdout);
    fputs(help.c_str(), stdout);
    fflush(stdout);
    // Tells readline that the cursor is on a fresh row; otherwise it would redraw only what
    // differs from the row it believes it is on.
    rl_on_new_line();
    rl_redisplay();
    return 0;
}

// readline calls this with state 0 for the first match and nonzero for the next ones, until null.
// It frees each string, so each must be a malloc'd copy.
char *next_match(const char *, int state) {
    static size_t index;
    if (state == 0) index = 0;
    if (index < g_shell->matches.size()) return strdup(g_shell->matches[index++].c_str());
    return nullptr;
}

// readline passes where its own word starts. Asking words_at for that point gives the words before
// it, and a non-empty partial shows that the two split the line differently.
char **complete(const char *text, int start, int) {
    rl_attempted_completion_over = 1;  // no file names
    std::vector<std::string> before;
    std::string partial;
    words_at(rl_line_buffer, static_cast<size_t>(start), &before, &partial);
    // For "--tty=vt" readline's word is "vt" and partial is "--tty="; without its "=" it joins the
    // words before, so that the values of --tty are offered.
    if (partial.size() > 3 && partial.compare(0, 2, "--") == 0 && partial.back() == '=') {
        // "--tty=": readline broke the word at the "=", the value follows.
        partial.pop_back();
        before.push_back(partial);
    } else if (!partial.empty()) {
        return nullptr;  // readline broke the word where we did not (a quote)
    }
    // Stored before the call below, since next_match reads them from there.
    g_shell->matches = completions(place_of(command_tree(), before, known_from(*g_shell->ctx)), text);
    return rl_completion_matches(text, next_match);
}

std::string history_file() {
    // With HOME unset or empty the name is "", and run_terminal then neither reads nor writes a
    // history.
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] == '\0') return "";
    return std::string(home) + "/.debugctl_history";
}

// The signal must be blocked already, or it is delivered in the usual way instead. Nonblocking, so
// that take_signals can read until nothing is left.
int blocked_signal_fd(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Takes the signals waiting on fd; true when there was one.
bool take_signals(int fd) {
    // Drains fully: a signalfd stays readable while a signal is pending, and poll would return at
    // once again.
    bool any = false;
    signalfd_siginfo si;
    while (read(fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) any = true;
    return any;
}

// readline calls this with each finished line, which it allocated and leaves to us to free.
void on_line(char *line) {
    if (line == nullptr) {  // end of input
        g_shell->quit = true;
        printf("\n");
        return;
    }
    std::string text(line);
    free(line);
    // A blank line returns with the handler still installed, so readline prompts again by itself.
    if (text.find_first_not_of(" \t") == std::string::npos) return;
    add_history(text.c_str());
    // The command has the terminal to itself while it runs (a monitor may
    // print for a long time).
    rl_callback_handler_remove();
    // Cleared before the call below, which now prints plainly instead of redrawing a line that
    // readline no longer holds.
    g_shell->editing = false;
    show_above_line(g_shell->term.take());
    int rc = run_shell_line(text, *g_shell->ctx);
    // An interrupt that came while the command ran was the command's (the
    // one that ended a monitor): it must not also clear the next line.
    take_signals(g_shell->int_fd);
    // The handler is already removed and stays so. last_rc is untouched: the status is that of the
    // command before the one that left.
    if (g_shell->ctx->leave) {
        g_shell->quit = true;
        return;
    }
    g_shell->last_rc = rc;
    // What arrived during the command is shown before the new prompt is drawn.
    show_above_line(g_shell->term.take());
    rl_callback_handler_install(kPrompt, on_line);
    g_shell->editing = true;
}

// The terminal session: readline's callback interface on a poll loop that
// also watches interrupts, resizes and the terminal monitor.
void run_terminal(Shell &shell, int int_fd, int winch_fd) {
    std::string hist = history_file();
    // Set before the file is read, so that the list is capped from the start.
    stifle_history(kHistoryMax);
    if (!hist.empty()) read_history(hist.c_str());
    rl_readline_name = "debugctl";
    // Both signals are blocked and come through descriptors, so readline must not install handlers
    // of its own.
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_attempted_completion_function = complete;
    rl_bind_key('?', on_question_mark);
    // Several candidates are listed at the first Tab, as router shells do.
    rl_variable_bind("show-all-if-ambiguous", "on");
    rl_callback_handler_install(kPrompt, on_line);
    shell.editing = true;

    while (!shell.quit) {
        // Built anew each turn, because a command may have opened, replaced or closed the monitor.
        // poll ignores the -1 that stands for none.
        pollfd fds[4] = {{STDIN_FILENO, POLLIN, 0},
                         {int_fd, POLLIN, 0},
                         {winch_fd, POLLIN, 0},
                         {shell.term.m != nullptr ? tty_monitor_fd(shell.term.m) : -1, POLLIN, 0}};
        if (poll(fds, 4, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0 && take_signals(int_fd)) {
            // Ctrl-C drops the line being edited.
            rl_callback_sigcleanup();
            // The dropped text stays visible on its row; the prompt is drawn on the next one.
            rl_replace_line("", 0);
            rl_crlf();
            rl_on_new_line();
            rl_redisplay();
        }
        if (fds[2].revents != 0 && take_signals(winch_fd)) rl_resize_terminal();
        // Before the keyboard is read: a key may complete a command that changes the monitor, and
        // these revents would then speak of a closed descriptor.
        if (fds[3].revents != 0) show_above_line(shell.term.take());
        // A hangup is read as well: readline then meets the end of input and calls on_line with
        // null, which sets quit.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            // An interrupt that comes meanwhile waits for the next turn.
            rl_callback_read_char();
        } else if (fds[0].revents & (POLLERR | POLLNVAL)) {
            break;
        }
    }
    // Still installed after an end of input or a failed poll. Removing it gives the terminal its
    // former settings back.
    if (shell.editing) rl_callback_handler_remove();
    shell.editing = false;
    if (!hist.empty() && write_history(hist.c_str()) == 0) chmod(hist.c_str(), 0600);
}

// Lines from a pipe or a file: the same commands, without editing; the
// terminal monitor's lines come between them.
void run_piped(Shell &shell, int int_fd) {
    // Bytes read but not yet run. After "a\nb" arrives, "a" is run and "b" waits for its newline.
    std::string pending;
    bool ended = false;
    while (!shell.quit) {
        size_t nl;
        while (!shell.quit && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Lines with CR LF endings lose the CR here.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t last = line.find_last_not_of(" \t");
            // The index of the "?" serves as the cursor, so the mark itself is no part of the
            // words: in "show ?" it is 5, and the help is for what follows "show ".
            if (last != std::string::npos && line[last] == '?') {
                fputs(help_at(line, last).c_str(), stdout);
                fflush(stdout);
                continue;
            }
            show_above_line(shell.term.take());
            int rc = run_shell_line(line, *shell.ctx);
            // A blank line also returns 0, which must not replace the status of the last real
            // command.
            if (shell.ctx->leave) shell.quit = true;
            else if (line.find_first_not_of(" \t") != std::string::npos) shell.last_rc = rc;
        }
        if (shell.quit) break;
        if (ended) {
            // A last line without a newline is given one and the loop goes round once more; then
            // pending is empty and the session ends.
            if (!pending.empty()) {
                pending.push_back('\n');
                continue;
            }
            break;
        }
        pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                         {shell.term.m != nullptr ? tty_monitor_fd(shell.term.m) : -1, POLLIN, 0},
                         {int_fd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // There is no line being edited to drop, so an interrupt ends the whole session.
        if (fds[2].revents != 0 && take_signals(int_fd)) {
            shell.last_rc = kExitInterrupted;
            break;
        }
        if (fds[1].revents != 0) show_above_line(shell.term.take());
        if (fds[0].revents != 0) {
            char buf[4096];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            // End of input or a lasting error sets ended; EINTR and EAGAIN only send the loop back
            // to poll.
            if (n > 0)
                pending.append(buf, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                ended = true;
        }
    }
    show_above_line(shell.term.take());
}

}  // namespace

// The result refers to ctx and must not outlive it. The store is listed at the first question
// asked, not here, so places that need no names cost no listing.
Known known_from(Context &ctx) {
    // One listing of the store serves every question of one completion.
    auto report = std::make_shared<std::optional<Report>>();
    auto get = [&ctx, report]() -> const Report & {
        // A store that fails leaves an empty report in the cache: completion offers no names from
        // it and does not ask again.
        if (!report->has_value()) {
            try {
                *report = collect(ctx.store.list("/"));
            } catch (const StoreError &) {
                *report = Report{};
            }
        }
        return **report;
    };
    Known k;
    k.flags = [get] {
        // The set sorts the flags and drops repeats, as one flag may be offered, set and published
        // at once.
        std::set<std::string> out;
        const Report &r = get();
        for (const std::string &f : r.catalog.flags()) out.insert(f);
        for (const auto &[tty, t] : r.terminals) {
            for (const ShownSetting &s : t.settings) out.insert(s.flag);
            for (const auto &[pid, states] : t.processes)
                for (const ShownState &s : states) out.insert(s.flag);
        }
        return std::vector<std::string>(out.begin(), out.end());
    };
    k.terminals = [get] {
        std::vector<std::string> out;
        for (const auto &[tty, t] : get().terminals) out.push_back(tty);
        return out;
    };
    // Names in the catalog are taken as they stand, but pids under a terminal only while alive. A
    // live process without a readable name is offered by its pid.
    k.processes = [get, procs = ctx.procs] {
        std::set<std::string> out;
        for (const std::string &p : get().catalog.process_names()) out.insert(p);
        for (const auto &[tty, t] : get().terminals)
            for (const auto &[pid, states] : t.processes)
                if (procs.alive(pid)) {
                    std::string name = procs.name(pid);
                    out.insert(name.empty() ? std::to_string(pid) : name);
                }
        return std::vector<std::string>(out.begin(), out.end());
    };
    return k;
}

int print_completions(const std::string &line, size_t point, Context &ctx) {
    std::vector<std::string> before;
    std::string partial;
    words_at(line, point, &before, &partial);
    // "--tty=vt": the value after the "=" is the word completed.
    size_t eq = partial.find('=');
    // The word is still whole here, unlike in complete(): "--tty=vt" is split into the word
    // "--tty" before the cursor and the partial "vt".
    if (partial.compare(0, 2, "--") == 0 && eq != std::string::npos) {
        before.push_back(partial.substr(0, eq));
        partial.erase(0, eq + 1);
    }
    for (const std::string &c : completions(place_of(command_tree(), before, known_from(ctx)), partial))
        ctx.out << c << "\n";
    return kExitOk;
}

int run_shell_line(const std::string &line, Context &ctx) {
    std::vector<std::string> words;
    // Reported here rather than passed up: on a terminal the caller on_line is itself called from
    // readline's C code, which an exception must not cross.
    try {
        words = split_words(line);
    } catch (const UsageError &e) {
        ctx.err << "debugctl: " << e.what() << "\n";
        return kExitUsage;
    }
    if (words.empty()) return kExitOk;
    int rc = run_command(words, ctx);
    // Brings a command's output out before the next prompt or monitor line, which go through
    // stdio.
    ctx.out.flush();
    ctx.err.flush();
    return rc;
}

int run_shell(Context &ctx) {
    if (ctx.need_shared_store && !shared_store_selected()) {
        ctx.err << "debugctl: SYSDB_URL selects the in-process store: settings last only for this session\n";
        // Cleared so that the notice is given once and commands of the session see the in-process
        // store as accepted.
        ctx.need_shared_store = false;
    }
    const bool terminal = isatty(STDIN_FILENO) != 0;
    // Interrupts and resizes arrive as readable descriptors, never as
    // handlers running inside readline or a command.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGWINCH);
    // Must come before the descriptors are made and stay in force until both are closed.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    int int_fd = blocked_signal_fd(SIGINT);
    int winch_fd = blocked_signal_fd(SIGWINCH);
    if (int_fd < 0 || winch_fd < 0) {
        ctx.err << "debugctl: shell: " << strerror(errno) << "\n";
        // One of the two may have been made; only that one is closed.
        if (int_fd >= 0) close(int_fd);
        if (winch_fd >= 0) close(winch_fd);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return kExitFailed;
    }

    // Lives in this frame. g_shell and the terminal_monitor closure both point at it, so both are
    // taken back before the return.
    Shell shell;
    shell.ctx = &ctx;
    shell.int_fd = int_fd;
    g_shell = &shell;
    // Keeps the three hooks the shell overrides, so that they can be put back afterwards.
    Context saved{ctx.out, ctx.err, ctx.store};
    saved.stop_fd = ctx.stop_fd;
    saved.in_shell = ctx.in_shell;
    saved.terminal_monitor = ctx.terminal_monitor;
    // Commands are lent the descriptor that becomes readable on Ctrl-C, so a long-running one can
    // end without ending the shell.
    ctx.stop_fd = int_fd;
    ctx.in_shell = true;
    ctx.leave = false;
    ctx.terminal_monitor = [&shell](bool on, const std::string &tty, const MonitorOptions &opts) {
        return switch_terminal_monitor(shell, on, tty, opts);
    };

    if (terminal)
        run_terminal(shell, int_fd, winch_fd);
    else
        run_piped(shell, int_fd);
    shell.term.stop();

    ctx.stop_fd = saved.stop_fd;
    ctx.in_shell = saved.in_shell;
    ctx.terminal_monitor = saved.terminal_monitor;
    ctx.leave = false;
    g_shell = nullptr;
    close(int_fd);
    close(winch_fd);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return shell.last_rc;
}

}  // namespace debugctl
