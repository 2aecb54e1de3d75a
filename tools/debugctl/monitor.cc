/*
 * Prints the debug messages that reach one terminal, a formatted line for each one that passes the
 * filter. run_monitor opens the terminal's monitor and polls it beside a stop descriptor, draining
 * the waiting messages through wanted, made_at and format_message. monitor_until_interrupted is
 * the same loop with a blocked SIGINT, read through a signalfd, as the stop. The filter and
 * formatting functions keep no state between calls.
 */
#include "monitor.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <memory>

#include "items.h"

namespace debugctl {
namespace {

// Debug text as it came, but for control bytes that would drive the
// operator's terminal.
std::string shown_text(const char *text, size_t len) {
    std::string out;
    for (size_t i = 0; i < len; i++) {
        // Unsigned, so that bytes from 0x80 up (UTF-8) pass the test; where char is signed they
        // would compare below 0x20 and be escaped.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f)) {
            out.push_back(static_cast<char>(c));
        } else {
            // Four characters and the NUL: an ESC byte becomes \x1b.
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

std::string sender(const tty_monitor_msg &msg) {
    return printable(msg.proc) + "[" + std::to_string(msg.pid) + "]";
}

}  // namespace

timespec made_at(const tty_monitor_msg &msg) {
    timespec t{};
    if (msg.time_ns > 0) {
        t.tv_sec = static_cast<time_t>(msg.time_ns / 1000000000);
        t.tv_nsec = static_cast<long>(msg.time_ns % 1000000000);
    } else {
        clock_gettime(CLOCK_REALTIME, &t);  // a sender that gave no time: when it came
    }
    return t;
}

bool wanted(const tty_monitor_msg &msg, const MonitorOptions &opts) {
    if (opts.process.empty()) return true;
    // All digits means a pid, compared as text: "007" does not match pid 7.
    if (opts.process.find_first_not_of("0123456789") == std::string::npos)
        return std::to_string(msg.pid) == opts.process;
    return strncmp(msg.proc, opts.process.c_str(), sizeof msg.proc) == 0;
}

std::string format_message(const tty_monitor_msg &msg, const MonitorOptions &opts, const timespec &when) {
    std::string stamp;
    if (opts.timestamps) {
        tm t{};
        time_t secs = when.tv_sec;
        localtime_r(&secs, &t);
        char buf[48];
        size_t n = strftime(buf, sizeof buf, "%b %d %H:%M:%S", &t);
        // Milliseconds go where strftime stopped: 123456789 ns gives ".123 ".
        snprintf(buf + n, sizeof buf - n, ".%03ld ", static_cast<long>(when.tv_nsec / 1000000));
        stamp = buf;
    }
    if (msg.kind == TTY_MONITOR_DROPPED)
        return stamp + "[" + std::to_string(msg.count) + " lines dropped] " + sender(msg) + "\n";
    std::string line = stamp + sender(msg) + ": " + shown_text(msg.text, msg.text_len);
    if (line.back() != '\n') line.push_back('\n');
    return line;
}

// The caller owns the monitor returned and must close it with tty_monitor_close.
tty_monitor *open_monitor(const std::string &tty, std::ostream &err) {
    tty_monitor *m = nullptr;
    int rc = tty_monitor_open(tty.c_str(), &m);
    if (rc == 0) return m;
    err << "debugctl: cannot monitor terminal " << printable(tty) << ": "
        << (rc == EBUSY ? "it has a monitor already" : strerror(rc)) << "\n";
    return nullptr;
}

int run_monitor(const std::string &tty, const MonitorOptions &opts, std::ostream &out, std::ostream &err,
                int stop_fd, const std::function<void()> &on_ready) {
    tty_monitor *m = open_monitor(tty, err);
    if (m == nullptr) return 1;
    std::unique_ptr<tty_monitor, void (*)(tty_monitor *)> guard(m, tty_monitor_close);
    if (on_ready) on_ready();
    auto msg = std::make_unique<tty_monitor_msg>();
    // poll skips a negative descriptor, so a stop_fd of -1 never stops the loop.
    pollfd fds[2] = {{tty_monitor_fd(m), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            err << "debugctl: monitor: " << strerror(errno) << "\n";
            return 1;
        }
        // Tested before the messages are read, so lines still waiting at the stop are not printed.
        if (fds[1].revents != 0) return 0;
        int got;
        while ((got = tty_monitor_read(m, msg.get(), 0)) == 1) {
            if (!wanted(*msg, opts)) continue;
            out << format_message(*msg, opts, made_at(*msg));
        }
        out.flush();
        // Zero means nothing is left and -EINTR goes back to poll; other negative results are
        // errno values negated.
        if (got < 0 && got != -EINTR) {
            err << "debugctl: monitor: " << strerror(-got) << "\n";
            return 1;
        }
    }
}

int monitor_until_interrupted(const std::string &tty, const MonitorOptions &opts, std::ostream &out,
                              std::ostream &err) {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // Blocked before the signalfd is made: an unblocked SIGINT would take its default action and
    // never become readable.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        err << "debugctl: monitor: " << strerror(errno) << "\n";
        return 1;
    }
    int rc = run_monitor(tty, opts, out, err, sfd);
    // Take the interrupt here, so that it does not end the process once
    // unblocked.
    signalfd_siginfo si;
    // The descriptor is nonblocking, so this ends once no interrupt is pending.
    while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    }
    close(sfd);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

}  // namespace debugctl
