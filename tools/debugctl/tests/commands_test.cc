// The commands on the in-process sysdb: command lines to the items written
// (name, data type, value bytes), what undebug / nocondition / "all" remove,
// bad input refused with one line and nothing written, store failures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "libdebug/debug_catalog.h"
#include "platform/errors.h"
#include "platform/sysdb.h"
#include "platform/test/fault.h"
#include "platform/test/sysdb_ctl.h"

namespace debugctl {
namespace {

using Args = std::vector<std::string>;

// A stored item less its path: the data type and the exact value bytes. Equality needs both, so a
// value of the right bytes under the wrong type still fails a comparison.
struct Item {
    uint32_t type;
    std::string bytes;
    bool operator==(const Item &o) const { return type == o.type && bytes == o.bytes; }
};
using Items = std::map<std::string, Item>;

// The bytes of v as they lie in memory, so in the byte order of the host. Callers spell out T
// because it fixes the width: raw<uint32_t>(1) gives 4 bytes and raw<uint64_t>(1) gives 8. Handles
// are not built with this; the tests write their bytes out, most significant first.
template <class T>
std::string raw(T v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}
// Keeps the terminating NUL, which is part of a stored string value here: "alice" becomes 6 bytes.
// Dropping the + 1 would make each string case differ from what the commands write.
std::string str(const char *s) { return std::string(s, strlen(s) + 1); }

// A snapshot of the whole store, keyed by full path. The callback captures nothing, so that it can
// be passed as a plain function pointer; it reaches the map through ctx instead. Later writes do
// not show in a snapshot already taken, so tests call this again after each change.
Items all_items() {
    Items out;
    sysdb_test_foreach(
        "",
        [](const char *path, uint32_t type, const void *value, uint32_t length, void *ctx) {
            (*static_cast<Items *>(ctx))[path] = Item{type, std::string(static_cast<const char *>(value), length)};
        },
        &out);
    return out;
}

// Writes an item directly, without a command, for state that other programs would have left. The
// path must begin with '/'. The ASSERTs leave this function only: the test is marked failed, but
// the caller goes on with its next line.
void put(const std::string &path, uint32_t type, const std::string &bytes) {
    uint64_t c = 0;
    ASSERT_EQ(_sysdb_bind(&c, "/", 0), 0u);
    // The binding is at "/", so the name is given relative to it, without the leading slash:
    // "/debug/x" is set as "debug/x". Passing the size along with the data keeps NULs inside the
    // bytes.
    ASSERT_EQ(sysdb_item_set(c, path.c_str() + 1, type, bytes.data(), static_cast<uint32_t>(bytes.size()), 0), 0u);
    _sysdb_unbind(c);
}

// The start of the paths expected for the LR plane. It ends in a slash, so the rest is appended as
// it is; the save test also cuts the last three characters, "LR/", to reach the ADMIN plane.
const std::string kLr = "/debug/&&/LR/";

// Each test gets an empty store, no armed faults and vty0 as the terminal a command falls back to.
// Tests drive the tool through run() and then look at three things: the exit code, the text in
// out() and err(), and the items in the store.
class Commands : public ::testing::Test {
protected:
    // The database is emptied before the Store is built on it. DEBUG_TTY is why command lines
    // without --tty are expected under __TTY__vty0 in the tests below.
    void SetUp() override {
        sysdb_test_reset();
        plat_fault_clear();
        setenv("DEBUG_TTY", "vty0", 1);
        store_ = std::make_unique<Store>();
    }
    // The reverse of SetUp: the Store goes first, while the database it was using is still as it
    // left it. The variable belongs to the process, not the fixture, so it has to be unset here or
    // it would reach other tests.
    void TearDown() override {
        store_.reset();
        plat_fault_clear();
        sysdb_test_reset();
        unsetenv("DEBUG_TTY");
    }
    // The item tables below test what each command writes: the check of
    // flags against the catalogue has tests of its own.
    int run(const Args &args, bool need_shared = false, bool check_flags = false) {
        // Both streams are emptied first, so out() and err() hold the text of the last command
        // alone. The store is not emptied: the commands of one test build on each other's items
        // unless fresh() comes between them.
        out_.str("");
        err_.str("");
        Context ctx{out_, err_, *store_};
        ctx.need_shared_store = need_shared;
        ctx.check_flags = check_flags;
        return run_command(args, ctx);
    }
    // What a running process offers, as the library publishes it.
    static void offer(const std::string &process, int pid, const std::string &flag, const char *types,
                      bool debug_all = false, const char *conditions = "") {
        // Puts one flag at <root>node1/<pid>/<flag>, with text such as
        // "process=ospfd;types=0x1;all=1;plane=LR;conditions=". The type mask is passed as hex
        // text and all=1 marks a flag that "debug all" may set. These items count in a count of
        // the whole store, so tests take their starting count after calling this.
        put(std::string(DEBUG_CATALOG_ROOT) + "node1/" + std::to_string(pid) + "/" + flag, SYSDB_TYPE_STRING,
            str(("process=" + process + ";types=" + types + ";all=" + (debug_all ? "1" : "0") +
                 ";plane=LR;conditions=" + conditions)
                    .c_str()));
    }
    // A fresh store for each case of a table.
    void fresh() {
        // The same order as in TearDown and SetUp, old Store before reset. Armed faults and
        // DEBUG_TTY are left alone, so a test that arms a fault in a loop must clear it itself.
        store_.reset();
        sysdb_test_reset();
        store_ = std::make_unique<Store>();
    }
    // A copy of what the last run() printed; the next run() starts from an empty stream.
    std::string out() const { return out_.str(); }
    std::string err() const { return err_.str(); }

    // Held by pointer so that a test can destroy the Store and build another halfway through.
    std::unique_ptr<Store> store_;
    std::ostringstream out_, err_;
};

TEST_F(Commands, EachCommandLineWritesOneItem) {
    // The length is given because a handle may hold zero bytes. The literal "\0\0\0\x01" further
    // down would become an empty string without its 4.
    const std::string h4 = std::string("\x0a\x0b\x0c\x0d", 4);
    // The last part of each path is the value in its normal form, not as typed: 0x20 becomes 32,
    // 0a0b0c0d becomes 0A0B0C0D, 0x1 as a handle becomes 00000001, and a boolean is 1. Flags have
    // the markers first, in the order terminal, rack, process, job, and then the flag path.
    // Conditions have "condition/<name>" first and the markers after it.
    struct Case {
        Args args;
        std::string path;
        Item item;
    } cases[] = {
        {{"debug", "ipv4/ospf/adjacency", "--tty", "vty1"},
         kLr + "__TTY__vty1/__RACK__0/ipv4/ospf/adjacency/1", {SYSDB_TYPE_UINT32, raw<uint32_t>(1)}},
        {{"debug", "generic"}, kLr + "__TTY__vty0/__RACK__0/generic/1", {SYSDB_TYPE_UINT32, raw<uint32_t>(1)}},
        {{"debug", "generic", "--tty=pts-3"}, kLr + "__TTY__pts-3/__RACK__0/generic/1",
         {SYSDB_TYPE_UINT32, raw<uint32_t>(1)}},
        {{"debug", "x", "--type", "boolean"}, kLr + "__TTY__vty0/__RACK__0/x/1", {SYSDB_TYPE_UINT32, raw<uint32_t>(1)}},
        {{"debug", "ipv4/ospf/lsa", "--value", "0x20", "--type", "uint32"},
         kLr + "__TTY__vty0/__RACK__0/ipv4/ospf/lsa/32", {SYSDB_TYPE_UINT32, raw<uint32_t>(32)}},
        {{"debug", "bgp/updates", "--type", "uint64", "--value", "18446744073709551615"},
         kLr + "__TTY__vty0/__RACK__0/bgp/updates/18446744073709551615", {SYSDB_TYPE_UINT64, raw<uint64_t>(UINT64_MAX)}},
        {{"debug", "aaa/user", "--value", "alice", "--type", "string"},
         kLr + "__TTY__vty0/__RACK__0/aaa/user/alice", {SYSDB_TYPE_STRING, str("alice")}},
        {{"debug", "ipv4/peer", "--value", "10.0.0.1", "--type", "ipaddr"},
         kLr + "__TTY__vty0/__RACK__0/ipv4/peer/10.0.0.1", {SYSDB_TYPE_STRING, str("10.0.0.1")}},
        {{"debug", "ifmgr/port", "--value", "0a0b0c0d", "--type", "handle"},
         kLr + "__TTY__vty0/__RACK__0/ifmgr/port/0A0B0C0D", {SYSDB_TYPE_CLIENT, h4}},
        {{"debug", "ipv4/ospf/spf", "--process", "ospfd", "--job", "3", "--rack", "R1"},
         kLr + "__TTY__vty0/__RACK__R1/__PROC__ospfd/__JID__3/ipv4/ospf/spf/1", {SYSDB_TYPE_UINT32, raw<uint32_t>(1)}},
        {{"debug", "ipv4/ospf/spf", "--process", "1234"},
         kLr + "__TTY__vty0/__RACK__0/__PROC__1234/ipv4/ospf/spf/1", {SYSDB_TYPE_UINT32, raw<uint32_t>(1)}},
        {{"condition", "interface", "0a0b0c0d", "--tty", "vty1"},
         kLr + "condition/interface/__TTY__vty1/__RACK__0/0A0B0C0D", {SYSDB_TYPE_CLIENT, h4}},
        {{"condition", "interface", "0x1"}, kLr + "condition/interface/__TTY__vty0/__RACK__0/00000001",
         {SYSDB_TYPE_CLIENT, std::string("\0\0\0\x01", 4)}},
        {{"condition", "ipaddr", "10.1.2.3"}, kLr + "condition/ipaddr/__TTY__vty0/__RACK__0/10.1.2.3",
         {SYSDB_TYPE_STRING, str("10.1.2.3")}},
        {{"condition", "username", "alice"}, kLr + "condition/username/__TTY__vty0/__RACK__0/alice",
         {SYSDB_TYPE_STRING, str("alice")}},
        {{"condition", "vrf", "7", "--type", "uint32"}, kLr + "condition/vrf/__TTY__vty0/__RACK__0/7",
         {SYSDB_TYPE_UINT32, raw<uint32_t>(7)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Without this the items of earlier cases would still be there and the count of one below
        // would fail from the second case on.
        fresh();
        ASSERT_EQ(run(c.args), kExitOk) << err();
        EXPECT_EQ(err(), "");
        EXPECT_EQ(out(), "");
        Items items = all_items();
        // Fatal on purpose: the next lines dereference begin(), which is not allowed on an empty
        // map.
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items.begin()->first, c.path);
        EXPECT_TRUE(items.begin()->second == c.item);
    }
}

TEST_F(Commands, BadInputGetsOneLineAndWritesNothing) {
    // One item is in the store from the start, so a refused command that deleted something would
    // show in the count as well as one that wrote something.
    put("/all_debuggeneric/generic", SYSDB_TYPE_UINT32, raw<uint32_t>(1));
    const uint32_t before = sysdb_test_count("");
    // Several cases sit just past a limit: a terminal name of 32 characters where 31 are allowed,
    // and 4294967296, one more than a uint32 holds. A value without its type and a uint32 without
    // its value are both refused. Names holding a marker such as __PROC__ are refused because
    // markers are what divides an item's path into terminal, rack, process and job.
    const Args cases[] = {
        {},
        {"frob"},
        {"debug"},
        {"debug", "a//b"},
        {"debug", "x/"},
        {"debug", "x", "--tty", "bad/name"},
        {"debug", "x", "--tty", std::string(32, 't')},
        {"debug", "x", "--value", "5"},
        {"debug", "x", "--type", "uint32"},
        {"debug", "x", "--type", "float", "--value", "1"},
        {"debug", "x", "--type", "uint32", "--value", "abc"},
        {"debug", "x", "--type", "uint32", "--value", "4294967296"},
        {"debug", "x", "--type", "handle", "--value", "123"},
        {"debug", "x", "--type", "ipaddr", "--value", "1.2.3"},
        {"debug", "x", "--type", "string", "--value", "a/b"},
        {"debug", "x", "--type", "boolean", "--value", "2"},
        {"debug", "x", "--process", "/bin/x"},
        {"debug", "x", "--job", "0"},
        {"debug", "x", "--rack", "r/1"},
        {"debug", "x", "extra"},
        {"debug", "x", "--bogus"},
        {"debug", "__TTY__x"},
        {"debug", "all", "--value", "1", "--type", "uint32"},
        {"debug", "all", "--tty", "a b"},
        {"debug", "x", "--tty", "__TTY__vty9"},
        {"debug", "x", "--tty", "__RACK__5"},
        {"debug", "x", "--tty", "x__PROC__1"},
        {"undebug", "all", "--tty", "t__JID__2"},
        {"condition", "interface", "0a0b0c0d", "--tty", "x__SENDER__1"},
        {"nocondition", "all", "--tty", "__TTY__vty9"},
        {"undebug", "all", "--process", "x"},
        {"undebug", "x", "--value", "zz", "--type", "uint64"},
        {"condition", "interface"},
        {"condition", "interface", "zz"},
        {"condition", "interface", "0a0b0c0d", "--type", "string"},
        {"condition", "ipaddr", "300.1.1.1"},
        {"condition", "vrf", "x"},
        {"condition", "a/b", "x", "--type", "string"},
        {"condition", "all", "x"},
        {"nocondition", "all", "x"},
        {"nocondition", "interface", "--type", "handle"},
        {"show", "--tty", "a b"},
        {"monitor", "--tty", "../x"},
    };
    // The store is not renewed between cases. If one of them did write, its count would be off and
    // so would the count of the cases after it; look at the first failure.
    for (const Args &a : cases) {
        SCOPED_TRACE(::testing::PrintToString(a));
        EXPECT_EQ(run(a), kExitUsage);
        EXPECT_EQ(out(), "");
        std::string e = err();
        // rfind with position 0 can match at the start alone, so this is a test for the prefix and
        // does not search the rest of the message.
        EXPECT_EQ(e.rfind("debugctl: ", 0), 0u) << e;
        // Exactly one newline: a second line, such as a usage text after the message, would fail
        // here.
        EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
        EXPECT_EQ(sysdb_test_count(""), before);
    }
}

// The shell's words outside the shell, prefixes, "no" and "terminal":
// each refused with the message that names its fault, nothing written.
TEST_F(Commands, RefusedInputsNameTheirFault) {
    // Again one item beforehand, so that removal would be noticed too; several cases below are
    // "no" forms, which remove.
    put("/all_debugrouting/spf", SYSDB_TYPE_UINT32, raw<uint32_t>(1));
    const uint32_t before = sysdb_test_count("");
    // The messages are compared whole. The lists of candidates in the ambiguous cases are part of
    // that, so adding a command that begins with "s" or "n", or an option that begins with "--t",
    // changes the text expected here.
    struct Case {
        Args args;
        std::string message;
    } cases[] = {
        {{}, "give a command (debugctl help lists them)"},
        {{"s"}, "ambiguous command \"s\": show, save, shell"},
        {{"n", "x"}, "ambiguous command \"n\": no, nocondition"},
        {{"d", "x", "--t", "vty1"}, "ambiguous option \"--t\": --tty, --type"},
        {{"d", "x", "--t=vty1"}, "ambiguous option \"--t\": --tty, --type"},
        {{"no"}, "no needs one of: debug, condition"},
        {{"no", "frob"}, "no needs one of: debug, condition"},
        {{"no", "debug"}, "FLAG-PATH is required"},
        {{"no", "deb", "a//b"}, "bad flag path \"a//b\": empty component"},
        {{"no", "condition", "vrf", "x"}, "condition \"vrf\" is not interface, ipaddr or username: give its --type"},
        {{"terminal"}, "terminal needs one of: monitor, no"},
        {{"terminal", "no"}, "terminal no needs one of: monitor"},
        {{"terminal", "monitor"}, "terminal monitor is a command of the shell (debugctl shell)"},
        {{"term", "no", "mon"}, "terminal monitor is a command of the shell (debugctl shell)"},
        {{"exit"}, "exit and quit leave the shell; there is none"},
        {{"sh", "frob"}, "The following argument was not expected: frob"},
        {{"sh", "deb", "--tty", "a/b"},
         "bad terminal name \"a/b\": use letters, digits, '_', '-', '.', at most 31 characters"},
        {{"monitor", "--process", "/x"}, "bad process name \"/x\": character \"/\" not allowed"},
        {{"debug", "x", "--tty="}, "--tty: 1 required TEXT missing"},
        {{"frob"}, "unknown command \"frob\" (debugctl help lists them)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(run(c.args), kExitUsage);
        EXPECT_EQ(out(), "");
        EXPECT_EQ(err(), "debugctl: " + c.message + "\n");
        EXPECT_EQ(sysdb_test_count(""), before);
    }
}

// The lines run as one story on one store: two settings are made for vty1 by shortened words,
// shown, then taken away again by "no". Moving a line changes what the later ones find.
TEST_F(Commands, PrefixesAndTheNoFormDoWhatTheWholeWordsDo) {
    EXPECT_EQ(run({"deb", "a/b", "--tt", "vty1"}), kExitOk) << err();
    EXPECT_EQ(all_items().count(kLr + "__TTY__vty1/__RACK__0/a/b/1"), 1u);
    EXPECT_EQ(run({"cond", "username", "bob", "--tty=vty1"}), kExitOk) << err();
    EXPECT_EQ(all_items().count(kLr + "condition/username/__TTY__vty1/__RACK__0/bob"), 1u);
    // "sh" begins both show and shell, yet it is taken as show, whereas the single letter "s" is
    // refused as ambiguous in the test above.
    EXPECT_EQ(run({"sh", "--tty", "vty1"}), kExitOk) << err();
    EXPECT_EQ(out(), "terminal vty1\n  debug a/b\n  condition username bob\n");
    EXPECT_EQ(run({"no", "debug", "a/b", "--tty", "vty1"}), kExitOk) << err();
    EXPECT_EQ(run({"no", "cond", "username", "--tty", "vty1"}), kExitOk) << err();
    // The two "no" forms removed the two items written above, so the store is empty again. The
    // condition went without its value being named.
    EXPECT_EQ(sysdb_test_count(""), 0u);
    // The command line is well formed and there is just nothing to remove, hence kExitFailed and
    // not kExitUsage.
    EXPECT_EQ(run({"no", "debug", "a/b", "--tty", "vty1"}), kExitFailed);
    EXPECT_EQ(err(), "debugctl: a/b is not set on terminal vty1\n");
    EXPECT_EQ(run({"--version"}), kExitOk);
    // The start of the line alone is checked, so a new version number does not break the test.
    EXPECT_EQ(out().rfind("debugctl ", 0), 0u);
}

TEST_F(Commands, WithoutATerminalNothingIsWritten) {
    // The refusal expected below needs all the sources of a terminal to be absent: the option, the
    // variable and standard input. The last depends on how the test is started, so the test is
    // skipped where it cannot hold.
    if (isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
    unsetenv("DEBUG_TTY");
    EXPECT_EQ(run({"debug", "x"}), kExitUsage);
    EXPECT_EQ(err(), "debugctl: no terminal: give --tty or set DEBUG_TTY\n");
    EXPECT_EQ(sysdb_test_count(""), 0u);
}

TEST_F(Commands, TheInProcessStoreIsRefusedWhenASharedOneIsNeeded) {
    setenv("SYSDB_URL", "memory:", 1);
    // Writing, showing and removing are refused alike. The argument true turns on
    // need_shared_store, which run() otherwise leaves off, since the other tests work on just such
    // an in-process store. The last line of the test gives a bad path under the same setting and
    // expects kExitUsage, so the input has to be judged before the store.
    for (const Args &a : {Args{"debug", "x"}, Args{"condition", "username", "bob"}, Args{"show"},
                          Args{"undebug", "all"}}) {
        SCOPED_TRACE(::testing::PrintToString(a));
        EXPECT_EQ(run(a, true), kExitFailed);
        EXPECT_NE(err().find("SYSDB_URL selects no store shared"), std::string::npos) << err();
        EXPECT_EQ(sysdb_test_count(""), 0u);
    }
    // Bad input is still bad input.
    EXPECT_EQ(run({"debug", "a//b"}, true), kExitUsage);
}

TEST_F(Commands, UndebugRemovesWhatDebugWrote) {
    // The first setting, then four that each differ from it in one thing: the value, the process,
    // the flag path and the terminal.
    ASSERT_EQ(run({"debug", "x"}), kExitOk);
    ASSERT_EQ(run({"debug", "x", "--value", "5", "--type", "uint32"}), kExitOk);
    ASSERT_EQ(run({"debug", "x", "--process", "ospfd"}), kExitOk);
    ASSERT_EQ(run({"debug", "x/y"}), kExitOk);
    ASSERT_EQ(run({"debug", "x", "--tty", "vty1"}), kExitOk);
    // Without a value: every value of the flag, for the same terminal,
    // rack and process only.
    EXPECT_EQ(run({"undebug", "x"}), kExitOk) << err();
    Items items = all_items();
    // Five items were written. x/1 and x/5 are gone and three are left. x/y lies below x/ in the
    // store but is another flag, so removing whatever starts with the path of x would take one too
    // many.
    EXPECT_EQ(items.size(), 3u);
    EXPECT_EQ(items.count(kLr + "__TTY__vty0/__RACK__0/__PROC__ospfd/x/1"), 1u);
    EXPECT_EQ(items.count(kLr + "__TTY__vty0/__RACK__0/x/y/1"), 1u);
    EXPECT_EQ(items.count(kLr + "__TTY__vty1/__RACK__0/x/1"), 1u);
    // Nothing of the flag is left for this terminal without a process, and the same command now
    // fails. The setting for ospfd does not count as a match.
    EXPECT_EQ(run({"undebug", "x"}), kExitFailed);
    EXPECT_EQ(err(), "debugctl: x is not set on terminal vty0\n");

    // With a value: that value, named in any form of it.
    ASSERT_EQ(run({"debug", "x", "--value", "5", "--type", "uint32"}), kExitOk);
    ASSERT_EQ(run({"debug", "x", "--value", "6", "--type", "uint32"}), kExitOk);
    // 0x5 is brought to 5 before the item is looked for, so it names the item written with
    // "--value 5". The value 6 of the same flag has to stay.
    EXPECT_EQ(run({"undebug", "x", "--value", "0x5", "--type", "uint32"}), kExitOk) << err();
    EXPECT_EQ(all_items().count(kLr + "__TTY__vty0/__RACK__0/x/5"), 0u);
    EXPECT_EQ(all_items().count(kLr + "__TTY__vty0/__RACK__0/x/6"), 1u);
    EXPECT_EQ(run({"undebug", "x", "--value", "5", "--type", "uint32"}), kExitFailed);
    EXPECT_EQ(err(), "debugctl: x = 5 is not set on terminal vty0\n");
    // A setting made for a process is reached only by naming that process again, as the plain
    // undebug above showed by leaving it.
    EXPECT_EQ(run({"undebug", "x", "--process", "ospfd"}), kExitOk);
    EXPECT_EQ(run({"undebug", "x/y"}), kExitOk);
}

TEST_F(Commands, UndebugAllRemovesEverySettingOfTheTerminalAndNothingElse) {
    ASSERT_EQ(run({"debug", "a"}), kExitOk);
    ASSERT_EQ(run({"debug", "b", "--rack", "R1", "--process", "ospfd"}), kExitOk);
    ASSERT_EQ(run({"debug", "c", "--value", "7", "--type", "uint32", "--job", "4"}), kExitOk);
    ASSERT_EQ(run({"debug", "a", "--tty", "vty1"}), kExitOk);
    ASSERT_EQ(run({"condition", "username", "alice"}), kExitOk);
    // Written by another tool, markers in another order.
    put(kLr + "__RACK__0/__TTY__vty0/d/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1));
    // Flag state of processes: no rack.
    put(kLr + "x/__TTY__vty0/__PROC__123/y/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1));
    put(kLr + "__TTY__vty0/__PROC__123/generic/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1));
    // Eight items by now: five from commands and three put in directly.
    const uint32_t before = sysdb_test_count("");

    // An option narrows "all": of the settings of vty0, b alone is on rack R1. The message is in
    // the singular for a count of one.
    EXPECT_EQ(run({"undebug", "all", "--rack", "R1"}), kExitOk) << err();
    EXPECT_EQ(out(), "removed 1 setting of terminal vty0\n");
    EXPECT_EQ(sysdb_test_count(""), before - 1);

    // Takes a, c and d. c is found although it has a job, and d although its rack marker comes
    // before its terminal marker, so the match goes by the markers and not by a fixed start of the
    // path.
    EXPECT_EQ(run({"undebug", "all"}), kExitOk) << err();
    EXPECT_EQ(out(), "removed 3 settings of terminal vty0\n");
    Items items = all_items();
    EXPECT_EQ(items.size(), 4u);
    // What stays: the setting of another terminal, the condition, which "nocondition all" would
    // remove, and the two items with a process but no rack, which are the state of running
    // processes and not settings.
    for (const char *kept : {"__TTY__vty1/__RACK__0/a/1", "condition/username/__TTY__vty0/__RACK__0/alice",
                             "x/__TTY__vty0/__PROC__123/y/1", "__TTY__vty0/__PROC__123/generic/1"})
        EXPECT_EQ(items.count(kLr + kept), 1u) << kept;

    // Unlike undebug of a named flag, "all" with nothing to remove is a success that reports 0.
    EXPECT_EQ(run({"undebug", "all"}), kExitOk);
    EXPECT_EQ(out(), "removed 0 settings of terminal vty0\n");
}

TEST_F(Commands, DebugAllSetsEveryOfferedFlag) {
    // With an empty catalogue the command fails rather than report 0 flags set.
    EXPECT_EQ(run({"debug", "all"}), kExitFailed);
    EXPECT_EQ(err(), "debugctl: no running process offers flags for debug all\n");
    EXPECT_EQ(sysdb_test_count(""), 0u);

    // Announcements of the old kind count no more: a process that exited
    // may have left them.
    put("/all_debuggone/flag", SYSDB_TYPE_UINT32, raw<uint32_t>(1));
    offer("ospfd", 10, "generic/generic", "0x1", true);
    offer("ospfd", 10, "ipv4/ospf/adjacency", "0x5", true, "interface");
    offer("ospfd", 10, "ipv4/ospf/hello", "0x1");
    offer("ospfd", 10, "bad name/x", "0x1", true);
    offer("bgpd", 11, "bgp/update", "0x1", true);
    const uint32_t before = sysdb_test_count("");
    // Of the five flags offered, two are set. hello is not marked for "debug all", bgp/update
    // belongs to bgpd, and "bad name/x" has a space in its path.
    EXPECT_EQ(run({"debug", "all", "--tty", "vty2", "--process", "ospfd"}), kExitOk) << err();
    EXPECT_EQ(out(), "set 2 flags on terminal vty2\n");
    // The flag with the bad path costs a warning on the error stream, not the whole command: the
    // exit code above is still kExitOk and the other flags are set.
    EXPECT_NE(err().find("skipping an offered flag"), std::string::npos);
    Items items = all_items();
    for (const char *set : {"__TTY__vty2/__RACK__0/__PROC__ospfd/generic/generic/1",
                            "__TTY__vty2/__RACK__0/__PROC__ospfd/ipv4/ospf/adjacency/1"})
        EXPECT_EQ(items.count(kLr + set), 1u) << set;
    // Counts below the LR prefix, which leaves out the catalogue. The count of the whole store on
    // the next line then shows that nothing was written elsewhere.
    EXPECT_EQ(sysdb_test_count(kLr.c_str()), 2u);
    EXPECT_EQ(sysdb_test_count(""), before + 2);
}

// "debug all" is one transaction: a store failure on any of its writes
// leaves none of its flags set, and a success writes them in one commit.
TEST_F(Commands, DebugAllFailingMidwayLeavesNothingWritten) {
    for (const char *flag : {"a/one", "a/two", "a/three", "a/four"}) offer("ospfd", 10, flag, "0x1", true);
    const uint32_t before = sysdb_test_count("");
    // One store call to break: the function by name, which of its calls fails, counted from 1, and
    // the error it returns.
    struct Case {
        const char *call;  // the write that fails
        uint32_t nth;
        uint32_t code;
    } cases[] = {
        {"sysdb_item_set", 2, SYSDB_ERR_RETRY},   // a per-flag write after the first
        {"sysdb_item_set", 3, SYSDB_ERR_CONN_LOST},
        {"sysdb_commit", 1, SYSDB_ERR_RETRY},     // the transaction itself
        {"sysdb_commit", 1, SYSDB_ERR_BACKEND},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.call) + " #" + std::to_string(k.nth));
        plat_fault_clear();
        plat_fault_fail(k.call, k.nth, k.code);
        // All of the flags or none: a write stream stopped after some of
        // them is the fault.
        const int rc = run({"debug", "all", "--tty", "vty3"});
        // Disarmed before the checks, so that a fault not yet used cannot strike the undebug that
        // clears up.
        plat_fault_clear();
        // Success is a valid result for the sysdb_item_set cases: the end of the test requires
        // that the command makes no such call, so a fault armed on it has nothing to hit. All four
        // flags must then be there. The undebug takes them away so that the next case starts from
        // the same count.
        if (rc == kExitOk) {
            EXPECT_EQ(sysdb_test_count(kLr.c_str()), 4u);
            ASSERT_EQ(run({"undebug", "all", "--tty", "vty3"}), kExitOk) << err();
        } else {
            EXPECT_EQ(rc, kExitFailed);
            // The error code given to the fault must come through to the user as its text.
            EXPECT_NE(err().find(verr_strerror(k.code)), std::string::npos) << err();
            EXPECT_EQ(sysdb_test_count(kLr.c_str()), 0u);
        }
        // Holds after both branches: nothing was written, or all of it has been removed again.
        EXPECT_EQ(sysdb_test_count(""), before);
    }
    plat_fault_clear();
    // The counters run across commands, so they are cleared to count the calls of the next command
    // alone.
    plat_call_count_reset();
    EXPECT_EQ(run({"debug", "all", "--tty", "vty3"}), kExitOk) << err();
    EXPECT_EQ(out(), "set 4 flags on terminal vty3\n");
    EXPECT_EQ(sysdb_test_count(kLr.c_str()), 4u);
    EXPECT_EQ(plat_call_count("sysdb_commit"), 1u);
    // Together with the single commit this shows that the four flags went in as one transaction. A
    // write made singly would still set the right flags, but could not be undone if a later one
    // failed.
    EXPECT_EQ(plat_call_count("sysdb_item_set"), 0u);
}

// A flag switched on is checked against what the running processes offer:
// each refusal names what is wrong, and writes nothing.
TEST_F(Commands, FlagsAreCheckedAgainstTheCatalogue) {
    // The mask 0x5 of this flag is what the refusals below spell out as "boolean, handle", and 0x1
    // of the next as "boolean".
    offer("routing_daemon", 20, "routing/hello", "0x5", false, "interface");
    offer("routing_daemon", 20, "routing/spf", "0x1", true);
    offer("interface_daemon", 21, "interface/vlan", "0x3");
    const uint32_t before = sysdb_test_count("");
    // Three kinds of refusal: a flag that nobody offers, a type that the flag does not take, and a
    // process that is not running. The suggestions look at the offers of each process, so
    // routing/hello asked of interface_daemon is answered with routing/hello itself.
    struct Case {
        Args args;
        std::string message;
    } cases[] = {
        {{"debug", "routing/helo"},
         "unknown flag \"routing/helo\": no running process offers it (did you mean routing/hello, routing/spf?); "
         "--force sets it for a process not running yet"},
        {{"debug", "hello"},
         "unknown flag \"hello\": no running process offers it (did you mean routing/hello?); --force sets it "
         "for a process not running yet"},
        {{"debug", "bgp/update"},
         "unknown flag \"bgp/update\": no running process offers it; --force sets it for a process not running "
         "yet"},
        {{"debug", "routing/spf", "--value", "7", "--type", "uint32"}, "routing/spf takes boolean, not uint32"},
        {{"debug", "routing/hello", "--value", "x", "--type", "string"},
         "routing/hello takes boolean, handle, not string"},
        {{"debug", "interface/vlan", "--process", "bgpd"},
         "no running process is \"bgpd\" (running: interface_daemon, routing_daemon); --force sets it all the "
         "same"},
        {{"debug", "routing/hello", "--process", "interface_daemon"},
         "unknown flag \"routing/hello\": no running process \"interface_daemon\" offers it (did you mean "
         "routing/hello?); --force sets it for a process not running yet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The third argument turns the check on; with the default these lines would be accepted
        // and written. A refusal here is a usage error, not a failure.
        EXPECT_EQ(run(c.args, false, true), kExitUsage);
        EXPECT_EQ(err(), "debugctl: " + c.message + "\n");
        EXPECT_EQ(sysdb_test_count(""), before);
    }
    // What the processes take, and what is forced.
    const Args good[] = {
        {"debug", "routing/hello"},
        {"debug", "routing/hello", "--type", "handle", "--value", "0x0a000002"},
        {"debug", "interface/vlan", "--type", "uint32", "--value", "20", "--process", "21"},
        {"debug", "bgp/update", "--force"},
        {"debug", "routing/spf", "--value", "7", "--type", "uint32", "--force"},
        {"debug", "routing/spf", "--process", "bgpd", "--force"},
    };
    // The store is kept between the cases so that the items add up. The case with "--process 21"
    // names the process by the pid it was offered under, so a number is accepted as well as a
    // name.
    for (const Args &a : good) {
        SCOPED_TRACE(::testing::PrintToString(a));
        EXPECT_EQ(run(a, false, true), kExitOk) << err();
    }
    // Six commands, six items: no two of them share a path, since they differ in flag, value or
    // process.
    EXPECT_EQ(sysdb_test_count(kLr.c_str()), 6u);
    // Taking away needs no catalogue.
    EXPECT_EQ(run({"undebug", "bgp/update"}, false, true), kExitOk) << err();
}

// A file of the test, removed at the end.
struct TempFile {
    // Filled by the constructor and deleted by the destructor, so keep to one object for a file: a
    // copy would delete the same file when it goes.
    std::string path;
    TempFile() {
        // mkstemp writes the name it chose over the X's, so the template must be a writable array
        // and path can be set only after the call. The descriptor is closed at once because the
        // commands open the file by name.
        char tmpl[] = "/tmp/debugctl_doc_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        path = tmpl;
    }
    // Runs as well when an ASSERT leaves the test early, since that is an ordinary return.
    ~TempFile() { unlink(path.c_str()); }
    // Mode "w" empties the file first, so one TempFile can serve a whole table of documents. The
    // fclose has to come before the command that reads the file, as the text may still be in the
    // buffer until then.
    void write(const std::string &text) const {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
};

TEST_F(Commands, SaveThenLoadIntoAnEmptyStoreGivesAnIdenticalShow) {
    const Args setup[] = {
        {"debug", "a/b"},
        {"debug", "c", "--type", "uint32", "--value", "20", "--tty", "vty1"},
        {"debug", "big", "--type", "uint64", "--value", "18446744073709551615"},
        {"debug", "d", "--type", "handle", "--value", "0x0a000002", "--process", "ospfd", "--job", "3", "--rack", "r1"},
        {"debug", "e", "--type", "ipaddr", "--value", "10.0.0.1", "--process", "123"},
        {"debug", "s", "--type", "string", "--value", "eth0.5"},
        {"debug", "r", "--rate", "50/s"},
        {"condition", "interface", "0x0a000002"},
        {"condition", "ipaddr", "10.1.1.1", "--tty", "vty1"},
        {"condition", "username", "alice"},
        {"condition", "vrf", "blue", "--type", "string"},
        {"condition", "zone", "7", "--type", "uint32"},
    };
    // Twelve settings, which between them use each of the six value types, a rate limit, a rack, a
    // job, and processes by name and by number.
    for (const Args &a : setup) ASSERT_EQ(run(a), kExitOk) << err();
    // Cutting "LR/" off the prefix gives /debug/&&/ADMIN/. This is the thirteenth saved item and
    // shows that save and load cover the other plane too.
    put(kLr.substr(0, kLr.size() - 3) + "ADMIN/__TTY__vty2/__RACK__0/adm/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1));
    // What processes publish is theirs, not saved.
    put(kLr + "x/__TTY__vty0/__PROC__123/y/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1));
    ASSERT_EQ(run({"show"}), kExitOk);
    // Taken before the store is emptied; it is the measure for the show after the load.
    const std::string shown = out();

    TempFile file;
    ASSERT_EQ(run({"save", file.path}), kExitOk) << err();
    EXPECT_EQ(out(), "");
    // From here on the file is the only source of the settings, so whatever the second show prints
    // has been through save and load.
    sysdb_test_reset();
    store_ = std::make_unique<Store>();
    ASSERT_EQ(run({"load", file.path}), kExitOk) << err();
    // Twelve from the table and the ADMIN one make 13. The published item would have been the
    // fourteenth.
    EXPECT_EQ(out(), "loaded 13 items\n");
    EXPECT_EQ(sysdb_test_count(""), 13u);
    ASSERT_EQ(run({"show"}), kExitOk);
    // Identical but for the published flag state, which was not saved.
    std::string expected = shown;
    // Cuts from the first "  process 123" to the start of vty1. This relies on the published state
    // being the last thing shown for vty0: a line printed after it would be cut as well and the
    // comparison would fail.
    size_t cut = expected.find("  process 123");
    ASSERT_NE(cut, std::string::npos) << expected;
    expected.erase(cut, expected.find("terminal vty1") - cut);
    EXPECT_EQ(out(), expected);

    // Loaded twice: the same items. --replace: only what the file holds.
    ASSERT_EQ(run({"load", file.path}), kExitOk) << err();
    EXPECT_EQ(sysdb_test_count(""), 13u);
    ASSERT_EQ(run({"debug", "extra", "--tty", "vty9"}), kExitOk);
    // Put back because the reset above took it away. With extra there are now 15 items.
    put(kLr + "x/__TTY__vty0/__PROC__123/y/1", SYSDB_TYPE_UINT32, raw<uint32_t>(1));
    ASSERT_EQ(run({"load", file.path, "--replace"}), kExitOk) << err();
    // "removed" counts what the file does not hold, here extra alone. The 13 that are in both the
    // file and the store are not counted as removed.
    EXPECT_EQ(out(), "loaded 13 items, removed 1\n");
    EXPECT_EQ(sysdb_test_count(""), 14u);  // the published item stays
    EXPECT_EQ(all_items().count(kLr + "__TTY__vty9/__RACK__0/extra/1"), 0u);
}

// A load is one transaction per root: a store failure leaves the store as it
// was, with --replace too (nothing removed, nothing written).
TEST_F(Commands, LoadFailingInTheStoreChangesNothing) {
    ASSERT_EQ(run({"debug", "a/b", "--tty", "vty1"}), kExitOk) << err();
    ASSERT_EQ(run({"debug", "c", "--tty", "vty2"}), kExitOk) << err();
    TempFile file;
    ASSERT_EQ(run({"save", file.path}), kExitOk) << err();
    // Now the file holds a/b and c while the store holds c and extra. A plain load would have to
    // add a/b and one with --replace would also have to remove extra, so a change half done shows
    // either way.
    ASSERT_EQ(run({"undebug", "a/b", "--tty", "vty1"}), kExitOk) << err();
    ASSERT_EQ(run({"debug", "extra", "--tty", "vty9"}), kExitOk) << err();
    // Paths are compared rather than a count: with --replace, one item added and one removed would
    // leave the count as it was.
    const std::set<std::string> before = [&] {
        std::set<std::string> names;
        for (const auto &kv : all_items()) names.insert(kv.first);
        return names;
    }();
    for (uint32_t code : {SYSDB_ERR_RETRY, SYSDB_ERR_CONN_LOST, SYSDB_ERR_BACKEND}) {
        for (bool replace : {false, true}) {
            SCOPED_TRACE(std::to_string(code) + (replace ? " --replace" : ""));
            plat_fault_clear();
            plat_call_count_reset();
            // Fails the first commit, the point at which the changes would take effect together.
            plat_fault_fail("sysdb_commit", 1, code);
            Args a = {"load", file.path};
            if (replace) a.push_back("--replace");
            EXPECT_EQ(run(a), kExitFailed);
            plat_fault_clear();
            EXPECT_NE(err().find(verr_strerror(code)), std::string::npos) << err();
            std::set<std::string> now;
            for (const auto &kv : all_items()) now.insert(kv.first);
            EXPECT_EQ(now, before);
            // The writes must belong to the transaction. One made by itself would have survived
            // the failed commit.
            EXPECT_EQ(plat_call_count("sysdb_item_set"), 0u);
        }
    }
    plat_call_count_reset();
    // The same command without a fault, as proof that the failures above came from the fault and
    // not from the file. Both items are of the LR plane, one root, so one commit is enough.
    ASSERT_EQ(run({"load", file.path, "--replace"}), kExitOk) << err();
    EXPECT_EQ(out(), "loaded 2 items, removed 1\n");
    EXPECT_EQ(plat_call_count("sysdb_commit"), 1u);
}

TEST_F(Commands, RefusedDocumentsWriteNothing) {
    // This setting is in none of the documents, so a load with --replace that removed before it
    // had checked the whole file would lose it.
    ASSERT_EQ(run({"debug", "kept"}), kExitOk);
    const uint32_t before = sysdb_test_count("");
    // Wraps two lists in a valid head, so that the fault of a case is in the lists and not around
    // them. Conditions default to an empty list.
    auto doc = [](const std::string &settings, const std::string &conditions = "[]") {
        return R"({"format": "libdebug-settings", "version": 1, "settings": )" + settings +
               R"(, "conditions": )" + conditions + "}";
    };
    // A valid entry, put ahead of a faulty one in some cases. The message must then say
    // settings[1], counting from 0, and the valid entry must not have been written.
    const std::string good = R"({"terminal": "vty0", "flag": "a/b"})";
    // The first cases break the document itself and the later ones single entries. A version given
    // as the text "1" is treated like a missing one, while the number 2 is reported as unknown.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "not a JSON document"},
        {"{\"version\": 1", "not a JSON document"},
        {"[1, 2]", "not a settings document (no object)"},
        {R"({"version": 1})", "not a settings document (\"format\" is not \"libdebug-settings\")"},
        {R"({"format": "libdebug-settings"})", "no version (this debugctl reads version 1)"},
        {R"({"format": "libdebug-settings", "version": 2})", "unknown version 2 (this debugctl reads version 1)"},
        {R"({"format": "libdebug-settings", "version": "1"})", "no version (this debugctl reads version 1)"},
        {R"({"format": "libdebug-settings", "version": 1, "extra": 0})", "unknown field \"extra\""},
        {doc("{}"), "\"settings\" is not a list"},
        {doc("[" + good + ", 5]"), "settings[1]: not an object"},
        {doc(R"([{"terminal": "vty0"}])"), "settings[0]: no \"flag\""},
        {doc(R"([{"terminal": "vty0", "flag": "a", "colour": "red"}])"), "settings[0]: unknown field \"colour\""},
        {doc(R"([{"terminal": 5, "flag": "a"}])"), "settings[0]: \"terminal\" is not a text"},
        {doc("[" + good + R"(, {"terminal": "vty0", "flag": "a//b"}])"),
         "settings[1]: bad flag path \"a//b\": empty component"},
        {doc(R"([{"terminal": "__TTY__vty9", "flag": "a"}])"),
         "settings[0]: bad terminal name \"__TTY__vty9\": __TTY__ is reserved"},
        {doc(R"([{"terminal": "vty0", "flag": "a", "plane": "XR"}])"), "settings[0]: bad plane \"XR\": LR or ADMIN"},
        {doc(R"([{"terminal": "vty0", "flag": "a", "type": "float", "value": "1"}])"),
         "settings[0]: bad type \"float\": use boolean, uint32, uint64, string, handle or ipaddr"},
        {doc(R"([{"terminal": "vty0", "flag": "a", "type": "uint32", "value": "x"}])"),
         "settings[0]: bad uint32 value \"x\""},
        {doc(R"([{"terminal": "vty0", "flag": "a", "type": "boolean", "value": "2"}])"),
         "settings[0]: a boolean setting takes no value"},
        {doc(R"([{"terminal": "vty0", "flag": "a", "rate": "0/s"}])"),
         "settings[0]: --rate takes lines per second, N/s with N from 1 to 1000000000: \"0/s\""},
        {doc(R"([{"terminal": "vty0", "flag": "a", "job": "0"}])"),
         "settings[0]: bad job id \"0\": give a decimal number above 0"},
        {doc("[" + good + "]", R"([{"terminal": "vty0", "name": "interface", "type": "string", "value": "x"}])"),
         "conditions[0]: the interface condition takes handle values"},
        {doc("[]", R"([{"terminal": "vty0", "name": "vrf", "value": "x"}])"),
         "conditions[0]: condition \"vrf\" is not interface, ipaddr or username: give its --type"},
        {doc("[]", R"([{"terminal": "vty0", "name": "interface"}])"), "conditions[0]: no \"value\""},
    };
    TempFile file;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        file.write(c.text);
        // Each document is tried both ways, because --replace has something to lose, as well as
        // something to write.
        for (const Args &a : {Args{"load", file.path}, Args{"load", file.path, "--replace"}}) {
            EXPECT_EQ(run(a), kExitUsage);
            EXPECT_EQ(out(), "");
            EXPECT_EQ(err(), "debugctl: " + file.path + ": " + c.message + "\n");
            EXPECT_EQ(sysdb_test_count(""), before);
        }
    }
    // A file that cannot be read is a usage error, one that cannot be written is a failure; the
    // two commands differ in the exit code for the same missing directory.
    EXPECT_EQ(run({"load", "/nonexistent/doc.json"}), kExitUsage);
    EXPECT_EQ(err(), "debugctl: cannot read /nonexistent/doc.json: No such file or directory\n");
    EXPECT_EQ(run({"save", "/nonexistent/doc.json"}), kExitFailed);
    EXPECT_EQ(err(), "debugctl: cannot write /nonexistent/doc.json: No such file or directory\n");
    EXPECT_EQ(sysdb_test_count(""), before);
}

TEST_F(Commands, NoconditionRemovesOneValueOrAllOfThem) {
    ASSERT_EQ(run({"condition", "interface", "0a0b0c0d"}), kExitOk);
    ASSERT_EQ(run({"condition", "interface", "0x1"}), kExitOk);
    ASSERT_EQ(run({"condition", "ipaddr", "10.0.0.1"}), kExitOk);
    ASSERT_EQ(run({"condition", "interface", "0x1", "--tty", "vty1"}), kExitOk);
    EXPECT_EQ(run({"nocondition", "interface", "0x0A0B0C0D"}), kExitOk) << err();
    // 0A0B0C0D is gone and 00000001 is left. The value was set as 0a0b0c0d and removed as
    // 0x0A0B0C0D, so both forms have to lead to the same item.
    EXPECT_EQ(sysdb_test_count((kLr + "condition/interface/__TTY__vty0/").c_str()), 1u);
    // Removing one value again names that value in its normal form, in capitals; below, removing
    // without a value says that there is no condition of that name.
    EXPECT_EQ(run({"nocondition", "interface", "0a0b0c0d"}), kExitFailed);
    EXPECT_EQ(err(), "debugctl: condition interface 0A0B0C0D is not set on terminal vty0\n");
    EXPECT_EQ(run({"nocondition", "interface"}), kExitOk) << err();
    EXPECT_EQ(sysdb_test_count((kLr + "condition/interface/__TTY__vty0/").c_str()), 0u);
    EXPECT_EQ(run({"nocondition", "interface"}), kExitFailed);
    EXPECT_EQ(err(), "debugctl: no interface condition on terminal vty0\n");

    ASSERT_EQ(run({"condition", "username", "bob"}), kExitOk);
    EXPECT_EQ(run({"nocondition", "all"}), kExitOk) << err();
    // The two are the ipaddr condition from the start of the test and the username just added. The
    // interface ones of vty0 had gone before.
    EXPECT_EQ(out(), "removed 2 conditions of terminal vty0\n");
    Items items = all_items();
    ASSERT_EQ(items.size(), 1u);
    // The same handle was set on vty1 and has come through each removal, since they were all for
    // vty0.
    EXPECT_EQ(items.begin()->first, kLr + "condition/interface/__TTY__vty1/__RACK__0/00000001");
}

TEST_F(Commands, StoreFailuresAreReportedWithTheItem) {
    // The function whose first call fails, and the full line expected. The path in the message is
    // the one being bound, written, deleted or listed, so each case shows how far its command had
    // got.
    struct Case {
        Args args;
        const char *call;
        uint32_t code;
        std::string says;
    } cases[] = {
        {{"debug", "x"}, "_sysdb_bind", SYSDB_ERR_ABSENT,
         "debugctl: cannot bind to /debug/&&/LR/: system database not available\n"},
        {{"debug", "x"}, "sysdb_item_set", SYSDB_ERR_BACKEND,
         "debugctl: cannot write /debug/&&/LR/__TTY__vty0/__RACK__0/x/1: sysdb: the store failed\n"},
        {{"undebug", "x", "--type", "uint32", "--value", "3"}, "sysdb_item_delete", SYSDB_ERR_CONN_LOST,
         "debugctl: cannot delete /debug/&&/LR/__TTY__vty0/__RACK__0/x/3: sysdb: the connection was lost\n"},
        {{"show"}, "_sysdb_register_notification", SYSDB_ERR_BACKEND,
         "debugctl: cannot list /: sysdb: the store failed\n"},
        {{"debug", "all"}, "_sysdb_register_notification", SYSDB_ERR_BACKEND,
         "debugctl: cannot list /debug/catalog/: sysdb: the store failed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        fresh();
        // Armed after fresh(), so that nothing done there can use it up. The undebug case removes
        // something that was not set; the error from the store must be reported and not the usual
        // "is not set".
        plat_fault_fail(c.call, 1, c.code);
        EXPECT_EQ(run(c.args), kExitFailed);
        EXPECT_EQ(err(), c.says);
        EXPECT_EQ(sysdb_test_count(""), 0u);
        // fresh() does not do this, and the next case starts with it.
        plat_fault_clear();
    }
}

TEST_F(Commands, HelpIsPrintedOnStandardOutput) {
    // Help that was asked for is a success on standard output, in contrast to an empty command
    // line, which is refused on the error stream. A short piece of the text is enough, so the
    // wording around it is free to change.
    struct Case {
        Args args;
        const char *has;
    } cases[] = {{{"help"}, "Subcommands:"},
                 {{"--help"}, "Subcommands:"},
                 {{"debug", "--help"}, "FLAG-PATH"},
                 {{"condition", "-h"}, "interface: 8 hex digits"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(run(c.args), kExitOk);
        EXPECT_NE(out().find(c.has), std::string::npos) << out();
        EXPECT_EQ(err(), "");
    }
}

TEST_F(Commands, TheShellIsNotStartedFromTheShell) {
    // Built by hand because run() has no way to set in_shell. The streams need no clearing, as
    // each test has a fixture of its own.
    Context ctx{out_, err_, *store_};
    ctx.in_shell = true;
    EXPECT_EQ(run_command({"shell"}, ctx), kExitUsage);
    EXPECT_EQ(err_.str(), "debugctl: already in the shell\n");
}

}  // namespace
}  // namespace debugctl

namespace debugctl {
namespace {

// A limit travels in the setting's name; one setting holds one limit, and
// undebug removes the setting whatever its limit.
TEST_F(Commands, ARateLimitIsPartOfTheSetting) {
    ASSERT_EQ(run({"debug", "x/y", "--rate", "100/s"}), kExitOk) << err();
    ASSERT_EQ(run({"debug", "x", "--value", "5", "--type", "uint32", "--rate", "7"}), kExitOk) << err();
    Items items = all_items();
    EXPECT_EQ(items.size(), 2u);
    // The limit comes between the flag path and the value. It may be typed as 100/s or as a bare
    // 7; both are stored as the number alone.
    EXPECT_EQ(items.count(kLr + "__TTY__vty0/__RACK__0/x/y/__RATE__100/1"), 1u);
    EXPECT_EQ(items.count(kLr + "__TTY__vty0/__RACK__0/x/__RATE__7/5"), 1u);
    ASSERT_EQ(run({"show"}), kExitOk) << err();
    EXPECT_EQ(out(), "terminal vty0\n  debug x = 5 (uint32)  [rate 7/s]\n  debug x/y  [rate 100/s]\n");

    // Again with another limit, or none: still one setting.
    ASSERT_EQ(run({"debug", "x/y", "--rate", "5/s"}), kExitOk) << err();
    // The limit is in the path, so another limit means another item, and the old one must be
    // removed for the flag to keep one setting.
    EXPECT_EQ(all_items().count(kLr + "__TTY__vty0/__RACK__0/x/y/__RATE__5/1"), 1u);
    ASSERT_EQ(run({"debug", "x/y"}), kExitOk) << err();
    items = all_items();
    // Still two: x/y without a limit has taken the place of x/y with 5/s, and the setting of x was
    // not touched although its path starts the same way.
    EXPECT_EQ(items.size(), 2u);
    EXPECT_EQ(items.count(kLr + "__TTY__vty0/__RACK__0/x/y/1"), 1u);

    // undebug with the value, and without one.
    EXPECT_EQ(run({"undebug", "x", "--value", "5", "--type", "uint32"}), kExitOk) << err();
    EXPECT_EQ(run({"undebug", "x/y"}), kExitOk) << err();
    EXPECT_TRUE(all_items().empty());

    // Zero, a unit other than s, a negative number, an empty text and a number above the limit of
    // 1000000000 are refused with the same message.
    for (const char *bad : {"0", "0/s", "x", "5/m", "-1", "99999999999", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run({"debug", "x", "--rate", bad}), kExitUsage);
        EXPECT_NE(err().find("--rate takes lines per second"), std::string::npos) << err();
    }
    // undebug does not take a rate, as it finds the setting whatever its limit, so the option is a
    // usage error there.
    EXPECT_EQ(run({"undebug", "x", "--rate", "5"}), kExitUsage);
    EXPECT_TRUE(all_items().empty());
}

}  // namespace
}  // namespace debugctl
