// How the example router processes and debugctl start: with nothing set
// they meet on the machine's default store; a store the platform refuses is
// reported with its URL and reason, creates no directory, and a daemon then
// never says "ready"; the daemons' --help and their SIGHUP; debugctl's
// version.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace itest {
namespace {

constexpr Ms kArrive(5000);

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Nothing set but a private per-user runtime directory: the defaults of the
// daemons and of debugctl must name the same store and the same monitors.
TEST(Startup, WithNothingSetTheDaemonsAndDebugctlMeet) {
    Machine m;
    Env env = m.env();
    for (const char *v : {"SYSDB_URL", "PLATFORM_RUNTIME_DIR"}) env.unset(v);
    const std::string xdg = m.dir() + "/xdg";
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    env.set("XDG_RUNTIME_DIR", xdg);

    Child daemon({bin("routing_daemon"), "--interval", "20"}, env);
    ASSERT_TRUE(daemon.wait_line("routing_daemon ready", Ms(10000))) << daemon.output();
    RunResult r = run({bin("debugctl"), "debug", "routing/hello", "--tty", "vty0"}, env);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(daemon.wait_line("added routing/hello for vty0", kArrive)) << daemon.output();

    Child monitor({bin("debugctl"), "monitor", "--tty", "vty0"}, env);
    EXPECT_TRUE(monitor.wait_line("hello: sent on", kArrive)) << monitor.output();
    EXPECT_TRUE(exists(xdg + "/libdebug/sysdb.db"));

    r = run({bin("debugctl"), "show"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("debug routing/hello"), std::string::npos) << r.out;
    EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

// Each refused URL: debugctl and a daemon name it and say why; nothing is
// created on the way; the daemon exits 1 and is never "ready".
TEST(Startup, ARefusedStoreIsNamedWithItsReason) {
    Machine m;
    struct Case {
        std::string url, reason;
    };
    const std::string missing = m.dir() + "/no/such/dir";
    const Case cases[] = {
        {"bogus:", "unknown scheme \"bogus\""},
        {"sqlite:" + missing + "/x.db", "cannot reach directory: " + missing + ": No such file or directory"},
        {"sqlite:relative.db", "not an absolute file path"},
        {"sqlite:" + m.dir() + "/x.db?keep=zero", "bad parameter"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Env env = m.env();
        env.set("SYSDB_URL", c.url);
        env.set("PLATFORM_LOG", "none");  // what the programs say themselves
        const std::string expected = "SYSDB_URL \"" + c.url + "\" refused: " + c.reason;

        RunResult r = run({bin("debugctl"), "debug", "x", "--tty", "vty0"}, env);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err.rfind("debugctl: " + expected, 0), 0u) << r.err;

        Child daemon({bin("interface_daemon")}, env);
        EXPECT_EQ(daemon.wait_exit(Ms(10000)), 1) << daemon.output();
        EXPECT_NE(daemon.output().find("interface_daemon: no store: " + expected), std::string::npos)
            << daemon.output();
        EXPECT_EQ(daemon.output().find("ready"), std::string::npos) << daemon.output();
    }
    EXPECT_FALSE(exists(m.dir() + "/no"));
}

TEST(Startup, DaemonsAnswerHelpAndOutliveAHangup) {
    Machine m;
    for (const char *name : {"routing_daemon", "interface_daemon"}) {
        SCOPED_TRACE(name);
        RunResult r = run({bin(name), "--help"}, m.env());
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.out.rfind(std::string("usage: ") + name + " [--interval MS]", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("SIGHUP"), std::string::npos) << r.out;

        r = run({bin(name), "--frob"}, m.env());
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("bad argument \"--frob\""), std::string::npos) << r.out << r.err;
    }

    auto daemon = start_daemon(m, "routing_daemon", {"--interval", "20"});
    daemon->signal(SIGHUP);
    ASSERT_TRUE(daemon->wait_line("routing_daemon: hangup: still running", kArrive)) << daemon->output();
    // Still following the operator after the hangup.
    RunResult r = debugctl(m, {"debug", "routing/spf", "--tty", "vty3"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(daemon->wait_line("added routing/spf for vty3", kArrive)) << daemon->output();
    EXPECT_EQ(daemon->stop(), 0) << daemon->output();
    EXPECT_TRUE(daemon->wait_line("routing_daemon stopped", Ms(0)));
}

// The catalogue of a process: there once it is ready, gone when it stops
// and when it is killed; debugctl's checks and "debug all" follow it.
TEST(Catalogue, AppearsWithTheProcessAndVanishesWhenItEndsOrIsKilled) {
    Machine m;
    auto offered = [&] {
        std::vector<std::string> flags;
        for (const auto &[path, item] : read_items(m, "/debug/catalog/")) flags.push_back(path);
        return flags;
    };
    auto flags_of = [&](pid_t pid) {
        std::vector<std::string> out;
        const std::string mine = "/" + std::to_string(pid) + "/";
        for (const std::string &p : offered())
            if (p.find(mine) != std::string::npos) out.push_back(p.substr(p.find(mine) + mine.size()));
        return out;
    };
    auto routing = start_daemon(m, "routing_daemon");
    auto iface = start_daemon(m, "interface_daemon");
    const std::vector<std::string> routing_flags = {"routing/adjacency", "routing/hello", "routing/route",
                                                    "routing/spf"};
    ASSERT_TRUE(eventually([&] { return flags_of(routing->pid()) == routing_flags; }, kArrive));
    ASSERT_TRUE(eventually([&] { return flags_of(iface->pid()).size() == 4; }, kArrive));

    RunResult r = debugctl(m, {"show", "flags", "routing_daemon"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("routing_daemon[" + std::to_string(routing->pid()) + "]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("routing/hello      boolean, handle; narrowed by interface"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("routing/spf        boolean; in debug all"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("interface/"), std::string::npos) << r.out;
    r = debugctl(m, {"debug", "routing/hello", "--tty", "vty0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = debugctl(m, {"debug", "all", "--tty", "vty1"});
    EXPECT_EQ(r.out, "set 3 flags on terminal vty1\n") << r.err;

    // A clean stop withdraws the items at once.
    EXPECT_EQ(routing->stop(), 0) << routing->output();
    EXPECT_TRUE(flags_of(routing->pid()).empty());
    r = debugctl(m, {"debug", "routing/spf", "--tty", "vty0"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("unknown flag \"routing/spf\": no running process offers it"), std::string::npos) << r.err;
    r = debugctl(m, {"debug", "all", "--tty", "vty2"});
    EXPECT_EQ(r.out, "set 1 flag on terminal vty2\n") << r.err;

    // kill -9: the store removes a dead owner's items when it looks next.
    const pid_t dead = iface->pid();
    iface->signal(SIGKILL);
    EXPECT_EQ(iface->wait_exit(kArrive), -1);
    EXPECT_TRUE(eventually([&] { return flags_of(dead).empty(); }, kArrive));
    r = debugctl(m, {"show", "flags"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "debugctl: no running process offers flags\n");
    r = debugctl(m, {"debug", "all", "--tty", "vty3"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "debugctl: no running process offers flags for debug all\n");
    // What was set stays the operator's: forced settings still go in.
    r = debugctl(m, {"debug", "interface/vlan", "--value", "20", "--type", "uint32", "--tty", "vty1", "--force"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// show flags --wait: right after the start, until the process offers them.
TEST(Catalogue, ShowFlagsWaitsForTheProcessesNamed) {
    Machine m;
    Child routing({bin("routing_daemon")}, m.env());
    RunResult r = debugctl(m, {"show", "flags", "routing_daemon", "--wait", "10"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("routing/hello"), std::string::npos) << r.out;
    r = debugctl(m, {"show", "flags", "routing_daemon", "bgpd", "--wait", "0.2"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "debugctl: no running process \"bgpd\" offers flags after 0.2 s\n");
    EXPECT_NE(r.out.find("routing/hello"), std::string::npos) << r.out;
    EXPECT_EQ(routing.stop(), 0) << routing.output();
}

TEST(Startup, DebugctlNamesItsVersion) {
    Machine m;
    RunResult r = debugctl(m, {"--version"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("debugctl ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find_first_of("0123456789"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace itest
