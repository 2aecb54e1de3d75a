// Real processes for the integration tests: a private runtime directory and
// store per test, the example router processes and debugctl started from
// the build's bin/ directory, their output read line by line, and the
// store's items read back by a helper process.
//
// Every child gets SIGKILL when the test process dies, and is killed and
// reaped by its owner's destructor, so a failing test leaves nothing behind.
#ifndef INTEGRATION_HARNESS_H
#define INTEGRATION_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace itest {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Path of a program in the build's bin/ directory.
std::string bin(const std::string &program);

// Environment given to children: the test process's own, with overrides.
class Env {
public:
    Env();
    void set(const std::string &name, const std::string &value) { vars_[name] = value; }
    void unset(const std::string &name) { vars_.erase(name); }
    std::vector<std::string> entries() const;

private:
    std::map<std::string, std::string> vars_;
};

// A fresh runtime directory and store: PLATFORM_RUNTIME_DIR, SYSDB_URL and
// PLATFORM_LOG point into a temporary directory removed at the end.
class Machine {
public:
    // store_query: appended to the store's URL ("?keep=4").
    explicit Machine(const std::string &store_query = "");
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    const std::string &dir() const { return dir_; }
    std::string runtime_dir() const { return dir_ + "/run"; }
    std::string store_url() const { return url_; }
    std::string socket_of(const std::string &tty) const { return runtime_dir() + "/tty/" + tty + ".sock"; }
    // The children's environment (copied, so a test may change its copy).
    Env env() const { return env_; }
    // What the library and platform logged (PLATFORM_LOG), for failure messages.
    std::string platform_log() const;

private:
    std::string dir_, url_;
    Env env_;
};

// One child process whose standard output (and error, merged) is collected.
class Child {
public:
    Child(const std::vector<std::string> &argv, const Env &env);
    ~Child();  // SIGKILL if still running, then reaped
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    // Waits until a line containing text arrived (counting from line `from`);
    // the index of that line, or nullopt after the timeout.
    std::optional<size_t> wait_line(const std::string &text, Ms timeout, size_t from = 0);
    // Lines so far (complete ones).
    std::vector<std::string> lines();
    size_t line_count();
    // Waits until no line arrived for `quiet`, at most `limit` in all; true
    // when it went quiet.
    bool wait_quiet(Ms quiet, Ms limit);
    void signal(int sig);
    // SIGTERM (or sig), then waits at most timeout, then SIGKILL. The wait
    // status, or -1 when it had to be killed.
    int stop(Ms timeout = Ms(5000), int sig = 15);
    // Waits for the exit by itself; -1 (and SIGKILL) after the timeout.
    int wait_exit(Ms timeout);
    std::string output();  // everything read so far

private:
    void reader(int fd);
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string partial_, all_;
    std::vector<std::string> lines_;
    Clock::time_point last_line_ = Clock::now();
};

// One run of a program to its end.
struct RunResult {
    int exit_code = -1;  // -1: killed (timeout or signal)
    std::string out, err;
};
RunResult run(const std::vector<std::string> &argv, const Env &env, Ms timeout = Ms(10000));

// `debugctl ARGS...` on the machine.
RunResult debugctl(const Machine &m, const std::vector<std::string> &args);

// A terminal's monitor: `debugctl monitor --tty T`, running once its socket
// is in place.
class Monitor {
public:
    Monitor(const Machine &m, const std::string &tty);
    ~Monitor();
    Child &child() { return *child_; }
    // The debug lines (the monitor's output) that contain text.
    std::vector<std::string> lines_with(const std::string &text);
    std::vector<std::string> lines() { return child_->lines(); }
    size_t count() { return child_->line_count(); }

private:
    std::unique_ptr<Child> child_;
};

// An example router process, started and waited for until it says ready.
std::unique_ptr<Child> start_daemon(const Machine &m, const std::string &name,
                                    const std::vector<std::string> &args = {},
                                    const std::function<void(Env &)> &edit_env = {});

// The store's items below prefix: absolute path -> (data type, bytes), read
// by the integration_items helper (this process keeps no store open).
struct Item {
    uint32_t data_type;
    std::string bytes;
    bool operator==(const Item &o) const { return data_type == o.data_type && bytes == o.bytes; }
};
using Items = std::map<std::string, Item>;
Items read_items(const Machine &m, const std::string &prefix = "/");
// Writes one item (absolute path) the way an earlier process would have.
void write_item(const Machine &m, const std::string &path, uint32_t data_type, const std::string &bytes);

// Polls pred every 10 ms until it holds or the timeout passes.
bool eventually(const std::function<bool()> &pred, Ms timeout);

}  // namespace itest

#endif
