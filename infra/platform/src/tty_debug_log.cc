// The machine's debug log: every line a process of the machine prints goes
// to <rundir>/debug.log, which moves to debug.log.1 at its limit.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string_view>

#include "fdio.h"
#include "platform/syslog.h"
#include "runtime_dir.h"
#include "tty_internal.h"

namespace plat::tty {
namespace {

constexpr uint64_t kDefaultLogLimit = uint64_t{1} << 20;
constexpr size_t kLogLineMax = 160 + TTY_MONITOR_NAME_MAX + kProcMax + TTY_MONITOR_TEXT_MAX;

using plat::open_private_file;
using plat::write_all;

struct DebugLog {
    std::mutex mu;
    int state = 0;  // 0: not open yet, 1: open, 2: off
    bool has_override = false;
    uint64_t override_limit = 0;
    uint64_t limit = 0;
    int fd = -1, lock_fd = -1;
    char path[PATH_MAX] = {};
    char old_path[PATH_MAX] = {};
};

DebugLog &debug_log() {
    static DebugLog *l = new DebugLog;
    return *l;
}

uint64_t env_limit() {
    const char *v = getenv("PLATFORM_DEBUG_LOG_MAX");
    if (v == nullptr || v[0] == '\0') return kDefaultLogLimit;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || v[0] == '-') {
        vo_syslog(3, "tty router: PLATFORM_DEBUG_LOG_MAX is not a number of bytes; using %llu",
                  static_cast<unsigned long long>(kDefaultLogLimit));
        return kDefaultLogLimit;
    }
    return n;
}

void close_log_locked(DebugLog &l) {
    if (l.fd >= 0) close(l.fd);
    if (l.lock_fd >= 0) close(l.lock_fd);
    l.fd = l.lock_fd = -1;
    l.state = 0;
}

void open_log_locked(DebugLog &l) {
    l.state = 2;
    l.limit = l.has_override ? l.override_limit : env_limit();
    if (l.limit == 0) return;
    char dir[PATH_MAX];
    if (copy_dir(dir, sizeof dir) != 0) return;  // refusal logged there
    char lock_path[PATH_MAX];
    int a = snprintf(l.path, sizeof l.path, "%s/debug.log", dir);
    int b = snprintf(l.old_path, sizeof l.old_path, "%s/debug.log.1", dir);
    int c = snprintf(lock_path, sizeof lock_path, "%s/debug.log.lock", dir);
    if (a < 0 || b < 0 || c < 0 || static_cast<size_t>(b) >= sizeof l.old_path ||
        static_cast<size_t>(c) >= sizeof lock_path) {
        vo_syslog(3, "tty router: debug log path too long");
        return;
    }
    char eb[128];
    l.fd = open_private_file(l.path, O_WRONLY | O_APPEND);
    if (l.fd < 0) {
        vo_syslog(3, "tty router: cannot open debug log %s: %s", l.path, errtext(errno, eb, sizeof eb));
        return;
    }
    l.lock_fd = open_private_file(lock_path, O_RDWR);
    if (l.lock_fd < 0) {
        vo_syslog(3, "tty router: cannot open %s: %s", lock_path, errtext(errno, eb, sizeof eb));
        close(l.fd);
        l.fd = -1;
        return;
    }
    l.state = 1;
}

// The log reached its limit: whichever process sees that first moves it to
// debug.log.1; every writer then reopens the new file. The lock file keeps
// two processes from both moving (the second would throw away the first's
// fresh log).
void rotate_locked(DebugLog &l, const struct stat &own) {
    while (flock(l.lock_fd, LOCK_EX) != 0)
        if (errno != EINTR) return;
    struct stat cur;
    if (stat(l.path, &cur) == 0 && cur.st_dev == own.st_dev && cur.st_ino == own.st_ino)
        rename(l.path, l.old_path);
    int fd = open_private_file(l.path, O_WRONLY | O_APPEND);
    if (fd >= 0) {
        close(l.fd);
        l.fd = fd;
    }
    flock(l.lock_fd, LOCK_UN);
}

void log_write(const char *buf, size_t n) {
    DebugLog &l = debug_log();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.state == 0) open_log_locked(l);
    if (l.state != 1) return;
    write_all(l.fd, buf, n);  // one write: O_APPEND keeps lines of processes apart
    struct stat st;
    if (fstat(l.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= l.limit) rotate_locked(l, st);
}

// "<UTC time> <proc>[<pid>] <tty>: <text>\n", the text cut to fit and
// without its own line ends.
size_t format_log(char *buf, size_t size, std::string_view tty, const char *text, size_t len) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    int n = snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ %.*s[%d] %.*s: ",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<long>(ts.tv_nsec / 1000), static_cast<int>(kProcMax),
                     program_invocation_short_name, static_cast<int>(own_pid()),
                     static_cast<int>(tty.size()), tty.data());
    size_t pos = n < 0 ? 0 : static_cast<size_t>(n);
    if (pos >= size - 1) pos = size - 2;
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) len--;
    size_t room = size - 1 - pos;
    size_t take = len < room ? len : room;
    memcpy(buf + pos, text, take);
    pos += take;
    buf[pos++] = '\n';
    return pos;
}

}  // namespace

void log_line(std::string_view tty, const char *text, size_t len) {
    char buf[kLogLineMax];
    log_write(buf, format_log(buf, sizeof buf, tty, text, len));
}

void log_drops(const Report &rep) {
    if (rep.count == 0) return;
    char text[128];
    int n = snprintf(text, sizeof text, "[%llu lines dropped: the monitor was too slow]",
                     static_cast<unsigned long long>(rep.count));
    char buf[kLogLineMax];
    size_t len = format_log(buf, sizeof buf, rep.tty, text, static_cast<size_t>(n));
    log_write(buf, len);
}


void log_set_limit(uint64_t bytes) {
    DebugLog &l = debug_log();
    std::lock_guard<std::mutex> g(l.mu);
    close_log_locked(l);
    l.has_override = true;
    l.override_limit = bytes;
}

void log_reset() {
    DebugLog &l = debug_log();
    std::lock_guard<std::mutex> g(l.mu);
    close_log_locked(l);
    l.has_override = false;
}

}  // namespace plat::tty
