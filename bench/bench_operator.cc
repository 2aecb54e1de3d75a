// The operator's side with real processes, on a private runtime directory and
// store (SYSDB_URL=sqlite:...):
//
//   BM_DebugToFirstMonitorLine  from starting `debugctl debug` to the first
//                               line of routing_daemon on the terminal's
//                               monitor (per iteration; median and p90 as
//                               counters)
//   BM_ItemChangesToOneProcess  operator items written to the store and
//                               turned into requests by routing_daemon
//                               (counted by its request notes), live and as
//                               a backlog after a stop
//   BM_BuginfToMonitor          buginf of this process into one terminal's
//                               monitor: a reader thread here, or a
//                               `debugctl monitor` process; every line sent
//                               is either received or reported dropped
//
// The programs come from the directory of this one (the build's bin/).
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libdebug/debug.h>

#include "platform/errors.h"
#include "platform/sysdb.h"
#include "platform/tty_monitor.h"

// The terminal router's own controls, exported by libplatform for tests and
// tools (no public header declares them).
extern "C" {
void tty_router_set_log_limit(uint64_t bytes);
uint64_t tty_router_dropped(void);
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

[[noreturn]] void die(const std::string &why) {
    fprintf(stderr, "bench_operator: %s\n", why.c_str());
    exit(1);
}

std::string bin_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) die("cannot find my own directory");
    buf[n] = '\0';
    return fs::path(buf).parent_path().string();
}

// Removes dir once this process has ended, however it ends (a normal exit,
// die(), a signal) and after the library's own exit work, which may still
// write below it: a child that waits for the end of a pipe whose only writer
// is this process, then runs rm. Started before any thread exists.
void start_reaper(const std::string &dir) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        close(fds[1]);
        setsid();  // no terminal signal of the benchmark's group reaches it
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        char c;
        while (read(fds[0], &c, 1) != 0 && errno == EINTR) {
        }
        execl("/bin/rm", "rm", "-rf", "--", dir.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[0]);  // the write end stays open until this process is gone
}

// The machine of this program: one runtime directory and one store for every
// benchmark, set in the environment before anything uses them.
class Machine {
public:
    Machine() {
        std::string tmpl = (fs::temp_directory_path() / "bench-operator-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
        dir_ = tmpl;
        start_reaper(dir_);
        setenv("PLATFORM_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("SYSDB_URL", ("sqlite:" + dir_ + "/sysdb.db").c_str(), 1);
        setenv("PLATFORM_LOG", ("file:" + dir_ + "/platform.log").c_str(), 1);
        unsetenv("PLATFORM_TTY_DIR");
        unsetenv("DEBUG_TTY");
    }
    ~Machine() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string socket_of(const std::string &tty) const { return dir_ + "/run/tty/" + tty + ".sock"; }

private:
    std::string dir_;
};

Machine &machine() {
    static Machine m;
    return m;
}

// Made before main, while the process has a single thread (the reaper forks).
[[maybe_unused]] Machine &machine_at_start = machine();

// A child whose standard output is handed line by line to on_line (on a
// reader thread). Killed and reaped by the destructor.
class Child {
public:
    Child(const std::vector<std::string> &argv, std::function<void(const std::string &)> on_line)
        : on_line_(std::move(on_line)) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
        std::vector<std::string> args = argv;
        std::vector<char *> cargv;
        for (std::string &a : args) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) die("fork failed");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(126);
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            std::string partial;
            char buf[1 << 16];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
                if (n < 0) continue;
                partial.append(buf, size_t(n));
                size_t start = 0, nl;
                while ((nl = partial.find('\n', start)) != std::string::npos) {
                    on_line_(partial.substr(start, nl - start));
                    start = nl + 1;
                }
                partial.erase(0, start);
            }
            close(fd);
        });
    }
    ~Child() { stop(SIGKILL); }
    pid_t pid() const { return pid_; }
    void signal(int sig) { kill(pid_, sig); }
    void stop(int sig = SIGTERM) {
        if (pid_ > 0) {
            kill(pid_, sig);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
    }

private:
    pid_t pid_ = -1;
    std::function<void(const std::string &)> on_line_;
    std::thread reader_;
};

// Runs a program to its end; its exit status.
int run(const std::vector<std::string> &argv) {
    std::vector<std::string> args = argv;
    std::vector<char *> cargv;
    for (std::string &a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int debugctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv{bin_dir() + "/debugctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// Lines of a daemon's standard output, counted by what they begin with.
class Notes {
public:
    void add(const std::string &line) {
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back(line);
        cv_.notify_all();
    }
    // Waits until n lines containing text arrived since `from`; the time the
    // n-th arrived, or nothing after the timeout.
    bool wait_count(const std::string &text, size_t n, size_t from, Ms timeout, Clock::time_point *when = nullptr) {
        std::unique_lock<std::mutex> lk(mu_);
        size_t seen = 0, i = from;
        auto deadline = Clock::now() + timeout;
        for (;;) {
            for (; i < lines_.size(); i++)
                if (lines_[i].find(text) != std::string::npos && ++seen == n) {
                    if (when != nullptr) *when = Clock::now();
                    return true;
                }
            if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && i == lines_.size()) return false;
        }
    }
    size_t size() {
        std::lock_guard<std::mutex> g(mu_);
        return lines_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// routing_daemon with its notes collected; ready when it returns.
class Daemon {
public:
    explicit Daemon(const std::vector<std::string> &args) {
        std::vector<std::string> argv{bin_dir() + "/routing_daemon"};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = std::make_unique<Child>(argv, [this](const std::string &l) { notes.add(l); });
        if (!notes.wait_count("routing_daemon ready", 1, 0, Ms(10000))) die("routing_daemon did not start");
    }
    ~Daemon() { child_->stop(SIGTERM); }
    Child &child() { return *child_; }
    Notes notes;

private:
    std::unique_ptr<Child> child_;
};

void wait_for_socket(const std::string &tty) {
    std::string sock = machine().socket_of(tty);
    struct stat st;
    for (int i = 0; i < 500; i++) {
        if (stat(sock.c_str(), &st) == 0) return;
        std::this_thread::sleep_for(Ms(10));
    }
    die("no monitor socket for " + tty);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// ---------------------------------------------------------------- latency

void BM_DebugToFirstMonitorLine(benchmark::State &state) {
    machine();
    const std::string tty = "lat0";
    // A 1 ms tick: the first hello after the setting is at most 1 ms away.
    Daemon daemon({"--interval", "1"});
    tty_monitor *m = nullptr;
    if (tty_monitor_open(tty.c_str(), &m) != 0) die("cannot open the monitor");
    auto msg = std::make_unique<tty_monitor_msg>();
    std::vector<double> total, tool;
    for (auto _ : state) {
        size_t mark = daemon.notes.size();
        auto t0 = Clock::now();
        if (debugctl({"debug", "routing/hello", "--tty", tty}) != 0) die("debugctl debug failed");
        auto t_tool = Clock::now();
        int got;
        while ((got = tty_monitor_read(m, msg.get(), 5000)) == 1 && msg->kind != TTY_MONITOR_LINE) {
        }
        if (got != 1) die("no line reached the monitor");
        auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        total.push_back(ms_between(t0, t1));
        tool.push_back(ms_between(t0, t_tool));

        // Back to quiet, outside the measurement.
        if (debugctl({"undebug", "routing/hello", "--tty", tty}) != 0) die("debugctl undebug failed");
        if (!daemon.notes.wait_count("removed routing/hello for " + tty, 1, mark, Ms(5000)))
            die("the undebug did not arrive");
        while (tty_monitor_read(m, msg.get(), 30) == 1) {
        }
    }
    tty_monitor_close(m);
    state.counters["median_ms"] = percentile(total, 0.5);
    state.counters["p90_ms"] = percentile(total, 0.9);
    state.counters["max_ms"] = percentile(total, 1.0);
    state.counters["debugctl_run_median_ms"] = percentile(tool, 0.5);
}
BENCHMARK(BM_DebugToFirstMonitorLine)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- item changes

// One item per interface handle: distinct items, so that every change is a
// request of its own (none replaces another).
std::string handle_item(const std::string &tty, uint32_t h) {
    char name[96];
    snprintf(name, sizeof name, "__TTY__%s/__RACK__0/routing/hello/%08X", tty.c_str(), h);
    return name;
}

void write_handles(uint64_t conn, const std::string &tty, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        uint32_t h = 0x0b000000u + i;
        unsigned char bytes[4] = {uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
        uint32_t rc = sysdb_item_set(conn, handle_item(tty, h).c_str(), SYSDB_TYPE_CLIENT, bytes, 4, 0);
        if (rc != PLAT_OK) die(std::string("item set failed: ") + verr_strerror(rc));
    }
}

// range(0): changes per iteration; range(1): 0 live (written while the
// process runs), 1 backlog (written while it is stopped, then let go).
void BM_ItemChangesToOneProcess(benchmark::State &state) {
    machine();
    const uint32_t n = uint32_t(state.range(0));
    const bool backlog = state.range(1) != 0;
    Daemon daemon({"--interval", "60000"});
    uint64_t conn = 0;
    if (_sysdb_bind(&conn, "/debug/&&/LR/", 0) != PLAT_OK) die("bind failed");
    std::vector<double> add_rate, del_rate, write_rate;
    int round = 0;
    for (auto _ : state) {
        const std::string tty = "chg" + std::to_string(round++ % 8);
        size_t mark = daemon.notes.size();
        if (backlog) daemon.child().signal(SIGSTOP);
        auto t0 = Clock::now();
        write_handles(conn, tty, n);
        write_rate.push_back(n / (ms_between(t0, Clock::now()) / 1000.0));
        if (backlog) {
            t0 = Clock::now();
            daemon.child().signal(SIGCONT);
        }
        Clock::time_point t1;
        if (!daemon.notes.wait_count("added routing/hello for " + tty, n, mark, Ms(60000), &t1))
            die("not every item change arrived");
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        add_rate.push_back(n / (ms_between(t0, t1) / 1000.0));

        // One pattern delete: n deletions in one change of the store.
        mark = daemon.notes.size();
        if (backlog) daemon.child().signal(SIGSTOP);
        auto t2 = Clock::now();
        if (sysdb_item_delete(conn, ("__TTY__" + tty + "/__RACK__0/routing/hello/").c_str(), SYSDB_DELETE_PATTERN) !=
            PLAT_OK)
            die("delete failed");
        if (backlog) {
            t2 = Clock::now();
            daemon.child().signal(SIGCONT);
        }
        Clock::time_point t3;
        if (!daemon.notes.wait_count("removed routing/hello for " + tty, n, mark, Ms(60000), &t3))
            die("not every deletion arrived");
        del_rate.push_back(n / (ms_between(t2, t3) / 1000.0));
    }
    _sysdb_unbind(conn);
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    state.counters["adds_per_s"] = percentile(add_rate, 0.5);
    state.counters["deletes_per_s"] = percentile(del_rate, 0.5);
    // How fast this process could write: the live rate cannot pass it.
    state.counters["written_per_s"] = percentile(write_rate, 0.5);
}
BENCHMARK(BM_ItemChangesToOneProcess)
    ->ArgsProduct({{1000, 5000}, {0, 1}})
    ->ArgNames({"changes", "backlog"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- buginf

debug_event ev_flood = DEBUG_EVENT_INIT("flood", DEBUG_TYPE_BOOLEAN);

// What reached one monitor: lines and reported drops.
struct Received {
    std::atomic<uint64_t> lines{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> last_marker{0};
};

// Reading in this process, on a thread of its own.
class ThreadMonitor {
public:
    explicit ThreadMonitor(const std::string &tty) {
        if (tty_monitor_open(tty.c_str(), &m_) != 0) die("cannot open the monitor");
        thread_ = std::thread([this] {
            auto msg = std::make_unique<tty_monitor_msg>();
            while (!done_.load()) {
                if (tty_monitor_read(m_, msg.get(), 50) != 1) continue;
                if (msg->kind == TTY_MONITOR_DROPPED) {
                    got.dropped += msg->count;
                    continue;
                }
                got.lines++;
                unsigned long long k;
                if (sscanf(msg->text, "marker %llu", &k) == 1) got.last_marker = k;
            }
        });
    }
    ~ThreadMonitor() {
        done_ = true;
        thread_.join();
        tty_monitor_close(m_);
    }
    Received got;

private:
    tty_monitor *m_ = nullptr;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// `debugctl monitor` as its own process, its output read here.
class ProcessMonitor {
public:
    explicit ProcessMonitor(const std::string &tty)
        : child_({bin_dir() + "/debugctl", "monitor", "--tty", tty}, [this](const std::string &l) {
              unsigned long long n, k;
              if (l.size() > 1 && l[0] == '[' && sscanf(l.c_str(), "[%llu lines dropped]", &n) == 1) {
                  got.dropped += n;
                  return;
              }
              got.lines++;
              size_t at = l.find(": marker ");
              if (at != std::string::npos && sscanf(l.c_str() + at, ": marker %llu", &k) == 1) got.last_marker = k;
          }) {
        wait_for_socket(tty);
    }
    ~ProcessMonitor() { child_.stop(SIGINT); }
    Received got;

private:
    Child child_;
};

// After the flood: markers until every line sent is accounted for (a drop
// count travels ahead of the next line that fits).
bool settle(Received &got, uint64_t *sent) {
    auto deadline = Clock::now() + Ms(20000);
    for (uint64_t k = 1; Clock::now() < deadline; k++) {
        buginf(&ev_flood, nullptr, 0, "marker %llu", (unsigned long long)k);
        ++*sent;
        auto until = Clock::now() + Ms(20);
        while (got.last_marker.load() < k && Clock::now() < until) std::this_thread::sleep_for(Ms(1));
        if (got.last_marker.load() >= k && got.lines.load() + got.dropped.load() == *sent) return true;
    }
    return false;
}

template <class MonitorKind>
void buginf_into(benchmark::State &state, const std::string &tty) {
    machine();
    // The debug log off or on (range(1), default limit): with it every line
    // is also appended there.
    tty_router_set_log_limit(state.range(1) == 0 ? 0 : uint64_t(1) << 20);
    const uint64_t dropped_before = tty_router_dropped();
    uint32_t one = 1;
    if (debug_set_flag_internal(&ev_flood, DEBUG_OP_ADD, &one, DEBUG_TYPE_BOOLEAN, tty.c_str(), nullptr) != 0)
        die("cannot set the flood flag");
    const uint64_t n = uint64_t(state.range(0));
    uint64_t sent_total = 0, received_total = 0, dropped_total = 0;
    double flood_s = 0;
    bool accounted = true;
    {
        MonitorKind mon(tty);
        // Without a terminal sink of its own the process also writes each
        // line to its standard output: to /dev/null here, as for a daemon,
        // so that the benchmark's own report stays readable.
        fflush(stdout);
        int saved_stdout = dup(STDOUT_FILENO);
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_stdout < 0 || devnull < 0 || dup2(devnull, STDOUT_FILENO) < 0) die("cannot redirect stdout");
        close(devnull);
        for (auto _ : state) {
            uint64_t base_lines = mon.got.lines.load();
            auto t0 = Clock::now();
            for (uint64_t i = 0; i < n; i++)
                buginf(&ev_flood, nullptr, 0, "hello: sent on eth0 (ifh 0x0a000001) to 224.0.0.5, seq %llu",
                       (unsigned long long)i);
            auto t1 = Clock::now();
            uint64_t during = mon.got.lines.load() - base_lines;
            sent_total += n;
            accounted = settle(mon.got, &sent_total) && accounted;
            flood_s += std::chrono::duration<double>(t1 - t0).count();
            received_total += during;
        }
        dup2(saved_stdout, STDOUT_FILENO);
        close(saved_stdout);
        // Everything sent, in all iterations, is either received or reported.
        dropped_total = mon.got.dropped.load();
        accounted = accounted && mon.got.lines.load() + dropped_total == sent_total;
    }
    // The sender's own count agrees with what the monitor was told.
    accounted = accounted && tty_router_dropped() - dropped_before == dropped_total;
    debug_set_flag_internal(&ev_flood, DEBUG_OP_REMOVE, &one, DEBUG_TYPE_BOOLEAN, tty.c_str(), nullptr);
    state.SetItemsProcessed(int64_t(state.iterations() * n));
    state.counters["sent_per_s"] = double(state.iterations() * n) / flood_s;
    state.counters["received_during_flood_per_s"] = double(received_total) / flood_s;
    state.counters["dropped"] = double(dropped_total);
    state.counters["all_accounted"] = accounted ? 1 : 0;
    if (!accounted) state.SkipWithError("lines lost without a drop report");
}

void BM_BuginfToMonitor_Thread(benchmark::State &state) { buginf_into<ThreadMonitor>(state, "flood0"); }
void BM_BuginfToMonitor_Process(benchmark::State &state) { buginf_into<ProcessMonitor>(state, "flood1"); }
BENCHMARK(BM_BuginfToMonitor_Thread)
    ->ArgsProduct({{200000}, {0, 1}})
    ->ArgNames({"lines", "debug_log"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuginfToMonitor_Process)
    ->ArgsProduct({{200000}, {0, 1}})
    ->ArgNames({"lines", "debug_log"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
