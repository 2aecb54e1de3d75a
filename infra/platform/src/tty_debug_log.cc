// The machine's debug log: every line a process of the machine prints goes
// to <rundir>/debug.log, which moves to debug.log.1 at its limit.
//
// Lines are gathered in a buffer and written in batches: when the buffer
// is full, when the file would reach its limit, by the log's own thread a
// short while after the first line of a batch, and at exit (or on
// tty_router_flush). Each batch is one write of whole lines, so O_APPEND
// keeps the lines of the machine's processes apart. The file's size is
// counted from what this process writes and read again (fstat) once per
// batch, which is also how a rotation made by another process is noticed.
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

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <string_view>

#include "fdio.h"
#include "platform/syslog.h"
#include "runtime_dir.h"
#include "tty_internal.h"

namespace plat::tty {
namespace {

constexpr uint64_t kDefaultLogLimit = uint64_t{1} << 20;
constexpr size_t kBatch = size_t{64} << 10;            // bytes gathered before a write
constexpr auto kFlushAfter = std::chrono::milliseconds(50);  // the longest a line waits
constexpr size_t kLogLineMax = 160 + TTY_MONITOR_NAME_MAX + kProcMax + TTY_MONITOR_TEXT_MAX;

using plat::open_private_file;
using plat::write_all;

struct DebugLog {
    std::mutex mu;
    std::condition_variable wake;  // the flusher: a batch has begun
    // 0: not open yet, 1: open, 2: off. Written under mu; read without it
    // so that a line for a log that is off costs no formatting.
    std::atomic<int> state{0};
    bool has_override = false;
    uint64_t override_limit = 0;
    uint64_t limit = 0;
    // The file's size as last read, plus what this process wrote since
    // (read by appenders while a flush may be adding to it).
    std::atomic<uint64_t> size{0};
    // fd, lock_fd and the paths change only under mu with no flush writing.
    int fd = -1, lock_fd = -1;
    bool flusher = false;  // the flusher thread runs in this process
    // The child of a process that ran the flusher starts no thread (a child
    // of a threaded process should not: it may inherit any lock held by a
    // thread that is gone); it writes each line at once, as it comes.
    bool forked = false;
    // Two buffers: lines gather in one while the other is written with mu
    // released, so that a caller of the log waits for a write only when a
    // whole batch filled up meanwhile.
    bool writing = false;
    std::condition_variable written;
    size_t used = 0;
    char *buf = batches[0];
    char path[PATH_MAX] = {};
    char old_path[PATH_MAX] = {};
    char batches[2][kBatch];
};

using Guard = std::unique_lock<std::mutex>;
void flush_locked(DebugLog &l, Guard &g);

// A forked child starts with the parent's batch, which is the parent's to
// write, and without the flusher thread.
void before_fork();
void after_fork_parent();
void after_fork_child();

std::atomic<DebugLog *> g_log{nullptr};

DebugLog &debug_log() {
    static DebugLog *l = [] {
        DebugLog *p = new DebugLog;  // never freed: lines may come while the process exits
        pthread_atfork(before_fork, after_fork_parent, after_fork_child);
        g_log.store(p, std::memory_order_release);
        return p;
    }();
    return *l;
}

void before_fork() { debug_log().mu.lock(); }
void after_fork_parent() { debug_log().mu.unlock(); }
void after_fork_child() {
    DebugLog &l = debug_log();
    l.used = 0;
    l.forked = l.forked || l.flusher;  // a parent with our thread had threads
    l.flusher = false;
    l.writing = false;  // a write under way is the parent's
    new (&l.wake) std::condition_variable;  // their waiters stayed in the parent
    new (&l.written) std::condition_variable;
    l.mu.unlock();
}

void flusher_main(DebugLog *l) {
    Guard g(l->mu);
    for (;;) {
        l->wake.wait(g, [l] { return l->used > 0; });
        l->wake.wait_for(g, kFlushAfter, [l] { return l->used >= kBatch / 2; });
        flush_locked(*l, g);
    }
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

void close_log_locked(DebugLog &l, Guard &g) {
    flush_locked(l, g);
    if (l.fd >= 0) close(l.fd);
    if (l.lock_fd >= 0) close(l.lock_fd);
    l.fd = l.lock_fd = -1;
    l.state.store(0, std::memory_order_release);
}

void open_log_locked(DebugLog &l) {
    l.state.store(2, std::memory_order_release);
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
    struct stat st;
    l.size = fstat(l.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (!l.flusher && !l.forked) {
        // Started once per process (and again in a forked child); it only
        // ever touches this never-freed log, so it may outlive main.
        std::thread t(flusher_main, &l);
        t.detach();
        l.flusher = true;
    }
    l.state.store(1, std::memory_order_release);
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
        l.size = fstat(fd, &cur) == 0 ? static_cast<uint64_t>(cur.st_size) : 0;
    }
    flock(l.lock_fd, LOCK_UN);
}

// Reads the file's size again; at the limit (reached by us or by the
// others), rotates or follows the rotation another process made.
void check_size_locked(DebugLog &l) {
    struct stat st;
    if (fstat(l.fd, &st) != 0) return;
    l.size = static_cast<uint64_t>(st.st_size);
    if (l.size >= l.limit) rotate_locked(l, st);
}

// Writes the batch gathered so far, with mu released during the write (g
// holds mu on entry and on return). One flush at a time: the file, its size
// and its rotation are the writer's meanwhile.
void flush_locked(DebugLog &l, Guard &g) {
    l.written.wait(g, [&l] { return !l.writing; });
    if (l.used == 0) return;
    size_t n = l.used;
    const char *batch = l.buf;
    l.buf = l.buf == l.batches[0] ? l.batches[1] : l.batches[0];
    l.used = 0;
    if (l.state.load(std::memory_order_relaxed) != 1) return;  // the log went off meanwhile
    l.writing = true;
    g.unlock();
    check_size_locked(l);
    write_all(l.fd, batch, n);  // one write of whole lines
    if (l.size.fetch_add(n, std::memory_order_relaxed) + n >= l.limit) check_size_locked(l);
    g.lock();
    l.writing = false;
    l.written.notify_all();
}

// Adds one formatted line to the batch.
void append_locked(DebugLog &l, Guard &g, const char *line, size_t n) {
    while (l.used + n > kBatch) flush_locked(l, g);
    if (l.state.load(std::memory_order_relaxed) != 1) return;
    memcpy(l.buf + l.used, line, n);
    l.used += n;
    if (l.forked || l.size.load(std::memory_order_relaxed) + l.used >= l.limit)
        flush_locked(l, g);  // no flusher, or the file reaches its limit with this line
    else if (l.used == n || (l.used >= kBatch / 2 && l.used - n < kBatch / 2))
        l.wake.notify_one();  // a batch began, or is half full
}

// 1 when the log is open, opening it on first use.
bool log_on() {
    int st = debug_log().state.load(std::memory_order_acquire);
    if (st == 1) return true;
    if (st == 2) return false;
    DebugLog &l = debug_log();
    std::lock_guard<std::mutex> g(l.mu);
    if (l.state.load(std::memory_order_relaxed) == 0) open_log_locked(l);
    return l.state.load(std::memory_order_relaxed) == 1;
}

void log_write(const char *buf, size_t n) {
    DebugLog &l = debug_log();
    Guard g(l.mu);
    if (l.state.load(std::memory_order_relaxed) == 0) open_log_locked(l);
    if (l.state.load(std::memory_order_relaxed) != 1) return;
    append_locked(l, g, buf, n);
}

// Writes v as exactly width decimal digits.
char *put_digits(char *p, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; i--) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

char *put_number(char *p, uint64_t v) {
    char tmp[20];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = tmp[--n];
    return p;
}

// "YYYY-MM-DDTHH:MM:SS" of the second, worked out once per second per thread
// (gmtime_r and a formatted print per line would cost more than the rest of
// the line).
const char *date_of(time_t sec) {
    thread_local time_t cached = -1;
    thread_local char text[20];
    if (sec != cached) {
        struct tm tm;
        gmtime_r(&sec, &tm);
        char *p = put_digits(text, static_cast<uint64_t>(tm.tm_year + 1900), 4);
        *p++ = '-';
        p = put_digits(p, static_cast<uint64_t>(tm.tm_mon + 1), 2);
        *p++ = '-';
        p = put_digits(p, static_cast<uint64_t>(tm.tm_mday), 2);
        *p++ = 'T';
        p = put_digits(p, static_cast<uint64_t>(tm.tm_hour), 2);
        *p++ = ':';
        p = put_digits(p, static_cast<uint64_t>(tm.tm_min), 2);
        *p++ = ':';
        put_digits(p, static_cast<uint64_t>(tm.tm_sec), 2);
        cached = sec;
    }
    return text;
}

// "<UTC time> <proc>[<pid>] <tty>: <text>\n", the text one line (see
// escape_text) and cut to fit.
size_t format_log(char *buf, size_t size, std::string_view tty, const char *text, size_t len) {
    static_assert(kLogLineMax > 64 + kProcMax + TTY_MONITOR_NAME_MAX, "room for the head");
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char *p = buf;
    memcpy(p, date_of(ts.tv_sec), 19);
    p += 19;
    *p++ = '.';
    p = put_digits(p, static_cast<uint64_t>(ts.tv_nsec / 1000), 6);
    *p++ = 'Z';
    *p++ = ' ';
    p += shown_field(p, kProcMax, program_invocation_short_name,
                     strnlen(program_invocation_short_name, kProcMax));
    *p++ = '[';
    int32_t pid = own_pid();
    if (pid < 0) {
        *p++ = '-';
        pid = -pid;
    }
    p = put_number(p, static_cast<uint64_t>(pid));
    *p++ = ']';
    *p++ = ' ';
    size_t name = tty.size() < TTY_MONITOR_NAME_MAX ? tty.size() : TTY_MONITOR_NAME_MAX;
    memcpy(p, tty.data(), name);
    p += name;
    *p++ = ':';
    *p++ = ' ';
    size_t pos = static_cast<size_t>(p - buf);
    size_t room = size - 1 - pos;
    pos += escape_text(buf + pos, room < TTY_MONITOR_TEXT_MAX ? room : TTY_MONITOR_TEXT_MAX, text, len);
    buf[pos++] = '\n';
    return pos;
}

}  // namespace

void log_line(std::string_view tty, const char *text, size_t len) {
    if (!log_on()) return;
    char buf[kLogLineMax];
    log_write(buf, format_log(buf, sizeof buf, tty, text, len));
}

void log_drops(const Report &rep) {
    if (rep.count == 0 || !log_on()) return;
    char text[128];
    int n = snprintf(text, sizeof text, "[%llu lines dropped: the monitor was too slow]",
                     static_cast<unsigned long long>(rep.count));
    char buf[kLogLineMax];
    size_t len = format_log(buf, sizeof buf, rep.tty, text, static_cast<size_t>(n));
    log_write(buf, len);
}


void log_flush() {
    DebugLog *l = g_log.load(std::memory_order_acquire);
    if (l == nullptr) return;
    Guard g(l->mu);
    flush_locked(*l, g);
}

// What is gathered goes out at a clean exit (and when the library is unloaded).
__attribute__((destructor)) void flush_at_exit() { log_flush(); }

void log_set_limit(uint64_t bytes) {
    DebugLog &l = debug_log();
    Guard g(l.mu);
    close_log_locked(l, g);
    l.has_override = true;
    l.override_limit = bytes;
}

void log_reset() {
    DebugLog &l = debug_log();
    Guard g(l.mu);
    close_log_locked(l, g);
    l.has_override = false;
}

}  // namespace plat::tty
