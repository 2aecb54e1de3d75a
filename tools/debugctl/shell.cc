#include "shell.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <string>

#include "items.h"

namespace debugctl {
namespace {

constexpr char kPrompt[] = "debugctl> ";
constexpr int kHistoryMax = 1000;

const char *const kWords[] = {"debug",   "undebug", "condition", "nocondition", "show",    "monitor",
                              "help",    "exit",    "quit",      "all",         "--tty",   "--value",
                              "--type",  "--process", "--job",   "--rack",      "interface", "ipaddr",
                              "username", "boolean", "uint32",   "uint64",      "string",  "handle",
                              nullptr};

// readline's callbacks take no context: the one shell of the process.
struct Shell {
    Context *ctx = nullptr;
    int int_fd = -1;  // SIGINT as a descriptor
    bool quit = false;
};
Shell *g_shell = nullptr;

char *next_word(const char *text, int state) {
    static size_t index;
    static size_t len;
    if (state == 0) {
        index = 0;
        len = strlen(text);
    }
    while (kWords[index] != nullptr) {
        const char *w = kWords[index++];
        if (strncmp(w, text, len) == 0) return strdup(w);
    }
    return nullptr;
}

char **complete(const char *text, int, int) {
    rl_attempted_completion_over = 1;  // no file names
    return rl_completion_matches(text, next_word);
}

std::string history_file() {
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] == '\0') return "";
    return std::string(home) + "/.debugctl_history";
}

int blocked_signal_fd(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Takes the signals waiting on fd; true when there was one.
bool take_signals(int fd) {
    bool any = false;
    signalfd_siginfo si;
    while (read(fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) any = true;
    return any;
}

void on_line(char *line) {
    if (line == nullptr) {  // end of input
        g_shell->quit = true;
        printf("\n");
        return;
    }
    std::string text(line);
    free(line);
    if (text.find_first_not_of(" \t") == std::string::npos) return;
    add_history(text.c_str());
    // The command has the terminal to itself while it runs (a monitor may
    // print for a long time).
    rl_callback_handler_remove();
    if (!run_shell_line(text, *g_shell->ctx)) g_shell->quit = true;
    // An interrupt that came while the command ran was the command's (the
    // one that ended a monitor): it must not also clear the next line.
    take_signals(g_shell->int_fd);
    if (!g_shell->quit) rl_callback_handler_install(kPrompt, on_line);
}

}  // namespace

bool run_shell_line(const std::string &line, Context &ctx) {
    std::vector<std::string> words;
    try {
        words = split_words(line);
    } catch (const UsageError &e) {
        ctx.err << "debugctl: " << e.what() << "\n";
        return true;
    }
    if (words.empty()) return true;
    if (words.size() == 1 && (words[0] == "exit" || words[0] == "quit")) return false;
    run_command(words, ctx);
    ctx.out.flush();
    return true;
}

int run_shell(Context &ctx) {
    if (ctx.need_shared_store && !shared_store_selected()) {
        ctx.err << "debugctl: SYSDB_URL selects the in-process store: settings last only for this session\n";
        ctx.need_shared_store = false;
    }
    // Interrupts and resizes arrive as readable descriptors, never as
    // handlers running inside readline or a command.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    int int_fd = blocked_signal_fd(SIGINT);
    int winch_fd = blocked_signal_fd(SIGWINCH);
    if (int_fd < 0 || winch_fd < 0) {
        ctx.err << "debugctl: shell: " << strerror(errno) << "\n";
        if (int_fd >= 0) close(int_fd);
        if (winch_fd >= 0) close(winch_fd);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return kExitFailed;
    }

    Shell shell;
    shell.ctx = &ctx;
    shell.int_fd = int_fd;
    g_shell = &shell;
    int saved_stop = ctx.stop_fd;
    bool saved_in_shell = ctx.in_shell;
    ctx.stop_fd = int_fd;
    ctx.in_shell = true;

    std::string hist = history_file();
    stifle_history(kHistoryMax);
    if (!hist.empty()) read_history(hist.c_str());
    rl_readline_name = "debugctl";
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_attempted_completion_function = complete;
    rl_callback_handler_install(kPrompt, on_line);

    while (!shell.quit) {
        pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {int_fd, POLLIN, 0}, {winch_fd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0 && take_signals(int_fd)) {
            // Ctrl-C drops the line being edited.
            rl_callback_sigcleanup();
            rl_replace_line("", 0);
            rl_crlf();
            rl_on_new_line();
            rl_redisplay();
        }
        if (fds[2].revents != 0 && take_signals(winch_fd)) rl_resize_terminal();
        // An interrupt that arrives while a key is read stays pending for the
        // next turn of the loop, which clears the line the key went into.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            rl_callback_read_char();
        } else if (fds[0].revents & (POLLERR | POLLNVAL)) {
            break;
        }
    }
    rl_callback_handler_remove();
    if (!hist.empty() && write_history(hist.c_str()) == 0) chmod(hist.c_str(), 0600);

    ctx.stop_fd = saved_stop;
    ctx.in_shell = saved_in_shell;
    g_shell = nullptr;
    close(int_fd);
    close(winch_fd);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return kExitOk;
}

}  // namespace debugctl
