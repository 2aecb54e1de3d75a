// Terminal router across the processes of one machine: the sending side
// (tty_router_deliver), the machine's debug log, and the monitors.
//
// A process keeps one SOCK_SEQPACKET connection per terminal it prints to.
// Connections rather than datagrams to a shared address: a unix datagram
// receiver queues only a handful of messages (net.unix.max_dgram_qlen, 10 by
// default), so any burst would be dropped, while a connection can fill the
// sender's socket buffer first. One connection per terminal keeps a stuck
// monitor from using up the buffer that lines for other terminals need.
//
// Every send is non-blocking. A line that does not fit is counted on its
// connection; the count goes to the monitor ahead of the next line that
// fits, and to the debug log then or when the monitor goes away, so that no
// line disappears without a trace.
#include "fdio.h"
#include "item_names.h"
#include "tty_router.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <pthread.h>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "platform/tty_monitor.h"

namespace {

constexpr uint32_t kSlots = 64;        // terminals a process keeps a connection to
constexpr uint32_t kMaxSenders = 512;  // connections a monitor accepts
constexpr size_t kProcMax = 63;
constexpr size_t kTagMax = 15;
constexpr uint64_t kDefaultLogLimit = uint64_t{1} << 20;
constexpr char kMagic[4] = {'L', 'D', 'M', '1'};

// One message on a monitor connection: this head, then the process name,
// the tag and the text, none of them terminated.
struct WireHead {
    char magic[4];
    uint32_t kind;
    int32_t pid;
    int32_t severity;
    uint64_t count;
    uint16_t proc_len;
    uint16_t tag_len;
    uint32_t text_len;
};
static_assert(sizeof(WireHead) == 32, "wire head without padding");

constexpr size_t kWireMax = sizeof(WireHead) + kProcMax + kTagMax + TTY_MONITOR_TEXT_MAX;
constexpr size_t kLogLineMax = 160 + TTY_MONITOR_NAME_MAX + kProcMax + TTY_MONITOR_TEXT_MAX;

// The one rule of terminal names (they name the monitor's files too).
bool valid_name(std::string_view name) { return itemname::tty_name_ok(name); }
static_assert(itemname::kTtyNameMax == TTY_MONITOR_NAME_MAX, "one longest terminal name");

const char *errtext(int e, char *buf, size_t size) { return strerror_r(e, buf, size); }

// A name fit for a log line whatever it holds.
void shown_name(const char *name, char *out, size_t size) {
    size_t n = strnlen(name, size - 1);
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = static_cast<unsigned char>(name[i]);
        out[i] = ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : '?';
    }
    out[n] = '\0';
}

// ------------------------------------------------------ runtime directory

// 0 when path is (now) a directory of ours that only we may change.
int private_dir(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT) return errno;
        if (mkdir(path, 0700) != 0 && errno != EEXIST) return errno;
        if (lstat(path, &st) != 0) return errno;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EPERM;
    return 0;
}

int resolve_dir(char *buf, size_t size) {
    if (buf == nullptr || size == 0) return EINVAL;
    const char *own = getenv("PLATFORM_RUNTIME_DIR");
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    int n;
    if (own != nullptr && own[0] != '\0')
        n = snprintf(buf, size, "%s", own);
    else if (xdg != nullptr && xdg[0] != '\0')
        n = snprintf(buf, size, "%s/libdebug", xdg);
    else
        n = snprintf(buf, size, "/tmp/libdebug-%u", static_cast<unsigned>(geteuid()));
    if (n < 0 || static_cast<size_t>(n) >= size) return ENAMETOOLONG;
    size_t len = static_cast<size_t>(n);
    while (len > 1 && buf[len - 1] == '/') buf[--len] = '\0';
    if (buf[0] != '/') return EINVAL;
    int rc = private_dir(buf);
    if (rc != 0) return rc;
    char tty[PATH_MAX];
    n = snprintf(tty, sizeof tty, "%s/tty", buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tty) return ENAMETOOLONG;
    return private_dir(tty);
}

// <dir>/tty/<name><suffix>
int tty_path(const char *dir, std::string_view tty, const char *suffix, char *out, size_t size) {
    int n = snprintf(out, size, "%s/tty/%.*s%s", dir, static_cast<int>(tty.size()), tty.data(),
                     suffix);
    return n < 0 || static_cast<size_t>(n) >= size ? ENAMETOOLONG : 0;
}

int socket_address(const char *dir, std::string_view tty, sockaddr_un *addr, socklen_t *len) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    int rc = tty_path(dir, tty, ".sock", addr->sun_path, sizeof addr->sun_path);
    if (rc != 0) return rc;
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(addr->sun_path) + 1);
    return 0;
}

// Opens, creating owner-only, a regular file of ours; -1 and errno.
int open_private_file(const char *path, int flags) {
    int fd = open(path, flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

using plat::write_all;

// ------------------------------------------------------------ the router

struct Slot {
    std::mutex mu;
    char name[TTY_MONITOR_NAME_MAX + 1] = {};  // "" = free; changed under the table lock and mu
    uint64_t used = 0;                 // table lock: last use, for reuse of the oldest
    int fd = -1;                       // the rest: mu
    bool connected = false;
    uint64_t pending = 0;              // lines dropped that the monitor has not heard of
    sockaddr_un addr{};
    socklen_t addr_len = 0;
};

struct Router {
    std::mutex mu;    // the slot table and the runtime directory
    int dir_rc = -1;  // -1: not resolved yet, else resolve_dir's answer
    char dir[PATH_MAX] = {};
    uint64_t clock = 0;
    Slot slots[kSlots];
    std::atomic<uint64_t> dropped{0};
};

std::atomic<Router *> g_router{nullptr};

Router &router() {
    static Router *r = [] {
        Router *p = new Router;  // never freed: lines may come while the process exits
        g_router.store(p, std::memory_order_release);
        return p;
    }();
    return *r;
}

// Drops to write to the debug log once no router lock is held.
struct Report {
    char tty[TTY_MONITOR_NAME_MAX + 1] = {};
    uint64_t count = 0;
};

void take_pending(Slot &s, Report *report) {
    if (s.pending == 0) return;
    memcpy(report->tty, s.name, sizeof report->tty);
    report->count += s.pending;
    s.pending = 0;
}

// Under r.mu. Resolving also creates the directories; a refusal is logged
// once and lasts until a reset.
int dir_locked(Router &r) {
    if (r.dir_rc < 0) {
        r.dir_rc = resolve_dir(r.dir, sizeof r.dir);
        if (r.dir_rc != 0) {
            char shown[128], eb[128];
            shown_name(r.dir, shown, sizeof shown);
            vo_syslog(3, "tty router: runtime directory \"%s\" refused: %s; no monitors, no debug log",
                      shown, errtext(r.dir_rc, eb, sizeof eb));
        }
    }
    return r.dir_rc;
}

int copy_dir(char *out, size_t size) {
    Router &r = router();
    std::lock_guard<std::mutex> g(r.mu);
    int rc = dir_locked(r);
    if (rc == 0) snprintf(out, size, "%s", r.dir);
    return rc;
}

void close_slot_locked(Slot &s) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    s.connected = false;
}

// Under r.mu: the terminal's slot, taking a free one or the one used least
// recently (whose untold drops go to *evicted). Null when the socket path
// does not fit.
Slot *slot_locked(Router &r, std::string_view tty, Report *evicted) {
    Slot *pick = nullptr;
    for (Slot &s : r.slots) {
        if (s.name[0] != '\0' && tty == s.name) {
            s.used = ++r.clock;
            return &s;
        }
        if (pick == nullptr || (pick->name[0] != '\0' && (s.name[0] == '\0' || s.used < pick->used)))
            pick = &s;
    }
    sockaddr_un addr;
    socklen_t len = 0;
    if (socket_address(r.dir, tty, &addr, &len) != 0) {
        char shown[TTY_MONITOR_NAME_MAX + 2];
        shown_name(tty.data(), shown, sizeof shown);
        vo_syslog(3, "tty router: socket path for terminal \"%s\" too long", shown);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(pick->mu);
    take_pending(*pick, evicted);
    close_slot_locked(*pick);
    memcpy(pick->name, tty.data(), tty.size());
    pick->name[tty.size()] = '\0';
    pick->addr = addr;
    pick->addr_len = len;
    pick->used = ++r.clock;
    return pick;
}

enum class Sent { ok, full, gone };

Sent send_msg(int fd, const char *buf, size_t n) {
    for (;;) {
        if (send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return Sent::ok;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return Sent::full;
        return Sent::gone;
    }
}

// Under s.mu. gone: no monitor listens now.
Sent connect_locked(Slot &s) {
    if (s.fd < 0) {
        s.fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) return Sent::gone;
    }
    for (;;) {
        if (connect(s.fd, reinterpret_cast<const sockaddr *>(&s.addr), s.addr_len) == 0) {
            s.connected = true;
            return Sent::ok;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return Sent::full;  // the monitor is slow to accept
        // No socket, or a dead monitor's: the socket stays for the next try.
        if (errno != ENOENT && errno != ECONNREFUSED) close_slot_locked(s);
        return Sent::gone;
    }
}

// getpid is a system call on every line otherwise; a forked child asks again.
std::atomic<int32_t> cached_pid{0};

int32_t own_pid() {
    int32_t pid = cached_pid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    static const int registered = pthread_atfork(nullptr, nullptr, [] {
        cached_pid.store(0, std::memory_order_relaxed);
    });
    (void)registered;
    pid = static_cast<int32_t>(getpid());
    cached_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

size_t build_msg(char *buf, uint32_t kind, uint64_t count, int severity, const char *tag,
                 const char *text, size_t text_len) {
    const char *proc = program_invocation_short_name;
    WireHead h;
    memcpy(h.magic, kMagic, sizeof h.magic);
    h.kind = kind;
    h.pid = own_pid();
    h.severity = severity;
    h.count = count;
    h.proc_len = static_cast<uint16_t>(strnlen(proc, kProcMax));
    h.tag_len = static_cast<uint16_t>(tag != nullptr ? strnlen(tag, kTagMax) : 0);
    h.text_len = static_cast<uint32_t>(text_len);
    size_t n = 0;
    memcpy(buf, &h, sizeof h);
    n += sizeof h;
    memcpy(buf + n, proc, h.proc_len);
    n += h.proc_len;
    if (h.tag_len > 0) memcpy(buf + n, tag, h.tag_len);
    n += h.tag_len;
    memcpy(buf + n, text, text_len);
    return n + text_len;
}

void drop_line(Router &r, Slot &s) {
    s.pending++;
    r.dropped.fetch_add(1, std::memory_order_relaxed);
}

void to_monitor(Router &r, std::string_view tty, const char *msg, size_t n, Report *evicted,
                Report *report) {
    std::unique_lock<std::mutex> table(r.mu);
    if (dir_locked(r) != 0) return;
    Slot *s = slot_locked(r, tty, evicted);
    if (s == nullptr) return;
    s->mu.lock();
    table.unlock();
    std::lock_guard<std::mutex> g(s->mu, std::adopt_lock);

    // A second round after a lost connection reaches a monitor that took
    // the terminal over meanwhile.
    for (int round = 0; round < 2; round++) {
        if (!s->connected) {
            Sent c = connect_locked(*s);
            if (c == Sent::full) {
                drop_line(r, *s);
                return;
            }
            if (c == Sent::gone) return;  // nobody watches the terminal
        }
        if (s->pending > 0) {
            char notice[sizeof(WireHead) + kProcMax];
            size_t nn = build_msg(notice, TTY_MONITOR_DROPPED, s->pending, 0, nullptr, "", 0);
            Sent d = send_msg(s->fd, notice, nn);
            if (d == Sent::full) {
                drop_line(r, *s);
                return;
            }
            if (d == Sent::gone) {
                take_pending(*s, report);
                close_slot_locked(*s);
                continue;
            }
            take_pending(*s, report);
        }
        Sent l = send_msg(s->fd, msg, n);
        if (l == Sent::ok) return;
        if (l == Sent::full) {
            drop_line(r, *s);
            return;
        }
        take_pending(*s, report);
        close_slot_locked(*s);
    }
}

// ------------------------------------------------------------- debug log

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

void log_drops(const Report &rep) {
    if (rep.count == 0) return;
    char text[128];
    int n = snprintf(text, sizeof text, "[%llu lines dropped: the monitor was too slow]",
                     static_cast<unsigned long long>(rep.count));
    char buf[kLogLineMax];
    size_t len = format_log(buf, sizeof buf, rep.tty, text, static_cast<size_t>(n));
    log_write(buf, len);
}

// Drops nobody has heard of yet go to the log when the process ends.
__attribute__((destructor)) void report_drops_at_exit() {
    Router *r = g_router.load(std::memory_order_acquire);
    if (r == nullptr) return;
    for (Slot &s : r->slots) {
        Report rep;
        if (!s.mu.try_lock()) continue;  // a line is on its way: it tells its own drops
        take_pending(s, &rep);
        s.mu.unlock();
        log_drops(rep);
    }
}

// ---------------------------------------------------------------- monitor

bool parse_msg(const char *buf, size_t n, tty_monitor_msg *msg) {
    WireHead h;
    if (n < sizeof h) return false;
    memcpy(&h, buf, sizeof h);
    if (memcmp(h.magic, kMagic, sizeof h.magic) != 0) return false;
    if (h.kind != TTY_MONITOR_LINE && h.kind != TTY_MONITOR_DROPPED) return false;
    if (h.proc_len > kProcMax || h.tag_len > kTagMax || h.text_len > TTY_MONITOR_TEXT_MAX)
        return false;
    if (sizeof h + h.proc_len + h.tag_len + h.text_len != n) return false;
    msg->kind = h.kind;
    msg->pid = h.pid;
    msg->severity = h.severity;
    msg->count = h.count;
    const char *p = buf + sizeof h;
    memcpy(msg->proc, p, h.proc_len);
    msg->proc[h.proc_len] = '\0';
    p += h.proc_len;
    memcpy(msg->tag, p, h.tag_len);
    msg->tag[h.tag_len] = '\0';
    p += h.tag_len;
    memcpy(msg->text, p, h.text_len);
    msg->text[h.text_len] = '\0';
    msg->text_len = h.text_len;
    return true;
}

}  // namespace

struct tty_monitor {
    int ep = -1;
    int listen_fd = -1;
    int lock_fd = -1;
    char sock_path[sizeof(sockaddr_un::sun_path)] = {};  // set once bound: ours to remove
    std::vector<int> senders;
};

namespace {

void free_monitor(tty_monitor *m) {
    for (int fd : m->senders) close(fd);
    if (m->ep >= 0) close(m->ep);
    if (m->listen_fd >= 0) close(m->listen_fd);
    // The socket goes before the lock, so that the next monitor never
    // removes a socket that is still in use.
    if (m->sock_path[0] != '\0') unlink(m->sock_path);
    if (m->lock_fd >= 0) close(m->lock_fd);
    delete m;
}

void drop_sender(tty_monitor *m, int fd) {
    epoll_ctl(m->ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    for (size_t i = 0; i < m->senders.size(); i++) {
        if (m->senders[i] != fd) continue;
        m->senders[i] = m->senders.back();
        m->senders.pop_back();
        break;
    }
}

void accept_senders(tty_monitor *m) {
    for (;;) {
        int c = accept4(m->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            return;
        }
        struct ucred cred;
        socklen_t len = sizeof cred;
        bool ours = getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = c;
        if (!ours || m->senders.size() >= kMaxSenders || epoll_ctl(m->ep, EPOLL_CTL_ADD, c, &ev) != 0) {
            close(c);
            continue;
        }
        m->senders.push_back(c);
    }
}

// 1 when a message came from fd.
int take_message(tty_monitor *m, int fd, tty_monitor_msg *msg) {
    char buf[kWireMax + 1];  // one more: a longer message shows as cut
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop_sender(m, fd);
        return 0;
    }
    if (n == 0) {
        drop_sender(m, fd);
        return 0;
    }
    return parse_msg(buf, static_cast<size_t>(n), msg) ? 1 : 0;
}

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

extern "C" {

PLAT_API int tty_name_valid(const char *name) {
    if (name == nullptr) return 0;
    return valid_name(std::string_view(name, strnlen(name, TTY_MONITOR_NAME_MAX + 1))) ? 1 : 0;
}

PLAT_API int tty_runtime_dir(char *buf, size_t size) { return resolve_dir(buf, size); }

PLAT_API void tty_router_deliver(const syslog_tty_line *line) {
    if (line == nullptr || line->text == nullptr) return;
    size_t len = strnlen(line->text, TTY_MONITOR_TEXT_MAX);
    Router &r = router();
    Report evicted, report;
    std::string_view shown = "-";  // the rsyslog road names no terminal
    if (line->tty != nullptr) {
        std::string_view tty(line->tty, strnlen(line->tty, TTY_MONITOR_NAME_MAX + 1));
        if (valid_name(tty)) {
            char msg[kWireMax];
            size_t n = build_msg(msg, TTY_MONITOR_LINE, 0, line->severity, line->tag, line->text, len);
            to_monitor(r, tty, msg, n, &evicted, &report);
            shown = tty;
        } else {
            char name[TTY_MONITOR_NAME_MAX + 2];
            shown_name(line->tty, name, sizeof name);
            vo_syslog(3, "tty router: terminal name \"%s\" refused, line not sent to a monitor", name);
            shown = "?";
        }
    }
    // The debug log's lock is taken with no router lock held.
    log_drops(evicted);
    log_drops(report);
    char buf[kLogLineMax];
    log_write(buf, format_log(buf, sizeof buf, shown, line->text, len));
}

PLAT_API uint64_t tty_router_dropped(void) {
    Router *r = g_router.load(std::memory_order_acquire);
    return r == nullptr ? 0 : r->dropped.load(std::memory_order_relaxed);
}

PLAT_API void tty_router_set_log_limit(uint64_t bytes) {
    DebugLog &l = debug_log();
    std::lock_guard<std::mutex> g(l.mu);
    close_log_locked(l);
    l.has_override = true;
    l.override_limit = bytes;
}

PLAT_API void tty_router_reset(void) {
    Router &r = router();
    {
        std::lock_guard<std::mutex> g(r.mu);
        for (Slot &s : r.slots) {
            std::lock_guard<std::mutex> sg(s.mu);
            close_slot_locked(s);
            s.name[0] = '\0';
            s.pending = 0;
            s.used = 0;
        }
        r.dir_rc = -1;
        r.dir[0] = '\0';
        r.dropped.store(0, std::memory_order_relaxed);
    }
    DebugLog &l = debug_log();
    std::lock_guard<std::mutex> g(l.mu);
    close_log_locked(l);
    l.has_override = false;
}

PLAT_API int tty_monitor_open(const char *tty, tty_monitor **out) {
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    if (!tty_name_valid(tty)) return EINVAL;
    char dir[PATH_MAX];
    int rc = resolve_dir(dir, sizeof dir);
    if (rc != 0) return rc;
    sockaddr_un addr;
    socklen_t addr_len = 0;
    char lock_path[PATH_MAX];
    if ((rc = socket_address(dir, tty, &addr, &addr_len)) != 0) return rc;
    if ((rc = tty_path(dir, tty, ".lock", lock_path, sizeof lock_path)) != 0) return rc;
    sockaddr_un fresh{};
    socklen_t fresh_len = 0;
    if ((rc = tty_path(dir, tty, ".sock.new", fresh.sun_path, sizeof fresh.sun_path)) != 0) return rc;
    fresh.sun_family = AF_UNIX;
    fresh_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(fresh.sun_path) + 1);

    tty_monitor *m = new (std::nothrow) tty_monitor;
    if (m == nullptr) return ENOMEM;
    epoll_event ev{};
    m->lock_fd = open_private_file(lock_path, O_RDWR);
    if (m->lock_fd < 0) goto fail;
    if (flock(m->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) errno = EBUSY;
        goto fail;
    }
    // With the lock held, a socket left behind is a dead monitor's.
    if (unlink(addr.sun_path) != 0 && errno != ENOENT) goto fail;
    if (unlink(fresh.sun_path) != 0 && errno != ENOENT) goto fail;
    m->listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m->listen_fd < 0) goto fail;
    if (bind(m->listen_fd, reinterpret_cast<const sockaddr *>(&fresh), fresh_len) != 0) goto fail;
    memcpy(m->sock_path, fresh.sun_path, sizeof m->sock_path);
    if (listen(m->listen_fd, SOMAXCONN) != 0) goto fail;
    // Put in place only once it listens: a process finds no socket, or
    // one that takes its connection, never one that refuses it.
    if (rename(fresh.sun_path, addr.sun_path) != 0) goto fail;
    memcpy(m->sock_path, addr.sun_path, sizeof m->sock_path);
    m->ep = epoll_create1(EPOLL_CLOEXEC);
    if (m->ep < 0) goto fail;
    ev.events = EPOLLIN;
    ev.data.fd = m->listen_fd;
    if (epoll_ctl(m->ep, EPOLL_CTL_ADD, m->listen_fd, &ev) != 0) goto fail;
    *out = m;
    return 0;

fail:
    rc = errno != 0 ? errno : EIO;
    free_monitor(m);
    return rc;
}

PLAT_API int tty_monitor_fd(const tty_monitor *m) { return m == nullptr ? -1 : m->ep; }

PLAT_API int tty_monitor_read(tty_monitor *m, tty_monitor_msg *msg, int timeout_ms) {
    if (m == nullptr || msg == nullptr) return -EINVAL;
    int64_t deadline = timeout_ms > 0 ? now_ms() + timeout_ms : 0;
    for (;;) {
        int wait = timeout_ms;
        if (timeout_ms > 0) {
            int64_t left = deadline - now_ms();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        epoll_event evs[16];
        int n = epoll_wait(m->ep, evs, 16, wait);
        if (n < 0) return -errno;
        if (n == 0) return 0;
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == m->listen_fd) {
                accept_senders(m);
            } else if (take_message(m, fd, msg) == 1) {
                return 1;  // level-triggered: what is left is reported again
            }
        }
    }
}

PLAT_API uint32_t tty_monitor_senders(const tty_monitor *m) {
    return m == nullptr ? 0 : static_cast<uint32_t>(m->senders.size());
}

PLAT_API void tty_monitor_close(tty_monitor *m) {
    if (m != nullptr) free_monitor(m);
}

}  // extern "C"
