// The store shared by the processes of one machine (SYSDB_URL=sqlite:...):
// what a set costs, how many item changes one process hears per second from
// another, and how long a change takes to reach the other process. The
// in-process store runs the same set for comparison.
//
// The other process is a forked child, made while this process has no store
// open, and driven through a pipe.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "platform/sysdb.h"
#include "platform/syslog.h"
#include "platform/test/sysdb_ctl.h"

namespace {

namespace fs = std::filesystem;

const char kBind[] = "/bench/";
constexpr int kItems = 64;        // distinct items a writer cycles through
constexpr int kBatch = 1000;      // changes per iteration of the delivery benchmark
constexpr auto kGiveUp = std::chrono::seconds(20);

// A private directory holding the store for one benchmark run.
class Place {
public:
    explicit Place(const char *scheme) {
        std::string tmpl = (fs::temp_directory_path() / "bench-sysdb-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) abort();
        dir_ = tmpl;
        sysdb_test_reset();
        std::string url = std::string(scheme) + (strcmp(scheme, "sqlite:") == 0 ? dir_ + "/db" : "");
        setenv("SYSDB_URL", url.c_str(), 1);
    }
    ~Place() {
        sysdb_test_reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

uint64_t bind_or_die() {
    uint64_t c = 0;
    uint32_t rc = _sysdb_bind(&c, kBind, 50);
    if (rc != PLAT_OK) {
        fprintf(stderr, "bench: bind failed: %s\n", verr_strerror(rc));
        abort();
    }
    return c;
}

uint32_t set_u32(uint64_t c, const char *item, uint32_t v) {
    return sysdb_item_set(c, item, SYSDB_TYPE_UINT32, &v, 4, 1);
}

void set_or_die(uint64_t c, const char *item, uint32_t v) {
    uint32_t rc = set_u32(c, item, v);
    if (rc != PLAT_OK) {
        fprintf(stderr, "bench: set %s failed: %s\n", item, verr_strerror(rc));
        abort();
    }
}

std::string item_name(int k) { return "item/" + std::to_string(k % kItems); }

// Commands to a child, one number each; the child exits on 0.
class Child {
public:
    template <class Body>
    explicit Child(Body body) {
        if (pipe(fds_) != 0) abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(fds_[1]);
            body(*this);
            _exit(0);
        }
        close(fds_[0]);
    }
    ~Child() {
        send(0);
        close(fds_[1]);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    void send(uint32_t n) {
        ssize_t w = write(fds_[1], &n, sizeof n);
        (void)w;
    }
    // In the child: the next command, 0 at the end.
    uint32_t next() {
        uint32_t n = 0;
        return read(fds_[0], &n, sizeof n) == ssize_t(sizeof n) ? n : 0;
    }

private:
    int fds_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Counts notifications and remembers the last value of one item.
class Counter {
public:
    static uint32_t callback(sysdb_notification *n, void *ctx) {
        auto *c = static_cast<Counter *>(ctx);
        c->seen.fetch_add(1, std::memory_order_relaxed);
        if (strcmp(n->item, c->watched_) == 0 && n->new_value) {
            uint32_t v = 0;
            memcpy(&v, n->new_value, 4);
            std::lock_guard<std::mutex> g(c->mu_);
            c->last_ = v;
            c->cv_.notify_all();
        }
        return 0;
    }
    explicit Counter(const char *watched) : watched_(watched) {}
    bool wait_for(uint32_t v) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, kGiveUp, [&] { return last_ == v; });
    }
    std::atomic<uint64_t> seen{0};

private:
    const char *watched_;
    std::mutex mu_;
    std::condition_variable cv_;
    uint32_t last_ = 0;
};

void register_or_die(uint64_t c, const char *path, Counter *counter) {
    uint32_t h = 0;
    uint32_t rc = _sysdb_register_notification(c, path, 7, 1, Counter::callback, 0, 0, counter,
                                               SYSDB_DELIVER_THREAD, &h);
    if (rc != PLAT_OK) {
        fprintf(stderr, "bench: register failed: %s\n", verr_strerror(rc));
        abort();
    }
}

// The cost of one set, in this process only.
void set_loop(benchmark::State &state, const char *scheme, bool watched) {
    syslog_set_sink(SYSLOG_SINK_NONE, nullptr);
    Place place(scheme);
    uint64_t c = bind_or_die();
    Counter counter("");
    if (watched) register_or_die(c, "", &counter);
    uint32_t i = 0;
    for (auto _ : state) {
        std::string name = item_name(int(i));
        set_or_die(c, name.c_str(), ++i);
    }
    sysdb_test_flush();
}

void BM_SqliteSet(benchmark::State &state) { set_loop(state, "sqlite:", false); }
BENCHMARK(BM_SqliteSet);
void BM_SqliteSetWatched(benchmark::State &state) { set_loop(state, "sqlite:", true); }
BENCHMARK(BM_SqliteSetWatched);
void BM_MemorySet(benchmark::State &state) { set_loop(state, "memory:", false); }
BENCHMARK(BM_MemorySet);

// Changes written by another process as fast as it can, and heard here: the
// rate counts the notifications received.
void BM_SqliteDeliveryFromAnotherProcess(benchmark::State &state) {
    syslog_set_sink(SYSLOG_SINK_NONE, nullptr);
    Place place("sqlite:");
    Child writer([](Child &self) {
        uint64_t c = bind_or_die();
        uint32_t value = 0;
        for (uint32_t round; (round = self.next()) != 0;) {
            for (int k = 0; k < kBatch; ++k) {
                std::string name = item_name(k);
                set_or_die(c, name.c_str(), ++value);
            }
            set_or_die(c, "done", round);
        }
    });
    uint64_t c = bind_or_die();
    Counter counter("done");
    register_or_die(c, "", &counter);
    uint32_t round = 0;
    uint64_t written = 0;
    for (auto _ : state) {
        writer.send(++round);
        if (!counter.wait_for(round)) {
            state.SkipWithError("the changes did not arrive");
            break;
        }
        written += kBatch + 1;
    }
    uint64_t seen = counter.seen.load();
    state.counters["changes"] = benchmark::Counter(double(seen), benchmark::Counter::kIsRate);
    state.counters["heard_of_written"] = written ? double(seen) / double(written) : 0.0;
}
BENCHMARK(BM_SqliteDeliveryFromAnotherProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

// One change there and one back: twice the time a change takes to reach the
// other process (commit, wake-up, read, notification thread).
void BM_SqliteRoundTripBetweenProcesses(benchmark::State &state) {
    syslog_set_sink(SYSLOG_SINK_NONE, nullptr);
    Place place("sqlite:");
    Child echo([](Child &self) {
        uint64_t c = bind_or_die();
        static uint64_t conn = c;
        uint32_t h = 0;
        auto answer = [](sysdb_notification *n, void *) -> uint32_t {
            if (n->new_value && n->event != SYSDB_EVENT_PRESENT)
                sysdb_item_set(conn, "pong", SYSDB_TYPE_UINT32, n->new_value, 4, 1);
            return 0;
        };
        if (_sysdb_register_notification(c, "ping", 7, 1, answer, 0, 0, nullptr,
                                         SYSDB_DELIVER_THREAD, &h) != PLAT_OK)
            abort();
        set_or_die(c, "ready", 1);
        self.next();
    });
    uint64_t c = bind_or_die();
    Counter ready("ready"), pong("pong");
    register_or_die(c, "ready", &ready);
    if (!ready.wait_for(1)) {
        state.SkipWithError("the other process did not start");
        return;
    }
    register_or_die(c, "pong", &pong);
    uint32_t i = 0;
    for (auto _ : state) {
        set_or_die(c, "ping", ++i);
        if (!pong.wait_for(i)) {
            state.SkipWithError("no answer");
            break;
        }
    }
}
BENCHMARK(BM_SqliteRoundTripBetweenProcesses)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
