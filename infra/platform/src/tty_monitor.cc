// The monitors of the terminal router: a monitor binds its terminal's
// socket in the runtime directory and reads the lines that the processes of
// the machine send there (see tty_router.cc for the sending side).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string_view>
#include <vector>

#include "platform/tty_monitor.h"
#include "runtime_dir.h"
#include "tty_internal.h"

namespace {

using namespace plat::tty;
using plat::open_private_file;

constexpr uint32_t kMaxSenders = TTY_MONITOR_SENDERS_MAX;  // connections a monitor accepts
// Connections a monitor accepts from one process: a process keeps one per
// terminal, so more is a flood that would crowd the others out.
constexpr uint32_t kMaxPerProcess = TTY_MONITOR_PER_PROCESS;
// Connections taken from the backlog in one go, so that a flood of them
// cannot keep a monitor from reading the lines it has.
constexpr int kAcceptBatch = 64;

// Copies what came into msg. The sending side sends no control byte; text
// from any other sender of the user is made one line here all the same.
bool parse_msg(const char *buf, size_t n, tty_monitor_msg *msg) {
    WireHead h;
    if (n < sizeof h) return false;
    memcpy(&h, buf, sizeof h);
    if (memcmp(h.magic, kMagic, sizeof h.magic) != 0) return false;
    if (h.kind != TTY_MONITOR_LINE && h.kind != TTY_MONITOR_DROPPED) return false;
    if (h.node_len > kNodeMax || h.proc_len > kProcMax || h.tag_len > kTagMax ||
        h.text_len > TTY_MONITOR_TEXT_MAX)
        return false;
    if (sizeof h + h.node_len + h.proc_len + h.tag_len + h.text_len != n) return false;
    msg->kind = h.kind;
    msg->pid = h.pid;
    msg->severity = h.severity;
    msg->count = h.count;
    msg->time_ns = h.time_ns;
    const char *p = buf + sizeof h;
    msg->node[shown_field(msg->node, kNodeMax, p, h.node_len)] = '\0';
    p += h.node_len;
    msg->proc[shown_field(msg->proc, kProcMax, p, h.proc_len)] = '\0';
    p += h.proc_len;
    msg->tag[shown_field(msg->tag, kTagMax, p, h.tag_len)] = '\0';
    p += h.tag_len;
    msg->text_len = static_cast<uint32_t>(escape_text(msg->text, TTY_MONITOR_TEXT_MAX, p, h.text_len));
    msg->text[msg->text_len] = '\0';
    return true;
}

}  // namespace

struct tty_monitor {
    int ep = -1;
    int listen_fd = -1;
    int lock_fd = -1;
    char sock_path[sizeof(sockaddr_un::sun_path)] = {};  // set once bound: ours to remove
    struct Sender {
        int fd;
        pid_t pid;
    };
    std::vector<Sender> senders;
    // Connections refused since the feed last said so, and the last refused.
    uint64_t refused = 0;
    pid_t refused_pid = 0;
    const char *refused_why = "";
    // Lines from other nodes: the feed's server writes them to feed[1], and
    // the monitor reads feed[0] as it reads a local sender.
    int feed[2] = {-1, -1};
    void *serving = nullptr;
};

namespace {

void free_monitor(tty_monitor *m) {
    stop_remote(m->serving);  // first: no more writes to feed[1]
    for (int fd : m->feed)
        if (fd >= 0) close(fd);
    for (const tty_monitor::Sender &s : m->senders) close(s.fd);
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
        if (m->senders[i].fd != fd) continue;
        m->senders[i] = m->senders.back();
        m->senders.pop_back();
        break;
    }
}

uint32_t senders_of(const tty_monitor *m, pid_t pid) {
    uint32_t n = 0;
    for (const tty_monitor::Sender &s : m->senders) n += s.pid == pid ? 1 : 0;
    return n;
}

void refuse(tty_monitor *m, int c, pid_t pid, const char *why) {
    close(c);
    m->refused++;
    m->refused_pid = pid;
    m->refused_why = why;
}

void accept_senders(tty_monitor *m) {
    for (int i = 0; i < kAcceptBatch; i++) {
        int c = accept4(m->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            return;
        }
        struct ucred cred;
        socklen_t len = sizeof cred;
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
            close(c);  // another user's: not ours to hear, nor to mention
            continue;
        }
        if (m->senders.size() >= kMaxSenders) {
            refuse(m, c, cred.pid, "the monitor has all the connections it takes");
            continue;
        }
        if (senders_of(m, cred.pid) >= kMaxPerProcess) {
            refuse(m, c, cred.pid, "too many connections from one process");
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = c;
        if (epoll_ctl(m->ep, EPOLL_CTL_ADD, c, &ev) != 0) {
            refuse(m, c, cred.pid, "the monitor cannot watch one more connection");
            continue;
        }
        m->senders.push_back({c, cred.pid});
    }
}

// The notice of the connections refused since the last one.
bool take_refusals(tty_monitor *m, tty_monitor_msg *msg) {
    if (m->refused == 0) return false;
    msg->kind = TTY_MONITOR_REFUSED;
    msg->pid = m->refused_pid;
    msg->severity = 4;
    msg->count = m->refused;
    msg->time_ns = now_realtime_ns();
    std::string_view node = own_node();
    memcpy(msg->node, node.data(), node.size());
    msg->node[node.size()] = '\0';
    msg->proc[0] = '\0';
    msg->tag[0] = '\0';
    int n = snprintf(msg->text, sizeof msg->text, "[%llu connections refused, the last from pid %d: %s]",
                     static_cast<unsigned long long>(m->refused), static_cast<int>(m->refused_pid),
                     m->refused_why);
    msg->text_len = n < 0 ? 0 : static_cast<uint32_t>(n);
    m->refused = 0;
    return true;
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

PLAT_API int tty_runtime_dir(char *buf, size_t size) { return plat::runtime_dir_resolve(buf, size); }

PLAT_API int tty_monitor_open(const char *tty, tty_monitor **out) {
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    if (!tty_name_valid(tty)) return EINVAL;
    char dir[PATH_MAX];
    int rc = plat::runtime_dir_resolve(dir, sizeof dir);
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
    if (feed_wanted()) {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m->feed) != 0) goto fail;
        int big = 4 << 20;
        setsockopt(m->feed[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        ev.data.fd = m->feed[0];
        if (epoll_ctl(m->ep, EPOLL_CTL_ADD, m->feed[0], &ev) != 0) goto fail;
        rc = serve_remote(tty, m->feed[1], &m->serving);
        if (rc != 0) {
            free_monitor(m);
            return rc;
        }
    }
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
                if (take_refusals(m, msg)) return 1;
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
