// The terminal feed between nodes, libplatform's side.
//
// With PLATFORM_TTY_FEED=on, a monitor also serves its terminal to other
// nodes (at PLATFORM_TTY_FEED_ADDR, default 0.0.0.0:0) and announces where
// in the sysdb, as an item of its own under kAnnouncePath; every process's
// router learns the announcements by notification. A line for a terminal
// whose monitor is on another node (another node name or runtime directory)
// goes into that terminal's bounded queue; the router's own thread drains
// the queues over gRPC. The caller never waits on the network: a full queue
// drops the line and counts it, and the count reaches the monitor ahead of
// the next batch it takes and the debug log, as on the local path. A failed
// call counts its lines as dropped and the channel is opened again after a
// back-off.
//
// gRPC lives in libplatform_ttyfeed.so, loaded on first need only.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sysdb.h"
#include "platform/syslog.h"
#include "runtime_dir.h"
#include "tty_feed.h"
#include "tty_internal.h"

namespace plat::tty {
namespace {

constexpr const char *kAnnouncePath = "/platform/tty_monitor";
constexpr size_t kQueueBytes = size_t{1} << 20;   // per remote terminal
constexpr size_t kBatchBytes = size_t{256} << 10;  // in one call
constexpr int kCallDeadlineMs = 2000;
constexpr int kBackoffMinMs = 100, kBackoffMaxMs = 2000;
constexpr size_t kRemotes = 64;

bool env_on() {
    const char *v = getenv("PLATFORM_TTY_FEED");
    return v != nullptr && strcmp(v, "on") == 0;
}

// ------------------------------------------------------------ the module

const ttyfeed_ops *load_ops() {
    static std::mutex mu;
    static const ttyfeed_ops *ops = nullptr;
    static bool tried = false;
    std::lock_guard<std::mutex> g(mu);
    if (tried) return ops;
    tried = true;
    // Beside libplatform first, then wherever the loader looks.
    std::string beside;
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&load_ops), &info) != 0 && info.dli_fname != nullptr) {
        std::string self(info.dli_fname);
        size_t slash = self.rfind('/');
        if (slash != std::string::npos) beside = self.substr(0, slash + 1) + kTtyFeedFile;
    }
    void *h = beside.empty() ? nullptr : dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) h = dlopen(kTtyFeedFile, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char *e = dlerror();
        vo_syslog(3, "tty feed: cannot load %s: %s; no lines to or from other nodes", kTtyFeedFile,
                  e != nullptr ? e : "?");
        return nullptr;
    }
    auto entry = reinterpret_cast<const ttyfeed_ops *(*)()>(dlsym(h, kTtyFeedEntry));
    const ttyfeed_ops *o = entry != nullptr ? entry() : nullptr;
    if (o == nullptr || o->version != kTtyFeedVersion) {
        vo_syslog(3, "tty feed: %s is not of this version; no lines to or from other nodes", kTtyFeedFile);
        return nullptr;
    }
    ops = o;
    return ops;
}

// The announcement's value: "node\nruntime dir\naddress".
std::string announcement(std::string_view node, const char *dir, const char *addr) {
    return std::string(node) + "\n" + dir + "\n" + addr;
}

struct Parsed {
    std::string node, dir, addr;
};

bool parse_announcement(const void *value, uint32_t len, Parsed *out) {
    if (value == nullptr || len == 0) return false;
    std::string_view v(static_cast<const char *>(value), strnlen(static_cast<const char *>(value), len));
    size_t a = v.find('\n');
    if (a == std::string_view::npos) return false;
    size_t b = v.find('\n', a + 1);
    if (b == std::string_view::npos) return false;
    out->node.assign(v.substr(0, a));
    out->dir.assign(v.substr(a + 1, b - a - 1));
    out->addr.assign(v.substr(b + 1));
    if (out->addr.empty() || out->addr.size() > 255 || out->addr.find(':') == std::string::npos) return false;
    return true;
}

// ------------------------------------------------------- the router's side

struct Remote {
    std::mutex mu;  // the ring, the counts, the address
    char tty[TTY_MONITOR_NAME_MAX + 1] = {};  // "" = free; changed under the table lock and mu
    std::string addr;
    uint64_t generation = 0;  // changes with each announcement: the thread reopens
    std::vector<char> ring;   // [u32 length][message]..., allocated on first line
    size_t head = 0, used = 0;
    uint64_t pending = 0;     // dropped, not told yet
};

struct Feed {
    std::mutex mu;  // the table and the thread's state
    std::condition_variable work;
    // 0: PLATFORM_TTY_FEED not read yet, 1: off, 2: on (the thread and the
    // registration are on their way or running).
    std::atomic<int> state{0};
    uint64_t conn = 0;
    uint32_t handle = 0;
    char dir[PATH_MAX] = {};
    Remote remotes[kRemotes];
    std::atomic<uint32_t> live{0};  // remotes in use: no lookup while 0
};

Feed &feed() {
    static Feed *f = new Feed;  // never freed: the thread and lines may outlive main
    return *f;
}

Remote *find_locked(Feed &f, std::string_view tty) {
    for (Remote &r : f.remotes)
        if (r.tty[0] != '\0' && tty == r.tty) return &r;
    return nullptr;
}

void forget_locked(Feed &f, Remote &r, Report *lost) {
    std::lock_guard<std::mutex> g(r.mu);
    // What was queued for a monitor that went away never reaches it.
    uint64_t queued = 0;
    for (size_t at = r.head, left = r.used; left > 0;) {
        uint32_t len;
        for (size_t i = 0; i < 4; i++) reinterpret_cast<char *>(&len)[i] = r.ring[(at + i) % r.ring.size()];
        at = (at + 4 + len) % r.ring.size();
        left -= 4 + len;
        queued++;
    }
    lost->count = r.pending + queued;
    memcpy(lost->tty, r.tty, sizeof lost->tty);
    r.tty[0] = '\0';
    r.head = r.used = 0;
    r.pending = 0;
    r.generation++;
    f.live.fetch_sub(1, std::memory_order_relaxed);
}

uint32_t on_announcement(sysdb_notification *n, void *ctx) {
    Feed &f = *static_cast<Feed *>(ctx);
    if (n == nullptr || n->item == nullptr) return 0;
    std::string_view tty(n->item);
    if (!valid_name(tty)) return 0;
    Report lost;
    {
        std::lock_guard<std::mutex> g(f.mu);
        Remote *r = find_locked(f, tty);
        Parsed p;
        bool remote = n->event != SYSDB_EVENT_DELETED && n->data_type == SYSDB_TYPE_STRING &&
                      parse_announcement(n->new_value, n->new_length, &p) &&
                      !(p.node == own_node() && p.dir == f.dir);
        if (!remote) {
            if (r != nullptr) forget_locked(f, *r, &lost);
        } else {
            if (r == nullptr) {
                for (Remote &x : f.remotes)
                    if (x.tty[0] == '\0') {
                        r = &x;
                        break;
                    }
                if (r == nullptr) {
                    vo_syslog(3, "tty feed: more than %zu terminals on other nodes; \"%.*s\" not followed",
                              kRemotes, static_cast<int>(tty.size()), tty.data());
                    return 0;
                }
                f.live.fetch_add(1, std::memory_order_relaxed);
            }
            std::lock_guard<std::mutex> rg(r->mu);
            memcpy(r->tty, tty.data(), tty.size());
            r->tty[tty.size()] = '\0';
            r->addr = p.addr;
            r->generation++;
        }
    }
    log_drops(lost);
    return 0;
}

void take(Remote &r, char *out, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = r.ring[(r.head + i) % r.ring.size()];
    r.head = (r.head + n) % r.ring.size();
    r.used -= n;
}

// One remote terminal's channel, kept by the thread.
struct Link {
    void *client = nullptr;
    std::string addr;
    uint64_t generation = 0;
    int backoff_ms = 0;
    int64_t retry_at = 0;
};

int64_t mono_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Sends what one terminal has queued; false when nothing was to send.
bool drain_one(const ttyfeed_ops *ops, Remote &r, Link &link, std::vector<char> &buf) {
    char tty[TTY_MONITOR_NAME_MAX + 1];
    std::vector<uint32_t> lens;
    uint64_t notice = 0;
    size_t lines = 0;
    {
        std::lock_guard<std::mutex> g(r.mu);
        if (r.tty[0] == '\0' || (r.used == 0 && r.pending == 0)) return false;
        if (link.generation != r.generation) {
            if (link.client != nullptr) ops->close(link.client);
            link = Link{};
            link.addr = r.addr;
            link.generation = r.generation;
        }
        if (mono_ms() < link.retry_at) return false;
        memcpy(tty, r.tty, sizeof tty);
        buf.clear();
        if (r.pending > 0) {
            char msg[kWireMax];
            size_t n = build_msg(msg, TTY_MONITOR_DROPPED, r.pending, 0, nullptr, "", 0);
            buf.insert(buf.end(), msg, msg + n);
            lens.push_back(static_cast<uint32_t>(n));
            notice = r.pending;
            r.pending = 0;
        }
        while (r.used > 0 && buf.size() < kBatchBytes) {
            uint32_t len;
            take(r, reinterpret_cast<char *>(&len), 4);
            size_t at = buf.size();
            buf.resize(at + len);
            take(r, buf.data() + at, len);
            lens.push_back(len);
            lines++;
        }
    }
    char why[256] = {};
    int64_t taken = -1;
    if (link.client == nullptr) link.client = ops->open(link.addr.c_str(), why, sizeof why);
    if (link.client != nullptr) {
        std::vector<const char *> ptrs;
        size_t at = 0;
        for (uint32_t len : lens) {
            ptrs.push_back(buf.data() + at);
            at += len;
        }
        taken = ops->push(link.client, tty, ptrs.data(), lens.data(), lens.size(), kCallDeadlineMs, why, sizeof why);
    }
    Report told;
    {
        std::lock_guard<std::mutex> g(r.mu);
        size_t n = lens.size();
        size_t took = taken < 0 ? 0 : static_cast<size_t>(taken);
        size_t notice_taken = notice > 0 && took > 0 ? 1 : 0;
        size_t lines_taken = took - notice_taken;
        if (r.tty[0] != '\0' && link.generation == r.generation) {
            if (notice > 0 && notice_taken == 0) r.pending += notice;
            r.pending += lines - lines_taken;
        }
        if (notice_taken) {
            memcpy(told.tty, tty, sizeof told.tty);
            told.count = notice;
        }
        (void)n;
        router_dropped_add(lines - lines_taken);
    }
    log_drops(told);
    if (taken < 0) {
        if (link.backoff_ms == 0) {
            vo_syslog(4, "tty feed: lines for terminal \"%s\" at %s not sent: %s", tty, link.addr.c_str(), why);
        }
        if (link.client != nullptr) ops->close(link.client);
        link.client = nullptr;
        link.backoff_ms = link.backoff_ms == 0 ? kBackoffMinMs : std::min(link.backoff_ms * 2, kBackoffMaxMs);
        link.retry_at = mono_ms() + link.backoff_ms;
    } else {
        link.backoff_ms = 0;
    }
    return true;
}

void thread_main(Feed *f, const ttyfeed_ops *ops) {
    Link links[kRemotes];
    std::vector<char> buf;
    buf.reserve(kBatchBytes + kWireMax);
    for (;;) {
        bool any = false;
        for (size_t i = 0; i < kRemotes; i++) any = drain_one(ops, f->remotes[i], links[i], buf) || any;
        if (any) continue;
        std::unique_lock<std::mutex> g(f->mu);
        f->work.wait_for(g, std::chrono::milliseconds(50));
    }
}

// Once per process, on a thread of its own: the draining thread, and the
// registration that feeds the table.
void start(Feed &f) {
    const ttyfeed_ops *ops = nullptr;
    {
        std::lock_guard<std::mutex> g(f.mu);
        if (copy_dir(f.dir, sizeof f.dir) != 0) return;
        ops = load_ops();
        if (ops == nullptr) return;
        if (_sysdb_bind(&f.conn, kAnnouncePath, SYSDB_BIND_SHARED) != 0) {
            vo_syslog(3, "tty feed: no sysdb: lines for monitors of other nodes are not sent");
            return;
        }
    }
    std::thread t(thread_main, &f, ops);
    t.detach();
    uint32_t rc = _sysdb_register_notification(f.conn, "", SYSDB_NOTIFY_ALL, SYSDB_SCOPE_SUBTREE, on_announcement,
                                               0, 0, &f, SYSDB_DELIVER_THREAD, &f.handle);
    if (rc != 0) vo_syslog(3, "tty feed: cannot follow the monitors' announcements: 0x%x", rc);
}

}  // namespace

bool remote_send(std::string_view tty, const char *msg, size_t n) {
    Feed &f = feed();
    int state = f.state.load(std::memory_order_acquire);
    if (state == 1) return false;
    if (state == 0) {
        int want = env_on() ? 2 : 1;
        if (!f.state.compare_exchange_strong(state, want)) return false;  // another line got there first
        if (want == 1) return false;
        // Registering calls into the sysdb, which delivers on its own thread:
        // not from under the caller's locks, so from a thread of its own.
        std::thread([&f] { start(f); }).detach();
        return false;
    }
    if (f.live.load(std::memory_order_relaxed) == 0) return false;
    Remote *r;
    {
        std::lock_guard<std::mutex> g(f.mu);
        r = find_locked(f, tty);
        if (r == nullptr) return false;
        r->mu.lock();
    }
    std::lock_guard<std::mutex> g(r->mu, std::adopt_lock);
    if (r->ring.empty()) r->ring.resize(kQueueBytes);
    if (r->used + 4 + n > r->ring.size()) {
        r->pending++;
        router_dropped_add(1);
        return true;
    }
    bool was_empty = r->used == 0;
    uint32_t len = static_cast<uint32_t>(n);
    size_t tail = (r->head + r->used) % r->ring.size();
    for (size_t i = 0; i < 4; i++) r->ring[(tail + i) % r->ring.size()] = reinterpret_cast<char *>(&len)[i];
    tail = (tail + 4) % r->ring.size();
    size_t first = std::min(n, r->ring.size() - tail);
    memcpy(r->ring.data() + tail, msg, first);
    memcpy(r->ring.data(), msg + first, n - first);
    r->used += 4 + n;
    if (was_empty) f.work.notify_one();
    return true;
}

// ------------------------------------------------------- the monitor's side

struct Serving {
    const ttyfeed_ops *ops = nullptr;
    void *server = nullptr;
    uint64_t conn = 0;
    std::string tty;
};

bool feed_wanted() { return env_on(); }

int serve_remote(const char *tty, int deliver_fd, void **out) {
    *out = nullptr;
    if (!env_on()) return 0;
    char dir[PATH_MAX];
    int rc = plat::runtime_dir_resolve(dir, sizeof dir);
    if (rc != 0) return rc;
    const ttyfeed_ops *ops = load_ops();
    if (ops == nullptr) return ENOSYS;
    uint64_t conn = 0;
    if (_sysdb_bind(&conn, kAnnouncePath, SYSDB_BIND_PLAIN) != 0) {
        vo_syslog(3, "tty feed: no sysdb: the monitor of \"%s\" cannot announce itself", tty);
        return ENOTCONN;
    }
    // One monitor per terminal in the whole system. A listing, not a get:
    // listing is what clears the items of owners that died (a monitor
    // killed before it could take its announcement back).
    struct Found {
        const char *tty;
        Parsed other;
        bool found = false;
    } found{tty, {}, false};
    sysdb_item_list(
        conn, tty,
        [](const char *item, uint32_t type, const void *value, uint32_t len, void *ctx) -> uint32_t {
            auto *f = static_cast<Found *>(ctx);
            if (strcmp(item, f->tty) == 0 && type == SYSDB_TYPE_STRING && parse_announcement(value, len, &f->other))
                f->found = true;
            return 0;
        },
        &found, nullptr);
    Parsed &other = found.other;
    if (found.found) {
        vo_syslog(3, "tty feed: terminal \"%s\" has a monitor on node %s (%s) already", tty, other.node.c_str(),
                  other.addr.c_str());
        _sysdb_unbind(conn);
        return EBUSY;
    }
    const char *listen = getenv("PLATFORM_TTY_FEED_ADDR");
    if (listen == nullptr || listen[0] == '\0') listen = "0.0.0.0:0";
    char bound[300] = {}, why[256] = {};
    void *server = ops->serve(tty, listen, deliver_fd, bound, sizeof bound, why, sizeof why);
    if (server == nullptr) {
        vo_syslog(3, "tty feed: the monitor of \"%s\" cannot serve other nodes: %s", tty, why);
        _sysdb_unbind(conn);
        return EADDRNOTAVAIL;
    }
    std::string addr(bound);
    if (addr.rfind("0.0.0.0:", 0) == 0 || addr.rfind("[::]:", 0) == 0) {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        addr = std::string(host) + addr.substr(addr.rfind(':'));
    }
    std::string a = announcement(own_node(), dir, addr.c_str());
    rc = static_cast<int>(sysdb_item_set(conn, tty, SYSDB_TYPE_STRING, a.c_str(), static_cast<uint32_t>(a.size() + 1),
                                         SYSDB_SET_OWNED));
    if (rc != 0) {
        vo_syslog(3, "tty feed: the monitor of \"%s\" cannot announce itself: 0x%x", tty, static_cast<unsigned>(rc));
        ops->stop(server);
        _sysdb_unbind(conn);
        return EIO;
    }
    auto *s = new Serving{ops, server, conn, tty};
    *out = s;
    return 0;
}

void stop_remote(void *p) {
    auto *s = static_cast<Serving *>(p);
    if (s == nullptr) return;
    sysdb_item_delete(s->conn, s->tty.c_str(), SYSDB_DELETE_ONE);
    _sysdb_unbind(s->conn);
    s->ops->stop(s->server);
    delete s;
}

}  // namespace plat::tty
