// show: items of every kind sorted out per terminal, printed with their
// values and types, processes that no longer run marked, and names that
// are not ours shown escaped.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "platform/sysdb.h"
#include "platform/test/sysdb_ctl.h"
#include "show.h"

namespace debugctl {
namespace {

// Gives the value's bytes in the machine's own order, as an integer item's data holds them.
template <class T>
std::string raw(T v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}
// Counts the closing NUL as part of the data, so "alice" is stored as 6 bytes.
std::string str(const char *s) { return std::string(s, strlen(s) + 1); }
// Four bytes that print as 0A0B0C0D, the same text the handle items carry in their names.
const std::string kHandle("\x0a\x0b\x0c\x0d", 4);

// One item or more of each form a name can take, deliberately out of order, as the report has to
// sort them. The last part of a setting's name is its value and the parts before it the flag.
// Where __PROC__ directly follows the terminal, the flag is split around the two: "a", then "b"
// after __PROC__100, is reported as a/b.
std::vector<StoredItem> sample() {
    return {
        {"/debug/&&/LR/__TTY__vty0/__RACK__0/ipv4/ospf/lsa/5", SYSDB_TYPE_UINT32, raw<uint32_t>(5)},
        {"/debug/&&/LR/__TTY__vty0/__RACK__0/ipv4/ospf/adjacency/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1)},
        {"/debug/&&/LR/__TTY__vty0/__RACK__R1/__PROC__300/__JID__4/x/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1)},
        {"/debug/&&/LR/__TTY__vty0/__RACK__0/__PROC__100/y/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1)},
        {"/debug/&&/LR/__TTY__vty0/__RACK__0/port/0A0B0C0D", SYSDB_TYPE_CLIENT, kHandle},
        {"/debug/&&/LR/__TTY__vty0/__RACK__0/peer/10.0.0.1", SYSDB_TYPE_STRING, str("10.0.0.1")},
        {"/debug/&&/LR/__TTY__vty0/__RACK__0/big/123", SYSDB_TYPE_UINT64, raw<uint64_t>(123)},
        {"/debug/&&/ADMIN/__TTY__vty0/__RACK__0/adm/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1)},
        {"/debug/&&/LR/condition/username/__TTY__vty0/__RACK__0/alice", SYSDB_TYPE_STRING, str("alice")},
        {"/debug/&&/LR/condition/interface/__TTY__vty0/__RACK__0/0A0B0C0D", SYSDB_TYPE_CLIENT, kHandle},
        {"/debug/&&/LR/ipv4/ospf/__TTY__vty0/__PROC__100/adjacency/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1)},
        {"/debug/&&/LR/__TTY__vty0/__PROC__999/generic/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1)},
        {"/debug/&&/LR/a/__TTY__vty0 vty1/__PROC__100/b/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1)},
        {"/debug/gl/LR/ALL/condition/interface/__TTY__vty0/__SENDER__ospfd/0A0B0C0D", SYSDB_TYPE_CLIENT, kHandle},
        {"/debug/gl/LR/ALL/condition/ipaddr/__TTY__vty0/10.1.1.1", SYSDB_TYPE_STRING, str("10.1.1.1")},
        {"/debug/&&/LR/__TTY__vty1/__RACK__0/generic/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1)},
        {"/debug/&&/LR/__TTY__a\x1b[2Jb/__RACK__0/x/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1)},
        // What the running processes offer; "debug all" lists those in it.
        {"/debug/catalog/n1/100/ipv4/ospf/adjacency", SYSDB_TYPE_STRING,
         str("process=ospfd;types=0x5;all=1;plane=LR;conditions=interface")},
        {"/debug/catalog/n1/100/generic/generic", SYSDB_TYPE_STRING, str("process=ospfd;types=0x1;all=1")},
        {"/debug/catalog/n2/200/generic/generic", SYSDB_TYPE_STRING, str("process=ripd;types=0x1;all=1")},
        {"/debug/catalog/n2/200/rip/x", SYSDB_TYPE_STRING, str("process=ripd;types=0x1;all=0")},
        // An announcement of the old kind, left by an exited process.
        {"/all_debuggone/flag", SYSDB_TYPE_UINT32, raw<uint32_t>(1)},
        // Not ours to show.
        {"/debug/&&/LR/unparsable/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1)},
        {"/debug/&&/LR/x/__TTY__vty0/__PROC__abc/y/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1)},
        {"/other/item", SYSDB_TYPE_UINT32, raw<uint32_t>(1)},
    };
}

// Processes 100 (ospfd) and 200 run; every other is gone.
ProcessInfo fake_processes() {
    // Answers from fixed pids instead of the host's process table, so the report reads the same on
    // every machine.
    ProcessInfo p;
    p.alive = [](int32_t pid) { return pid == 100 || pid == 200; };
    // An empty name means none is known, and the report then gives the pid alone.
    p.name = [](int32_t pid) { return pid == 100 ? std::string("ospfd") : std::string(); };
    return p;
}

// Takes the two steps of the command, collect() and then print_report(), without a store. Without
// a tty the report covers every terminal; with one, the choice is made only when printing, as
// collect() gets all items either way.
std::string shown(const std::vector<StoredItem> &items, const std::optional<std::string> &tty = std::nullopt) {
    std::ostringstream out;
    print_report(collect(items), tty, fake_processes(), out);
    return out.str();
}

TEST(Show, EveryKindOfItemPerTerminal) {
    // Rack 0 and the LR plane are left unsaid, while rack R1 and the admin plane are noted. A
    // uint32 of 1 prints as a bare flag on a debug line, but as "= 1" under a process. The item
    // for "vty0 vty1" appears under both terminals. In the closing list generic/generic stands
    // once although two processes offer it, and rip/x is absent because it has all=0. Names
    // without a terminal, or with a pid that is not a number, are skipped.
    EXPECT_EQ(shown(sample()),
              "terminal a\\x1b[2Jb\n"
              "  debug x\n"
              "terminal vty0\n"
              "  debug adm  [admin plane]\n"
              "  debug big = 123 (uint64)\n"
              "  debug ipv4/ospf/adjacency\n"
              "  debug ipv4/ospf/lsa = 5 (uint32)\n"
              "  debug peer = 10.0.0.1 (string)\n"
              "  debug port = 0A0B0C0D (handle)\n"
              "  debug x  [rack R1; process 300, not running; job 4]\n"
              "  debug y  [process 100]\n"
              "  condition interface 0A0B0C0D\n"
              "  condition username alice\n"
              "  process 100 (ospfd)\n"
              "    a/b = 1\n"
              "    ipv4/ospf/adjacency = 1\n"
              "  process 999 [not running]\n"
              "    generic = 1\n"
              "  published condition interface 0A0B0C0D  [by ospfd]\n"
              "  published condition ipaddr 10.1.1.1\n"
              "terminal vty1\n"
              "  debug generic\n"
              "  process 100 (ospfd)\n"
              "    a/b = 1\n"
              "flags for debug all\n"
              "  generic/generic\n"
              "  ipv4/ospf/adjacency\n");
}

TEST(Show, OneTerminalOrNothing) {
    // Asking for one terminal also leaves out the closing list of flags for debug all.
    EXPECT_EQ(shown(sample(), std::string("vty1")),
              "terminal vty1\n"
              "  debug generic\n"
              "  process 100 (ospfd)\n"
              "    a/b = 1\n");
    // A terminal without settings is named in the answer, so it can be told from an empty store,
    // which gives the plain message below.
    EXPECT_EQ(shown(sample(), std::string("vty9")), "terminal vty9: nothing set\n");
    EXPECT_EQ(shown({}), "nothing set\n");
    // Items outside the debug tree count as nothing set.
    EXPECT_EQ(shown({{"/other/item", SYSDB_TYPE_UINT32, raw<uint32_t>(1)}}), "nothing set\n");
}

TEST(Show, ValuesAreReadFromTheDataNotTheName) {
    // A writer whose value text and data disagree: the library reads the data.
    std::vector<StoredItem> items = {
        {"/debug/&&/LR/__TTY__t/__RACK__0/f/9", SYSDB_TYPE_UINT32, raw<uint32_t>(3)},
        {"/debug/&&/LR/__TTY__t/__RACK__0/g/1", SYSDB_TYPE_UINT32, std::string("\x01", 1)},
        {"/debug/&&/LR/__TTY__t/__RACK__0/h/x", 9, std::string("\xab", 1)},
    };
    // The name of f says 9 but its data holds 3, so 3 is shown. The data of g is one byte, too
    // short for a uint32, and h has a type show does not know; both fall back to the bytes in hex
    // with the type's number.
    EXPECT_EQ(shown(items),
              "terminal t\n"
              "  debug f = 3 (uint32)\n"
              "  debug g = 01 (data type 1)\n"
              "  debug h = AB (data type 9)\n");
}

TEST(Show, TheCommandListsTheStore) {
    // Items left by an earlier test would add lines to the listing, so the test starts from an
    // empty database.
    sysdb_test_reset();
    {
        // The store belongs to this block, so it is destroyed before the reset that follows the
        // block.
        auto store = std::make_unique<Store>();
        std::ostringstream out, err;
        Context ctx{out, err, *store};
        // Keeps the command from looking up real processes on the host.
        ctx.procs = fake_processes();
        ctx.check_flags = false;  // no process offers flags here
        ASSERT_EQ(run_command({"debug", "ipv4/ospf/adjacency", "--tty", "vty0"}, ctx), kExitOk);
        ASSERT_EQ(run_command({"condition", "ipaddr", "10.0.0.1", "--tty", "vty0"}, ctx), kExitOk);
        ASSERT_EQ(run_command({"show"}, ctx), kExitOk) << err.str();
        // All three commands write to the same stream, so this also proves that debug and
        // condition print nothing on success.
        EXPECT_EQ(out.str(),
                  "terminal vty0\n"
                  "  debug ipv4/ospf/adjacency\n"
                  "  condition ipaddr 10.0.0.1\n");
        EXPECT_EQ(err.str(), "");
    }
    sysdb_test_reset();
}

// A refusal a process reported marks the setting it names, on its plane
// only; reports that name no setting, or that are malformed, mark nothing.
TEST(Show, RefusedSettingsAreMarkedWithTheProcessAndTheReason) {
    // The data of an ordinary setting that is on; also used below for a report of the wrong type,
    // since a report has to be a string.
    const std::string one = raw<uint32_t>(1);
    std::vector<StoredItem> items = {
        {"/debug/&&/LR/__TTY__vty0/__RACK__0/a/1", SYSDB_TYPE_UINT32, one},
        {"/debug/&&/ADMIN/__TTY__vty0/__RACK__0/b/1", SYSDB_TYPE_UINT32, one},
        {"/debug/&&/LR/__TTY__vty0/__RACK__0/c/1", SYSDB_TYPE_UINT32, one},
        {"/debug/refused/n1/100/LR/__TTY__vty0/__RACK__0/a/1", SYSDB_TYPE_STRING,
         str("process=ospfd;reason=no free terminal slot")},
        {"/debug/refused/n2/200/LR/__TTY__vty0/__RACK__0/a/1", SYSDB_TYPE_STRING,
         str("process=ripd;reason=the process has no such flag")},
        {"/debug/refused/n1/100/ADMIN/__TTY__vty0/__RACK__0/b/1", SYSDB_TYPE_STRING,
         str("process=ospfd;reason=wrong type")},
        // The LR report of b names another setting than the admin one.
        {"/debug/refused/n1/100/LR/__TTY__vty0/__RACK__0/b/1", SYSDB_TYPE_STRING, str("process=x;reason=y")},
        {"/debug/refused/n1/100/OTHER/__TTY__vty0/__RACK__0/c/1", SYSDB_TYPE_STRING, str("process=x;reason=y")},
        {"/debug/refused/n1/100", SYSDB_TYPE_STRING, str("process=x;reason=y")},
        {"/debug/refused/n1/100/LR/__TTY__vty0/__RACK__0/c/1", SYSDB_TYPE_UINT32, one},
    };
    // Two processes refused a, so both reasons are joined with a semicolon. On b only the ADMIN
    // report counts, since the setting is on that plane. None of the reports about c marks it: one
    // names an unknown plane and the other is not a string. The report that ends after the pid
    // names no setting at all.
    EXPECT_EQ(shown(items),
              "terminal vty0\n"
              "  debug a  [refused by ospfd (pid 100): no free terminal slot; "
              "refused by ripd (pid 200): the process has no such flag]\n"
              "  debug b  [admin plane; refused by ospfd (pid 100): wrong type]\n"
              "  debug c\n");
}

TEST(Show, AListingOfManyItemsIsComplete) {
    // The store hands present items over in batches; none may be missed.
    sysdb_test_reset();
    {
        Store store;
        // The index is part of the flag's name, so the 300 items are distinct and none overwrites
        // another.
        for (int i = 0; i < 300; i++)
            store.set("/debug/&&/LR/", "__TTY__vty0/__RACK__0/f" + std::to_string(i) + "/1", SYSDB_TYPE_UINT32,
                      raw<uint32_t>(1));
        EXPECT_EQ(store.list("/debug/&&/LR/").size(), 300u);
        // The argument is matched as a plain text prefix, not by whole path parts: f1 gives 1, f10
        // to f19 give 10 and f100 to f199 give 100, together 111.
        EXPECT_EQ(store.list("/debug/&&/LR/__TTY__vty0/__RACK__0/f1").size(), 111u);  // f1, f10.., f100..
        // The widest prefix finds the same 300, so the store holds nothing besides what this test
        // wrote.
        EXPECT_EQ(store.list("/").size(), 300u);
        // A prefix that matches nothing gives an empty list.
        EXPECT_TRUE(store.list("/nothing/here").empty());
    }
    // Removes the 300 items so that they do not show up in a later test of this process.
    sysdb_test_reset();
}

}  // namespace
}  // namespace debugctl
