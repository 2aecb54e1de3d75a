// Load and unload of libdebug.so in real processes: the helper program
// dlopen_lifecycle loads it with dlopen, registers, and unloads it or exits.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this variable. run_helper copies the helper's
// environment from it.
extern char **environ;

namespace {

// A status of -1 does not count as a normal exit, so a helper that never started fails the
// exited_cleanly check.
struct HelperRun {
    int status = -1;
    std::string out;
    std::string err;
    std::map<std::string, std::string> values;  // "key=value" lines of out

    // A missing key gives 0xffffffff, which no test expects, so a helper that stopped before
    // printing a line cannot pass for one that reported 0.
    unsigned value(const std::string &key) const {
        auto it = values.find(key);
        return it == values.end() ? 0xffffffffu : static_cast<unsigned>(std::stoul(it->second));
    }
};

// Runs the helper with mode, the environment of this process plus extra.
HelperRun run_helper(const char *mode, const std::vector<std::string> &extra) {
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; e++) {
        bool replaced = false;
        for (const std::string &x : extra) {
            size_t eq = x.find('=');
            // Compares the name up to and including the '=', so that "NO_DLLMAIN=" does not match
            // a longer name with the same beginning. Entries in extra must therefore have the form
            // NAME=value. Inherited variables that match are left out, so the helper sees each
            // such name once.
            if (strncmp(*e, x.c_str(), eq + 1) == 0) replaced = true;
        }
        if (!replaced) env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), extra.begin(), extra.end());
    std::vector<char *> envp;
    // envp points into the strings of env_text, so that vector must not change from here until the
    // spawn.
    for (std::string &s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string path = std::string(TEST_BIN_DIR) + "/dlopen_lifecycle";
    std::vector<char *> argv = {path.data(), const_cast<char *>(mode), nullptr};
    int out_pipe[2], err_pipe[2];
    HelperRun run;
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return run;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    // The helper does not need the read ends. Its output and error now go to the two pipes.
    posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
    posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to close its write ends, or the reads below would never see end of file and
    // the loop would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return run;
    }
    // Both pipes are read side by side. Draining one to its end first could hang if the helper
    // filled the other and blocked on it.
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished pipe drops out while the other
                // is still read.
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    // Waiting comes after the pipes are drained, as a helper blocked on a full pipe would never
    // exit.
    waitpid(pid, &run.status, 0);
    size_t start = 0;
    // Splits the output into lines and each line at its first '='. A last line without a newline
    // still counts, lines without '=' are skipped, and a repeated key keeps its last value.
    while (start < run.out.size()) {
        size_t end = run.out.find('\n', start);
        if (end == std::string::npos) end = run.out.size();
        std::string line = run.out.substr(start, end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos) run.values[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return run;
}

// Death by a signal also counts as failure, so a crash during unload or exit is caught.
bool exited_cleanly(const HelperRun &r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

// The modes that end with registrations alive leave them to the process.
const std::vector<std::string> kLeaksByDesign = {"ASAN_OPTIONS=detect_leaks=0"};

TEST(LifecycleProcess, HelperStartsWithTwoActiveAndOnePending) {
    HelperRun r = run_helper("plain-unload", {});
    ASSERT_TRUE(exited_cleanly(r)) << r.err;
    EXPECT_EQ(r.value("verr"), 1u) << "loading registers the error texts";
    EXPECT_EQ(r.value("before_conns"), 2u) << "one event connection per active registration";
    EXPECT_EQ(r.value("before_regs"), 1u) << "the pending one registered directly";
}

// The "during" values are taken in the middle of the unload and the "after" values at its end. The
// plain-unload run then has to reach the same final counts.
TEST(LifecycleProcess, DlcloseFreesAllThreeActiveFirst) {
    HelperRun r = run_helper("unload", {});
    ASSERT_TRUE(exited_cleanly(r)) << r.out << r.err;
    // While the pending registration's teardown waited, both active ones
    // were gone already.
    EXPECT_EQ(r.value("during_destroy"), 2u);
    EXPECT_EQ(r.value("during_conns"), 0u);
    EXPECT_EQ(r.value("after_destroy"), 2u);
    EXPECT_EQ(r.value("after_conns"), 0u);
    EXPECT_EQ(r.value("after_regs"), 0u) << "the direct registration ended with its record";

    HelperRun plain = run_helper("plain-unload", {});
    ASSERT_TRUE(exited_cleanly(plain)) << plain.err;
    EXPECT_EQ(plain.value("after_destroy"), 2u);
    EXPECT_EQ(plain.value("after_conns"), 0u);
    EXPECT_EQ(plain.value("after_regs"), 0u);
}

// The helper holds the list lock every teardown takes; a teardown that runs
// on its thread then logs the lock failure. At dlclose that shows, at
// process exit it must not.
TEST(LifecycleProcess, ProcessExitFreesNothing) {
    std::vector<std::string> env = kLeaksByDesign;
    // Sends the log to the helper's stderr, which the checks below search.
    env.push_back("PLATFORM_LOG=stderr");
    HelperRun held = run_helper("unload-held", env);
    ASSERT_TRUE(exited_cleanly(held)) << held.err;
    // This run is the control: it proves that a teardown under the held lock does leave these
    // texts in stderr. Only then does their absence in the exit run mean that no teardown ran.
    EXPECT_NE(held.err.find("_cleanup_debugging:"), std::string::npos) << held.err;
    EXPECT_NE(held.err.find("failed to wrlock rwlock"), std::string::npos) << held.err;
    EXPECT_EQ(held.value("after_destroy"), 0u);

    HelperRun ex = run_helper("exit", env);
    ASSERT_TRUE(exited_cleanly(ex)) << ex.err;
    // Both registrations were alive before the exit, so there was something that could have been
    // freed.
    EXPECT_EQ(ex.value("before_conns"), 2u);
    EXPECT_EQ(ex.err.find("failed to wrlock rwlock"), std::string::npos) << ex.err;
    EXPECT_EQ(ex.err.find("_cleanup_debugging"), std::string::npos) << ex.err;
}

TEST(LifecycleProcess, NoDllmainRegistersNoMessagesAndFreesNothing) {
    std::vector<std::string> env = kLeaksByDesign;
    env.push_back("NO_DLLMAIN=1");
    HelperRun r = run_helper("plain-unload", env);
    ASSERT_TRUE(exited_cleanly(r)) << r.err;
    EXPECT_EQ(r.value("verr"), 0u);
    EXPECT_EQ(r.value("before_conns"), 2u);
    // The counts after the unload equal those before it: no teardown, two connections and one
    // direct registration.
    EXPECT_EQ(r.value("after_destroy"), 0u);
    EXPECT_EQ(r.value("after_conns"), 2u);
    EXPECT_EQ(r.value("after_regs"), 1u);

    // Any value counts as set.
    env.back() = "NO_DLLMAIN=";
    // The variable was added last, so env.back() above replaced it with an empty value. The
    // results have to match those of the run with 1.
    HelperRun empty = run_helper("plain-unload", env);
    ASSERT_TRUE(exited_cleanly(empty)) << empty.err;
    EXPECT_EQ(empty.value("verr"), 0u);
    EXPECT_EQ(empty.value("after_destroy"), 0u);
}

}  // namespace
