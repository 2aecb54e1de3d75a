// The operator's side on one machine, with real processes: the example
// router processes, debugctl for settings and monitors, and the shared store
// (SYSDB_URL=sqlite:...) in a private runtime directory per test.
#include <signal.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/sysdb.h"

namespace itest {
namespace {

// Fast ticks, so that a setting shows within a few tens of milliseconds.
const std::vector<std::string> kFast = {"--interval", "20"};
constexpr Ms kArrive(5000);  // generous bound for a line that must come

class OperatorTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (HasFailure()) {
            std::string log = machine_->platform_log();
            if (!log.empty()) ADD_FAILURE() << "platform log:\n" << log;
        }
    }

    void ok(const std::vector<std::string> &args) {
        RunResult r = debugctl(*machine_, args);
        ASSERT_EQ(r.exit_code, 0) << "debugctl " << join(args) << "\n" << r.out << r.err;
    }

    // SIGTERM: the process tears down and exits 0 (also what a sanitizer
    // build checks at exit).
    static void expect_clean_stop(Child &c, const std::string &name) {
        EXPECT_EQ(c.stop(), 0) << c.output();
        EXPECT_TRUE(c.wait_line(name + " stopped", Ms(0))) << c.output();
    }

    static std::string join(const std::vector<std::string> &v) {
        std::string s;
        for (const std::string &a : v) s += (s.empty() ? "" : " ") + a;
        return s;
    }

    // Lines of a monitor from index `from` on.
    static std::vector<std::string> since(Monitor &m, size_t from) {
        std::vector<std::string> all = m.lines();
        if (from >= all.size()) return {};
        return {all.begin() + long(from), all.end()};
    }

    std::unique_ptr<Machine> machine_ = std::make_unique<Machine>();
};

TEST_F(OperatorTest, SettingReachesTheRunningProcessAndOnlyThatTerminal) {
    auto routing = start_daemon(*machine_, "routing_daemon", kFast);
    auto iface = start_daemon(*machine_, "interface_daemon", kFast);
    Monitor vty0(*machine_, "vty0"), vty1(*machine_, "vty1");

    ok({"debug", "routing/hello", "--tty", "vty0"});
    ASSERT_TRUE(routing->wait_line("added routing/hello for vty0", kArrive)) << routing->output();
    ASSERT_TRUE(vty0.child().wait_line("hello: sent on", kArrive)) << vty0.child().output();

    // A while longer: vty0 keeps getting hellos of routing_daemon and
    // nothing else; vty1 gets nothing at all.
    std::this_thread::sleep_for(Ms(500));
    std::vector<std::string> lines = vty0.lines();
    EXPECT_GE(lines.size(), 4u);
    for (const std::string &l : lines) {
        EXPECT_EQ(l.rfind("routing_daemon[" + std::to_string(routing->pid()) + "]: hello: ", 0), 0u) << l;
    }
    EXPECT_EQ(vty1.count(), 0u) << vty1.child().output();
    EXPECT_FALSE(iface->wait_line("added", Ms(0))) << iface->output();
    expect_clean_stop(*routing, "routing_daemon");
    expect_clean_stop(*iface, "interface_daemon");
}

TEST_F(OperatorTest, TwoTerminalsSeeSeparateOutput) {
    auto routing = start_daemon(*machine_, "routing_daemon", kFast);
    auto iface = start_daemon(*machine_, "interface_daemon", kFast);
    Monitor vty0(*machine_, "vty0"), vty1(*machine_, "vty1");

    ok({"debug", "routing/hello", "--tty", "vty0"});
    ok({"debug", "interface/counters", "--tty", "vty1"});
    ok({"debug", "interface/vlan", "--value", "20", "--type", "uint32", "--tty", "vty1"});
    ASSERT_TRUE(vty0.child().wait_line("hello:", kArrive)) << vty0.child().output();
    ASSERT_TRUE(vty1.child().wait_line("counters:", kArrive)) << vty1.child().output();
    ASSERT_TRUE(vty1.child().wait_line("vlan:", kArrive)) << vty1.child().output();
    std::this_thread::sleep_for(Ms(500));

    for (const std::string &l : vty0.lines()) EXPECT_NE(l.find("routing_daemon["), std::string::npos) << l;
    size_t counters = 0, vlans = 0;
    for (const std::string &l : vty1.lines()) {
        ASSERT_NE(l.find("interface_daemon["), std::string::npos) << l;
        if (l.find(": counters: ") != std::string::npos) {
            counters++;
        } else {
            // The uint32 setting picks VLAN 20 out of 10, 20 and 30.
            ASSERT_NE(l.find(": vlan: "), std::string::npos) << l;
            EXPECT_NE(l.find("on vlan 20,"), std::string::npos) << l;
            vlans++;
        }
    }
    EXPECT_GT(counters, 0u);
    EXPECT_GT(vlans, 0u);
    expect_clean_stop(*routing, "routing_daemon");
    expect_clean_stop(*iface, "interface_daemon");
}

TEST_F(OperatorTest, ProcessStartedAfterTheSettingPicksItUp) {
    // No process offers the flag yet: forced.
    ok({"debug", "routing/adjacency", "--tty", "vty2", "--force"});
    Monitor vty2(*machine_, "vty2");
    auto routing = start_daemon(*machine_, "routing_daemon", kFast);
    ASSERT_TRUE(routing->wait_line("added routing/adjacency for vty2", kArrive)) << routing->output();
    ASSERT_TRUE(vty2.child().wait_line("adjacency: neighbor", kArrive)) << vty2.child().output();
    expect_clean_stop(*routing, "routing_daemon");
}

TEST_F(OperatorTest, InterfaceConditionNarrowsOneTerminal) {
    auto routing = start_daemon(*machine_, "routing_daemon", kFast);
    Monitor vty0(*machine_, "vty0"), vty1(*machine_, "vty1");
    ok({"debug", "routing/hello", "--tty", "vty0"});
    ok({"debug", "routing/hello", "--tty", "vty1"});
    ASSERT_TRUE(vty0.child().wait_line("hello:", kArrive));
    ASSERT_TRUE(vty1.child().wait_line("hello:", kArrive));

    ok({"condition", "interface", "0x0a000002", "--tty", "vty0"});
    // The condition arrives with no note of its own: wait until a full round
    // of the four interfaces passed on vty0 with eth1 alone.
    size_t from = 0;
    bool narrowed = eventually(
        [&] {
            std::vector<std::string> l = since(vty0, from);
            auto other = std::find_if(l.begin(), l.end(),
                                      [](const std::string &s) { return s.find("(ifh 0x0a000002)") == std::string::npos; });
            if (other != l.end()) {
                from += size_t(other - l.begin()) + 1;
                return false;
            }
            return l.size() >= 4;
        },
        kArrive);
    ASSERT_TRUE(narrowed) << vty0.child().output();

    // vty1 still sees every interface.
    size_t mark = vty1.count();
    ASSERT_TRUE(eventually(
        [&] {
            std::vector<std::string> l = since(vty1, mark);
            for (const char *ifh : {"0x0a000001", "0x0a000002", "0x0a000003", "0x0a000004"})
                if (std::none_of(l.begin(), l.end(), [&](const std::string &s) { return s.find(ifh) != std::string::npos; }))
                    return false;
            return true;
        },
        kArrive))
        << vty1.child().output();

    // The condition removed, vty0 sees every interface again.
    ok({"nocondition", "interface", "0x0a000002", "--tty", "vty0"});
    ASSERT_TRUE(vty0.child().wait_line("(ifh 0x0a000003)", kArrive, vty0.count())) << vty0.child().output();
    expect_clean_stop(*routing, "routing_daemon");
}

TEST_F(OperatorTest, UndebugAllStopsTheOutput) {
    auto routing = start_daemon(*machine_, "routing_daemon", kFast);
    auto iface = start_daemon(*machine_, "interface_daemon", kFast);
    Monitor vty0(*machine_, "vty0");
    ok({"debug", "routing/hello", "--tty", "vty0"});
    ok({"debug", "routing/adjacency", "--tty", "vty0"});
    ok({"debug", "interface/counters", "--tty", "vty0"});
    ASSERT_TRUE(vty0.child().wait_line("hello:", kArrive));
    ASSERT_TRUE(vty0.child().wait_line("counters:", kArrive));

    RunResult r = debugctl(*machine_, {"undebug", "all", "--tty", "vty0"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "removed 3 settings of terminal vty0\n");
    ASSERT_TRUE(routing->wait_line("removed routing/hello for vty0", kArrive)) << routing->output();
    ASSERT_TRUE(routing->wait_line("removed routing/adjacency for vty0", kArrive)) << routing->output();
    ASSERT_TRUE(iface->wait_line("removed interface/counters for vty0", kArrive)) << iface->output();
    // Lines already on their way drain; then the terminal stays quiet while
    // both processes keep ticking.
    EXPECT_TRUE(vty0.child().wait_quiet(Ms(800), Ms(3000))) << vty0.child().output();
    EXPECT_TRUE(read_items(*machine_, "/debug/&&/LR/__TTY__vty0/").empty());
    expect_clean_stop(*routing, "routing_daemon");
    expect_clean_stop(*iface, "interface_daemon");
}

// After a restart the process removes the condition items that its earlier
// incarnation left with its sender identity, and only those.
TEST_F(OperatorTest, RestartedProcessClearsItsStaleConditionItems) {
    const std::string root = "/debug/&&/LR/condition/interface/";
    const std::string mine = root + "__TTY__vty1/__SENDER__interface_daemon/0A000004";
    const std::string deeper = root + "__TTY__vty1/__RACK__0/__SENDER__interface_daemon/0A000002";
    const std::string theirs = root + "__TTY__vty1/__SENDER__routing_daemon/0A000004";
    const std::string handle("\x0a\x00\x00\x04", 4);
    for (const std::string &p : {mine, deeper, theirs}) write_item(*machine_, p, SYSDB_TYPE_CLIENT, handle);

    {
        // The first incarnation: nothing can be stale, nothing is removed.
        auto first = start_daemon(*machine_, "interface_daemon", kFast,
                                  [](Env &e) { e.set("SYSMGR_RESPAWN_COUNT", "1"); });
        EXPECT_EQ(read_items(*machine_, root).size(), 3u);
        first->signal(SIGKILL);  // a crash: no teardown
        first->wait_exit(Ms(5000));
    }
    auto second = start_daemon(*machine_, "interface_daemon", kFast,
                               [](Env &e) { e.set("SYSMGR_RESPAWN_COUNT", "2"); });
    Items left = read_items(*machine_, root);
    EXPECT_EQ(left.count(mine), 0u);
    EXPECT_EQ(left.count(deeper), 0u);
    EXPECT_EQ(left.count(theirs), 1u);
    EXPECT_EQ(left.size(), 1u);

    // And the restarted process works as before.
    Monitor vty1(*machine_, "vty1");
    ok({"debug", "interface/counters", "--tty", "vty1"});
    ASSERT_TRUE(vty1.child().wait_line("counters:", kArrive)) << vty1.child().output();
    expect_clean_stop(*second, "interface_daemon");
}

// interface_daemon publishes a flapping interface as a condition value for
// the terminals following link states, with its sender identity, and takes
// the items away again when it stops.
TEST_F(OperatorTest, PublishedConditionsAreWithdrawnAtTeardown) {
    const std::string published = "/debug/gl/LR/ALL/condition/interface/__TTY__vty1/__SENDER__interface_daemon/";
    auto iface = start_daemon(*machine_, "interface_daemon", kFast);
    Monitor vty1(*machine_, "vty1");
    ok({"debug", "interface/link_state", "--tty", "vty1"});
    ASSERT_TRUE(vty1.child().wait_line("changed state to down", kArrive)) << vty1.child().output();
    ASSERT_TRUE(eventually([&] { return !read_items(*machine_, published).empty(); }, kArrive));
    for (const auto &[path, item] : read_items(*machine_, published)) {
        // The handle's bytes, most significant first, as the item's name says.
        std::string hex = path.substr(published.size());
        char name[9];
        snprintf(name, sizeof name, "%02X%02X%02X%02X", (unsigned char)item.bytes[0], (unsigned char)item.bytes[1],
                 (unsigned char)item.bytes[2], (unsigned char)item.bytes[3]);
        EXPECT_EQ(hex, name);
        EXPECT_EQ(item.data_type, uint32_t(SYSDB_TYPE_CLIENT));
    }
    expect_clean_stop(*iface, "interface_daemon");
    EXPECT_TRUE(read_items(*machine_, "/debug/gl/").empty());
}

// A process that was stopped while more changes were made than the store's
// log keeps still hears of each deletion (and creation) it missed.
TEST(OperatorLagTest, DeletionMissedPastThePrunedHorizonIsDelivered) {
    Machine m("?keep=2");
    auto routing = start_daemon(m, "routing_daemon", kFast);
    Monitor vty0(m, "vty0");
    auto set = [&](const std::vector<std::string> &args) {
        RunResult r = debugctl(m, args);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    };
    set({"debug", "routing/hello", "--tty", "vty0"});
    ASSERT_TRUE(routing->wait_line("added routing/hello for vty0", kArrive)) << routing->output();
    ASSERT_TRUE(vty0.child().wait_line("hello:", kArrive));

    routing->signal(SIGSTOP);
    set({"undebug", "routing/hello", "--tty", "vty0"});
    // Far more changes than the log keeps, ending where they began.
    for (int i = 0; i < 3; i++) {
        set({"debug", "routing/spf", "--tty", "vty5"});
        set({"undebug", "routing/spf", "--tty", "vty5"});
    }
    set({"debug", "routing/route", "--tty", "vty6"});
    size_t seen = vty0.count();
    routing->signal(SIGCONT);

    ASSERT_TRUE(routing->wait_line("removed routing/hello for vty0", kArrive)) << routing->output();
    ASSERT_TRUE(routing->wait_line("added routing/route for vty6", kArrive)) << routing->output();
    EXPECT_TRUE(vty0.child().wait_quiet(Ms(600), Ms(3000))) << vty0.child().output();
    // Whatever was in flight at the stop has drained; nothing new after it.
    std::vector<std::string> after = vty0.lines();
    EXPECT_LE(after.size(), seen + 20u);
    EXPECT_EQ(routing->stop(), 0) << routing->output();
}

// Bad input: a non-zero exit, one line on standard error, nothing on
// standard output, and the store exactly as it was.
struct BadInput {
    std::vector<std::string> args;
    int exit_code;
};

class BadInputTest : public OperatorTest {
protected:
    void expect_nothing_written(const std::vector<BadInput> &cases) {
        ok({"debug", "routing/hello", "--tty", "vty0", "--force"});
        ok({"condition", "interface", "0x0a000001", "--tty", "vty0"});
        const Items before = read_items(*machine_);
        ASSERT_EQ(before.size(), 2u);
        for (const BadInput &c : cases) {
            SCOPED_TRACE("debugctl " + join(c.args));
            RunResult r = debugctl(*machine_, c.args);
            EXPECT_EQ(r.exit_code, c.exit_code);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.err.rfind("debugctl: ", 0), 0u) << r.err;
            EXPECT_TRUE(read_items(*machine_) == before);
        }
    }
};

TEST_F(BadInputTest, BadSettingsWriteNothing) {
    const std::string long_tty(40, 't');
    expect_nothing_written({
        {{"debug", "routing/hello!", "--tty", "vty0"}, 2},
        {{"debug", "routing//hello", "--tty", "vty0"}, 2},
        {{"debug", "routing/hello", "--tty", "vty/0"}, 2},
        {{"debug", "routing/hello", "--tty", long_tty}, 2},
        {{"debug", "routing/hello", "--tty", "vty0", "--value", "12x", "--type", "uint32"}, 2},
        {{"debug", "routing/hello", "--tty", "vty0", "--value", "5"}, 2},
        {{"debug", "routing/hello", "--tty", "vty0", "--value", "1", "--type", "float"}, 2},
        {{"debug", "routing/hello", "--tty", "vty0", "--job", "-3"}, 2},
        {{"debug", "--tty", "vty0"}, 2},
    });
}

TEST_F(BadInputTest, BadConditionsAndCommandsWriteNothing) {
    expect_nothing_written({
        {{"undebug", "all", "--tty", "vty0", "--process", "1"}, 2},
        {{"condition", "interface", "0xZZ", "--tty", "vty0"}, 2},
        {{"condition", "ipaddr", "300.1.1.1", "--tty", "vty0"}, 2},
        {{"condition", "interface", "--tty", "vty0"}, 2},
        {{"frobnicate"}, 2},
        {{"debug", "routing/hello", "--tty", "vty0", "--bogus"}, 2},
        // Well formed, but nothing to remove.
        {{"undebug", "routing/spf", "--tty", "vty0"}, 1},
        {{"nocondition", "interface", "--tty", "vty9"}, 1},
    });
}

}  // namespace
}  // namespace itest
