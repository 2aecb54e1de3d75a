// The real debugctl program: bad input refused with one line; the store
// shared through SQLite (what the program writes, this process reads, and
// what a process publishes, the program shows); a router process applying
// what the program sets; the monitor as its own process, stopped by SIGINT;
// the interactive shell in a pseudo-terminal.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "libdebug/debug.h"
#include "items.h"
#include "platform/event.h"
#include "platform/sysdb.h"
#include "platform/test/sysdb_ctl.h"
#include "store.h"
#include "tty_router.h"

extern char **environ;

namespace debugctl {
namespace {

// Upper limit of a single wait, in milliseconds. The waits poll and return as soon as their
// condition holds, so a passing run rarely comes near it.
constexpr int kWaitMs = 10000;

// Uses the monotonic clock so that a change of the system time cannot stretch or cut a deadline. 3
// s and 250000000 ns give 3250.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

using Env = std::map<std::string, std::string>;  // "" removes the variable

// Builds the list in two passes: inherited variables whose name is not in changes, then the
// changes with a value. A changed variable therefore appears once, and one changed to "" is
// dropped by the first pass and not put back by the second.
std::vector<std::string> environment(const Env &changes) {
    std::vector<std::string> out;
    for (char **e = environ; *e != nullptr; e++) {
        std::string kv(*e);
        if (changes.count(kv.substr(0, kv.find('='))) == 0) out.push_back(kv);
    }
    for (const auto &[k, v] : changes)
        if (!v.empty()) out.push_back(k + "=" + v);
    return out;
}

// The result points into the strings' own buffers, so the vector passed in must outlive it and
// stay unmodified. The closing null pointer is the end mark that exec expects of argv and envp.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (std::string &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// A started debugctl with its output on pipes.
struct Child {
    // Above 0 while there is a process to kill or reap; -1 when the start failed or finish() has
    // already reaped it.
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string out_text, err_text;

    Child(std::vector<std::string> args, const Env &env, const std::string &program = DEBUGCTL_BIN) {
        int o[2], e[2], i[2];
        // Close-on-exec keeps the pipe ends of this process out of the child. The copies made by
        // dup2 for descriptors 0, 1 and 2 do not carry the flag and stay open there.
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0 || pipe2(i, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, i[0], 0);  // standard input: no terminal
        posix_spawn_file_actions_adddup2(&fa, o[1], 1);
        posix_spawn_file_actions_adddup2(&fa, e[1], 2);
        args.insert(args.begin(), program);
        std::vector<char *> argv = pointers(args);
        std::vector<std::string> envs = environment(env);
        std::vector<char *> envp = pointers(envs);
        if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The child has its own copies of the write ends. While this process kept these open,
        // reading would not reach the end of the output after the child exits.
        close(o[1]);
        close(e[1]);
        close(i[0]);
        // With the write end closed, the child reads end of file from its standard input at once
        // instead of waiting for input.
        close(i[1]);
        out = o[0];
        err = e[0];
    }
    // Covers a test that returns early on a failed assertion: the child is killed and then reaped,
    // so neither a process nor a zombie stays behind.
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
        if (err >= 0) close(err);
    }
    // Reads what comes within ms; false once both pipes have ended.
    bool pump(int ms) {
        // The two arrays let one loop serve both pipes: index 0 is standard output, index 1
        // standard error. A pipe that has ended is -1, which poll ignores.
        int *fds[2] = {&out, &err};
        std::string *texts[2] = {&out_text, &err_text};
        pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (out < 0 && err < 0) return false;
        // A timeout also returns true, as it says nothing about the pipes having ended; callers
        // must keep their own deadline.
        if (poll(p, 2, ms) <= 0) return true;
        for (int k = 0; k < 2; k++) {
            if (*fds[k] < 0 || p[k].revents == 0) continue;
            char buf[4096];
            // One read for each ready pipe. After poll reported it ready this does not block,
            // whereas reading on until the buffer is filled could.
            ssize_t n = read(*fds[k], buf, sizeof buf);
            if (n > 0) {
                texts[k]->append(buf, static_cast<size_t>(n));
            } else {
                close(*fds[k]);
                *fds[k] = -1;
            }
        }
        return out >= 0 || err >= 0;
    }
    // Searches the whole output since the start, so text that arrived during an earlier wait is
    // found as well. Text looked for twice must therefore differ, as the numbered steps of the
    // router process do.
    bool wait_output(const std::string &what) {
        for (int64_t end = now_ms() + kWaitMs; now_ms() < end;) {
            if (out_text.find(what) != std::string::npos) return true;
            pump(20);
        }
        return out_text.find(what) != std::string::npos;
    }
    // The exit status, after reading everything (-1 when it did not end in time).
    int finish() {
        int64_t end = now_ms() + kWaitMs;
        // Drains the pipes before waiting for the exit, because a child writing into a full pipe
        // would block and not end.
        while (now_ms() < end && pump(50)) {
        }
        int status = 0;
        while (now_ms() < end) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                // Once reaped, the pid may be given to another process; clearing it keeps the
                // destructor from killing that one.
                pid = -1;
                // A death by signal is reported the way shells do it: SIGKILL, signal 9, gives
                // 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(1000);
        }
        return -1;
    }
};

struct Result {
    int rc;
    std::string out, err;
};

// Runs a program to its end. If it does not finish in time rc is -1, and the destructor of c kills
// it on return.
Result run(const std::vector<std::string> &args, const Env &env = {}) {
    Child c(args, env);
    int rc = c.finish();
    return Result{rc, c.out_text, c.err_text};
}

// The bytes of v as they lie in memory, in the byte order of this machine: four for a uint32_t.
template <class T>
std::string raw(T v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// Gives each test a directory of its own for the database, the runtime files and the home
// directory, so that tests share no stored settings, sockets or shell history.
class Binary : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/debugctl_bin_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        db_ = "sqlite:" + dir_ + "/sysdb.db";
        // DEBUG_TTY is removed here, so a command has no terminal unless the test names one with
        // --tty or adds the variable through env().
        env_ = {{"SYSDB_URL", db_},
                {"PLATFORM_RUNTIME_DIR", dir_ + "/run"},
                {"HOME", dir_},
                {"DEBUG_TTY", ""},
                {"PLATFORM_LOG", "none"}};
    }
    // Undoes what a test changed in this process too: share_store() and the monitor tests set
    // variables that would otherwise point later tests at a deleted directory.
    void TearDown() override {
        sysdb_test_reset();
        setenv("SYSDB_URL", "memory:", 1);
        unsetenv("PLATFORM_RUNTIME_DIR");
        tty_router_reset();
        std::string cmd = "rm -rf '" + dir_ + "'";
        int rc = system(cmd.c_str());
        (void)rc;
    }
    // This process on the same store as the programs it starts.
    void share_store() {
        // The variable is set before the reset, so a Store made afterwards binds to the database
        // file of this test.
        setenv("SYSDB_URL", db_.c_str(), 1);
        sysdb_test_reset();
    }
    // Entries of more replace those of env_ with the same name; a value of "" removes the variable
    // for the child.
    Env env(Env more = {}) const {
        Env e = env_;
        for (auto &[k, v] : more) e[k] = v;
        return e;
    }

    std::string dir_, db_;
    Env env_;
};

TEST_F(Binary, BadInputIsOneLineOnStandardErrorAndExitStatusTwo) {
    // Each case must fail while the arguments are being checked, before a store is bound; the
    // missing database file at the end proves it for all of them together.
    const std::vector<std::string> cases[] = {
        {"frob"},
        {"debug", "a//b", "--tty", "vty0"},
        {"debug", "x", "--tty", "bad/tty"},
        {"debug", "x", "--tty", "vty0", "--value", "1"},
        {"condition", "interface", "nothex", "--tty", "vty0"},
        {"debug", "x"},  // no terminal known
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Result r = run(args, env());
        EXPECT_EQ(r.rc, 2);
        EXPECT_EQ(r.out, "");
        // Searching backwards from position 0 can match only there, so this tests that the message
        // starts with the program's name.
        EXPECT_EQ(r.err.rfind("debugctl: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_FALSE(access((dir_ + "/sysdb.db").c_str(), F_OK) == 0);  // nothing was even opened
}

// Covers both spellings that shared_store_selected() recognises. The arguments themselves are
// valid, hence exit status 1 and not the 2 of bad input.
TEST_F(Binary, TheInProcessStoreIsRefused) {
    for (const char *url : {"memory:", "memory"}) {
        Result r = run({"debug", "x", "--tty", "vty0"}, env({{"SYSDB_URL", url}}));
        EXPECT_EQ(r.rc, 1) << url;
        EXPECT_NE(r.err.find("SYSDB_URL selects no store shared"), std::string::npos) << r.err;
    }
}

TEST_F(Binary, WritesReachTheSharedStoreAndShowReadsIt) {
    // No process runs: the settings are forced.
    Result r = run({"debug", "ipv4/ospf/adjacency", "--force"}, env({{"DEBUG_TTY", "vty0"}}));
    ASSERT_EQ(r.rc, 0) << r.err;
    r = run({"condition", "interface", "0x0a0b0c0d", "--tty", "vty0"}, env());
    ASSERT_EQ(r.rc, 0) << r.err;

    share_store();
    Store store;
    std::vector<StoredItem> items = store.list("/debug/");
    ASSERT_EQ(items.size(), 2u);
    // The order is that of the path bytes: after the common /debug/&&/LR/ the underscore (0x5F) of
    // __TTY__ sorts before the c (0x63) of condition.
    EXPECT_EQ(items[0].path, "/debug/&&/LR/__TTY__vty0/__RACK__0/ipv4/ospf/adjacency/1");
    EXPECT_EQ(items[0].data_type, SYSDB_TYPE_UINT32);
    EXPECT_EQ(items[0].bytes, raw<uint32_t>(1));
    EXPECT_EQ(items[1].path, "/debug/&&/LR/condition/interface/__TTY__vty0/__RACK__0/0A0B0C0D");
    // The interface handle is stored with its highest byte first, whatever the machine, while the
    // flag value above is in native order. The length 4 is given explicitly because the bytes are
    // data, not text.
    EXPECT_EQ(items[1].bytes, std::string("\x0a\x0b\x0c\x0d", 4));

    // Flag state published by this process, and by one that is gone.
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    // Leaves with _exit so that the copy of the test program runs no exit handlers and flushes no
    // output buffered before the fork.
    if (gone == 0) _exit(0);
    // Reaping the child frees its pid; until then it would still exist as a zombie.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string me = std::to_string(getpid());
    store.set("/debug/&&/LR/", "ipv4/ospf/__TTY__vty0/__PROC__" + me + "/adjacency/1", SYSDB_TYPE_UINT32,
              raw<uint32_t>(1));
    store.set("/debug/&&/LR/", "__TTY__vty0/__PROC__" + std::to_string(gone) + "/generic/1", SYSDB_TYPE_UINT32,
              raw<uint32_t>(1));

    r = run({"show", "--tty", "vty0"}, env());
    ASSERT_EQ(r.rc, 0) << r.err;
    // Processes in the order of their ids.
    std::string live = "  process " + me + " (" + std::string(program_invocation_short_name).substr(0, 15) +
                       ")\n    ipv4/ospf/adjacency = 1\n";
    // The expected name in live is cut to 15 characters because Linux keeps no more of a process
    // name. A process that has gone has no name to look up, so its line carries a note instead.
    std::string dead = "  process " + std::to_string(gone) + " [not running]\n    generic = 1\n";
    // The child usually has the higher pid, but pids wrap around, so the expected order is worked
    // out from the two numbers.
    EXPECT_EQ(r.out, "terminal vty0\n"
                     "  debug ipv4/ospf/adjacency\n"
                     "  condition interface 0A0B0C0D\n" +
                         (getpid() < gone ? live + dead : dead + live))
        << r.out;

    r = run({"undebug", "all", "--tty", "vty0"}, env());
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "removed 1 setting of terminal vty0\n");
    // The setting went with the previous command, so removing it again finds nothing and ends with
    // status 1.
    r = run({"undebug", "ipv4/ospf/adjacency", "--tty", "vty0"}, env());
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "debugctl: ipv4/ospf/adjacency is not set on terminal vty0\n");
    // The prefix reaches into __RACK__, so this counts the operator's settings and leaves out the
    // __PROC__ item stored for the same terminal.
    EXPECT_EQ(store.list("/debug/&&/LR/__TTY__vty0/__RACK__").size(), 0u);
}

// The terminals that want ev, in name order.
std::string wanted(debug_event *ev) {
    // Joins the names with single spaces after sorting them, so the result can be compared with an
    // entry of kRouterStates whatever order the library returns. With no terminal the result is
    // "".
    ttylist tl = 0;
    debug_checkflag(ev, nullptr, 0, &tl);
    char *n = debug_tty_names(&tl);
    std::vector<std::string> names;
    for (char *save = nullptr, *w = n != nullptr ? strtok_r(n, " ", &save) : nullptr; w != nullptr;
         w = strtok_r(nullptr, " ", &save))
        names.push_back(w);
    // strtok_r cut n up in place, and names holds copies of the words, so the buffer can go now.
    free(n);
    std::sort(names.begin(), names.end());
    std::string s;
    for (const std::string &w : names) s += (s.empty() ? "" : " ") + w;
    return s;
}

// What the router process goes through, one state per command of the
// operator: the terminals that want its flag (vty9 its own setting).
const char *const kRouterStates[] = {"vty0 vty9", "vty9", "vty1 vty9", "vty9"};

// A router process, started by the test below as a copy of this program.
TEST(RouterProcess, FollowsTheOperator) {
    // In an ordinary run of the test program this test skips itself; the variable is set only for
    // the copy that the next test starts.
    if (getenv("DEBUGCTL_ROUTER_PROCESS") == nullptr) GTEST_SKIP() << "run by Binary.ARouterProcessFollowsTheProgram";
    uint64_t evh = event_manager_create();
    static debug_event adj;
    debug_init_event(&adj, &adj, 0, nullptr, "adjacency", DEBUG_TYPE_BOOLEAN | DEBUG_FLAG_DEBUG_ALL);
    ASSERT_EQ(debug_register("/debug/ipv4/ospf/", &adj, evh, nullptr, nullptr, nullptr, 0), 0u);
    // Runs the event loop in slices of 10 ms, since changes by the operator reach the flag through
    // that loop; sleeping instead would leave the condition unchanged. The condition is tested
    // once more after the deadline.
    auto until = [&](const std::function<bool()> &cond) {
        for (int64_t end = now_ms() + kWaitMs; now_ms() < end && !cond();) event_manager_run_once(evh, 10);
        return cond();
    };
    // The flag must be announced in the store before the parent sends commands, as "debug all"
    // works from what processes offer. Each try uses a new Store, which unbinds again at the end
    // of the expression.
    ASSERT_TRUE(until([] { return !Store().list("/all_debugipv4/ospf/").empty(); }));
    // Flag state of its own for show.
    ASSERT_EQ(debug_set_flag_immediate(&adj, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, "vty9", nullptr), 0u);
    printf("ready\n");
    // Standard output is a pipe here and thus buffered in blocks; without the flush the parent
    // would wait for text still held in this process.
    fflush(stdout);
    int step = 0;
    for (const char *state : kRouterStates) {
        // Reports a step after its state is reached, and the parent sends the next command only
        // after reading that report. No state can be passed over unseen, although the second and
        // the fourth are the same.
        ASSERT_TRUE(until([&] { return wanted(&adj) == state; }))
            << "step " << step << ": " << wanted(&adj);
        printf("step %d\n", step++);
        fflush(stdout);
    }
    debug_cleanup("/debug/ipv4/ospf/");
}

TEST_F(Binary, ARouterProcessFollowsTheProgram) {
    // Starts this same test binary again, with a filter that selects the router test and the
    // variable that stops it from skipping.
    Child router({"--gtest_filter=RouterProcess.FollowsTheOperator"}, env({{"DEBUGCTL_ROUTER_PROCESS", "1"}}),
                 "/proc/self/exe");
    ASSERT_GT(router.pid, 0);
    ASSERT_TRUE(router.wait_output("ready\n")) << router.out_text << router.err_text;
    const std::vector<std::string> commands[] = {
        {"debug", "ipv4/ospf/adjacency", "--tty", "vty0"},
        {"undebug", "all", "--tty", "vty0"},
        {"debug", "all", "--tty", "vty1"},
        {"undebug", "ipv4/ospf/adjacency", "--tty", "vty1"},
    };
    // Commands and states pair up by index: the third, "debug all" on vty1, leads to "vty1 vty9"
    // because the flag was registered for it. A command added without its state fails to compile.
    static_assert(std::size(commands) == std::size(kRouterStates));
    int step = 0;
    for (const auto &c : commands) {
        SCOPED_TRACE(::testing::PrintToString(c));
        Result r = run(c, env());
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_TRUE(router.wait_output("step " + std::to_string(step++) + "\n")) << router.out_text;
    }
    std::string pid = std::to_string(router.pid);
    Result r = run({"show", "--tty", "vty9"}, env());
    EXPECT_NE(r.out.find("  process " + pid + " ("), std::string::npos) << r.out;
    // The child is a test run of its own, so status 0 means that its assertions held as well.
    EXPECT_EQ(router.finish(), 0) << router.out_text << router.err_text;
    // Its flag state was its own: it went with the process.
    r = run({"show", "--tty", "vty9"}, env());
    EXPECT_EQ(r.out.find("  process " + pid), std::string::npos) << r.out;
}

TEST_F(Binary, TheMonitorPrintsItsTerminalUntilInterrupted) {
    // The lines are delivered from this process, which must look for the terminal's socket in the
    // same runtime directory as the monitor.
    setenv("PLATFORM_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    tty_router_reset();
    Child mon({"monitor", "--tty", "vty7"}, env());
    ASSERT_GT(mon.pid, 0);
    const std::string sock = dir_ + "/run/tty/vty7.sock";
    // The socket file appears once the monitor has taken its terminal; a line delivered earlier
    // would have no receiver.
    for (int64_t end = now_ms() + kWaitMs; access(sock.c_str(), F_OK) != 0 && now_ms() < end;) usleep(1000);
    ASSERT_EQ(access(sock.c_str(), F_OK), 0);
    syslog_tty_line line{"DEBUGGIN", 7, "vty7", "adjacency up\n", SYSLOG_ROAD_EVSYSLOG};
    tty_router_deliver(&line);
    ASSERT_TRUE(mon.wait_output("adjacency up\n")) << mon.err_text;
    // The name and pid in front are those of the sender, here the test itself. The message brings
    // its own newline and the output must not gain a second one.
    EXPECT_EQ(mon.out_text, std::string(program_invocation_short_name) + "[" + std::to_string(getpid()) +
                                "]: adjacency up\n");
    ASSERT_EQ(kill(mon.pid, SIGINT), 0);
    // Status 0 shows that the monitor caught SIGINT and left in order; killed by the signal it
    // would give 130.
    EXPECT_EQ(mon.finish(), 0) << mon.err_text;
    EXPECT_NE(access(sock.c_str(), F_OK), 0);  // the terminal is free again
}

// The shell in a pseudo-terminal, as an operator types.
struct Pty {
    pid_t pid = -1;
    int fd = -1;
    std::string seen;

    Pty(const std::vector<std::string> &environment_strings) {
        std::vector<std::string> envs = environment_strings;
        // Prepared before the fork, so that the child has nothing left to do but call execve.
        std::vector<char *> envp = pointers(envs);
        std::string bin = DEBUGCTL_BIN;
        char *argv[] = {bin.data(), nullptr};
        pid = forkpty(&fd, nullptr, nullptr, nullptr);
        if (pid == 0) {
            execve(argv[0], argv, envp.data());
            // Reached only if execve failed; 127 is the status shells use for a command that could
            // not be run.
            _exit(127);
        }
    }
    ~Pty() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) close(fd);
    }
    // A failed assertion here ends this function, not the test that called it; the test goes on to
    // its next wait.
    void type(const std::string &keys) { ASSERT_EQ(write(fd, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // Reads until the output since `from` holds what; false on timeout or end.
    bool wait_for(const std::string &what, size_t from = 0) {
        // Passing the length of seen, taken before the keys are typed, as from keeps earlier
        // output, such as an old prompt, from satisfying the wait.
        for (int64_t end = now_ms() + kWaitMs; now_ms() < end;) {
            if (seen.find(what, from) != std::string::npos) return true;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the program has gone
            seen.append(buf, static_cast<size_t>(n));
        }
        return seen.find(what, from) != std::string::npos;
    }
    // Types a line and waits for the next prompt (on a line of its own,
    // maybe after terminal control sequences); what came between, or
    // "(no prompt)".
    std::string command(const std::string &line) {
        // The result begins with the echo of the line itself. For "show" it is the echo, a line
        // break, then the report up to the next prompt.
        size_t mark = seen.size();
        type(line + "\r");
        if (!wait_for("\n", mark)) return "(no prompt)";
        // The prompt is searched for after the first newline, because line editing may draw it
        // again while the line is still being typed.
        size_t nl = seen.find('\n', mark);
        if (!wait_for("debugctl> ", nl)) return "(no prompt)";
        return seen.substr(mark, seen.find("debugctl> ", nl) - mark);
    }
    // The exit status once the program has gone (-1 when it did not in time).
    int finish() {
        // Waits for text the shell does not print, which amounts to reading until the terminal
        // ends or time runs out. Reading on also keeps the shell from blocking on output nobody
        // takes.
        wait_for("\x01never\x01");
        int status = 0;
        for (int64_t end = now_ms() + kWaitMs; now_ms() < end; usleep(1000)) {
            if (waitpid(pid, &status, WNOHANG) != pid) continue;
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return -1;
    }
};

TEST_F(Binary, TheShellRunsTheCommandsWithLineEditing) {
    setenv("PLATFORM_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    tty_router_reset();
    Pty sh(environment(env({{"DEBUG_TTY", "vty0"}})));
    ASSERT_GT(sh.pid, 0);
    ASSERT_TRUE(sh.wait_for("debugctl> ")) << sh.seen;
    EXPECT_EQ(sh.command("debug ipv4/ospf/adjacency --force").find("debug ipv4/ospf/adjacency --force\r\n"), 0u);
    // A line given up with Ctrl-C runs nothing.
    sh.type("debug never/set");
    // Waits for the echo, so the text has reached the line editor before Ctrl-C arrives, and the
    // mark taken next lies behind the old prompt.
    ASSERT_TRUE(sh.wait_for("never/set"));
    size_t mark = sh.seen.size();
    sh.type("\x03");
    ASSERT_TRUE(sh.wait_for("debugctl> ", mark)) << sh.seen;
    std::string out = sh.command("show");
    EXPECT_NE(out.find("  debug ipv4/ospf/adjacency\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("never"), std::string::npos) << out;
    // Line editing: Ctrl-A goes to the start of the line.
    EXPECT_NE(sh.command("ebug a/b --tty vty1 --force\x01" "d"), "(no prompt)") << sh.seen;
    // Proves the edit above: "ebug", Ctrl-A and "d" together ran as "debug a/b". The literal there
    // is split because \x01d would be read as one hexadecimal escape.
    out = sh.command("show --tty vty1");
    EXPECT_NE(out.find("  debug a/b\r\n"), std::string::npos) << out;
    // Bad input: one line, and the shell goes on.
    out = sh.command("debug a//b");
    EXPECT_NE(out.find("debugctl: bad flag path \"a//b\": empty component\r\n"), std::string::npos) << out;

    // A monitor runs until Ctrl-C, then the prompt comes back.
    mark = sh.seen.size();
    // Typed directly and not through command(), which would wait for a prompt that does not come
    // while the monitor runs.
    sh.type("monitor --tty vty8\r");
    const std::string sock = dir_ + "/run/tty/vty8.sock";
    for (int64_t end = now_ms() + kWaitMs; access(sock.c_str(), F_OK) != 0 && now_ms() < end;) usleep(1000);
    syslog_tty_line line{"DEBUGGIN", 7, "vty8", "seen in the shell", SYSLOG_ROAD_EVSYSLOG};
    tty_router_deliver(&line);
    ASSERT_TRUE(sh.wait_for("seen in the shell", mark)) << sh.seen;
    mark = sh.seen.size();
    sh.type("\x03");
    ASSERT_TRUE(sh.wait_for("debugctl> ", mark)) << sh.seen;
    sh.type("exit\r");
    EXPECT_EQ(sh.finish(), 0) << sh.seen;

    // The history is kept for the next session.
    std::string hist;
    FILE *f = fopen((dir_ + "/.debugctl_history").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256];
    while (fgets(buf, sizeof buf, f)) hist += buf;
    fclose(f);
    EXPECT_NE(hist.find("debug ipv4/ospf/adjacency --force\n"), std::string::npos) << hist;
    EXPECT_NE(hist.find("monitor --tty vty8\n"), std::string::npos) << hist;
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/.debugctl_history").c_str(), &st), 0);
    // The history holds what the operator typed, so the file must be readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The shell accepts the store that single commands refuse: its commands run in one process, so a
// setting made by one is still there for the next, as the two commands below show.
TEST_F(Binary, TheShellOnTheInProcessStoreSaysSettingsLastForTheSession) {
    Pty sh(environment(env({{"SYSDB_URL", "memory:"}, {"DEBUG_TTY", "vty0"}})));
    ASSERT_GT(sh.pid, 0);
    ASSERT_TRUE(sh.wait_for("settings last only for this session")) << sh.seen;
    ASSERT_TRUE(sh.wait_for("debugctl> ")) << sh.seen;
    EXPECT_NE(sh.command("debug x --force"), "(no prompt)");
    std::string out = sh.command("show");
    EXPECT_NE(out.find("  debug x\r\n"), std::string::npos) << out;
    sh.type("\x04");  // end of input at the prompt leaves too
    EXPECT_EQ(sh.finish(), 0) << sh.seen;
}

}  // namespace
}  // namespace debugctl
