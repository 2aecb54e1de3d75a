// debugctl monitor: lines fed through the terminal router reach the
// monitor's output, a gap left by a slow monitor shows as a notice, a second
// monitor of a terminal is refused, and the command runs until stopped.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "cli.h"
#include "monitor.h"
#include "platform/test/syslog_ctl.h"
#include "tty_router.h"

namespace debugctl {
namespace {

// An output stream the test may read while the monitor writes to it.
class SharedText : public std::streambuf {
public:
    // Returns a copy made under the lock, so the caller can search it while the monitor thread
    // goes on appending.
    std::string text() {
        std::lock_guard<std::mutex> g(mu_);
        return text_;
    }
    // Waits (at most 5 s) until the text holds what; true when it does.
    bool wait_for(const std::string &what) {
        for (int i = 0; i < 5000; i++) {
            if (text().find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

protected:
    // The buffer sets up no put area, so a character written singly comes here at once and is
    // visible to text() without a flush. For eof there is nothing to store, and 0 tells the stream
    // that this is not a failure.
    int overflow(int c) override {
        if (c == traits_type::eof()) return 0;
        std::lock_guard<std::mutex> g(mu_);
        text_.push_back(static_cast<char>(c));
        return c;
    }
    // Appends a whole run of characters under one lock, so a reader never sees part of a single
    // write.
    std::streamsize xsputn(const char *s, std::streamsize n) override {
        std::lock_guard<std::mutex> g(mu_);
        text_.append(s, static_cast<size_t>(n));
        return n;
    }

private:
    std::mutex mu_;
    std::string text_;
};

// Calls the router directly on the calling thread. The lines come from this process, which is why
// the tests expect them under its own name and pid, as held in me_.
void deliver(const char *tty, const char *text) {
    syslog_tty_line line{"DEBUGGIN", 7, tty, text, SYSLOG_ROAD_EVSYSLOG};
    tty_router_deliver(&line);
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/debugctl_monitor_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("PLATFORM_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        tty_router_reset();
        syslog_test_capture_log(1);
        // The counter starts at 0, so the descriptor is not readable, and the monitor not told to
        // stop, until stop() writes to it.
        stop_ = eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(stop_, 0);
        me_ = std::string(program_invocation_short_name) + "[" + std::to_string(getpid()) + "]";
    }
    // The monitor thread is joined first, because it uses stop_ and the socket below dir_ until it
    // returns. This also covers a test that an ASSERT ended early, as destroying a joinable
    // std::thread terminates the program.
    void TearDown() override {
        stop();
        close(stop_);
        tty_router_reset();
        syslog_test_capture_log(0);
        syslog_test_log_clear();
        unsetenv("PLATFORM_RUNTIME_DIR");
        std::string cmd = "rm -rf '" + dir_ + "'";
        int rc = system(cmd.c_str());
        (void)rc;
    }
    // Does nothing once the thread is joined, so TearDown may call it after a test already has.
    // The join is also what makes it safe to read rc_, which the monitor thread writes.
    void stop() {
        if (!thread_.joinable()) return;
        // An eventfd takes writes of an 8-byte integer, hence the uint64_t.
        uint64_t one = 1;
        ASSERT_EQ(write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        thread_.join();
    }
    std::string sock(const char *tty) const { return dir_ + "/run/tty/" + tty + ".sock"; }

    std::string dir_, me_;
    int stop_ = -1;
    std::thread thread_;
    int rc_ = -1;
    SharedText out_, err_;
};

TEST_F(Monitor, LinesOfItsTerminalAppearAsTheOperatorReadsThem) {
    std::ostream out(&out_), err(&err_);
    thread_ = std::thread([&] { rc_ = run_monitor("vty0", {}, out, err, stop_); });
    // The socket is put in place once it listens.
    for (int i = 0; i < 5000 && !exists(sock("vty0")); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    deliver("vty0", "hello\n");
    // Sent between two wanted lines; the exact comparison of the output below fails if it leaks
    // through.
    deliver("vty1", "not for this monitor\n");
    deliver("vty0", "no newline, one is added");
    // The control bytes must come out as visible text, \x07 and \x1b, so that a logged line cannot
    // drive the operator's terminal.
    deliver("vty0", "bell\x07 and \x1b[31mcolour");
    // This is the end of the last line delivered, so the lines before it have been written by
    // then.
    ASSERT_TRUE(out_.wait_for("colour"));
    stop();
    EXPECT_EQ(rc_, 0);
    EXPECT_EQ(out_.text(), me_ + ": hello\n" + me_ + ": no newline, one is added\n" + me_ +
                               ": bell\\x07 and \\x1b[31mcolour\n");
    EXPECT_EQ(err_.text(), "");
    EXPECT_FALSE(exists(sock("vty0")));
}

TEST_F(Monitor, AGapLeftWhileTheMonitorLaggedShowsAsANotice) {
    std::ostream out(&out_), err(&err_);
    thread_ = std::thread([&] {
        // Lines sent before the monitor reads: the connection fills and
        // the rest are dropped.
        rc_ = run_monitor("vty0", {}, out, err, stop_, [] {
            // Stops at the first drop; the bound of 100000 keeps the test from hanging if nothing
            // is ever dropped.
            for (int i = 0; i < 100000 && tty_router_dropped() == 0; i++) deliver("vty0", "early");
        });
    });
    ASSERT_TRUE(out_.wait_for(me_ + ": early\n"));
    // Output appears only after the hook has returned, so its loop sends no more lines and the
    // count stays still while it is compared.
    uint64_t dropped = tty_router_dropped();
    ASSERT_GT(dropped, 0u);
    deliver("vty0", "caught up");
    ASSERT_TRUE(out_.wait_for("caught up"));
    std::string text = out_.text();
    // The notice has to stand directly before the first line that got through after the gap, and
    // carry the router's own count.
    std::string notice = "[" + std::to_string(dropped) + " lines dropped] " + me_ + "\n" + me_ + ": caught up\n";
    EXPECT_NE(text.find(notice), std::string::npos) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
}

TEST_F(Monitor, ASecondMonitorOfATerminalIsRefused) {
    // Opened but never read: holding it is enough to occupy vty0.
    tty_monitor *first = nullptr;
    ASSERT_EQ(tty_monitor_open("vty0", &first), 0);
    std::ostringstream out, err;
    // Runs on the test's own thread, since a refusal returns without waiting for stop_.
    EXPECT_EQ(run_monitor("vty0", {}, out, err, stop_), 1);
    EXPECT_EQ(err.str(), "debugctl: cannot monitor terminal vty0: it has a monitor already\n");
    tty_monitor_close(first);

    // With the first monitor closed, vty0 is free again, so this refusal comes from the runtime
    // directory not being an absolute path.
    setenv("PLATFORM_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(run_monitor("vty0", {}, out, err, stop_), 1);
}

TEST_F(Monitor, TheCommandRunsUntilStopped) {
    std::ostream out(&out_), err(&err_);
    thread_ = std::thread([&] {
        // The store lives inside the thread, so it outlasts the command that refers to it through
        // ctx.
        Store store;
        Context ctx{out, err, store};
        ctx.stop_fd = stop_;
        ctx.need_shared_store = true;  // a monitor needs no store
        rc_ = run_command({"monitor", "--tty", "vty3"}, ctx);
    });
    for (int i = 0; i < 5000 && !exists(sock("vty3")); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    deliver("vty3", "through the command");
    ASSERT_TRUE(out_.wait_for("through the command"));
    stop();
    EXPECT_EQ(rc_, kExitOk);
}

TEST(MonitorText, MessagesAsTheOperatorReadsThem) {
    tty_monitor_msg msg{};
    msg.kind = TTY_MONITOR_DROPPED;
    msg.pid = 5;
    msg.count = 12;
    snprintf(msg.proc, sizeof msg.proc, "ospfd");
    EXPECT_EQ(format_message(msg), "[12 lines dropped] ospfd[5]\n");
    msg.kind = TTY_MONITOR_LINE;
    // The inner newline is kept, and the one at the end is not doubled.
    snprintf(msg.text, sizeof msg.text, "two\nlines\n");
    msg.text_len = static_cast<uint32_t>(strlen(msg.text));
    EXPECT_EQ(format_message(msg), "ospfd[5]: two\nlines\n");
    // An empty line still gets its prefix and a newline.
    msg.text_len = 0;
    msg.text[0] = '\0';
    EXPECT_EQ(format_message(msg), "ospfd[5]: \n");
}

TEST(MonitorText, TimestampsAreTheSendersAndFiltersPickTheProcess) {
    // Fixes the zone so that the expected text does not depend on the machine's local time.
    setenv("TZ", "UTC", 1);
    tzset();
    tty_monitor_msg msg{};
    msg.kind = TTY_MONITOR_LINE;
    msg.pid = 77;
    snprintf(msg.proc, sizeof msg.proc, "ospfd");
    snprintf(msg.text, sizeof msg.text, "hello");
    msg.text_len = 5;
    // 86400 s is one day, giving Jan 02; 3661 s is 1 h 1 min 1 s; 250000000 ns is the .250. The
    // int64_t keeps the product from overflowing int.
    msg.time_ns = int64_t(86400 + 3661) * 1000000000 + 250000000;  // Jan 02 01:01:01.250 1970
    MonitorOptions stamped;
    stamped.timestamps = true;
    EXPECT_EQ(format_message(msg, stamped, made_at(msg)), "Jan 02 01:01:01.250 ospfd[77]: hello\n");
    EXPECT_EQ(format_message(msg, {}, made_at(msg)), "ospfd[77]: hello\n");

    // An empty filter shows everything; otherwise the whole name or the whole pid must match. So
    // "7" does not pick pid 77, nor "ospf" the process ospfd.
    struct Case {
        const char *process;
        bool shown;
    } cases[] = {{"", true}, {"ospfd", true}, {"77", true}, {"bgpd", false}, {"7", false}, {"ospf", false}};
    for (const Case &c : cases) {
        MonitorOptions f;
        f.process = c.process;
        EXPECT_EQ(wanted(msg, f), c.shown) << c.process;
    }
    unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace debugctl
