// The terminal feed between nodes on loopback: lines per second from one
// process of another node into one monitor, and from three nodes; the
// caller's cost of a line whose terminal is on another node beside one
// whose terminal is local. Every line sent is counted as received or as
// reported dropped.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tty_monitor.h"

// Spawns helper processes under chosen node settings, lets them flood one monitor opened in this
// process, and prints a line of rates and accounting for each layout. main prepares the
// environment before opening the monitor, then calls run three times on it. In run a reader thread
// tallies messages into Counts while the calling thread waits for probes, releases each Helper
// with one byte and reads its summary line. The reader must be joined before run returns, because
// it uses run's locals.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Owns a child process and this side's two pipe ends: in feeds the child's stdin and out reads its
// stdout. A copy would close and kill twice, so run holds each one through a unique_ptr.
struct Helper {
    pid_t pid = -1;
    int in = -1, out = -1;
    Helper(const std::vector<std::string> &args, const std::vector<std::string> &env) {
        int i[2], o[2];
        // Close-on-exec keeps these ends out of helpers spawned later. The dup2 actions below give
        // the child descriptors 0 and 1 without that flag.
        if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) exit(2);
        std::vector<std::string> argv = {TTY_FEED_HELPER};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envs = env;
        for (char **e = environ; *e; e++) {
            std::string kv(*e), key = kv.substr(0, kv.find('='));
            bool over = false;
            // A setting passed in replaces the inherited one: PLATFORM_NODE=b wins over the a that
            // main set. Including the "=" in the match keeps a key from matching a longer one that
            // begins the same way.
            for (auto &x : env) over = over || x.rfind(key + "=", 0) == 0;
            if (!over) envs.push_back(kv);
        }
        std::vector<char *> av, ev;
        // These pointers refer into argv and envs, so neither vector may change until posix_spawn
        // returns.
        for (auto &s : argv) av.push_back(s.data());
        for (auto &s : envs) ev.push_back(s.data());
        av.push_back(nullptr);
        ev.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, i[0], 0);
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) exit(2);
        posix_spawn_file_actions_destroy(&fa);
        close(i[0]);
        close(o[1]);
        in = i[1];
        out = o[0];
    }
    ~Helper() {
        close(in);
        close(out);
        // The kill comes before waitpid so that reaping does not wait for a helper that is still
        // running.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    void go() {
        if (write(in, "g", 1) != 1) exit(2);
    }
    std::string line() {
        std::string s;
        char c;
        while (read(out, &c, 1) == 1 && c != '\n') s.push_back(c);
        return s;
    }
};

struct Counts {
    std::atomic<uint64_t> lines{0}, probes{0}, dropped{0};
    // Time of the latest flood line, used as the end of the measured span so that waiting after
    // the last arrival does not lower the rate.
    std::atomic<int64_t> last_ns{0};
};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void run(const char *title, tty_monitor *m, const std::vector<std::vector<std::string>> &nodes, uint64_t n) {
    Counts c;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        auto msg = std::make_unique<tty_monitor_msg>();
        while (!done) {
            if (tty_monitor_read(m, msg.get(), 50) != 1) continue;
            if (msg->kind == TTY_MONITOR_DROPPED) {
                c.dropped += msg->count;
            } else if (msg->kind == TTY_MONITOR_LINE) {
                // Probes are counted apart because they are not part of the sent total that lines
                // are checked against.
                if (strcmp(msg->text, "probe") == 0) {
                    c.probes++;
                } else {
                    c.lines++;
                    c.last_ns = now_ns();
                }
            }
        }
    });
    std::vector<std::unique_ptr<Helper>> hs;
    for (auto &env : nodes) hs.push_back(std::make_unique<Helper>(std::vector<std::string>{"flood", "feedbench", std::to_string(n)}, env));
    // Every helper's probes must show before the flood (announcement learned).
    auto until = Clock::now() + std::chrono::seconds(20);
    while (c.probes < 5 * hs.size() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int64_t t0 = now_ns();
    for (auto &h : hs) h->go();
    double ns_per_line = 0;
    uint64_t reported = 0;
    for (auto &h : hs) {
        std::string l = h->line();
        double x = 0;
        unsigned long long d = 0, d2 = 0;
        sscanf(l.c_str(), "ns_per_line %lf dropped %llu dropped_after %llu", &x, &d, &d2);
        // This builds the mean over helpers: costs of 300, 330 and 360 add 100, 110 and 120,
        // giving 330. A line that does not parse adds 0.
        ns_per_line += x / double(hs.size());
        reported += d2;
    }
    const uint64_t sent = n * hs.size();
    // Lines may still be on their way after the helpers report, so this waits until received plus
    // dropped reaches sent, or ten seconds pass.
    until = Clock::now() + std::chrono::seconds(10);
    while (c.lines + reported < sent && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done = true;
    reader.join();
    // If no flood line arrived, last_ns is still 0 and the span is negative; the printout then
    // shows a rate of 0.
    double secs = double(c.last_ns - t0) / 1e9;
    printf("%-44s sent %8llu  received %8llu  dropped %7llu  received/s %9.0f  caller ns/line %6.0f  %s\n", title,
           (unsigned long long)sent, (unsigned long long)c.lines.load(), (unsigned long long)reported,
           secs > 0 ? double(c.lines) / secs : 0.0, ns_per_line,
           c.lines + reported == sent ? "all accounted" : "NOT ACCOUNTED");
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t n = argc > 1 ? strtoull(argv[1], nullptr, 10) : 200000;
    char tmpl[] = "/tmp/bench_tty_feed_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 2;
    std::string root = tmpl, url = "sqlite:" + root + "/store.db";
    setenv("PLATFORM_RUNTIME_DIR", (root + "/a").c_str(), 1);
    setenv("PLATFORM_NODE", "a", 1);
    setenv("SYSDB_URL", url.c_str(), 1);
    setenv("PLATFORM_TTY_FEED", "on", 1);
    // Port 0 lets the system pick a free port.
    setenv("PLATFORM_TTY_FEED_ADDR", "127.0.0.1:0", 1);
    tty_monitor *m = nullptr;
    if (tty_monitor_open("feedbench", &m) != 0) return 2;
    auto node = [&](const std::string &name, const std::string &dir) {
        return std::vector<std::string>{"PLATFORM_RUNTIME_DIR=" + root + "/" + dir, "PLATFORM_NODE=" + name,
                                        "SYSDB_URL=" + url, "PLATFORM_TTY_FEED=on"};
    };
    // The same node name and runtime directory as this process make the helper local; the later
    // runs change both but share the store.
    run("same node (local socket)", m, {node("a", "a")}, n);
    run("one process of another node", m, {node("b", "b")}, n);
    run("one process on each of 3 other nodes", m, {node("b", "b"), node("c", "c"), node("d", "d")}, n);
    tty_monitor_close(m);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    std::filesystem::remove_all(root, ec);
    return 0;
}
