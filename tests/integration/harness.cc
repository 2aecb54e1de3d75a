/*
 * Runs real programs for the tests and captures what they print. A Machine supplies a temporary
 * directory and the Env that points children at it; that Env goes to Child for processes that stay
 * up, or to run() for those that finish, and both start them through spawn. Child drains its pipe
 * on a thread of its own into state shared under mu_, which the wait functions search, while run()
 * polls two pipes in the calling thread. The monitor, daemon and item helpers sit on top of these
 * two. A Machine has to outlive the processes started on it, since its destructor deletes their
 * directory.
 */
#include "harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>


extern char **environ;

namespace itest {
namespace {

// Everything the child needs, made before fork: after it only system calls.
struct Exec {
    // The pointer arrays below point into these strings, so neither vector may change once the
    // constructor has run, and a copied Exec would still point at the original's strings.
    std::vector<std::string> argv_s, env_s;
    std::vector<char *> argv, envp;
    Exec(const std::vector<std::string> &a, const Env &env) : argv_s(a), env_s(env.entries()) {
        for (std::string &s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (std::string &s : env_s) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
};

// Starts argv with standard output on out_fd and standard error on err_fd
// (the same fd merges them); standard input is /dev/null.
pid_t spawn(const std::vector<std::string> &argv, const Env &env, int out_fd, int err_fd) {
    if (argv.empty()) throw std::invalid_argument("spawn: no program");
    Exec e(argv, env);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        // A test process that dies takes its children with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl. If it died before, this
        // process already has another parent and has to leave by itself. The kernel ties the
        // signal to the thread that forked, so start children from a thread that outlives them.
        if (getppid() != parent) _exit(126);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        // The copies made by dup2 do not carry close-on-exec, so they survive execve while the
        // pipe's own descriptors close.
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        // The signal mask and dispositions of a test thread are not the
        // child's business.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // An ignored signal stays ignored across execve, whereas a caught one goes back to its
        // default by itself.
        signal(SIGPIPE, SIG_DFL);
        // There is no PATH search, so argv[0] has to be a path such as bin() builds. The call
        // returns only on failure.
        execve(e.argv[0], e.argv.data(), e.envp.data());
        static const char msg[] = "exec failed\n";
        ssize_t n = write(STDERR_FILENO, msg, sizeof msg - 1);
        (void)n;
        // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
        // would run and flush a second time.
        _exit(127);
    }
    return pid;
}

void make_pipe(int fds[2]) {
    // Close-on-exec keeps these descriptors out of other children. A stray write end in one of
    // them would hold the pipe open, and the reader would not see end of file when the real writer
    // exits.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + strerror(errno));
}

// Exit status 3 gives 3; death by a signal gives -1.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

std::string bin(const std::string &program) { return std::string(INTEGRATION_BIN_DIR) + "/" + program; }

Env::Env() {
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        const char *eq = strchr(*e, '=');
        // Splits at the first '=', so "A=b=c" becomes name A with value "b=c". Entries without '='
        // are dropped.
        if (eq != nullptr) vars_[std::string(*e, size_t(eq - *e))] = eq + 1;
    }
}

std::vector<std::string> Env::entries() const {
    std::vector<std::string> out;
    for (const auto &[k, v] : vars_) out.push_back(k + "=" + v);
    return out;
}

// ---------------------------------------------------------------- Machine

Machine::Machine(const std::string &store_query) {
    // mkdtemp overwrites the X's in place, so the template has to be a writable string; afterwards
    // it holds the real path.
    std::string tmpl = (getenv("TMPDIR") != nullptr ? std::string(getenv("TMPDIR")) : std::string("/tmp")) +
                       "/libdebug-it.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    dir_ = tmpl;
    url_ = "sqlite:" + dir_ + "/sysdb.db" + store_query;
    env_.set("PLATFORM_RUNTIME_DIR", runtime_dir());
    env_.set("SYSDB_URL", url_);
    env_.set("PLATFORM_LOG", "file:" + dir_ + "/platform.log");
    // env_ began as a copy of the test process's environment, so values set in the shell that runs
    // the tests would otherwise reach the children.
    for (const char *v : {"DEBUG_TTY", "PLATFORM_TTY_DIR", "SYSMGR_JOB_ID", "SYSMGR_RESPAWN_COUNT",
                          "PLATFORM_TYPE", "NO_DLLMAIN", "SYSDB_PRESENCE_FILE", "PLATFORM_DEBUG_LOG_MAX"})
        env_.unset(v);
}

Machine::~Machine() {
    std::error_code ec;
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the test process.
    std::filesystem::remove_all(dir_, ec);
}

std::string Machine::platform_log() const {
    std::ifstream in(dir_ + "/platform.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---------------------------------------------------------------- Child

Child::Child(const std::vector<std::string> &argv, const Env &env) {
    int fds[2];
    make_pipe(fds);
    try {
        pid_ = spawn(argv, env, fds[1], fds[1]);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    // With the parent's write end still open, the reader would never see end of file and joining
    // it would hang.
    close(fds[1]);
    // Started last, when every member the reader uses has been constructed and pid_ is set.
    thread_ = std::thread([this, fd = fds[0]] { reader(fd); });
}

Child::~Child() {
    // Once reaped, the pid may belong to another process, so it must not be signalled again. The
    // kill comes before the join because the reader runs until the write end is closed.
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    if (thread_.joinable()) thread_.join();
}

void Child::reader(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Locked only after read returns, so a silent child does not block callers of the other
        // methods.
        std::lock_guard<std::mutex> g(mu_);
        all_.append(buf, size_t(n));
        partial_.append(buf, size_t(n));
        size_t start = 0, nl;
        bool got = false;
        // With "ab" held over and "c\nde\nf" arriving, this adds the lines "abc" and "de" and
        // keeps "f" for the next read.
        while ((nl = partial_.find('\n', start)) != std::string::npos) {
            lines_.push_back(partial_.substr(start, nl - start));
            start = nl + 1;
            got = true;
        }
        partial_.erase(0, start);
        if (got) {
            last_line_ = Clock::now();
            cv_.notify_all();
        }
    }
    close(fd);
    std::lock_guard<std::mutex> g(mu_);
    // Text after the last newline becomes a line of its own at end of file, so a final message
    // without a newline can still be found.
    if (!partial_.empty()) lines_.push_back(partial_);
    partial_.clear();
    cv_.notify_all();
}

std::optional<size_t> Child::wait_line(const std::string &text, Ms timeout, size_t from) {
    std::unique_lock<std::mutex> lk(mu_);
    auto deadline = Clock::now() + timeout;
    // lines_ only grows, so i is kept across wakeups and each line is searched once; indexes
    // handed out earlier stay valid.
    size_t i = from;
    for (;;) {
        for (; i < lines_.size(); i++)
            if (lines_[i].find(text) != std::string::npos) return i;
        // A line may arrive just as the time runs out, hence one more search. A timeout of zero
        // thus checks what is already there.
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
            for (; i < lines_.size(); i++)
                if (lines_[i].find(text) != std::string::npos) return i;
            return std::nullopt;
        }
    }
}

std::vector<std::string> Child::lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

size_t Child::line_count() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_.size();
}

std::string Child::output() {
    std::lock_guard<std::mutex> g(mu_);
    return all_;
}

bool Child::wait_quiet(Ms quiet, Ms limit) {
    std::unique_lock<std::mutex> lk(mu_);
    auto deadline = Clock::now() + limit;
    // Counted from now: lines that came before do not make it noisy.
    auto since = Clock::now();
    for (;;) {
        auto base = std::max(since, last_line_);
        auto quiet_end = base + quiet;
        // Gives up as soon as the quiet period can no longer fit. With quiet 800 and limit 3000, a
        // line at 2300 ms would need silence until 3100, so the answer is false at once.
        if (quiet_end > deadline) return false;
        if (!cv_.wait_until(lk, quiet_end, [&] { return last_line_ > base; })) return true;
    }
}

void Child::signal(int sig) {
    // reaped_ and status_ are not guarded by mu_; the methods that signal or reap should be called
    // from one thread.
    if (!reaped_) kill(pid_, sig);
}

int Child::wait_exit(Ms timeout) {
    if (reaped_) return exit_code_of(status_);
    auto deadline = Clock::now() + timeout;
    for (;;) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Joining first means that all output is in lines_ on return, so a caller can look for
            // the last message with a zero timeout.
            if (thread_.joinable()) thread_.join();
            return exit_code_of(status_);
        }
        if (Clock::now() >= deadline) break;
        usleep(5000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    reaped_ = true;
    if (thread_.joinable()) thread_.join();
    return -1;
}

int Child::stop(Ms timeout, int sig) {
    if (reaped_) return exit_code_of(status_);
    kill(pid_, sig);
    return wait_exit(timeout);
}

// ---------------------------------------------------------------- run

RunResult run(const std::vector<std::string> &argv, const Env &env, Ms timeout) {
    int out[2], err[2];
    make_pipe(out);
    try {
        make_pipe(err);
    } catch (...) {
        close(out[0]);
        close(out[1]);
        throw;
    }
    pid_t pid;
    try {
        pid = spawn(argv, env, out[1], err[1]);
    } catch (...) {
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        throw;
    }
    close(out[1]);
    close(err[1]);
    RunResult r;
    // Both pipes are drained in one loop: reading one to its end first could leave the child
    // blocked on the other once that is full.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *bufs[2] = {&r.out, &r.err};
    int open_fds = 2;
    auto deadline = Clock::now() + timeout;
    bool timed_out = false;
    while (open_fds > 0) {
        // Recomputed each round, so the timeout bounds the whole loop. The cast truncates: 0.7 ms
        // left counts as 0 and ends the wait.
        int left = int(std::chrono::duration_cast<Ms>(deadline - Clock::now()).count());
        if (left <= 0) {
            timed_out = true;
            break;
        }
        int n = poll(fds, 2, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; i++) {
            // Tests for any event, not just POLLIN, because a closed write end with no data left
            // shows up as POLLHUP; read then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                bufs[i]->append(buf, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the slot stays in place and i still matches
                // bufs.
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    // Without the kill, waitpid would block on a program that is still running.
    if (timed_out) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    r.exit_code = timed_out ? -1 : exit_code_of(status);
    return r;
}

RunResult debugctl(const Machine &m, const std::vector<std::string> &args) {
    std::vector<std::string> argv{bin("debugctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, m.env());
}

// ---------------------------------------------------------------- Monitor

Monitor::Monitor(const Machine &m, const std::string &tty)
    : child_(std::make_unique<Child>(std::vector<std::string>{bin("debugctl"), "monitor", "--tty", tty}, m.env())) {
    std::string sock = m.socket_of(tty);
    struct stat st;
    // If this throws, ~Monitor does not run, but child_ is already built and its destructor kills
    // and reaps the process.
    if (!eventually([&] { return stat(sock.c_str(), &st) == 0; }, Ms(5000)))
        throw std::runtime_error("the monitor of " + tty + " did not start: " + child_->output());
}

Monitor::~Monitor() { child_->stop(Ms(3000), SIGINT); }

std::vector<std::string> Monitor::lines_with(const std::string &text) {
    std::vector<std::string> out;
    for (std::string &l : child_->lines())
        if (l.find(text) != std::string::npos) out.push_back(std::move(l));
    return out;
}

// ---------------------------------------------------------------- daemons

std::unique_ptr<Child> start_daemon(const Machine &m, const std::string &name, const std::vector<std::string> &args,
                                    const std::function<void(Env &)> &edit_env) {
    Env env = m.env();
    if (edit_env) edit_env(env);
    std::vector<std::string> argv{bin(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto c = std::make_unique<Child>(argv, env);
    // Leaving by the exception destroys c, which kills the process.
    if (!c->wait_line(name + " ready", Ms(10000)))
        throw std::runtime_error(name + " did not get ready: " + c->output());
    return c;
}

// ---------------------------------------------------------------- items

namespace {

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes from 0x80 up do not give a negative index into digits.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string unhex(const std::string &text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(char(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

Items read_items(const Machine &m, const std::string &prefix) {
    RunResult r = run({bin("integration_items"), "list", prefix}, m.env());
    if (r.exit_code != 0) throw std::runtime_error("integration_items list: " + r.err);
    Items items;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos)
            throw std::runtime_error("integration_items list: bad line " + line);
        // For "/debug/x\t7\t0a00", t1 is 8 and t2 is 10: the path is "/debug/x", the type 7 and
        // the value two bytes.
        items[line.substr(0, t1)] = Item{uint32_t(std::stoul(line.substr(t1 + 1, t2 - t1 - 1))), unhex(line.substr(t2 + 1))};
    }
    return items;
}

void write_item(const Machine &m, const std::string &path, uint32_t data_type, const std::string &bytes) {
    // The value travels as hex because a program argument ends at its first zero byte.
    RunResult r = run({bin("integration_items"), "set", path, std::to_string(data_type), hex(bytes)}, m.env());
    if (r.exit_code != 0) throw std::runtime_error("integration_items set " + path + ": " + r.err);
}

bool eventually(const std::function<bool()> &pred, Ms timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        // Checked after pred, so pred runs at least once even with a zero timeout, and once more
        // after the last sleep.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Ms(10));
    }
}

}  // namespace itest
