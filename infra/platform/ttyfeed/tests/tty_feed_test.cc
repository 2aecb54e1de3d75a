// The terminal feed between nodes on loopback: two "nodes" are processes
// with their own node name and runtime directory sharing one store; lines
// of the other node reach this node's monitor over the feed, the same node
// keeps the local socket, one monitor per terminal in the whole system, and
// TLS with client certificates.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "etcd/etcd_fixture.h"
#include "platform/sysdb.h"
#include "platform/syslog.h"
#include "platform/tty_monitor.h"
#include "tty_feed.h"
#include "tty_internal.h"
#include "tty_router.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// One store and two runtime directories for the whole program: the sysdb
// picks its store once per process.
struct Place {
    std::string root, a, b, url;
    Place() {
        char tmpl[] = "/tmp/tty_feed_XXXXXX";
        root = mkdtemp(tmpl) != nullptr ? tmpl : "";
        a = root + "/a";
        b = root + "/b";
        url = "sqlite:" + root + "/store.db";
    }
    ~Place() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Place &place() {
    static Place p;
    return p;
}

// The helper process of another node; killed and reaped at the end.
class Node {
public:
    Node(const std::vector<std::string> &args, const std::vector<std::string> &env) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv = {TTY_FEED_HELPER};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> av, ev;
        for (auto &s : argv) av.push_back(s.data());
        av.push_back(nullptr);
        std::vector<std::string> envs = env;
        for (char **e = environ; *e != nullptr; e++) {
            std::string kv(*e);
            std::string key = kv.substr(0, kv.find('='));
            bool overridden = false;
            for (const std::string &o : env) overridden = overridden || o.rfind(key + "=", 0) == 0;
            if (!overridden) envs.push_back(kv);
        }
        for (auto &s : envs) ev.push_back(s.data());
        ev.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Node() {
        if (stdin_ >= 0) close(stdin_);
        if (stdout_ >= 0) close(stdout_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    void go() { ASSERT_EQ(write(stdin_, "g", 1), 1); }
    void kill9() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // One line of its output, waiting at most 20 s.
    std::string line() {
        std::string s;
        auto until = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < until) {
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char c;
            if (read(stdout_, &c, 1) != 1 || c == '\n') break;
            s.push_back(c);
        }
        return s;
    }
    // The exit status, waiting at most 20 s.
    int wait_exit() {
        for (int i = 0; i < 2000; i++) {
            int st = 0;
            pid_t w = waitpid(pid_, &st, WNOHANG);
            if (w == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            }
            usleep(10000);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
};

class TtyFeed : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(place().root.empty());
        setenv("PLATFORM_RUNTIME_DIR", place().a.c_str(), 1);
        setenv("PLATFORM_NODE", "a", 1);
        setenv("SYSDB_URL", place().url.c_str(), 1);
        setenv("PLATFORM_TTY_FEED", "on", 1);
        setenv("PLATFORM_TTY_FEED_ADDR", "127.0.0.1:0", 1);
        for (const char *v : {"SYSDB_TLS_CA", "SYSDB_TLS_CERT", "SYSDB_TLS_KEY"}) unsetenv(v);
    }
    std::vector<std::string> node_b(const std::vector<std::string> &more = {}) const {
        std::vector<std::string> e = {"PLATFORM_RUNTIME_DIR=" + place().b, "PLATFORM_NODE=b",
                                      "SYSDB_URL=" + place().url, "PLATFORM_TTY_FEED=on"};
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
};

struct Seen {
    uint64_t lines = 0, probes = 0, dropped = 0, last = 0;
    long last_number = -1;
    bool in_order = true;
    std::string node;
};

// Reads m until pred holds or the time is up.
template <class Pred>
Seen read_until(tty_monitor *m, int ms, Pred pred, Seen seen = {}) {
    tty_monitor_msg msg;
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred(seen) && Clock::now() < until) {
        if (tty_monitor_read(m, &msg, 50) != 1) continue;
        if (msg.kind == TTY_MONITOR_DROPPED) {
            seen.dropped += msg.count;
            continue;
        }
        if (msg.kind != TTY_MONITOR_LINE) continue;
        seen.node = msg.node;
        if (strcmp(msg.text, "probe") == 0) {
            seen.probes++;
            continue;
        }
        if (strcmp(msg.text, "last") == 0) {
            seen.last++;
            continue;
        }
        // In order, none twice: each number above the one before (drops
        // leave gaps).
        long k = -1;
        if (sscanf(msg.text, "line %ld", &k) != 1 || k <= seen.last_number) seen.in_order = false;
        seen.last_number = k;
        seen.lines++;
    }
    return seen;
}

TEST_F(TtyFeed, LinesOfAnotherNodeReachTheMonitorInOrder) {
    tty_monitor *m = nullptr;
    ASSERT_EQ(tty_monitor_open("vty7", &m), 0);
    constexpr uint64_t kLines = 3000;
    Node b({"send", "vty7", std::to_string(kLines)}, node_b());
    ASSERT_GT(b.pid(), 0);
    Seen s = read_until(m, 20000, [](const Seen &x) { return x.probes > 0; });
    ASSERT_GT(s.probes, 0u) << "no line of node b came";
    EXPECT_EQ(s.node, "b");
    b.go();
    s = read_until(m, 20000, [](const Seen &x) { return x.lines + x.dropped >= kLines; }, s);
    EXPECT_EQ(s.lines + s.dropped, kLines);
    EXPECT_EQ(s.dropped, 0u);  // the queue holds them all
    EXPECT_TRUE(s.in_order);
    EXPECT_EQ(s.last_number, static_cast<long>(kLines) - 1);
    EXPECT_EQ(tty_monitor_senders(m), 0u);  // nothing came by a local socket
    tty_monitor_close(m);
}

TEST_F(TtyFeed, TheSameNodeKeepsTheLocalSocket) {
    tty_monitor *m = nullptr;
    ASSERT_EQ(tty_monitor_open("vty8", &m), 0);
    Node same({"send", "vty8", "10"},
              {"PLATFORM_RUNTIME_DIR=" + place().a, "PLATFORM_NODE=a", "SYSDB_URL=" + place().url,
               "PLATFORM_TTY_FEED=on"});
    Seen s = read_until(m, 20000, [](const Seen &x) { return x.probes > 0; });
    ASSERT_GT(s.probes, 0u);
    same.go();
    s = read_until(m, 20000, [](const Seen &x) { return x.lines >= 10; }, s);
    EXPECT_EQ(s.lines, 10u);
    EXPECT_EQ(s.node, "a");
    EXPECT_EQ(tty_monitor_senders(m), 1u);  // its local connection
    tty_monitor_close(m);
}

TEST_F(TtyFeed, ASecondMonitorOnAnotherNodeIsRefused) {
    tty_monitor *m = nullptr;
    ASSERT_EQ(tty_monitor_open("vty9", &m), 0);
    Node other({"monitor", "vty9"}, node_b({"PLATFORM_TTY_FEED_ADDR=127.0.0.1:0"}));
    EXPECT_EQ(other.wait_exit(), EBUSY);
    tty_monitor_close(m);
    // Once this one is gone, the terminal is free anywhere.
    Node next({"monitor", "vty9"}, node_b({"PLATFORM_TTY_FEED_ADDR=127.0.0.1:0"}));
    EXPECT_EQ(next.wait_exit(), 0);
}

// The monitor reads nothing for a while: the other node keeps its pace,
// drops lines, and every line is either shown or in a drop count.
TEST_F(TtyFeed, AStalledMonitorCostsCountedDropsOnly) {
    tty_monitor *m = nullptr;
    ASSERT_EQ(tty_monitor_open("vty5", &m), 0);
    constexpr uint64_t kLines = 60000;
    Node b({"flood", "vty5", std::to_string(kLines)}, node_b());
    Seen s = read_until(m, 20000, [](const Seen &x) { return x.probes > 0; });
    ASSERT_GT(s.probes, 0u);
    b.go();
    std::string report = b.line();  // the flood is over (and the sender drained) before we read again
    unsigned long long d0 = 0, d1 = 0;
    double ns = 0;
    ASSERT_EQ(sscanf(report.c_str(), "ns_per_line %lf dropped %llu dropped_after %llu", &ns, &d0, &d1), 3) << report;
    EXPECT_GT(d1, 0u);  // the monitor's buffer and the queue could not hold them all
    b.go();             // one more line carries the last count
    s = read_until(m, 20000, [](const Seen &x) { return x.last > 0; }, s);
    ASSERT_EQ(s.last, 1u);
    EXPECT_TRUE(s.in_order);
    EXPECT_EQ(s.lines + s.dropped, kLines);
    EXPECT_GE(s.dropped, d1);  // more may drop while the monitor still stalls
    tty_monitor_close(m);
}

// A monitor killed with kill -9: its announcement vanishes with it, and the
// routers stop queueing lines for it.
TEST_F(TtyFeed, AKilledMonitorsAnnouncementVanishes) {
    Node holder({"hold", "vty4"}, node_b({"PLATFORM_TTY_FEED_ADDR=127.0.0.1:0"}));
    ASSERT_EQ(holder.line(), "ready");
    uint64_t conn = 0;
    ASSERT_EQ(_sysdb_bind(&conn, "/platform/tty_monitor", 0), 0u);
    // Listing, as an operator's show does, is what clears a dead owner's items.
    auto announced = [&] {
        bool found = false;
        sysdb_item_list(
            conn, "vty4",
            [](const char *item, uint32_t, const void *, uint32_t, void *ctx) -> uint32_t {
                if (strcmp(item, "vty4") == 0) *static_cast<bool *>(ctx) = true;
                return 0;
            },
            &found, nullptr);
        return found;
    };
    EXPECT_TRUE(announced());
    // Lines for it are queued here once the router learned of it.
    syslog_tty_line line{"FEED", 7, "vty4", "to b", SYSLOG_ROAD_EVSYSLOG};
    holder.kill9();
    bool gone = false;
    for (int i = 0; i < 400 && !gone; i++) {  // at most 20 s
        gone = !announced();
        if (!gone) usleep(50000);
    }
    EXPECT_TRUE(gone);
    // Once the deletion reached the router, nothing is queued or dropped for it.
    uint64_t before = 0;
    bool quiet = false;
    for (int i = 0; i < 200 && !quiet; i++) {
        before = tty_router_dropped();
        for (int k = 0; k < 2000; k++) tty_router_deliver(&line);
        usleep(50000);
        quiet = tty_router_dropped() == before;
    }
    EXPECT_TRUE(quiet);
    // And the terminal is free for a monitor anywhere.
    tty_monitor *m = nullptr;
    EXPECT_EQ(tty_monitor_open("vty4", &m), 0);
    tty_monitor_close(m);
    _sysdb_unbind(conn);
}

// What a peer may send a monitor's feed: calls for another terminal, too
// long or empty messages and garbage are refused or dropped with no harm; a
// good message after them still shows.
TEST_F(TtyFeed, BadInputOnTheFeedIsRefused) {
    tty_monitor *m = nullptr;
    ASSERT_EQ(tty_monitor_open("vty3", &m), 0);
    uint64_t conn = 0;
    ASSERT_EQ(_sysdb_bind(&conn, "/platform/tty_monitor", 0), 0u);
    std::string addr;
    sysdb_item_list(
        conn, "vty3",
        [](const char *item, uint32_t, const void *value, uint32_t len, void *ctx) -> uint32_t {
            std::string v(static_cast<const char *>(value), strnlen(static_cast<const char *>(value), len));
            if (strcmp(item, "vty3") == 0) *static_cast<std::string *>(ctx) = v.substr(v.rfind('\n') + 1);
            return 0;
        },
        &addr, nullptr);
    _sysdb_unbind(conn);
    ASSERT_FALSE(addr.empty());
    void *lib = dlopen(TTY_FEED_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto entry = reinterpret_cast<const ttyfeed_ops *(*)()>(dlsym(lib, kTtyFeedEntry));
    ASSERT_NE(entry, nullptr);
    const ttyfeed_ops *ops = entry();
    char why[256] = {};
    void *c = ops->open(addr.c_str(), why, sizeof why);
    ASSERT_NE(c, nullptr) << why;

    plat::tty::WireHead head{};
    memcpy(head.magic, plat::tty::kMagic, sizeof head.magic);
    head.kind = TTY_MONITOR_LINE;
    std::string node = "z", text = "good line";
    head.node_len = 1;
    head.text_len = static_cast<uint32_t>(text.size());
    std::string good = std::string(reinterpret_cast<const char *>(&head), sizeof head) + node + text;
    std::string huge(TTY_MONITOR_TEXT_MAX + 1000, 'h'), garbage = "LDM2 not a head at all", empty;
    struct Case {
        const char *tty;
        const std::string *msg;
        int64_t answer;  // -1: the call is refused
    } cases[] = {
        {"vty2", &good, -1},    // not this monitor's terminal
        {"vty3", &huge, -1},    // longer than any message
        {"vty3", &empty, -1},   // empty
        {"vty3", &garbage, 1},  // taken, then dropped by the monitor's check
        {"vty3", &good, 1},
    };
    for (const Case &k : cases) {
        const char *p = k.msg->data();
        uint32_t len = static_cast<uint32_t>(k.msg->size());
        EXPECT_EQ(ops->push(c, k.tty, &p, &len, 1, 2000, why, sizeof why), k.answer) << k.tty << " " << len;
    }
    tty_monitor_msg msg;
    std::vector<std::string> shown;
    auto until = Clock::now() + std::chrono::seconds(5);
    while (shown.empty() && Clock::now() < until)
        if (tty_monitor_read(m, &msg, 50) == 1) shown.push_back(std::string(msg.node) + ": " + msg.text);
    while (tty_monitor_read(m, &msg, 100) == 1) shown.push_back(std::string(msg.node) + ": " + msg.text);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "z: good line");
    ops->close(c);
    tty_monitor_close(m);
}

TEST_F(TtyFeed, WithTlsOnlyAPeerWithAValidCertificateIsHeard) {
    testetcd::Certs certs;
    ASSERT_TRUE(certs.make());
    setenv("SYSDB_TLS_CA", certs.file("ca").c_str(), 1);
    setenv("SYSDB_TLS_CERT", certs.file("server").c_str(), 1);
    setenv("SYSDB_TLS_KEY", certs.file("server-key").c_str(), 1);
    tty_monitor *m = nullptr;
    ASSERT_EQ(tty_monitor_open("vty6", &m), 0);
    {
        // A certificate of another CA: refused, nothing of it shows.
        Node foreign({"send", "vty6", "5"},
                     node_b({"SYSDB_TLS_CA=" + certs.file("ca"), "SYSDB_TLS_CERT=" + certs.file("other-client"),
                             "SYSDB_TLS_KEY=" + certs.file("other-client-key")}));
        Seen s = read_until(m, 1500, [](const Seen &x) { return x.probes > 0; });
        EXPECT_EQ(s.probes, 0u);
    }
    Node good({"send", "vty6", "5"},
              node_b({"SYSDB_TLS_CA=" + certs.file("ca"), "SYSDB_TLS_CERT=" + certs.file("client"),
                      "SYSDB_TLS_KEY=" + certs.file("client-key")}));
    Seen s = read_until(m, 20000, [](const Seen &x) { return x.probes > 0; });
    ASSERT_GT(s.probes, 0u);
    good.go();
    s = read_until(m, 20000, [](const Seen &x) { return x.lines >= 5; }, s);
    EXPECT_EQ(s.lines, 5u);
    tty_monitor_close(m);
    for (const char *v : {"SYSDB_TLS_CA", "SYSDB_TLS_CERT", "SYSDB_TLS_KEY"}) unsetenv(v);
}

}  // namespace
