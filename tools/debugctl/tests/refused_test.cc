// Settings a process cannot apply, against the debugging library in one
// process: each refusal (no free terminal slot, a value of a type the flag
// does not take, a flag the process does not have) is reported by the
// process and marked by show with the reason and the process; a setting
// refused for want of a slot is applied once one frees, and its report goes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "libdebug/debug.h"
#include "libdebug/debug_catalog.h"
#include "platform/event.h"

namespace debugctl {
namespace {

using Args = std::vector<std::string>;

constexpr int kSlots = 32;

std::string wanted(debug_event *ev) {
    ttylist tl = 0;
    debug_checkflag(ev, nullptr, 0, &tl);
    char *n = debug_tty_names(&tl);
    std::string s = n != nullptr ? n : "";
    free(n);
    return s;
}

size_t count_names(const std::string &names) {
    if (names.empty()) return 0;
    size_t n = 1;
    for (char c : names) n += c == ' ';
    return n;
}

struct Process {
    uint64_t evh = 0;
    debug_event adj{}, lsa{};
    Process() {
        evh = event_manager_create();
        debug_init_event(&adj, &adj, 0, nullptr, "adjacency", DEBUG_TYPE_BOOLEAN);
        debug_init_event(&lsa, &adj, 0, nullptr, "lsa", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32);
        debug_register("/debug/ipv4/ospf/", &adj, evh, nullptr, nullptr, nullptr, 0);
    }
    bool until(const std::function<bool()> &cond) {
        for (int i = 0; i < 1000; i++) {
            if (cond()) return true;
            event_manager_run_once(evh, 5);
        }
        return cond();
    }
};

Process *g_proc = nullptr;

std::string slot_tty(int i) { return "slot" + std::to_string(i); }

class Refused : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_proc = new Process; }
    void SetUp() override {
        ASSERT_TRUE(p().until([] {
            Store s;
            return !s.list(DEBUG_CATALOG_ROOT).empty();
        }));
    }
    void TearDown() override {
        for (int i = 0; i <= kSlots; i++) run({"undebug", "all", "--tty", slot_tty(i)});
        run({"undebug", "all", "--tty", "vty1"});
        EXPECT_TRUE(p().until([] { return wanted(&g_proc->adj).empty() && reports().empty(); }));
    }
    static Process &p() { return *g_proc; }
    static std::vector<StoredItem> reports() {
        Store s;
        return s.list(DEBUG_REFUSED_ROOT);
    }
    int run(const Args &args) {
        std::ostringstream out, err;
        Store store;
        Context ctx{out, err, store};
        int rc = run_command(args, ctx);
        out_ = out.str();
        err_ = err.str();
        return rc;
    }
    // Every terminal slot of the process in use by adjacency.
    void fill_slots() {
        for (int i = 0; i < kSlots; i++)
            ASSERT_EQ(run({"debug", "ipv4/ospf/adjacency", "--tty", slot_tty(i)}), kExitOk) << err_;
        ASSERT_TRUE(p().until([] { return count_names(wanted(&g_proc->adj)) == kSlots; })) << wanted(&p().adj);
    }
    // The line of show for the terminal that names the flag.
    std::string shown(const std::string &tty, const std::string &flag) {
        EXPECT_EQ(run({"show", "--tty", tty}), kExitOk) << err_;
        std::istringstream in(out_);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("  debug " + flag, 0) == 0) return line;
        return "";
    }
    std::string out_, err_;
};

TEST_F(Refused, EachRefusalIsReportedAndShownWithItsReason) {
    const std::string me = std::to_string(getpid());
    struct Case {
        const char *name;
        bool fill;  // every terminal slot in use first
        Args args;
        std::string tty, flag;
        std::string shown_before;  // show's line up to the refusal note
        std::string reason;
    } cases[] = {
        {"a 33rd terminal", true, {"debug", "ipv4/ospf/adjacency", "--tty", slot_tty(kSlots)}, slot_tty(kSlots),
         "ipv4/ospf/adjacency", "  debug ipv4/ospf/adjacency  [refused by ",
         "no free terminal slot: every one of the 32 is in use"},
        {"a value of a type the flag does not take", false,
         {"debug", "ipv4/ospf/adjacency", "--tty", "vty1", "--type", "string", "--value", "abc", "--force"}, "vty1",
         "ipv4/ospf/adjacency", "  debug ipv4/ospf/adjacency = abc (string)  [refused by ",
         "the value's type is not one the flag accepts"},
        {"a flag the process does not have", false,
         {"debug", "ipv4/ospf/nosuch", "--tty", "vty1", "--process", me, "--force"}, "vty1", "ipv4/ospf/nosuch",
         "  debug ipv4/ospf/nosuch  [process " + me + "; refused by ", "the process has no such flag"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fill) fill_slots();
        ASSERT_EQ(run(c.args), kExitOk) << err_;
        ASSERT_TRUE(p().until([] { return reports().size() == 1; }));
        const std::string line = shown(c.tty, c.flag);
        EXPECT_EQ(line.substr(0, c.shown_before.size()), c.shown_before) << line;
        const std::string tail = " (pid " + me + "): " + c.reason + "]";
        ASSERT_GE(line.size(), tail.size()) << line;
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
        // Settings that were applied carry no mark.
        if (c.fill) {
            EXPECT_EQ(shown(slot_tty(0), c.flag), "  debug ipv4/ospf/adjacency");
        }
        // Removing the setting withdraws its report.
        ASSERT_EQ(run({"undebug", "all", "--tty", c.tty}), kExitOk) << err_;
        EXPECT_TRUE(p().until([] { return reports().empty(); }));
        TearDown();
    }
}

TEST_F(Refused, ASettingRefusedForWantOfASlotIsAppliedWhenOneFrees) {
    fill_slots();
    const std::string late = slot_tty(kSlots);
    ASSERT_EQ(run({"debug", "ipv4/ospf/adjacency", "--tty", late}), kExitOk) << err_;
    ASSERT_TRUE(p().until([] { return reports().size() == 1; }));
    EXPECT_EQ(wanted(&p().adj).find(late), std::string::npos);

    ASSERT_EQ(run({"undebug", "ipv4/ospf/adjacency", "--tty", slot_tty(3)}), kExitOk) << err_;
    ASSERT_TRUE(p().until([&] { return (" " + wanted(&g_proc->adj) + " ").find(" " + late + " ") != std::string::npos; }))
        << wanted(&p().adj);
    EXPECT_TRUE(p().until([] { return reports().empty(); }));
    EXPECT_EQ(count_names(wanted(&p().adj)), size_t(kSlots));
    EXPECT_EQ(shown(late, "ipv4/ospf/adjacency"), "  debug ipv4/ospf/adjacency");
}

}  // namespace
}  // namespace debugctl
