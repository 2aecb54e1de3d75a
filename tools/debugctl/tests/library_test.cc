// The tool against the debugging library in one process: what debugctl
// writes is what a registered process parses and applies (flags per
// terminal, values, process and job addressing, debug all, interface
// conditions with their byte order), and show reads the flag state the
// library publishes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "libdebug/debug.h"
#include "platform/event.h"

namespace debugctl {
namespace {

using Args = std::vector<std::string>;

std::string names(ttylist tl) {
    char *n = debug_tty_names(&tl);
    std::string s = n != nullptr ? n : "";
    free(n);
    return s;
}

// The terminals that want ev (for data, when given).
std::string wanted(debug_event *ev, void *data = nullptr, uint32_t type = 0) {
    ttylist tl = 0;
    debug_checkflag(ev, data, type, &tl);
    return names(tl);
}

// One process of the router: its flags registered once for all tests, as a
// process does at start.
struct Process {
    uint64_t evh = 0;
    debug_event adj{}, lsa{}, pkt{};

    Process() {
        evh = event_manager_create();
        debug_init_event(&adj, &adj, 0, nullptr, "adjacency", DEBUG_TYPE_BOOLEAN | DEBUG_FLAG_DEBUG_ALL);
        debug_init_event(&lsa, &adj, 0, nullptr, "lsa", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32);
        // Boolean and handle: narrowed by the interface condition.
        debug_init_event(&pkt, &adj, 0, nullptr, "packets", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
        debug_register("/debug/ipv4/ospf/", &adj, evh, nullptr, nullptr, nullptr, 0);
    }
    // Runs the loop until cond holds (at most about 5 s).
    bool until(const std::function<bool()> &cond) {
        for (int i = 0; i < 1000; i++) {
            if (cond()) return true;
            event_manager_run_once(evh, 5);
        }
        return cond();
    }
};

Process *g_proc = nullptr;

class Library : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_proc = new Process; }
    void SetUp() override {
        unsetenv("DEBUG_TTY");
        // Every flag registered and announced before the first command.
        ASSERT_TRUE(p().until([] {
            Store s;
            return !s.list("/all_debugipv4/ospf/").empty();
        }));
    }
    void TearDown() override {
        for (const char *tty : {"vty0", "vty1", "vty2", "vty5"}) {
            run({"undebug", "all", "--tty", tty});
            run({"nocondition", "all", "--tty", tty});
        }
        EXPECT_TRUE(p().until([] {
            return wanted(&g_proc->adj).empty() && wanted(&g_proc->lsa).empty() && wanted(&g_proc->pkt).empty();
        }));
    }
    static Process &p() { return *g_proc; }
    int run(const Args &args) {
        std::ostringstream out, err;
        Store store;
        Context ctx{out, err, store};
        int rc = run_command(args, ctx);
        out_ = out.str();
        err_ = err.str();
        return rc;
    }
    std::string out_, err_;
};

TEST_F(Library, FlagsAreSwitchedPerTerminal) {
    ASSERT_EQ(run({"debug", "ipv4/ospf/adjacency", "--tty", "vty0"}), kExitOk) << err_;
    ASSERT_EQ(run({"debug", "ipv4/ospf/adjacency", "--tty", "vty1"}), kExitOk) << err_;
    EXPECT_TRUE(p().until([] { return wanted(&g_proc->adj) == "vty0 vty1"; })) << wanted(&p().adj);
    EXPECT_EQ(wanted(&p().lsa), "");
    ASSERT_EQ(run({"undebug", "ipv4/ospf/adjacency", "--tty", "vty0"}), kExitOk) << err_;
    EXPECT_TRUE(p().until([] { return wanted(&g_proc->adj) == "vty1"; })) << wanted(&p().adj);
}

TEST_F(Library, ValuesReachTheFlagsThatTakeThem) {
    ASSERT_EQ(run({"debug", "ipv4/ospf/lsa", "--tty", "vty0", "--type", "uint32", "--value", "0x2a"}), kExitOk);
    uint32_t v42 = 42, v7 = 7;
    EXPECT_TRUE(p().until([&] { return wanted(&g_proc->lsa, &v42, DEBUG_TYPE_UINT32) == "vty0"; }));
    EXPECT_EQ(wanted(&p().lsa, &v7, DEBUG_TYPE_UINT32), "");
    ASSERT_EQ(run({"undebug", "ipv4/ospf/lsa", "--tty", "vty0"}), kExitOk) << err_;
    EXPECT_TRUE(p().until([&] { return wanted(&g_proc->lsa, &v42, DEBUG_TYPE_UINT32).empty(); }));
}

TEST_F(Library, ProcessAndJobAddressing) {
    const std::string me = std::to_string(getpid());
    struct Case {
        Args extra;
        bool applies;
    } cases[] = {
        {{"--process", me}, true},
        {{"--process", "2147483647"}, false},
        {{"--process", "not-this-process"}, false},
        {{"--job", "99999"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        // Forced: a process addressed that is not running is the point.
        Args args{"debug", "ipv4/ospf/adjacency", "--tty", "vty2", "--force"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ASSERT_EQ(run(args), kExitOk) << err_;
        // A marker flag set after it: once it shows, the first item was seen too.
        ASSERT_EQ(run({"debug", "ipv4/ospf/lsa", "--tty", "vty2"}), kExitOk);
        EXPECT_TRUE(p().until([] { return wanted(&g_proc->lsa) == "vty2"; }));
        EXPECT_EQ(wanted(&p().adj), c.applies ? "vty2" : "");
        ASSERT_EQ(run({"undebug", "all", "--tty", "vty2"}), kExitOk);
        EXPECT_TRUE(p().until([] { return wanted(&g_proc->adj).empty() && wanted(&g_proc->lsa).empty(); }));
    }
}

TEST_F(Library, DebugAllSetsTheAnnouncedFlags) {
    ASSERT_EQ(run({"debug", "all", "--tty", "vty1"}), kExitOk) << err_;
    EXPECT_NE(out_.find("on terminal vty1"), std::string::npos);
    EXPECT_TRUE(p().until([] { return wanted(&g_proc->adj) == "vty1"; }));
    EXPECT_EQ(wanted(&p().lsa), "");  // not announced
    ASSERT_EQ(run({"undebug", "all", "--tty", "vty1"}), kExitOk);
    EXPECT_TRUE(p().until([] { return wanted(&g_proc->adj).empty(); }));
}

TEST_F(Library, AnInterfaceConditionNarrowsAFlagToOneHandle) {
    ASSERT_EQ(run({"debug", "ipv4/ospf/packets", "--tty", "vty0"}), kExitOk) << err_;
    ASSERT_EQ(run({"condition", "interface", "0a0b0c0d", "--tty", "vty0"}), kExitOk) << err_;
    // The handle as the process holds it: the number the digits spell.
    uint32_t port = 0x0a0b0c0du, other = 0x0d0c0b0au;
    EXPECT_TRUE(p().until([&] { return wanted(&g_proc->pkt, &port, DEBUG_TYPE_HANDLE) == "vty0"; }))
        << wanted(&p().pkt, &port, DEBUG_TYPE_HANDLE);
    EXPECT_EQ(wanted(&p().pkt, &other, DEBUG_TYPE_HANDLE), "");
    ASSERT_EQ(run({"nocondition", "interface", "0x0A0B0C0D", "--tty", "vty0"}), kExitOk) << err_;
    // Without a value the flag holds for every interface again.
    EXPECT_TRUE(p().until([&] { return wanted(&g_proc->pkt, &other, DEBUG_TYPE_HANDLE) == "vty0"; }));
}

TEST_F(Library, ShowListsTheFlagStateTheProcessPublished) {
    ASSERT_EQ(run({"debug", "ipv4/ospf/adjacency", "--tty", "vty5"}), kExitOk);
    ASSERT_EQ(debug_set_flag_immediate(&p().lsa, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, "vty5", nullptr), 0u);
    const std::string me = std::to_string(getpid());
    ASSERT_EQ(run({"show", "--tty", "vty5"}), kExitOk) << err_;
    EXPECT_NE(out_.find("terminal vty5\n  debug ipv4/ospf/adjacency\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("  process " + me + " ("), std::string::npos) << out_;
    EXPECT_NE(out_.find("\n    lsa = 1\n"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("not running"), std::string::npos) << out_;
    ASSERT_EQ(debug_set_flag_immediate(&p().lsa, DEBUG_OP_REMOVE, nullptr, DEBUG_TYPE_BOOLEAN, "vty5", nullptr), 0u);
    ASSERT_EQ(run({"show", "--tty", "vty5"}), kExitOk) << err_;
    EXPECT_EQ(out_.find("process"), std::string::npos) << out_;
}

}  // namespace
}  // namespace debugctl
