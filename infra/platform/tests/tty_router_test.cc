// Terminal router: names and the runtime directory, lines reaching live
// monitors through real sockets, monitors coming and going, lines dropped
// for a slow monitor (counted, noticed, logged), the debug log and its
// rotation across processes.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/syslog.h"
#include "platform/test/syslog_ctl.h"
#include "platform/tty_monitor.h"
#include "tty_internal.h"
#include "tty_router.h"

namespace {

// Hands lines to the terminal router and checks what real monitors receive over their sockets and
// what ends up in debug.log. The TtyRouter fixture points PLATFORM_RUNTIME_DIR at a directory that
// does not exist yet and then resets the router, which reads its settings only once; a test that
// changes the environment has to reset it again. deliver puts a line in, Monitor reads it from the
// socket tty/<name>.sock, and log() flushes the batched debug log before reading it. Router state
// belongs to the process, so forked children that need their own connections reset it too. A
// missing file reads as empty.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search goes on one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa".
size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) n++;
    return n;
}

// Gives -1 when the file cannot be examined, which the tests use to check that it is absent. A
// socket file has no contents, so for one only "at least 0" has a meaning.
off_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tty_router_XXXXXX";
        const char *d = mkdtemp(tmpl);
        path_ = d ? d : "";
    }
    ~TempDir() {
        // Access rights are given back to the owner first, since rm cannot empty a directory it
        // may not enter or write.
        std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
        int rc = system(cmd.c_str());
        (void)rc;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Builds the line and calls the router directly, without evsyslog or any sink. A null terminal
// goes with an empty tag, as on the rsyslog road, and the severity is 7 throughout.
void deliver(const char *tty, const char *text, uint32_t road = SYSLOG_ROAD_EVSYSLOG) {
    syslog_tty_line line{tty ? "DEBUGGIN" : "", 7, tty, text, road};
    tty_router_deliver(&line);
}

// Monitor that closes itself.
struct Monitor {
    tty_monitor *m = nullptr;
    int rc = 0;
    // Keeps the result instead of asserting on it, so a test can also expect an open to fail.
    // Check rc before using m.
    explicit Monitor(const char *tty) { rc = tty_monitor_open(tty, &m); }
    // Also runs after a failed open, when m is still null.
    ~Monitor() { tty_monitor_close(m); }
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;
    // The next message, waiting at most 2 s; false when none came.
    bool next(tty_monitor_msg *msg, int timeout_ms = 2000) {
        // A timeout and a read error both give false, so a test cannot tell them apart here.
        return tty_monitor_read(m, msg, timeout_ms) == 1;
    }
    // Everything queued now (sends are synchronous, so this is all that was sent).
    std::vector<tty_monitor_msg> drain() {
        // A timeout of 0 never waits, so this returns as soon as nothing is queued.
        std::vector<tty_monitor_msg> out;
        tty_monitor_msg msg;
        while (tty_monitor_read(m, &msg, 0) == 1) out.push_back(msg);
        return out;
    }
};

class TtyRouter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // Left uncreated on purpose: making it, with its tty/ below, is the router's job.
        rundir_ = dir_.path() + "/run";
        setenv("PLATFORM_RUNTIME_DIR", rundir_.c_str(), 1);
        unsetenv("PLATFORM_DEBUG_LOG_MAX");
        // Comes after the environment is set, because the router keeps what it read until the next
        // reset.
        tty_router_reset();
        syslog_test_capture_log(1);
        syslog_test_log_clear();
    }
    void TearDown() override {
        // Done while the directory and the log capture are still there, so the router lets go of
        // its files and sockets before dir_ removes them.
        tty_router_reset();
        syslog_test_capture_log(0);
        syslog_test_log_clear();
        unsetenv("PLATFORM_RUNTIME_DIR");
    }
    std::string log_path() const { return rundir_ + "/debug.log"; }
    // The debug log as written out now.
    std::string log() const {
        tty_router_flush();
        return read_file(log_path());
    }

    TempDir dir_;
    std::string rundir_;
};

// ------------------------------------------------- names and directories

TEST(TtyNames, ValidNamesAreThoseFitForAPath) {
    // Names become file names, so "." and ".." are out while "..." is an ordinary one. The markers
    // count only when complete: "vty__9" has just the double underscore, and "__TTY_" lacks its
    // last one.
    struct Case {
        const char *name;
        int valid;
    } cases[] = {
        {"vty0", 1}, {"pts-3", 1}, {"con0_0_0", 1}, {"a.b", 1}, {"...", 1},
        {"abcdefghijklmnopqrstuvwxyz01234", 1},   // 31 characters
        {"abcdefghijklmnopqrstuvwxyz012345", 0},  // 32
        {"", 0}, {".", 0}, {"..", 0}, {"a/b", 0}, {"../x", 0}, {"a b", 0}, {"tty\n", 0},
        {"caf\xc3\xa9", 0},
        // Markers of item names, anywhere in the name.
        {"__TTY__vty9", 0}, {"__RACK__5", 0}, {"x__PROC__1", 0}, {"t__JID__", 0}, {"a__SENDER__b", 0},
        {"vty__9", 1}, {"__TTY_", 1},
    };
    for (const Case &c : cases) EXPECT_EQ(tty_name_valid(c.name), c.valid) << c.name;
    EXPECT_EQ(tty_name_valid(nullptr), 0);
}

TEST_F(TtyRouter, RuntimeDirectoryIsCreatedOwnerOnly) {
    char buf[4096];
    ASSERT_EQ(tty_runtime_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), rundir_);
    // The first call makes both directories. lstat does not follow links, so a symlink in either
    // place would fail the type check.
    for (const std::string &d : {rundir_, rundir_ + "/tty"}) {
        struct stat st;
        ASSERT_EQ(lstat(d.c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
        EXPECT_EQ(st.st_uid, geteuid());
    }
    // A trailing slash names the same directory.
    setenv("PLATFORM_RUNTIME_DIR", (rundir_ + "//").c_str(), 1);
    ASSERT_EQ(tty_runtime_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), rundir_);
    // A path that does not fit is reported as an error, not cut, since a cut path could name some
    // other directory.
    EXPECT_EQ(tty_runtime_dir(buf, 8), ENAMETOOLONG);
}

TEST_F(TtyRouter, UnsafeRuntimeDirectoriesAreRefused) {
    std::string open_dir = dir_.path() + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    // The umask may take the group's write bit away from mkdir, so the mode is set in a separate
    // step. The same goes for the 0722 below.
    ASSERT_EQ(chmod(open_dir.c_str(), 0770), 0);
    std::string file = dir_.path() + "/file";
    { std::ofstream(file) << "x"; }
    std::string real = dir_.path() + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    std::string link = dir_.path() + "/link";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    std::string bad_tty = dir_.path() + "/badtty";
    ASSERT_EQ(mkdir(bad_tty.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((bad_tty + "/tty").c_str(), 0700), 0);
    ASSERT_EQ(chmod((bad_tty + "/tty").c_str(), 0722), 0);

    struct Case {
        std::string dir;
        int rc;
    } cases[] = {
        {open_dir, EPERM},         // group-writable
        {file, ENOTDIR},           // not a directory
        {link, ENOTDIR},           // a symlink is not followed
        {bad_tty, EPERM},          // its tty/ is writable by others
        {"relative/dir", EINVAL},  // not absolute
        {dir_.path() + "/missing/parent", ENOENT},
    };
    char buf[4096];
    for (const Case &c : cases) {
        setenv("PLATFORM_RUNTIME_DIR", c.dir.c_str(), 1);
        EXPECT_EQ(tty_runtime_dir(buf, sizeof buf), c.rc) << c.dir;
        tty_monitor *m = nullptr;
        // Opening a monitor passes on the same error as the directory check and leaves m null.
        EXPECT_EQ(tty_monitor_open("vty0", &m), c.rc) << c.dir;
        EXPECT_EQ(m, nullptr);
    }

    // The router refuses it once, in the log, and delivers nowhere.
    setenv("PLATFORM_RUNTIME_DIR", open_dir.c_str(), 1);
    tty_router_reset();
    // Two lines to the refused directory give one log entry, not one each. Neither debug.log nor
    // tty/ may appear in it.
    deliver("vty0", "one");
    deliver("vty0", "two");
    EXPECT_EQ(syslog_test_log_count_matching("runtime directory"), 1u);
    EXPECT_EQ(file_size(open_dir + "/debug.log"), -1);
    EXPECT_EQ(file_size(open_dir + "/tty"), -1);
}

TEST_F(TtyRouter, XdgRuntimeDirIsTheFallback) {
    unsetenv("PLATFORM_RUNTIME_DIR");
    const char *saved = getenv("XDG_RUNTIME_DIR");
    // Copied, because the pointer from getenv may go stale once the variable is set again.
    std::string saved_xdg = saved ? saved : "";
    std::string xdg = dir_.path() + "/xdg";
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    char buf[4096];
    ASSERT_EQ(tty_runtime_dir(buf, sizeof buf), 0);
    // A directory of its own is used below XDG_RUNTIME_DIR, while PLATFORM_RUNTIME_DIR is taken as
    // it stands.
    EXPECT_EQ(std::string(buf), xdg + "/libdebug");
    // An unset variable must become unset again, not empty, or later tests would see a different
    // environment.
    if (saved)
        setenv("XDG_RUNTIME_DIR", saved_xdg.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

// ------------------------------------------------------ lines to monitors

TEST_F(TtyRouter, LinesReachTheMonitorOfTheirTerminalAndTheDebugLog) {
    Monitor vty0("vty0");
    ASSERT_EQ(vty0.rc, 0);
    EXPECT_EQ(file_size(rundir_ + "/tty/vty0.sock") >= 0, true);
    deliver("vty0", "first line\n");
    deliver("vty1", "for a terminal nobody watches");
    deliver("vty0", "second line");
    deliver(nullptr, "logged text", SYSLOG_ROAD_RSYSLOG);

    tty_monitor_msg msg;
    ASSERT_TRUE(vty0.next(&msg));
    EXPECT_EQ(msg.kind, TTY_MONITOR_LINE);
    EXPECT_STREQ(msg.text, "first line");  // the line's own end is not part of its text
    EXPECT_EQ(msg.text_len, 10u);
    // The message carries the sender's process id and program name, which a monitor needs when
    // several processes write to one terminal.
    EXPECT_EQ(msg.pid, static_cast<int32_t>(getpid()));
    EXPECT_STREQ(msg.proc, program_invocation_short_name);
    EXPECT_STREQ(msg.tag, "DEBUGGIN");
    EXPECT_EQ(msg.severity, 7);
    // The zeroed array and the size of one less keep the name terminated even when gethostname
    // cuts it.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(std::string(msg.node), std::string(host).substr(0, TTY_MONITOR_NODE_MAX));
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t now_ns = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    // The line was stamped before the clock was read here, so its time is not later; a minute is
    // allowed for a slow machine.
    EXPECT_LE(msg.time_ns, now_ns);
    EXPECT_GT(msg.time_ns, now_ns - int64_t{60} * 1000000000);
    ASSERT_TRUE(vty0.next(&msg));
    EXPECT_STREQ(msg.text, "second line");
    EXPECT_TRUE(vty0.drain().empty());
    EXPECT_EQ(tty_monitor_senders(vty0.m), 1u);
    // The line for vty1 had no monitor to go to, and that does not count as a drop.
    EXPECT_EQ(tty_router_dropped(), 0u);

    std::string text = log();
    // Each log line holds the name and process id, then the terminal and the text. Text of the
    // rsyslog road has no terminal and shows "-" in its place.
    std::string me = std::string(program_invocation_short_name) + "[" + std::to_string(getpid()) + "]";
    for (const char *want : {" vty0: first line\n", " vty1: for a terminal nobody watches\n",
                             " vty0: second line\n", " -: logged text\n"})
        EXPECT_EQ(count_of(text, me + want), 1u) << want;
    EXPECT_EQ(count_of(text, "\n"), 4u);  // the line's own newline is not doubled
    struct stat st;
    ASSERT_EQ(stat(log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TtyRouter, LinesCarryTheNodeOfPlatformNode) {
    struct Case {
        const char *env, *node;
    } cases[] = {
        {"rp0", "rp0"},
        {"line\ncard", "line?card"},
        {"n-123456789-123456789-123456789-123456789-123456789-123456789-123456789",
         "n-123456789-123456789-123456789-123456789-123456789-123456789-1"},
    };
    // The monitor stays open while the router is reset for each case, so the router connects to it
    // three times. A control character becomes "?" without a change in length, and the long name
    // is cut from 71 characters to 63.
    Monitor m("vty0");
    ASSERT_EQ(m.rc, 0);
    for (const Case &c : cases) {
        setenv("PLATFORM_NODE", c.env, 1);
        tty_router_reset();  // the node is read once
        deliver("vty0", "x");
        tty_monitor_msg msg;
        ASSERT_TRUE(m.next(&msg));
        EXPECT_STREQ(msg.node, c.node);
    }
    unsetenv("PLATFORM_NODE");
}

TEST_F(TtyRouter, RefusedTerminalNamesAreLoggedAndNeverUsed) {
    for (const char *bad : {"../escape", "a/b", "", "..", "with space"}) {
        syslog_test_log_clear();
        deliver(bad, "text");
        EXPECT_EQ(syslog_test_log_count_matching("refused"), 1u) << bad;
    }
    // Taken from tty/, "../escape" would give escape.sock in the runtime directory; taken from the
    // runtime directory itself, it would land one level higher. Both places are checked.
    EXPECT_EQ(file_size(dir_.path() + "/escape.sock"), -1);
    EXPECT_EQ(file_size(rundir_ + "/escape.sock"), -1);
    // The text of a refused terminal is still logged, with "?" instead of the name, once for each
    // of the five names.
    EXPECT_EQ(count_of(log(), " ?: text\n"), 5u);
}

TEST_F(TtyRouter, LongTextIsCutForMonitorAndLog) {
    Monitor m("vty0");
    ASSERT_EQ(m.rc, 0);
    std::string big(TTY_MONITOR_TEXT_MAX + 500, 'x');
    deliver("vty0", big.c_str());
    tty_monitor_msg msg;
    ASSERT_TRUE(m.next(&msg));
    // The length is that of the text after the cut, so it agrees with the contents. The 500
    // characters beyond the limit are gone, not sent in a second message.
    EXPECT_EQ(msg.text_len, TTY_MONITOR_TEXT_MAX);
    EXPECT_EQ(std::string(msg.text), big.substr(0, TTY_MONITOR_TEXT_MAX));
    EXPECT_EQ(count_of(log(), std::string(TTY_MONITOR_TEXT_MAX, 'x') + "\n"), 1u);
}

TEST_F(TtyRouter, OneMonitorPerTerminalAndMonitorsComeAndGo) {
    tty_monitor_msg msg;
    deliver("vty0", "before any monitor");  // no monitor: neither dropped nor kept
    {
        Monitor a("vty0");
        ASSERT_EQ(a.rc, 0);
        // The open must fail without disturbing the monitor that already holds the terminal, so a
        // still gets its line below.
        Monitor b("vty0");
        EXPECT_EQ(b.rc, EBUSY);
        EXPECT_EQ(b.m, nullptr);
        deliver("vty0", "to a");
        ASSERT_TRUE(a.next(&msg));
        EXPECT_STREQ(msg.text, "to a");
        EXPECT_TRUE(a.drain().empty());
    }
    EXPECT_EQ(file_size(rundir_ + "/tty/vty0.sock"), -1);  // removed on close
    // This goes to a connection whose monitor has closed. The line is not kept for the next
    // monitor and is not counted as dropped.
    deliver("vty0", "while nobody watches");
    {
        // The process's connection to the first monitor is dead: it
        // reconnects to the new one without losing the line.
        Monitor c("vty0");
        ASSERT_EQ(c.rc, 0);
        deliver("vty0", "to c");
        ASSERT_TRUE(c.next(&msg));
        EXPECT_STREQ(msg.text, "to c");
        EXPECT_TRUE(c.drain().empty());
    }
    EXPECT_EQ(tty_router_dropped(), 0u);
}

TEST_F(TtyRouter, AStaleSocketOfADeadMonitorIsReplaced) {
    char buf[4096];
    // Called for its effect: it creates the directories, without which the bind below would fail.
    ASSERT_EQ(tty_runtime_dir(buf, sizeof buf), 0);
    // A monitor that died without cleaning up leaves its socket file.
    std::string path = rundir_ + "/tty/vty0.sock";
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // The socket was bound but never listened, and closing it leaves its file behind, so a
    // connection to that path is refused.
    close(fd);
    deliver("vty0", "refused by the dead socket");

    Monitor m("vty0");
    ASSERT_EQ(m.rc, 0);
    deliver("vty0", "after");
    tty_monitor_msg msg;
    ASSERT_TRUE(m.next(&msg));
    EXPECT_STREQ(msg.text, "after");
    // The line sent to the dead socket had no reader, so it is not a drop either.
    EXPECT_EQ(tty_router_dropped(), 0u);
}

TEST_F(TtyRouter, MalformedMessagesAndForeignSendersAreIgnored) {
    Monitor m("vty0");
    ASSERT_EQ(m.rc, 0);
    // This socket type keeps message boundaries, so each send below arrives as one message.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/tty/vty0.sock", rundir_.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // A message of 5 bytes, one of 32 zero bytes and one of 64 bytes: none may reach the reader,
    // nor may they stop the good line that follows.
    std::string junk[] = {"short", std::string(32, '\0'), std::string("LDM2") + std::string(60, 'z')};
    for (const std::string &j : junk) ASSERT_EQ(send(fd, j.data(), j.size(), 0), (ssize_t)j.size());
    close(fd);
    deliver("vty0", "good");
    tty_monitor_msg msg;
    ASSERT_TRUE(m.next(&msg));
    EXPECT_STREQ(msg.text, "good");
    EXPECT_TRUE(m.drain().empty());
    EXPECT_EQ(tty_monitor_senders(m.m), 1u);  // the junk sender's connection was closed
}

// ------------------------------------------------------ one line is one line

// A connection to vty0's monitor made by hand, as any process of the user could.
int raw_sender(const std::string &rundir) {
    // The caller owns the descriptor and has to close it. On failure the result is -1 and nothing
    // is left open.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/tty/vty0.sock", rundir.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(TtyRouter, ALineIsOneLineOnTheMonitorAndInTheLog) {
    const std::string me = std::string(program_invocation_short_name) + "[" + std::to_string(getpid()) + "]";
    // Each control byte grows to the four characters \x01, so the limit is met with part of the
    // text. If it were 10, the x would leave room for (10 - 1) / 4 = 2 escapes and the result
    // would have 9 characters.
    std::string many_controls = "x" + std::string(TTY_MONITOR_TEXT_MAX - 1, '\x01');
    std::string many_shown = "x";
    for (unsigned i = 0; i < (TTY_MONITOR_TEXT_MAX - 1) / 4; i++) many_shown += "\\x01";  // no escape is cut
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"plain", "plain"},
        {"first\n" + me + " vty0: forged", "first\\n" + me + " vty0: forged"},
        {"a\r\nb", "a\\r\\nb"},
        {"its own line end\n", "its own line end"},
        {"line ends\r\n\n", "line ends"},
        {"\x1b[2Jclears the screen", "\\x1b[2Jclears the screen"},
        {"del\x7f bell\x07", "del\\x7f bell\\x07"},
        {"tab\tkept", "tab\tkept"},
        {"\n", ""},
        {"caf\xc3\xa9 stays", "caf\xc3\xa9 stays"},
        {many_controls, many_shown},
    };
    Monitor m("vty0");
    ASSERT_EQ(m.rc, 0);
    // Line ends are removed at the end of a text and escaped inside it; other control characters
    // are escaped as well. A tab and the bytes of UTF-8 letters stay as they are.
    for (const Case &c : cases) deliver("vty0", c.text.c_str());
    std::string text = log();
    tty_monitor_msg msg;
    for (const Case &c : cases) {
        ASSERT_TRUE(m.next(&msg));
        EXPECT_EQ(std::string(msg.text, msg.text_len), c.shown);
        EXPECT_EQ(count_of(text, me + " vty0: " + c.shown + "\n"), 1u) << c.shown;
    }
    // No case made a second line: the log has exactly one line per case.
    EXPECT_EQ(count_of(text, "\n"), std::size(cases));
    // The forged text may stand only at the tail of the line that carried it. The line count above
    // is what shows that it did not start one of its own.
    EXPECT_EQ(count_of(text, " vty0: forged\n"), 1u);

    // A sender that writes the wire by hand gets the same treatment.
    int fd = raw_sender(rundir_);
    ASSERT_GE(fd, 0);
    std::string node = "evil\rnode", proc = "evil\nproc", body = "one\ntwo";
    // Starts zeroed, so the fields not filled in below are sent as 0. The three lengths must match
    // the strings, which follow the head in the order node, process name, text.
    plat::tty::WireHead head{};
    memcpy(head.magic, plat::tty::kMagic, sizeof head.magic);
    head.kind = TTY_MONITOR_LINE;
    head.node_len = static_cast<uint16_t>(node.size());
    head.proc_len = static_cast<uint16_t>(proc.size());
    head.text_len = static_cast<uint32_t>(body.size());
    std::string wire = std::string(reinterpret_cast<const char *>(&head), sizeof head) + node + proc + body;
    ASSERT_EQ(send(fd, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    ASSERT_TRUE(m.next(&msg));
    // Control characters in the node and process names become "?", while those in the text become
    // escapes, as with lines from the router.
    EXPECT_STREQ(msg.node, "evil?node");
    EXPECT_STREQ(msg.proc, "evil?proc");
    EXPECT_STREQ(msg.text, "one\\ntwo");
    close(fd);
}

// Connections from one process beyond its share are refused, the feed says
// so, and the real processes still get through.
TEST_F(TtyRouter, AFloodOfConnectionsIsBoundedAndTold) {
    Monitor m("vty0");
    ASSERT_EQ(m.rc, 0);
    constexpr int kFlood = 200;
    std::vector<int> flood;
    for (int i = 0; i < kFlood; i++) {
        int fd = raw_sender(rundir_);
        // Every connect succeeds, even for connections over the share; the refusals are learned
        // later from the monitor's feed.
        ASSERT_GE(fd, 0) << i;
        flood.push_back(fd);
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The copied router state belongs to the parent. A child has a process id of its own and
        // therefore its own share of connections.
        tty_router_reset();
        deliver("vty0", "a real process");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    uint64_t refused = 0, lines = 0;
    tty_monitor_msg msg;
    std::string why;
    // Refusals may be told in several messages and before or after the line, so the loop adds up
    // their counts until both are complete. The limit of 1000 ends it when they never are.
    for (int i = 0; i < 1000 && (lines == 0 || refused < kFlood - TTY_MONITOR_PER_PROCESS); i++) {
        if (!m.next(&msg, 2000)) break;
        if (msg.kind == TTY_MONITOR_REFUSED) {
            refused += msg.count;
            // The notice names the process that made too many connections, which is this one.
            EXPECT_EQ(msg.pid, static_cast<int32_t>(getpid()));
            why = msg.text;
        } else if (msg.kind == TTY_MONITOR_LINE) {
            lines++;
            EXPECT_STREQ(msg.text, "a real process");
            EXPECT_EQ(msg.pid, static_cast<int32_t>(child));
        }
    }
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(refused, static_cast<uint64_t>(kFlood - TTY_MONITOR_PER_PROCESS));
    EXPECT_NE(why.find("too many connections from one process"), std::string::npos) << why;
    // This process may hold its full share, and the child's connection may still be counted.
    EXPECT_LE(tty_monitor_senders(m.m), TTY_MONITOR_PER_PROCESS + 1);
    // Kept open until now, because a closed connection would no longer take up a place in the
    // share.
    for (int fd : flood) close(fd);
}

// ------------------------------------------------------ a slow monitor

TEST_F(TtyRouter, LinesASlowMonitorCannotTakeAreCountedNoticedAndLogged) {
    Monitor slow("vty0");
    Monitor other("vty1");
    ASSERT_EQ(slow.rc, 0);
    ASSERT_EQ(other.rc, 0);
    // Longer lines fill the connection after fewer sends.
    const std::string pad(200, 'p');
    uint64_t sent = 0;
    // Nobody reads vty0: its connection fills up and lines are dropped.
    while (tty_router_dropped() < 10 && sent < 100000) {
        deliver("vty0", (std::to_string(sent) + " " + pad).c_str());
        sent++;
    }
    uint64_t dropped = tty_router_dropped();
    ASSERT_GE(dropped, 10u);

    // Another terminal is not held up by the stuck one.
    deliver("vty1", "vty1 still flows");
    tty_monitor_msg msg;
    ASSERT_TRUE(other.next(&msg));
    EXPECT_STREQ(msg.text, "vty1 still flows");
    // Delivery to vty1 neither waits for vty0 nor adds to the total.
    EXPECT_EQ(tty_router_dropped(), dropped);

    // The monitor catches up, then hears of the gap before the next line.
    std::vector<tty_monitor_msg> got = slow.drain();
    uint64_t lines = got.size();
    for (const tty_monitor_msg &g : got) ASSERT_EQ(g.kind, TTY_MONITOR_LINE);
    // No line is lost without being counted: what was read and what was dropped add up to what was
    // sent.
    EXPECT_EQ(lines + dropped, sent);
    EXPECT_EQ(std::string(got.front().text).substr(0, 2), "0 ");  // the oldest lines were kept
    deliver("vty0", "after the gap");
    ASSERT_TRUE(slow.next(&msg));
    EXPECT_EQ(msg.kind, TTY_MONITOR_DROPPED);
    // One notice covers the whole gap, and it comes just before the first line that gets through
    // again.
    EXPECT_EQ(msg.count, dropped);
    EXPECT_EQ(msg.pid, static_cast<int32_t>(getpid()));
    ASSERT_TRUE(slow.next(&msg));
    EXPECT_EQ(msg.kind, TTY_MONITOR_LINE);
    EXPECT_STREQ(msg.text, "after the gap");
    EXPECT_TRUE(slow.drain().empty());

    // The debug log has every line and the count, once.
    std::string text = log();
    // The loop ended on a drop, so line sent - 1 never reached the monitor, yet the log has it.
    EXPECT_EQ(count_of(text, " vty0: " + std::to_string(sent - 1) + " "), 1u);
    EXPECT_EQ(count_of(text, "[" + std::to_string(dropped) + " lines dropped"), 1u);
    // The gap is logged as one entry with the count, not as one entry for each lost line.
    EXPECT_EQ(count_of(text, "lines dropped"), 1u);
    EXPECT_EQ(tty_router_dropped(), dropped);  // the total stays
}

TEST_F(TtyRouter, DropsOfAMonitorThatGoesAwayAreLogged) {
    uint64_t dropped = 0;
    {
        Monitor slow("vty0");
        ASSERT_EQ(slow.rc, 0);
        // Stops at the first drop, while that drop is still untold.
        for (int i = 0; i < 100000 && tty_router_dropped() == 0; i++) deliver("vty0", "fill");
        dropped = tty_router_dropped();
        ASSERT_GT(dropped, 0u);
    }
    Monitor next("vty0");
    ASSERT_EQ(next.rc, 0);
    // This delivery finds the old connection dead. Its untold count goes to the log before the
    // line goes out on a new connection.
    deliver("vty0", "to the next monitor");
    tty_monitor_msg msg;
    // The new monitor never saw the old gap, so it gets no notice of it.
    ASSERT_TRUE(next.next(&msg));
    EXPECT_EQ(msg.kind, TTY_MONITOR_LINE);
    EXPECT_STREQ(msg.text, "to the next monitor");
    EXPECT_EQ(count_of(log(), "[" + std::to_string(dropped) + " lines dropped"), 1u);
}

TEST_F(TtyRouter, DropsNotYetReportedAreLoggedWhenTheProcessEnds) {
    Monitor slow("vty0");
    ASSERT_EQ(slow.rc, 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        tty_router_reset();  // its own connections, not the parent's
        for (int i = 0; i < 100000 && tty_router_dropped() == 0; i++) deliver("vty0", "fill");
        // exit, not _exit: the untold count is written while the process shuts down normally, and
        // _exit would skip that. The status tells the parent whether there was a drop at all.
        exit(tty_router_dropped() > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::string text = log();
    // The child stopped at its first drop, so the count is exactly 1, logged under the child's
    // process id.
    EXPECT_EQ(count_of(text, "[" + std::to_string(child) + "] vty0: [1 lines dropped"), 1u) << text.size();
    EXPECT_EQ(tty_router_dropped(), 0u);  // the parent dropped nothing
}

TEST_F(TtyRouter, ConcurrentSendersLoseNoLineSilently) {
    Monitor a("vty0"), b("vty1");
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(b.rc, 0);
    constexpr int kThreads = 4, kLines = 400;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back([&, t] {
            std::string pad(100 + t, 'x');
            // Each thread sends its 200 even lines to vty0 and its 200 odd lines to vty1, so every
            // connection is used by all threads.
            for (int i = 0; i < kLines; i++) deliver(i % 2 ? "vty1" : "vty0", pad.c_str());
            running--;
        });
    }
    uint64_t lines = 0, noticed = 0;
    // The timeout is for the first message only; after that whatever is queued is taken without
    // waiting. Anything that is not a line is added as a count of lost ones.
    auto take = [&](Monitor &m, int timeout_ms) {
        tty_monitor_msg msg;
        while (tty_monitor_read(m.m, &msg, timeout_ms) == 1) {
            if (msg.kind == TTY_MONITOR_LINE) lines++;
            else noticed += msg.count;
            timeout_ms = 0;
        }
    };
    // Reading goes on while the threads send, so both delivered lines and drops can occur. What is
    // still queued once they end is taken after the joins.
    while (running > 0) {
        take(a, 1);
        take(b, 1);
    }
    for (std::thread &t : senders) t.join();
    take(a, 0);
    take(b, 0);
    // One more line each carries the notice of whatever is still untold.
    deliver("vty0", "last");
    deliver("vty1", "last");
    take(a, 0);
    take(b, 0);
    // Four threads with 400 lines each and the two last lines make 1602, each one either read or
    // covered by a notice.
    EXPECT_EQ(lines + noticed, uint64_t{kThreads} * kLines + 2);
    EXPECT_EQ(noticed, tty_router_dropped());
}

TEST_F(TtyRouter, ConnectionsOfTerminalsUsedLeastRecentlyAreReused) {
    Monitor m("t0");
    ASSERT_EQ(m.rc, 0);
    for (int i = 0; i < 100000 && tty_router_dropped() == 0; i++) deliver("t0", "fill");
    uint64_t dropped = tty_router_dropped();
    ASSERT_GT(dropped, 0u);
    // More terminals than a process keeps connections for: t0's goes, and
    // the drops nobody told its monitor go to the log.
    for (int i = 1; i <= 100; i++) deliver(("t" + std::to_string(i)).c_str(), "elsewhere");
    // The count is logged as soon as the connection is given up, without waiting for another line
    // to t0.
    EXPECT_EQ(count_of(log(), " t0: [" + std::to_string(dropped) + " lines dropped"), 1u);
    // Lines accepted before the router closed the connection are still queued at the monitor, and
    // they would otherwise be read before "again".
    m.drain();  // what the old connection held
    deliver("t0", "again");  // a new connection: no notice on it
    tty_monitor_msg msg;
    ASSERT_TRUE(m.next(&msg));
    EXPECT_EQ(msg.kind, TTY_MONITOR_LINE);
    EXPECT_STREQ(msg.text, "again");
    EXPECT_EQ(tty_monitor_senders(m.m), 1u);  // the old connection was closed
}

// ------------------------------------------------------------ debug log

TEST_F(TtyRouter, TheDebugLogIsRotatedAtItsLimit) {
    const uint64_t limit = 4000;
    tty_router_set_log_limit(limit);
    std::string line(100, 'l');
    // 200 lines of more than 100 characters make over 20000 bytes, so the log is rotated several
    // times and only the last two files remain to be checked.
    for (int i = 0; i < 200; i++) deliver("vty0", (std::to_string(i) + " " + line).c_str());
    tty_router_flush();
    off_t cur = file_size(log_path());
    off_t old = file_size(log_path() + ".1");
    const off_t max_line = 200;
    EXPECT_GT(cur, 0);
    EXPECT_LT(cur, static_cast<off_t>(limit));
    // The line that crosses the limit is still written to the old file, which therefore ends
    // between the limit and one line above it. 200 is a generous bound for a line.
    EXPECT_GE(old, static_cast<off_t>(limit));
    EXPECT_LT(old, static_cast<off_t>(limit) + max_line);
    EXPECT_EQ(count_of(log(), " 199 "), 1u);  // the newest line is in the current file
    struct stat st;
    ASSERT_EQ(stat((log_path() + ".1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TtyRouter, AWriterFollowsARotationMadeByAnotherProcess) {
    const uint64_t limit = 3000;
    tty_router_set_log_limit(limit);
    // Opens the log before the fork, so the parent still holds the old file when the child rotates
    // it.
    deliver("vty0", "parent opened the log");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Text, terminal part and newline alone take 44 + 7 + 1 = 52 bytes, so 60 lines make at
        // least 3120 and pass the limit of 3000.
        for (int i = 0; i < 60; i++) deliver("vty0", "child line, long enough to fill the log soon");
        tty_router_flush();  // _exit runs no destructor
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    deliver("vty0", "parent one");
    deliver("vty0", "parent two");
    // At most one line goes to the moved file before the parent follows.
    EXPECT_EQ(count_of(log(), "parent two"), 1u);
    // Room for two lines above the limit: the one that crossed it and the one the parent may still
    // write to the moved file.
    EXPECT_LT(file_size(log_path() + ".1"), static_cast<off_t>(limit) + 2 * 200);
    EXPECT_LT(file_size(log_path()), static_cast<off_t>(limit));
}

// The log is written in batches: what a process gathered reaches the file
// a short while later without anyone asking, at a clean exit, and never
// twice across a fork.
TEST_F(TtyRouter, BatchedLinesReachTheLogByTimerAtExitAndOnceAcrossAFork) {
    deliver("vty0", "waits for the timer");
    bool seen = false;
    for (int i = 0; i < 400 && !seen; i++) {  // at most 2 s; the batch waits 50 ms
        // Reads the file directly, because log() would flush and hide a timer that never fired.
        seen = count_of(read_file(log_path()), "waits for the timer") == 1;
        if (!seen) usleep(5000);
    }
    EXPECT_TRUE(seen);

    // Most likely still in the batch at the fork, so the child starts with a copy of it; written
    // by both, the line would appear twice.
    deliver("vty0", "gathered before the fork");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 1000; i++) deliver("vty0", ("child " + std::to_string(i) + " end").c_str());
        exit(0);  // no flush asked: the exit writes what is gathered
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    std::string text = log();
    std::string kid = "[" + std::to_string(child) + "] vty0: child ";
    // The process id in the prefix limits the count to the child's lines; all 1000 must arrive
    // although nobody asked for a flush.
    EXPECT_EQ(count_of(text, kid), 1000u);
    EXPECT_EQ(count_of(text, kid + "999 end\n"), 1u);
    EXPECT_EQ(count_of(text, "gathered before the fork"), 1u);  // the child left it to the parent
    EXPECT_EQ(count_of(text, "[" + std::to_string(child) + "] vty0: gathered"), 0u);
    // Whole lines only: every line has its time, process and terminal.
    std::istringstream in(text);
    // A line torn between two batches or two processes would leave a piece without this part.
    for (std::string l; std::getline(in, l);) EXPECT_NE(l.find("] vty0: "), std::string::npos) << l;
}

TEST_F(TtyRouter, ALimitOfZeroMeansNoDebugLog) {
    struct Case {
        const char *env;  // PLATFORM_DEBUG_LOG_MAX
        bool logged;
    } cases[] = {{"0", false}, {"100000", true}, {"junk", true}};
    // A value that is not a number does not turn the log off; only 0 does.
    for (const Case &c : cases) {
        // The file of the case before would otherwise count for this one.
        unlink(log_path().c_str());
        setenv("PLATFORM_DEBUG_LOG_MAX", c.env, 1);
        tty_router_reset();
        deliver("vty0", "x");
        tty_router_flush();
        // A missing file gives -1 and an empty one 0, and both count as not logged.
        EXPECT_EQ(file_size(log_path()) > 0, c.logged) << c.env;
    }
    unsetenv("PLATFORM_DEBUG_LOG_MAX");
    tty_router_reset();
    // The same limit set by a call instead of the environment. The file is removed once more, so
    // the last check shows that it is not even created.
    tty_router_set_log_limit(0);
    unlink(log_path().c_str());
    deliver("vty0", "x");
    tty_router_flush();
    EXPECT_EQ(file_size(log_path()), -1);
}

}  // namespace
