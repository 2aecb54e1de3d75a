// System log and terminal router: log sinks and capture, the evsyslog and
// rsyslog roads, terminal sinks, the default per-terminal files and stdout.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/syslog.h"
#include "platform/test/syslog_ctl.h"

// Sends messages through the logging calls and checks where each one lands: the captured log, the
// captured terminal records, registered sinks, a file per terminal or standard output. These
// places are process-wide, so the Syslog fixture switches both captures on and empties them before
// a test, then removes the sinks it knows of and switches the captures off. Text goes in through
// vo_syslog, rsyslog or ev and is read back through the syslog_test_ calls, Kept or read_file.
// Tests of real output must first switch off the capture in its way. The layout asserts stop the
// build if a checked field of syslog_record moves.
static_assert(offsetof(syslog_record, tag) == 48);
static_assert(offsetof(syslog_record, severity) == 116);
static_assert(offsetof(syslog_record, ttys) == 164);
// The total size is held as well, so a field added after ttys cannot slip past the offset checks
// above.
static_assert(sizeof(syslog_record) == SYSLOG_RECORD_SIZE);

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, just like an empty file, so a test that
// must tell the two apart uses stat.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Turns a plain argument list into the va_list that evsyslog takes and passes its result back. The
// list is used for this one call, because it may not be read again after the callee has walked it.
int ev(syslog_record *rec, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = evsyslog(rec, fmt, ap);
    va_end(ap);
    return rc;
}

// Zeroing first leaves every field not set here at zero. snprintf cuts a value that is too long
// and keeps the closing NUL, so tests that need a field filled to its last byte write the bytes
// themselves.
syslog_record record(const char *ttys, const char *tag = "DEBUGGIN", int severity = 7) {
    syslog_record r;
    memset(&r, 0, sizeof r);
    snprintf(r.tag, sizeof r.tag, "%s", tag);
    r.severity = severity;
    snprintf(r.ttys, sizeof r.ttys, "%s", ttys);
    return r;
}

// A terminal sink that keeps what it is given.
struct Kept {
    // Sinks run on the thread that prints, so the pushes and size() take this lock.
    std::mutex mu;
    // Entry i of each vector comes from the same sink call, until a test clears ttys alone; after
    // that the indexes no longer match.
    std::vector<std::string> ttys, texts, tags;
    std::vector<int> severities;
    std::vector<uint32_t> roads;
    static void sink(const syslog_tty_line *l, void *p) {
        auto *k = static_cast<Kept *>(p);
        std::lock_guard<std::mutex> g(k->mu);
        // A std::string cannot be built from a null pointer, and the marker also keeps "no
        // terminal" apart from an empty name.
        k->ttys.push_back(l->tty ? l->tty : "(null)");
        k->texts.push_back(l->text);
        k->tags.push_back(l->tag);
        k->severities.push_back(l->severity);
        k->roads.push_back(l->road);
    }
    size_t size() {
        std::lock_guard<std::mutex> g(mu);
        return ttys.size();
    }
};

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/platform_syslog_XXXXXX";
        const char *d = mkdtemp(tmpl);
        path_ = d ? d : "";
    }
    // Removes the directory with whatever the test left in it. The result is ignored, so a failed
    // clean-up does not fail the test.
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        int rc = system(cmd.c_str());
        (void)rc;
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class Syslog : public ::testing::Test {
protected:
    // Discard mode goes off first because it would swallow lines before either capture saw them.
    // The clears then drop what an earlier test left.
    void SetUp() override {
        syslog_test_discard_tty(0);
        syslog_test_capture_log(1);
        syslog_test_log_clear();
        syslog_test_capture_tty(1);
        syslog_test_tty_clear();
    }
    void TearDown() override {
        // The sinks' contexts are mostly locals of the test body and are already destroyed here,
        // so nothing may be printed before this loop has finished.
        for (uint32_t id : sinks_) syslog_remove_tty_sink(id);
        syslog_test_discard_tty(0);
        syslog_test_capture_tty(0);
        syslog_test_tty_clear();
        syslog_test_capture_log(0);
        syslog_test_log_clear();
        // Undoes a file sink set by a test, so that later messages are not written to a path in a
        // removed directory.
        syslog_set_sink(SYSLOG_SINK_NONE, nullptr);
        unsetenv("PLATFORM_TTY_DIR");
    }
    // Remembers the id so that TearDown can remove the sink. Id 0 means the sink was refused and
    // is not kept. A test may still remove the sink itself, since a second removal does nothing.
    uint32_t add_sink(syslog_tty_sink_fn fn, void *ctx) {
        uint32_t id = syslog_add_tty_sink(fn, ctx);
        if (id != 0) sinks_.push_back(id);
        return id;
    }
    // Copies the captured records in index order. One that cannot be fetched is left out, so
    // callers check the size before they index.
    std::vector<syslog_test_tty_rec> records() {
        std::vector<syslog_test_tty_rec> out;
        for (uint32_t i = 0; i < syslog_test_tty_count(); i++) {
            syslog_test_tty_rec r;
            if (syslog_test_tty_get(i, &r) == 0) out.push_back(r);
        }
        return out;
    }
    std::vector<uint32_t> sinks_;
};

// ------------------------------------------------------------ vo_syslog

TEST_F(Syslog, VoSyslogFormatsOneLinePerMessage) {
    // The result is the length of the formatted text: "debug_x: " is 9 characters, "failed to
    // malloc " 17 and "42" 2, which makes 28.
    EXPECT_EQ(vo_syslog(7, "%s: failed to malloc %d", "debug_x", 42), 28);
    EXPECT_EQ(vo_syslog(3, "plain\n"), 6);
    ASSERT_EQ(syslog_test_log_count(), 2u);
    int sev = -1;
    EXPECT_STREQ(syslog_test_log_line(0, &sev), "debug_x: failed to malloc 42");
    EXPECT_EQ(sev, 7);
    EXPECT_STREQ(syslog_test_log_line(1, &sev), "plain\n") << "kept as formatted";
    EXPECT_EQ(sev, 3);
    // Valid indexes end at count - 1, so with two lines index 2 gives null.
    EXPECT_EQ(syslog_test_log_line(2, &sev), nullptr);
    EXPECT_EQ(syslog_test_log_find("malloc"), 0);
    EXPECT_EQ(syslog_test_log_find("absent"), -1);
    EXPECT_EQ(syslog_test_log_find(nullptr), -1);
    // Lines are counted, not occurrences: "a" stands twice in the first line and once in the
    // second, yet the result is 2.
    EXPECT_EQ(syslog_test_log_count_matching("a"), 2u);
    EXPECT_EQ(syslog_test_log_count_matching(nullptr), 0u);
    syslog_test_log_clear();
    EXPECT_EQ(syslog_test_log_count(), 0u);
}

TEST_F(Syslog, BadInputLogsNothing) {
    EXPECT_EQ(vo_syslog(7, nullptr), -1);
    // The values -1 and 8 lie just outside the severity range 0 to 7, and 1000 lies far outside
    // it.
    for (int sev : {-1, 8, 1000}) {
        EXPECT_EQ(vo_syslog(sev, "x"), -1) << sev;
        EXPECT_EQ(rsyslog(sev, "x"), -1) << sev;
    }
    EXPECT_EQ(rsyslog(7, nullptr), -1);
    // An empty list is enough, because "x" has no conversion that would read an argument.
    va_list none{};
    EXPECT_EQ(evsyslog(nullptr, "x", none), -1);
    syslog_record r = record("T1");
    EXPECT_EQ(evsyslog(&r, nullptr, none), -1);
    // A refused call must leave no trace in either capture, not merely return -1.
    EXPECT_EQ(syslog_test_log_count(), 0u);
    EXPECT_EQ(syslog_test_tty_count(), 0u);
    syslog_test_tty_rec out;
    EXPECT_EQ(syslog_test_tty_get(0, &out), -1);
    EXPECT_EQ(syslog_test_tty_get(0, nullptr), -1);
    EXPECT_EQ(syslog_test_tty_lines_for(nullptr), 0u);
}

TEST_F(Syslog, LongMessagesAreKeptWhole) {
    std::string big(10000, 'q');
    // 10000 characters and two brackets make 10002. A fixed buffer on the way would show in the
    // returned length or in the kept text.
    EXPECT_EQ(vo_syslog(6, "<%s>", big.c_str()), 10002);
    ASSERT_EQ(syslog_test_log_count(), 1u);
    EXPECT_EQ(std::string(syslog_test_log_line(0, nullptr)), "<" + big + ">");
}

TEST_F(Syslog, FileSinkWritesLinesAndRefusesBadSettings) {
    TempDir dir;
    syslog_test_capture_log(0);
    std::string path = dir.file("log");
    ASSERT_EQ(syslog_set_sink(SYSLOG_SINK_FILE, path.c_str()), 0);
    vo_syslog(4, "first %d", 1);
    vo_syslog(5, "second\n");  // has its newline: none added
    rsyslog(6, "third %s");
    // Each line starts with its severity in angle brackets and ends in exactly one newline. The
    // sink is still open here, so the text must have reached the file by the time each call
    // returned.
    EXPECT_EQ(read_file(path), "<4> first 1\n<5> second\n<6> third %s\n");

    // An unknown kind, a null path, an empty path and a path that cannot be opened are all
    // refused. The new setting has to be checked before the old sink is let go, or the next
    // message would be lost.
    EXPECT_EQ(syslog_set_sink(99, nullptr), -1);
    EXPECT_EQ(syslog_set_sink(SYSLOG_SINK_FILE, nullptr), -1);
    EXPECT_EQ(syslog_set_sink(SYSLOG_SINK_FILE, ""), -1);
    EXPECT_EQ(syslog_set_sink(SYSLOG_SINK_FILE, dir.file("no/such/dir/log").c_str()), -1);
    vo_syslog(7, "still here");
    EXPECT_EQ(read_file(path), "<4> first 1\n<5> second\n<6> third %s\n<7> still here\n")
        << "a refused setting changed the sink";

    ASSERT_EQ(syslog_set_sink(SYSLOG_SINK_NONE, nullptr), 0);
    vo_syslog(7, "dropped");
    EXPECT_EQ(read_file(path).find("dropped"), std::string::npos);
}

// PLATFORM_LOG is read at the first message: checked in fresh processes.
TEST_F(Syslog, PlatformLogSettingChoosesTheSink) {
    // Each case starts this test binary again and runs only SyslogChild. That test has no fixture,
    // so no capture or sink setting comes before its first message.
    TempDir dir;
    struct Case {
        std::string setting;
        bool to_file;   // expect the line in the file named by the setting
        bool to_stderr; // expect it on standard error
    };
    std::string file = dir.file("from_env");
    const Case cases[] = {
        {"file:" + file, true, false},
        {"none", false, false},
        {"stderr", false, true},
        {"bogus", false, true},
        {"file:" + dir.file("no/dir/x"), false, true},  // cannot open: standard error
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        // The first case leaves a line in this file, which would make the later cases look as if
        // they had written there. The error file needs no such step, since it is opened with
        // O_TRUNC.
        unlink(file.c_str());
        std::string err = dir.file("stderr");
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            int null = open("/dev/null", O_WRONLY);
            // The child's own test report goes to standard output and is thrown away.
            dup2(null, 1);
            // Set in the forked copy, so the parent's environment stays as it was while the new
            // program image inherits the value.
            setenv("PLATFORM_LOG", c.setting.c_str(), 1);
            // The parent's settings are inherited: start from the environment.
            execl("/proc/self/exe", "syslog_child", "--gtest_filter=SyslogChild.*", "--gtest_also_run_disabled_tests",
                  static_cast<char *>(nullptr));
            // Reached only when execl fails. The status 127 then fails the exit check in the
            // parent, and _exit skips the exit handlers and buffered output inherited from it.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // The child exits with 0 wherever its line went, so this only shows that it ran; the two
        // files decide the case.
        ASSERT_EQ(WEXITSTATUS(status), 0);
        std::string in_file = read_file(file), in_err = read_file(err);
        EXPECT_EQ(in_file.find("hello from the child") != std::string::npos, c.to_file) << in_file;
        EXPECT_EQ(in_err.find("hello from the child") != std::string::npos, c.to_stderr) << in_err;
    }
}

// Run only by the test above, in a process of its own.
TEST(SyslogChild, DISABLED_LogOnce) { vo_syslog(5, "hello from the child"); }

// ------------------------------------------------------------ rsyslog

TEST_F(Syslog, RsyslogTextIsNeverAFormat) {
    Kept k;
    ASSERT_NE(add_sink(Kept::sink, &k), 0u);
    // As a format this text would make %s read and %n write through arguments that do not exist.
    // Success is 0 here, not a length as with vo_syslog.
    EXPECT_EQ(rsyslog(5, "100% %s %n %d"), 0);
    ASSERT_EQ(syslog_test_log_count(), 1u);
    int sev = 0;
    EXPECT_STREQ(syslog_test_log_line(0, &sev), "100% %s %n %d");
    EXPECT_EQ(sev, 5);
    // One rsyslog call gives both a log line and a terminal record, unlike evsyslog, which leaves
    // the log alone.
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].text, "100% %s %n %d");
    EXPECT_STREQ(recs[0].tag, "");
    EXPECT_STREQ(recs[0].ttys, "");
    EXPECT_EQ(recs[0].road, SYSLOG_ROAD_RSYSLOG);
    EXPECT_EQ(recs[0].severity, 5);
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(k.ttys[0], "(null)") << "no terminal on the rsyslog road";
    EXPECT_EQ(k.texts[0], "100% %s %n %d");
    EXPECT_EQ(k.roads[0], SYSLOG_ROAD_RSYSLOG);
}

// ------------------------------------------------------------ evsyslog

TEST_F(Syslog, EvsyslogDeliversOncePerTerminalOfTheGroup) {
    Kept k;
    ASSERT_NE(add_sink(Kept::sink, &k), 0u);
    syslog_record r = record("T1 con0_0_0");
    EXPECT_EQ(ev(&r, "ospf %s %d", "adj", 3), 0);
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u) << "one record per call";
    EXPECT_STREQ(recs[0].tag, "DEBUGGIN");
    EXPECT_STREQ(recs[0].ttys, "T1 con0_0_0");
    EXPECT_STREQ(recs[0].text, "ospf adj 3");
    EXPECT_EQ(recs[0].severity, 7);
    EXPECT_EQ(recs[0].road, SYSLOG_ROAD_EVSYSLOG);
    // The count goes by single names in the group, so the one record "T1 con0_0_0" counts for T1
    // and also for con0_0_0.
    EXPECT_EQ(syslog_test_tty_lines_for("T1"), 1u);
    EXPECT_EQ(syslog_test_tty_lines_for("con0_0_0"), 1u);
    EXPECT_EQ(syslog_test_tty_lines_for("T2"), 0u);
    // The sink is called once per name, in the order of the field, so one call with two terminals
    // gives two entries.
    EXPECT_EQ(k.ttys, (std::vector<std::string>{"T1", "con0_0_0"}));
    EXPECT_EQ(k.texts, (std::vector<std::string>{"ospf adj 3", "ospf adj 3"}));
    EXPECT_EQ(k.tags[0], "DEBUGGIN");
    EXPECT_EQ(syslog_test_log_count(), 0u) << "debug text is not a log line";
    syslog_test_tty_clear();
    EXPECT_EQ(syslog_test_tty_lines_for("T1"), 0u);
    EXPECT_EQ(syslog_test_tty_count(), 0u);
}

TEST_F(Syslog, TerminalFieldIsSplitOnSpacesAndBoundedByItsWidth) {
    Kept k;
    ASSERT_NE(add_sink(Kept::sink, &k), 0u);
    // Leading, doubled and trailing spaces must not yield empty names: "  a  b " gives just "a"
    // and "b".
    syslog_record r = record("  a  b ");
    ev(&r, "x");
    EXPECT_EQ(k.ttys, (std::vector<std::string>{"a", "b"}));

    // Fields filled to the end without a NUL stay within the record.
    k.ttys.clear();
    memset(r.tag, 'G', sizeof r.tag);
    memset(r.ttys, 'z', sizeof r.ttys);
    ev(&r, "y");
    ASSERT_EQ(k.ttys.size(), 1u);
    EXPECT_EQ(k.ttys[0], std::string(sizeof r.ttys, 'z'));
    // The tags were not cleared with ttys and still hold the two entries of the first call, so the
    // new one is taken from the back.
    EXPECT_EQ(k.tags.back(), std::string(sizeof r.tag, 'G'));

    // No terminal named: nothing delivered, the call is still recorded.
    k.ttys.clear();
    syslog_record none = record("");
    EXPECT_EQ(ev(&none, "z"), 0);
    EXPECT_TRUE(k.ttys.empty());
}

TEST_F(Syslog, LongDebugTextReachesSinksWholeAndCaptureCut) {
    Kept k;
    ASSERT_NE(add_sink(Kept::sink, &k), 0u);
    std::string big(9000, 'w');
    syslog_record r = record("T1");
    ev(&r, "%s!", big.c_str());
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(k.texts[0], big + "!");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    // The sink gets all 9001 characters, while a captured record has a fixed text field and keeps
    // one byte less than its size, for the NUL.
    EXPECT_EQ(strlen(recs[0].text), sizeof recs[0].text - 1);
}

TEST_F(Syslog, DiscardModeDropsEverything) {
    Kept k;
    ASSERT_NE(add_sink(Kept::sink, &k), 0u);
    // Discarding comes before the sinks and both captures, and the calls still report success.
    syslog_test_discard_tty(1);
    syslog_record r = record("T1");
    EXPECT_EQ(ev(&r, "gone %d", 1), 0);
    EXPECT_EQ(rsyslog(7, "gone too"), 0);
    EXPECT_EQ(k.size(), 0u);
    EXPECT_EQ(syslog_test_tty_count(), 0u);
    EXPECT_EQ(syslog_test_log_count(), 0u);
    syslog_test_discard_tty(0);
    ev(&r, "back");
    // The sink stayed registered while lines were discarded, so the next one reaches it without a
    // new registration.
    EXPECT_EQ(k.size(), 1u);
}

// ------------------------------------------------------------ terminal sinks

TEST_F(Syslog, SinksAreBoundedAndRemovedOnesAreNotCalled) {
    EXPECT_EQ(syslog_add_tty_sink(nullptr, nullptr), 0u);
    // Sized once and never grown: a Kept holds a mutex and cannot be moved, and the sinks keep
    // pointers to the elements.
    std::vector<Kept> kept(16);
    std::vector<uint32_t> ids;
    for (auto &k : kept) {
        uint32_t id = add_sink(Kept::sink, &k);
        ASSERT_NE(id, 0u);
        ids.push_back(id);
    }
    Kept extra;
    EXPECT_EQ(syslog_add_tty_sink(Kept::sink, &extra), 0u) << "at most 16 sinks";
    syslog_record r = record("T1");
    ev(&r, "to all");
    for (auto &k : kept) EXPECT_EQ(k.size(), 1u);
    syslog_remove_tty_sink(ids[3]);
    syslog_remove_tty_sink(ids[3]);      // twice: nothing more happens
    syslog_remove_tty_sink(0);           // never an id
    syslog_remove_tty_sink(0x7fffffff);  // unknown
    ev(&r, "to most");
    // The sink at index 3 saw only the first line, so it has 1 entry and each of the others has 2.
    for (size_t i = 0; i < kept.size(); i++) EXPECT_EQ(kept[i].size(), i == 3 ? 1u : 2u) << i;
    // The freed place takes a new sink, with a new id.
    uint32_t again = add_sink(Kept::sink, &extra);
    EXPECT_NE(again, 0u);
    // If an id were used again, a late removal by its old holder would take out the new sink.
    for (uint32_t id : ids) EXPECT_NE(again, id);
}

// Holds one thread inside the sink while another removes it. Removal may return only after that
// call has ended, because the owner may destroy the context right afterwards.
TEST_F(Syslog, RemoveWaitsForACallInFlight) {
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false, release = false, finished = false;
        static void sink(const syslog_tty_line *, void *p) {
            auto *g = static_cast<Gate *>(p);
            std::unique_lock<std::mutex> l(g->mu);
            g->entered = true;
            g->cv.notify_all();
            // The wait gives up the mutex, which lets the test set release while this call is
            // still in progress.
            g->cv.wait(l, [&] { return g->release; });
            g->finished = true;
        }
    } gate;
    uint32_t id = syslog_add_tty_sink(Gate::sink, &gate);
    ASSERT_NE(id, 0u);
    std::thread printer([] {
        syslog_record r = record("T1");
        ev(&r, "slow");
    });
    {
        std::unique_lock<std::mutex> l(gate.mu);
        ASSERT_TRUE(gate.cv.wait_for(l, 10s, [&] { return gate.entered; }));
    }
    std::atomic<bool> removed{false};
    bool finished_at_return = false;
    std::thread remover([&] {
        syslog_remove_tty_sink(id);
        std::lock_guard<std::mutex> l(gate.mu);
        // Read directly after the removal returns. Read after the joins, the flag would be true
        // even if the removal had not waited.
        finished_at_return = gate.finished;
        removed = true;
    });
    std::this_thread::sleep_for(20ms);  // let the remover reach its wait
    // A slow remover leaves the flag false, so the short sleep can let an early return go unseen
    // but cannot fail a correct one.
    EXPECT_FALSE(removed.load()) << "remove returned while the sink ran";
    {
        std::lock_guard<std::mutex> l(gate.mu);
        gate.release = true;
    }
    // The release has to come before the joins: the printer waits for it, and the remover waits
    // for the printer's call to end.
    gate.cv.notify_all();
    remover.join();
    printer.join();
    EXPECT_TRUE(finished_at_return);
}

TEST_F(Syslog, SinkMayRemoveItselfOrALaterSinkWhileCalled) {
    struct Self {
        uint32_t id = 0, other = 0;
        int calls = 0;
        static void sink(const syslog_tty_line *, void *p) {
            auto *s = static_cast<Self *>(p);
            s->calls++;
            // Removal from inside the sink's own call must not wait for that call to end, or the
            // thread would wait for itself.
            syslog_remove_tty_sink(s->id);
            if (s->other) syslog_remove_tty_sink(s->other);
        }
    } self;
    Kept later;
    self.id = syslog_add_tty_sink(Self::sink, &self);
    ASSERT_NE(self.id, 0u);
    self.other = add_sink(Kept::sink, &later);
    ASSERT_NE(self.other, 0u);
    // With two terminals the removal must already hold within one message: T1 calls self, which
    // removes both sinks, so T2 finds neither.
    syslog_record r = record("T1 T2");
    ev(&r, "once");
    ev(&r, "twice");
    EXPECT_EQ(self.calls, 1) << "a removed sink was called again";
    EXPECT_EQ(later.size(), 0u) << "a sink removed during delivery still got the line";
}

TEST_F(Syslog, ConcurrentPrintersAndSinkChanges) {
    std::atomic<int> lines{0};
    // A lambda without captures converts to the plain function pointer a sink needs, so the
    // counter travels through the context pointer.
    auto count = [](const syslog_tty_line *, void *p) { static_cast<std::atomic<int> *>(p)->fetch_add(1); };
    uint32_t steady = add_sink(count, &lines);
    ASSERT_NE(steady, 0u);
    syslog_test_capture_tty(0);
    constexpr int kThreads = 6, kEach = 300;
    std::atomic<bool> stop{false};
    // Keeps adding and removing a second sink while lines are printed. Its counter is never
    // checked; only the steady sink has to see every line.
    std::thread churn([&] {
        std::atomic<int> ignored{0};
        while (!stop) {
            uint32_t id = syslog_add_tty_sink(count, &ignored);
            syslog_remove_tty_sink(id);
        }
    });
    std::vector<std::thread> printers;
    for (int t = 0; t < kThreads; t++)
        printers.emplace_back([&] {
            syslog_record r = record("a b");
            for (int i = 0; i < kEach; i++) {
                ev(&r, "%d", i);
                vo_syslog(7, "log %d", i);
            }
        });
    for (auto &p : printers) p.join();
    stop = true;
    churn.join();
    // Six threads print 300 lines each to the two terminals "a" and "b", so 3600 calls are due.
    // The log gets one line per vo_syslog call, 1800 in all.
    EXPECT_EQ(lines.load(), kThreads * kEach * 2);
    EXPECT_EQ(syslog_test_log_count(), static_cast<uint32_t>(kThreads * kEach));
}

// ------------------------------------------------------------ default terminals

TEST_F(Syslog, WithoutSinksLinesGoToAFilePerTerminal) {
    TempDir dir;
    setenv("PLATFORM_TTY_DIR", dir.path().c_str(), 1);
    syslog_test_capture_tty(0);
    syslog_record r = record("vty0 con0_0_0");
    ev(&r, "line %d", 1);
    ev(&r, "line %d\n", 2);
    // A newline is added to the first line and not doubled on the second.
    EXPECT_EQ(read_file(dir.file("vty0")), "line 1\nline 2\n");
    EXPECT_EQ(read_file(dir.file("con0_0_0")), "line 1\nline 2\n");
    // A name of 31 characters is still accepted; the next test has one of 32 refused.
    std::string longest(31, 'n');
    syslog_record ok = record(longest.c_str());
    ev(&ok, "fits");
    EXPECT_EQ(read_file(dir.file(longest)), "fits\n");
}

TEST_F(Syslog, RefusedTerminalNamesAreLoggedNeverUsedInAPath) {
    TempDir dir;
    std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // The directory is one level down, so a file made through "../escape" would land in dir, where
    // the checks below can see it.
    setenv("PLATFORM_TTY_DIR", sub.c_str(), 1);
    syslog_test_capture_tty(0);
    const std::string bad[] = {"..", ".", "../escape", "a/b", std::string(32, 'n'), "tab\there", "semi;colon"};
    for (const std::string &name : bad) {
        // Cleared for each name, so the single refusal counted below belongs to this name.
        syslog_test_log_clear();
        syslog_record r;
        memset(&r, 0, sizeof r);
        memcpy(r.ttys, name.data(), name.size());
        ev(&r, "secret");
        EXPECT_EQ(syslog_test_log_count_matching("refused"), 1u) << name;
    }
    // Nothing was written anywhere: the directory, and the one above, hold
    // only what was there.
    EXPECT_EQ(read_file(dir.file("escape")), "");
    EXPECT_EQ(system(("test -z \"$(ls -A '" + sub + "')\"").c_str()), 0);
    EXPECT_EQ(system(("test \"$(ls -A '" + dir.path() + "')\" = sub").c_str()), 0);
}

TEST_F(Syslog, WithoutSinksOrDirectoryLinesGoToStandardOutputOnRequest) {
    unsetenv("PLATFORM_TTY_DIR");
    setenv("PLATFORM_TTY_STDOUT", "1", 1);
    syslog_test_capture_tty(0);
    TempDir dir;
    std::string out = dir.file("stdout");
    // Text still buffered from the test report would otherwise be written into the redirected
    // file.
    fflush(stdout);
    int saved = dup(1);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    dup2(fd, 1);
    close(fd);
    syslog_record r = record("T1 T2");
    ev(&r, "to %s", "screen");
    rsyslog(7, "log road only");  // no terminal: not on standard output
    // Without the request standard output stays quiet.
    unsetenv("PLATFORM_TTY_STDOUT");
    ev(&r, "not shown");
    // There is no flush before this, so the lines must have left the process when ev returned. The
    // old output is restored before the check, whose report then goes to the right place.
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(read_file(out), "T1: to screen\nT2: to screen\n");
}

TEST_F(Syslog, CaptureKeepsRecordsButNotDefaultOutput) {
    TempDir dir;
    setenv("PLATFORM_TTY_DIR", dir.path().c_str(), 1);
    syslog_record r = record("T9");
    ev(&r, "kept");
    EXPECT_EQ(syslog_test_tty_count(), 1u);
    struct stat st;
    // The stat must fail: had the line also taken the default way, the file T9 would now exist.
    EXPECT_NE(stat(dir.file("T9").c_str(), &st), 0) << "capture also wrote the default file";
}

}  // namespace
