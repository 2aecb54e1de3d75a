// bench_cluster: the store across nodes, timed. One program in three roles:
//
//   bench_cluster [--nodes N]       builds a cluster (scripts/cluster), runs
//                                   the driver inside node1 once per store,
//                                   prints the figures, removes the cluster
//   bench_cluster drive NAME STORE  inside node1: measures against the
//                                   cluster NAME; STORE is etcd or sqlite:PATH
//   bench_cluster peer              a process with one flag, "bench/value"
//                                   (uint32): one line per request the
//                                   library hands it, "a|r VALUE NS" with
//                                   the monotonic clock (one kernel, one
//                                   clock for every node)
//
// Figures (etcd beside SQLite where both apply):
//   latency     an operator's setting on node1 to its effect in a process
//               on node2: median and p99
//   throughput  changes delivered per second to each of 1, 4 and 16
//               processes (the slowest of them)
//   converge    after node3 was cut off while 1,000 settings changed: time
//               from the heal until every process on node3 holds them all
//   keepalive   one idle process on node2 for a while: its CPU and the
//               traffic between it and the store, per minute
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libdebug/debug.h>
#include <platform/platform.h>

#include "cluster.h"

namespace {

using ctest::Child;
using ctest::Cluster;
using ctest::Env;
using ctest::Ms;

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Both the peers and the driver are started from the path found here, so all three roles run the
// same binary. readlink() adds no terminator, which is why one byte of buf is held back for it. A
// failed call gives an empty string.
std::string self_exe() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    return buf;
}

// ---------------------------------------------------------------- peer

debug_event ev_value;

// The time is taken here, as the request is handled, so the delay until the driver reads the line
// never enters a figure. Any op other than DEBUG_OP_REMOVE is printed as 'a'.
uint32_t on_request(uint32_t op, debug_event *, debug_request *r) {
    uint32_t type = 0;
    uint64_t value = 0;
    debug_get_type_value(r, &type, &value);
    printf("%c %llu %llu\n", op == DEBUG_OP_REMOVE ? 'r' : 'a', (unsigned long long)value,
           (unsigned long long)now_ns());
    return 0;
}

int peer() {
    // Standard output is not a terminal here and would be fully buffered; line buffering hands
    // each report over as it is made.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    uint64_t evh = event_manager_create();
    if (evh == 0) return 1;
    event_manager_set_default(evh);
    uint32_t rc = debug_init_event(&ev_value, &ev_value, 0, nullptr, "value", DEBUG_TYPE_UINT32);
    if (rc == 0) rc = debug_register("/debug/bench/", &ev_value, evh, nullptr, nullptr, on_request, 0);
    if (rc != 0) {
        fprintf(stderr, "peer: %s\n", verr_strerror(rc));
        return 1;
    }
    // Printed before the loop runs, so it shows only that registering was accepted. Driver::sync()
    // waits for a real delivery before anything is measured.
    printf("peer ready\n");
    return event_manager_run(evh) == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- driver

const char *kLR = "/debug/&&/LR/";
// Far above the values the measurements write, which count up from 0, and still within uint32_t.
constexpr uint32_t kSync = 4000000000u;

// The value is part of the name, so each value is an item of its own: a later setting does not
// overwrite an earlier one, and each can be removed singly. item_of("vty1", 7) gives
// "__TTY__vty1/__RACK__0/bench/value/7".
std::string item_of(const std::string &tty, uint32_t value) {
    return "__TTY__" + tty + "/__RACK__0/bench/value/" + std::to_string(value);
}

// One peer process and what it reported: value -> time of its latest add
// and remove, and the counts.
class Peer {
public:
    Peer(const Cluster &c, int node, const Env &env)
        : child_(std::make_unique<Child>(c.in_node(node, {self_exe(), "peer"}), env)) {
        // Throws if the process does not report within ten seconds, with its output in the
        // message.
        if (!child_->wait_line("peer ready", Ms(10000))) throw std::runtime_error("peer not ready: " + child_->output());
    }
    Child &child() { return *child_; }
    // Parses the lines that arrived since the last call.
    void update() {
        std::vector<std::string> l = child_->lines();
        // lines() holds everything since the start, and seen_ marks how far earlier calls got, so
        // no line is counted twice.
        for (; seen_ < l.size(); seen_++) {
            char op = 0;
            unsigned long long v = 0, t = 0;
            // Lines of another form are skipped: "peer ready" yields 'p' for %c, then fails on the
            // number, so sscanf returns 1 and not 3.
            if (sscanf(l[seen_].c_str(), "%c %llu %llu", &op, &v, &t) != 3) continue;
            if (op == 'a') {
                adds_++;
                // A value reported again raises adds_ once more but keeps only its newest time.
                add_at_[uint32_t(v)] = t;
            } else {
                removes_++;
                remove_at_[uint32_t(v)] = t;
            }
            // The peer's own timestamp of its newest report, add or remove; the rates and the
            // convergence time end here.
            last_ = t;
        }
    }
    size_t adds() const { return adds_; }
    size_t removes() const { return removes_; }
    uint64_t last() const { return last_; }
    std::optional<uint64_t> added(uint32_t v) const {
        auto it = add_at_.find(v);
        return it == add_at_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
    }
    std::optional<uint64_t> removed(uint32_t v) const {
        auto it = remove_at_.find(v);
        return it == remove_at_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
    }
    // Reads what has already arrived before zeroing, so those lines cannot count towards the next
    // measurement. seen_ stays, since the child's list of lines keeps growing.
    void reset() {
        update();
        adds_ = removes_ = 0;
        add_at_.clear();
        remove_at_.clear();
    }

private:
    std::unique_ptr<Child> child_;
    size_t seen_ = 0, adds_ = 0, removes_ = 0;
    uint64_t last_ = 0;
    std::map<uint32_t, uint64_t> add_at_, remove_at_;
};

// The predicates passed in call Peer::update() themselves; nothing else moves a child's output
// into the counts.
bool wait_for(const std::function<bool()> &pred, Ms timeout) { return itest::eventually(pred, timeout); }

// The measurements of one store. Failures are thrown as std::runtime_error and caught in drive(),
// which ends the run for that store. The Cluster is held by reference and must outlive the Driver.
struct Driver {
    const Cluster &c;
    std::string store;  // "etcd" or "sqlite:PATH"
    // Bound by drive() and used by set(), del() and clear(); the threads of write_many() bind
    // their own.
    uint64_t conn = 0;

    const char *label() const { return store == "etcd" ? "etcd" : "sqlite"; }

    Env peer_env(int node) const {
        Env e = c.env(node);
        // For etcd the URL that the cluster gives for that node is kept; a SQLite path replaces
        // it.
        if (store != "etcd") e.set("SYSDB_URL", store);
        e.set("PLATFORM_LOG", "none");
        return e;
    }

    void set(const std::string &tty, uint32_t v) {
        uint32_t rc = sysdb_item_set(conn, item_of(tty, v).c_str(), SYSDB_TYPE_UINT32, &v, sizeof v, 0);
        if (rc != 0) throw std::runtime_error(std::string("set: ") + verr_strerror(rc));
    }
    void del(const std::string &tty, uint32_t v) {
        uint32_t rc = sysdb_item_delete(conn, item_of(tty, v).c_str(), 0);
        if (rc != 0) throw std::runtime_error(std::string("delete: ") + verr_strerror(rc));
    }
    // Clean-up only: the result is ignored, so a failed delete does not end the run as it would in
    // set() or del().
    void clear(const std::string &tty) {
        std::string pattern = "__TTY__" + tty + "/";
        sysdb_item_delete(conn, pattern.c_str(), SYSDB_DELETE_PATTERN);
    }

    // Every peer has seen the registration through: a setting made now
    // reaches each.
    void sync(std::vector<std::unique_ptr<Peer>> &peers) {
        set("vtysync", kSync);
        for (auto &p : peers)
            if (!wait_for([&] { p->update(); return p->added(kSync).has_value(); }, Ms(20000)))
                throw std::runtime_error("a peer never saw the sync setting");
        // The removal is awaited as well, so that no late line about the sync item falls into the
        // measurement that follows.
        del("vtysync", kSync);
        for (auto &p : peers)
            if (!wait_for([&] { p->update(); return p->removed(kSync).has_value(); }, Ms(20000)))
                throw std::runtime_error("a peer never saw the sync removal");
        for (auto &p : peers) p->reset();
    }

    std::vector<std::unique_ptr<Peer>> peers(size_t n, const std::vector<int> &nodes) {
        std::vector<std::unique_ptr<Peer>> out;
        // Peers are dealt to the nodes in turn: four peers on {1, 2, 3} run on nodes 1, 2, 3 and
        // 1. All are started before the single sync().
        for (size_t k = 0; k < n; k++) out.push_back(std::make_unique<Peer>(c, nodes[k % nodes.size()], peer_env(nodes[k % nodes.size()])));
        sync(out);
        return out;
    }

    // Takes a copy, so sorting leaves the caller's samples in order. The index is q times the
    // size, rounded down and capped at the last element: of 400 samples, 0.5 picks index 200 and
    // 0.99 picks 396. No samples give 0.
    static double pct(std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(q * double(v.size())))];
    }

    // A setting and its removal, one at a time, each timed to its effect.
    void latency(int rounds) {
        // A SQLite store is shared by the processes of one machine, so its peer runs on node1
        // beside the driver.
        auto ps = peers(1, {store == "etcd" ? 2 : 1});
        Peer &p = *ps[0];
        std::vector<double> ms;
        for (int k = 0; k < rounds; k++) {
            // A new value each round, so an entry left by an earlier round cannot satisfy the
            // wait.
            const uint32_t v = uint32_t(k);
            // Taken before the call, so the cost of the write is part of the latency.
            uint64_t t0 = now_ns();
            set("vty1", v);
            if (!wait_for([&] { p.update(); return p.added(v).has_value(); }, Ms(5000))) throw std::runtime_error("lost a setting");
            // The end is the peer's timestamp, not the moment the wait noticed it, so the polling
            // here adds nothing. A difference of 2,500,000 ns becomes 2.5 ms.
            ms.push_back(double(*p.added(v) - t0) / 1e6);
            t0 = now_ns();
            del("vty1", v);
            if (!wait_for([&] { p.update(); return p.removed(v).has_value(); }, Ms(5000))) throw std::runtime_error("lost a removal");
            // Removals go into the same samples as settings: 200 rounds give 400.
            ms.push_back(double(*p.removed(v) - t0) / 1e6);
        }
        printf("latency %s median_ms %.2f p99_ms %.2f samples %zu\n", label(), pct(ms, 0.5), pct(ms, 0.99), ms.size());
    }

    // n settings written by `writers` threads, each on its own connection.
    void write_many(uint32_t n, const std::string &tty, int writers) {
        std::vector<std::thread> ts;
        std::atomic<bool> failed{false};
        for (int w = 0; w < writers; w++)
            ts.emplace_back([&, w] {
                uint64_t own = 0;
                if (_sysdb_bind(&own, kLR, 0) != 0) {
                    failed = true;
                    return;
                }
                // Each thread takes every writers-th value from its own index, so the values below
                // n are split without overlap. With 8 writers, thread 3 writes 3, 11, 19 and so
                // on.
                for (uint32_t v = uint32_t(w); v < n; v += uint32_t(writers)) {
                    std::string item = item_of(tty, v);
                    // An exception leaving a thread would terminate the process, so a failure only
                    // sets the flag; it is thrown after the join.
                    if (sysdb_item_set(own, item.c_str(), SYSDB_TYPE_UINT32, &v, sizeof v, 0) != 0) failed = true;
                }
                _sysdb_unbind(own);
            });
        // The threads hold references to n, tty and failed, so all must end before this function
        // returns or throws.
        for (auto &t : ts) t.join();
        if (failed) throw std::runtime_error("a write failed");
    }

    void throughput(uint32_t changes, int writers) {
        for (size_t n : {size_t(1), size_t(4), size_t(16)}) {
            std::vector<int> nodes = store == "etcd" ? std::vector<int>{1, 2, 3} : std::vector<int>{1};
            auto ps = peers(n, nodes);
            // A terminal of its own for each process count, vty3, vty6 and vty18, so item names
            // never repeat between the runs.
            const std::string tty = "vty" + std::to_string(n + 2);
            uint64_t t0 = now_ns();
            write_many(changes, tty, writers);
            uint64_t written = now_ns();
            // A change that never arrives is reported, not waited for forever.
            size_t lost = 0;
            std::string missing;
            for (auto &p : ps)
                if (!wait_for([&] { p->update(); return p->adds() >= changes; }, Ms(20000))) {
                    // Summed over the peers, so one change missed by two processes counts twice.
                    lost += changes - p->adds();
                    // The list of missing values is shared by all peers and stops growing once it
                    // reaches 60 characters, which keeps the result on one readable line.
                    for (uint32_t v = 0; v < changes && missing.size() < 60; v++)
                        if (!p->added(v)) missing += " " + std::to_string(v);
                }
            double slowest = 1e30;
            // The clock runs from before the first write to the peer's last report, so writing
            // time is included. 5,000 changes with the last one 2.5 s after t0 give 2,000 per
            // second.
            for (auto &p : ps) slowest = std::min(slowest, double(p->adds()) / (double(p->last() - t0) / 1e9));
            printf("throughput %s processes %zu changes %u writes_per_s %.0f delivered_per_s_each %.0f%s\n", label(), n,
                   changes, double(changes) / (double(written - t0) / 1e9), slowest,
                   lost ? (" LOST " + std::to_string(lost) + " (values" + missing + ")").c_str() : "");
            // The peers go before the bulk removal, so none of them is left to receive it.
            ps.clear();
            clear(tty);
        }
    }

    // Node3 cut off while `changes` settings are made; the time from the
    // heal until each process on node3 has them all.
    void converge(uint32_t changes, size_t procs) {
        // The peers are synced before the cut, so what is timed is catching up and not the first
        // registration.
        auto ps = peers(procs, {3});
        // The Driver sees its cluster as const, but drive() attached a non-const object, so
        // casting the const away to change the network is well defined.
        ctest::Cluster &mc = const_cast<Cluster &>(c);
        mc.partition(3);
        write_many(changes, "vty2", 4);
        std::this_thread::sleep_for(Ms(200));  // the cut-off processes see nothing meanwhile
        size_t early = 0;
        for (auto &p : ps) {
            p->update();
            early += p->adds();
        }
        // Taken before heal(), so the time that call needs is counted too.
        uint64_t healed = now_ns();
        mc.heal(3);
        double worst = 0;
        for (auto &p : ps) {
            if (!wait_for([&] { p->update(); return p->adds() >= changes; }, Ms(60000)))
                throw std::runtime_error("after the heal a peer has " + std::to_string(p->adds()) + " of " +
                                         std::to_string(changes));
            // The result is that of the slowest process. A wait that ends late does not distort
            // it, because last() is the peer's own timestamp.
            worst = std::max(worst, double(p->last() - healed) / 1e6);
        }
        printf("converge %s processes %zu changes %u ms_after_heal %.0f (seen while cut off: %zu)\n", label(), procs,
               changes, worst, early);
        ps.clear();
        clear("vty2");
    }

    static std::string read_file(const std::string &path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // CPU time (user + system) of a process, in clock ticks.
    static uint64_t cpu_ticks(pid_t pid) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in parentheses and may itself hold spaces or ')', so fields are
        // counted from the last ')'. An unreadable file gives an empty string and ends here with
        // 0.
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) return 0;
        std::istringstream in(stat.substr(paren + 2));
        std::string f;
        uint64_t utime = 0, stime = 0;
        // The text after ") " begins with field 3, the state; user time is field 14 and system
        // time field 15.
        for (int k = 3; k <= 15 && in >> f; k++) {
            if (k == 14) utime = std::stoull(f);
            if (k == 15) stime = std::stoull(f);
        }
        return utime + stime;
    }
    // Bytes through node2's loopback: its processes talk to its member there.
    uint64_t loopback_bytes() const {
        itest::RunResult r = c.run(2, {"/bin/cat", "/sys/class/net/lo/statistics/rx_bytes"});
        return r.exit_code == 0 ? std::stoull(r.out) : 0;
    }

    void keepalive(Ms window) {
        // The same window is measured first without a peer, to learn what the node's loopback
        // carries anyway.
        uint64_t b0 = loopback_bytes();
        std::this_thread::sleep_for(window);
        uint64_t base = loopback_bytes() - b0;
        auto ps = peers(1, {2});
        std::this_thread::sleep_for(Ms(1000));  // past the start-up traffic
        pid_t pid = ps[0]->child().pid();
        uint64_t cpu0 = cpu_ticks(pid), l0 = loopback_bytes();
        std::this_thread::sleep_for(window);
        uint64_t cpu = cpu_ticks(pid) - cpu0, bytes = loopback_bytes() - l0;
        // Scales a window to one minute: 10,000 ms gives a factor of 6. At 100 ticks per second, 3
        // ticks are 30 ms of CPU, printed as 180 ms per minute.
        double per_min = 60000.0 / double(window.count());
        double hz = double(sysconf(_SC_CLK_TCK));
        // The byte counts are unsigned, so a window quieter than the baseline is shown as 0
        // instead of wrapping to a huge number.
        printf("keepalive %s cpu_ms_per_min %.1f bytes_per_min %.0f (baseline %.0f) window_s %.0f\n", label(),
               double(cpu) / hz * 1000.0 * per_min, double(bytes > base ? bytes - base : 0) * per_min,
               double(base) * per_min, double(window.count()) / 1000.0);
    }
};

int drive(const std::string &name, const std::string &store, const std::string &what) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::unique_ptr<Cluster> c = Cluster::attach(name);
    // The environment must be set before _sysdb_bind() below, so that the driver's connections
    // open the store under test.
    if (store != "etcd") setenv("SYSDB_URL", store.c_str(), 1);
    else setenv("SYSDB_URL", c->url(1).c_str(), 1);
    setenv("PLATFORM_LOG", "none", 1);
    Driver d{*c, store};
    uint32_t rc = _sysdb_bind(&d.conn, kLR, 0);
    if (rc != 0) {
        fprintf(stderr, "drive: bind %s: %s\n", store.c_str(), verr_strerror(rc));
        return 1;
    }
    const int writers = atoi(getenv("BENCH_WRITERS") != nullptr ? getenv("BENCH_WRITERS") : "8");
    const uint32_t changes = uint32_t(atoi(getenv("BENCH_CHANGES") != nullptr ? getenv("BENCH_CHANGES") : "5000"));
    try {
        if (what == "all" || what == "latency") d.latency(200);
        if (what == "all" || what == "throughput") d.throughput(changes, writers);
        // The last two measurements place peers on node3 and node2, away from the driver, and so
        // run for etcd alone.
        if (store == "etcd" && (what == "all" || what == "converge")) d.converge(1000, 4);
        if (store == "etcd" && (what == "all" || what == "keepalive")) d.keepalive(Ms(10000));
    } catch (const std::exception &e) {
        fprintf(stderr, "drive %s: %s\n", store.c_str(), e.what());
        return 1;
    }
    _sysdb_unbind(d.conn);
    return 0;
}

int orchestrate(int nodes, const std::string &what) {
    std::string why = ctest::unavailable_reason();
    if (!why.empty()) {
        fprintf(stderr, "bench_cluster: %s\n", why.c_str());
        return 77;
    }
    Cluster c(nodes);
    printf("cluster %s: %d nodes, one etcd member each\n", c.name().c_str(), nodes);
    int failed = 0;
    // The explicit std::string gives both elements one type, without which the list could not be
    // deduced.
    for (const std::string &store : {std::string("etcd"), "sqlite:" + c.dir() + "/bench.db"}) {
        Env env = c.env(1);
        // The tuning variables are copied by hand into the environment built for node1, where
        // drive() reads them.
        for (const char *v : {"BENCH_WRITERS", "BENCH_CHANGES"})
            if (getenv(v) != nullptr) env.set(v, getenv(v));
        itest::RunResult r = itest::run(c.in_node(1, {self_exe(), "drive", c.name(), store, what}), env, Ms(300000));
        fputs(r.out.c_str(), stdout);
        // A failure on one store is remembered for the exit code, and the other store is still
        // measured.
        if (r.exit_code != 0) {
            fprintf(stderr, "driver on %s failed (%d): %s\n", store.c_str(), r.exit_code, r.err.c_str());
            failed = 1;
        }
    }
    return failed;
}

}  // namespace

int main(int argc, char **argv) {
    // The two inner roles are recognised before any option is parsed. An option missing its value,
    // such as a trailing --nodes, ends in the usage text.
    if (argc >= 2 && strcmp(argv[1], "peer") == 0) return peer();
    if (argc >= 4 && strcmp(argv[1], "drive") == 0) return drive(argv[2], argv[3], argc >= 5 ? argv[4] : "all");
    int nodes = 3;
    std::string what = "all";
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--nodes") == 0 && i + 1 < argc) nodes = atoi(argv[++i]);
        else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) what = argv[++i];
        else {
            fprintf(stderr, "usage: bench_cluster [--nodes N] [--only latency|throughput|converge|keepalive]\n");
            return 2;
        }
    }
    // The measurements name nodes 1 to 3, so a smaller cluster is raised to three.
    if (nodes < 3) nodes = 3;
    return orchestrate(nodes, what);
}
