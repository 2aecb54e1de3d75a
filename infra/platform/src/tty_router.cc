// Terminal router across the processes of one machine, the sending side:
// tty_router_deliver hands each line to the live monitor of its terminal
// (the monitors are in tty_monitor.cc) and to the machine's debug log
// (tty_debug_log.cc).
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
#include "tty_router.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "item_names.h"
#include "platform/proc.h"
#include "platform/tty_monitor.h"
#include "runtime_dir.h"
#include "tty_internal.h"

namespace plat::tty {

// The one rule of terminal names (they name the monitor's files too).
bool valid_name(std::string_view name) { return itemname::tty_name_ok(name); }
static_assert(itemname::kTtyNameMax == TTY_MONITOR_NAME_MAX, "one longest terminal name");

const char *errtext(int e, char *buf, size_t size) { return strerror_r(e, buf, size); }

void shown_name(const char *name, char *out, size_t size) {
    size_t n = strnlen(name, size - 1);
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = static_cast<unsigned char>(name[i]);
        out[i] = ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : '?';
    }
    out[n] = '\0';
}

size_t escape_text(char *out, size_t cap, const char *text, size_t len) {
    static constexpr char kHex[] = "0123456789abcdef";
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) len--;
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        if ((ch >= 0x20 && ch != 0x7f) || ch == '\t') {
            if (n + 1 > cap) break;
            out[n++] = static_cast<char>(ch);
            continue;
        }
        char esc[4] = {'\\', 0, 0, 0};
        size_t w = 2;
        if (ch == '\n') {
            esc[1] = 'n';
        } else if (ch == '\r') {
            esc[1] = 'r';
        } else {
            esc[1] = 'x';
            esc[2] = kHex[ch >> 4];
            esc[3] = kHex[ch & 0xf];
            w = 4;
        }
        if (n + w > cap) break;
        memcpy(out + n, esc, w);
        n += w;
    }
    return n;
}

size_t shown_field(char *out, size_t cap, const char *field, size_t len) {
    size_t n = len < cap ? len : cap;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = static_cast<unsigned char>(field[i]);
        out[i] = ch >= 0x20 && ch != 0x7f ? static_cast<char>(ch) : '?';
    }
    return n;
}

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

// getpid is a system call on every line otherwise; a forked child asks again.
namespace {
std::atomic<int32_t> cached_pid{0};
}  // namespace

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


namespace {
std::mutex node_mu;
char node_name[kNodeMax + 1];
std::atomic<size_t> node_len{0};  // 0: not read yet
}  // namespace

std::string_view own_node() {
    size_t n = node_len.load(std::memory_order_acquire);
    if (n != 0) return {node_name, n};
    std::lock_guard<std::mutex> g(node_mu);
    n = node_len.load(std::memory_order_relaxed);
    if (n != 0) return {node_name, n};
    char raw[kNodeMax + 1] = {};
    uint32_t len = platform_get_node(raw, sizeof raw);
    n = shown_field(node_name, kNodeMax, raw, len);
    node_len.store(n, std::memory_order_release);
    return {node_name, n};
}

void forget_node() {
    std::lock_guard<std::mutex> g(node_mu);
    node_len.store(0, std::memory_order_release);
}

int64_t now_realtime_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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
    h.time_ns = now_realtime_ns();
    h.reserved = 0;
    h.reserved2 = 0;
    char *p = buf + sizeof h;
    std::string_view node = own_node();
    memcpy(p, node.data(), node.size());
    p += node.size();
    size_t proc_len = shown_field(p, kProcMax, proc, strnlen(proc, kProcMax));
    p += proc_len;
    size_t tag_len = tag != nullptr ? shown_field(p, kTagMax, tag, strnlen(tag, kTagMax)) : 0;
    p += tag_len;
    size_t len = escape_text(p, TTY_MONITOR_TEXT_MAX, text, text_len);
    h.node_len = static_cast<uint16_t>(node.size());
    h.proc_len = static_cast<uint16_t>(proc_len);
    h.tag_len = static_cast<uint16_t>(tag_len);
    h.text_len = static_cast<uint32_t>(len);
    memcpy(buf, &h, sizeof h);
    return sizeof h + node.size() + proc_len + tag_len + len;
}

}  // namespace plat::tty

namespace {

using namespace plat::tty;
using plat::runtime_dir_resolve;

constexpr uint32_t kSlots = 64;  // terminals a process keeps a connection to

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
        r.dir_rc = runtime_dir_resolve(r.dir, sizeof r.dir);
        if (r.dir_rc != 0) {
            char shown[128], eb[128];
            shown_name(r.dir, shown, sizeof shown);
            vo_syslog(3, "tty router: runtime directory \"%s\" refused: %s; no monitors, no debug log",
                      shown, errtext(r.dir_rc, eb, sizeof eb));
        }
    }
    return r.dir_rc;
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
    log_flush();
}

}  // namespace

namespace plat::tty {

int copy_dir(char *out, size_t size) {
    Router &r = router();
    std::lock_guard<std::mutex> g(r.mu);
    int rc = dir_locked(r);
    if (rc == 0) snprintf(out, size, "%s", r.dir);
    return rc;
}

}  // namespace plat::tty

extern "C" {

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
            if (!remote_send(tty, msg, n)) to_monitor(r, tty, msg, n, &evicted, &report);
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
    log_line(shown, line->text, len);
}

}  // extern "C"

namespace plat::tty {
void router_dropped_add(uint64_t n) {
    if (n > 0) router().dropped.fetch_add(n, std::memory_order_relaxed);
}
}  // namespace plat::tty

extern "C" {

PLAT_API uint64_t tty_router_dropped(void) {
    Router *r = g_router.load(std::memory_order_acquire);
    return r == nullptr ? 0 : r->dropped.load(std::memory_order_relaxed);
}

PLAT_API void tty_router_set_log_limit(uint64_t bytes) { log_set_limit(bytes); }

PLAT_API void tty_router_flush(void) { log_flush(); }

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
    forget_node();
    log_reset();
}

}  // extern "C"
