// Tuple names: the keywords, the marker fields, the buffer sizes callers pass
// and the failure codes.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "alloc.h"
#include "internal.h"
#include "test_hooks.h"
#include "platform/test/syslog_ctl.h"

namespace {

// Checks how debug_parse_tuple splits a slash-separated name into terminal, rack, flag path,
// process and job id, and how debug_parse_tuple_field cuts out a single marker. Most tests walk a
// table: parse_into runs the parser on a Parsed object, which is filled with junk beforehand so
// that a field left untouched shows up, and the test compares the result with the row. Other tests
// feed back names built by the item-name module, probe lengths on both sides of each buffer limit,
// and make allocations fail through the test hooks, which have to be disarmed again afterwards.
struct Parsed {
    uint32_t code = 0;
    debug_tuple t;
    // Points into this object's own tuple, so it shows whatever the parser last wrote without any
    // copying. The three pointers below work the same way.
    const char *tty = t.tty;
    const char *rack = t.rack;
    const char *flag = t.flag;
    const char *proc = t.proc;
    // Unlike the pointers above, this is a copy of t.job_id and is current only after parse_into
    // has refreshed it.
    uint32_t job = 0xdead;

    Parsed() {
        // Puts "?" in each text field, so a field the parser should have emptied does not pass as
        // empty by chance.
        for (char *f : {t.tty, t.rack, t.flag, t.proc}) strcpy(f, "?");
        t.job_id = 0xdead;
    }
    // A copy would keep pointers into the tuple of the object it was copied from, so copying is
    // ruled out.
    Parsed(const Parsed &) = delete;
};

// Takes the job id over after the call, because p->job does not follow p->t by itself.
void parse_into(const std::string &name, Parsed *p) {
    p->code = debug_parse_tuple(name.c_str(), &p->t);
    p->job = p->t.job_id;
}

// For tests that care only about the result code; the parsed fields are dropped with the local
// object.
uint32_t parse_code(const std::string &name) {
    Parsed p;
    parse_into(name, &p);
    return p.code;
}

// One name and what it should parse to. The text and job columns count only when the code is
// DEBUG_OK.
struct TupleCase {
    const char *name;
    uint32_t code;
    const char *tty;
    const char *rack;
    const char *flag;
    const char *proc;
    uint32_t job;
};

// In the first row "LR" is taken as a prefix, __TTY__ and __RACK__ give con0_0_0 and R1, and the
// last component "1" is the value and is dropped, which leaves "generic" as the flag path.
// Components that are neither prefix nor marker stay in the path in their order, as in a/b/c. A
// job id too large for 32 bits ends up as 0xffffffff.
const TupleCase CASES[] = {
    // The operator's form and its optional prefixes.
    {"LR/__TTY__con0_0_0/__RACK__R1/generic/1", DEBUG_OK, "con0_0_0", "R1", "generic", "", 0},
    {"ADMIN/__TTY__vty1/__RACK__0/ipv4/ospf/adjacency/1", DEBUG_OK, "vty1", "0",
     "ipv4/ospf/adjacency", "", 0},
    {"debug/LR/__TTY__t/__RACK__r/x/1", DEBUG_OK, "t", "r", "x", "", 0},
    // "debug" counts only at the very start.
    {"/debug/node/LR/__TTY__t/__RACK__r/x/1", DEBUG_OK, "t", "r", "debug/node/LR/x", "", 0},
    {"debug/node/LR/__TTY__t/__RACK__r/x/1", DEBUG_OK, "t", "r", "x", "", 0},
    {"node/__TTY__t/__RACK__r/x/1", DEBUG_OK, "t", "r", "x", "", 0},
    {"__TTY__t/__RACK__r/x/1", DEBUG_OK, "t", "r", "x", "", 0},
    {"/__TTY__t/__RACK__r/x/1", DEBUG_OK, "t", "r", "x", "", 0},
    {"LR/condition/__TTY__t/__RACK__r/interface/eth0", DEBUG_OK, "t", "r", "interface", "", 0},
    {"ALL/__TTY__t/__RACK__r/x/1", DEBUG_OK, "t", "r", "x", "", 0},
    {"NODE/__TTY__t/__RACK__r/x/1", DEBUG_OK, "t", "r", "x", "", 0},
    // "debugging" loses its first five characters: "ging" is a flag component.
    {"debugging/__TTY__t/__RACK__r/x/1", DEBUG_OK, "t", "r", "ging/x", "", 0},
    // undebug_all is a keyword only where no plane came first.
    {"undebug_all/__TTY__T1/__RACK__R1/x/1", DEBUG_OK, "T1", "R1", "x", "", 0},
    {"LR/undebug_all/__TTY__T1/__RACK__R1/x/1", DEBUG_OK, "T1", "R1", "undebug_all/x", "", 0},
    {"LR/ALL/__TTY__T1/__RACK__R1/x/1", DEBUG_OK, "T1", "R1", "ALL/x", "", 0},
    // Markers in any order and at any depth; the optional ones.
    {"__RACK__r/a/__JID__42/b/__TTY__t/__PROC__1234/c/1", DEBUG_OK, "t", "r", "a/b/c", "1234",
     42},
    {"LR/__PROC__ospf/__TTY__t/__RACK__r/x/1", DEBUG_OK, "t", "r", "x", "ospf", 0},
    {"LR/__TTY__t/__RACK__r/__JID__007/x/1", DEBUG_OK, "t", "r", "x", "", 7},
    {"LR/__TTY__t/__RACK__r/__JID__99999999999999/x/1", DEBUG_OK, "t", "r", "x", "", 0xffffffff},
    {"LR/__TTY__t/__RACK__r/1", DEBUG_OK, "t", "r", "", "", 0},
    {"LR/__TTY__/__RACK__/x/1", DEBUG_OK, "", "", "x", "", 0},
    // A marker repeated: each is taken once, the second stays in the path.
    {"LR/__TTY__a/__TTY__b/__RACK__r/x/1", DEBUG_OK, "a", "r", "__TTY__b/x", "", 0},
    // The value is what follows the last "/", even a marker.
    {"LR/__TTY__t/x/__RACK__r", DEBUG_ERR_SYSDB, "t", "", "", "", 0},
    // Malformed.
    {"no_slash_at_all", DEBUG_ERR_SYSDB, "", "", "", "", 0},
    {"LR", DEBUG_ERR_SYSDB, "", "", "", "", 0},
    {"ADMINx", DEBUG_ERR_SYSDB, "", "", "", "", 0},
    {"undebug_all", DEBUG_ERR_SYSDB, "", "", "", "", 0},
    {"", DEBUG_ERR_SYSDB, "", "", "", "", 0},
    {"LR/__RACK__r/x/1", DEBUG_ERR_SYSDB, "", "r", "", "", 0},
    {"LR/__TTY__t/__PROC__5/x/1", DEBUG_ERR_SYSDB, "t", "", "", "", 0},
    // A terminal field holding a marker, wherever in it, is malformed: the
    // name's parts would depend on the order the markers are cut in.
    {"LR/__TTY____TTY__vty9/__RACK__0/x/1", DEBUG_ERR_SYSDB, "", "", "", "", 0},
    {"LR/__TTY____RACK__5/__RACK__0/x/1", DEBUG_ERR_SYSDB, "", "", "", "", 0},
    {"LR/__TTY__x__PROC__1/__RACK__0/x/1", DEBUG_ERR_SYSDB, "", "", "", "", 0},
    {"LR/__TTY__t__JID__2/__RACK__0/x/1", DEBUG_ERR_SYSDB, "", "", "", "", 0},
    {"LR/__TTY__t__SENDER__/__RACK__0/x/1", DEBUG_ERR_SYSDB, "", "", "", "", 0},
    {"LR/__TTY__t__TTY/__RACK__0/x/1", DEBUG_OK, "t__TTY", "0", "x", "", 0},
    // A marker at the end of the path (before the value) is a field too.
    {"LR/__TTY__t/__PROC__5/__RACK__/x", DEBUG_OK, "t", "", "", "5", 0},
};

TEST(ParseTuple, TableOfNames) {
    for (const TupleCase &c : CASES) {
        SCOPED_TRACE(c.name);
        Parsed p;
    parse_into(c.name, &p);
        EXPECT_EQ(p.code, c.code);
        // After a failure only the code is checked, so rows with an error say nothing binding
        // about fields that were already cut.
        if (c.code != DEBUG_OK) continue;
        EXPECT_STREQ(p.tty, c.tty);
        EXPECT_STREQ(p.rack, c.rack);
        EXPECT_STREQ(p.flag, c.flag);
        EXPECT_STREQ(p.proc, c.proc);
        EXPECT_EQ(p.job, c.job);
    }
}

// What the item-name module builds (as debugctl writes it) parses back.
TEST(ParseTuple, NamesBuiltByTheModuleParseBack) {
    const struct {
        // Filled by position: terminal, rack, process, job id as text, then flag path. An empty
        // process or job id must come back as an empty string or 0.
        itemname::Setting s;
        uint32_t job;
    } cases[] = {
        {{"vty0", "0", "", "", "ipv4/ospf/adjacency"}, 0},
        {{"pts-3", "R1", "ospfd", "", "generic"}, 0},
        {{"t", "0", "1234", "42", "a/b"}, 42},
        {{std::string_view("ttttttttttttttttttttttttttttttt"), "rrrrrrrrrrrrr", "", "", "x"}, 0},
    };
    for (const auto &c : cases) {
        // "1" becomes the value, the last component, which the parser leaves out of the flag path.
        const std::string name = itemname::setting_item(c.s, "1");
        SCOPED_TRACE(name);
        Parsed p;
        // Adds the plane prefix here, so the parser sees a full name such as an operator would
        // set.
        parse_into("LR/" + name, &p);
        ASSERT_EQ(p.code, DEBUG_OK);
        // The field can be built from a std::string_view, so EXPECT_EQ compares characters and not
        // addresses.
        EXPECT_EQ(p.tty, c.s.tty);
        EXPECT_EQ(p.rack, c.s.rack);
        EXPECT_EQ(p.proc, c.s.proc);
        EXPECT_EQ(p.flag, c.s.flag);
        EXPECT_EQ(p.job, c.job);
    }
}

// The name fails for lack of a slash, yet the junk 0xdead from the constructor must be gone: the
// job id is reset even when nothing is parsed.
TEST(ParseTuple, JobIdIsClearedFirst) {
    Parsed p;
    parse_into("no_slash_at_all", &p);
    EXPECT_EQ(p.code, DEBUG_ERR_SYSDB);
    EXPECT_EQ(p.job, 0u);
}

// Field lengths against the buffers: a value and its NUL must fit.
struct LengthCase {
    const char *marker;
    size_t len;
    uint32_t code;
};

// Each pair sits on both sides of a limit: 31 characters and the NUL fill 32 bytes, 32 characters
// need 33. In the same way a rack holds 13, a process 255 and the text of a job id 14.
const LengthCase LENGTHS[] = {
    {"__TTY__", 31, DEBUG_OK},   {"__TTY__", 32, DEBUG_ERR_INVALID_ARG},
    {"__RACK__", 13, DEBUG_OK},  {"__RACK__", 14, DEBUG_ERR_INVALID_ARG},
    {"__PROC__", 255, DEBUG_OK}, {"__PROC__", 256, DEBUG_ERR_INVALID_ARG},
    {"__JID__", 14, DEBUG_OK},   {"__JID__", 15, DEBUG_ERR_INVALID_ARG},
};

TEST(ParseTuple, FieldLengthsAgainstTheirBuffers) {
    for (const LengthCase &c : LENGTHS) {
        SCOPED_TRACE(std::string(c.marker) + " " + std::to_string(c.len));
        // Digits are valid in all four fields, the job id included, so only the length can cause a
        // refusal.
        const std::string value(c.len, '7');
        std::string name = "LR/";
        // Gives every marker the value "1" except the one under test. For a rack of 13 the name is
        // LR/__TTY__1/__RACK__7777777777777/__PROC__1/__JID__1/x/1, so an error can come only from
        // that field.
        for (const char *m : {"__TTY__", "__RACK__", "__PROC__", "__JID__"})
            name += std::string(m) + (strcmp(m, c.marker) == 0 ? value : std::string("1")) + "/";
        name += "x/1";
        Parsed p;
    parse_into(name, &p);
        EXPECT_EQ(p.code, c.code);
        // The marker is compared by its text, since equal literals need not share an address.
        if (c.code == DEBUG_OK && strcmp(c.marker, "__TTY__") == 0) {
            EXPECT_EQ(std::string(p.tty), value);
        }
    }
}

TEST(ParseTuple, FlagPathMustFitItsBuffer) {
    // 255 characters and the NUL fill 256 bytes; the second name has one character more.
    const std::string fits(255, 'f');
    Parsed p;
    parse_into("LR/__TTY__t/__RACK__r/" + fits + "/1", &p);
    EXPECT_EQ(p.code, DEBUG_OK);
    EXPECT_EQ(std::string(p.flag), fits);
    parse_into("LR/__TTY__t/__RACK__r/" + fits + "f/1", &p);
    // A flag path that is too long gives DEBUG_ERR_SYSDB, while a marker value that is too long
    // gives DEBUG_ERR_INVALID_ARG.
    EXPECT_EQ(p.code, DEBUG_ERR_SYSDB);
}

// Hostile names: long ones, odd bytes, marker soup. None may overflow.
TEST(ParseTuple, HostileNames) {
    const std::string huge(100000, 'a');
    // Without a slash there is no value to split off, so this fails before any length matters.
    // With "/1" added, the 100000 characters become a flag path that cannot fit.
    EXPECT_EQ(parse_code(huge), DEBUG_ERR_SYSDB);
    EXPECT_EQ(parse_code(huge + "/1"), DEBUG_ERR_SYSDB);
    EXPECT_EQ(parse_code("LR/__TTY__" + huge + "/__RACK__r/x/1"), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(parse_code("LR/__TTY__t/__RACK__r/" + huge + "/1"), DEBUG_ERR_SYSDB);

    std::string deep = "LR/";
    // Only the first marker is cut, as an empty terminal. The other 1999, 8 characters each with
    // their slash, stay in the path and exceed its 255 characters.
    for (int i = 0; i < 2000; ++i) deep += "__TTY__/";
    deep += "__RACK__r/x/1";
    Parsed p;
    parse_into(deep, &p);
    EXPECT_EQ(p.code, DEBUG_ERR_SYSDB) << "the remaining markers overflow the flag path";

    // A long name whose fields and path still fit parses on the heap copy.
    parse_into("LR/__TTY__t/__PROC__" + std::string(250, 'p') + "/__RACK__r/" +
              std::string(200, 'y') + "/1", &p);
    EXPECT_EQ(p.code, DEBUG_OK);
    EXPECT_EQ(strlen(p.flag), 200u);
    EXPECT_EQ(strlen(p.proc), 250u);

    // Bytes outside ASCII, a control character and printf conversions are plain characters to the
    // parser; using the name as a format string would make "%s%n" dangerous.
    EXPECT_EQ(parse_code("\xff\xfe/__TTY__\x01/__RACK__%s%n/%x/1"), DEBUG_OK);
}

TEST(ParseTuple, WorkingCopyAllocationFailure) {
    syslog_test_capture_log(1);
    syslog_test_log_clear();
    // A short name needs no allocation at all.
    debug_test_fail_alloc(1);
    EXPECT_EQ(parse_code("LR/__TTY__t/__RACK__r/x/1"), DEBUG_OK);
    // Disarms the pending failure, which would otherwise strike at some later allocation.
    debug_test_fail_alloc(0);

    // 533 characters in all, above the 512 checked below, while the process and the path have 250
    // each and fit their buffers. Only the allocation can make this name fail.
    const std::string name = "LR/__TTY__t/__RACK__r/__PROC__" + std::string(250, 'p') + "/" +
                             std::string(250, 'z') + "/1";
    ASSERT_GT(name.size(), 512u) << "too short to need the heap copy";
    debug_test_fail_alloc(1);
    EXPECT_EQ(parse_code(name), DEBUG_ERR_NOMEM);
    debug_test_alloc_reset();
    // Searches by the start of the message and gives its index, or a negative number when there is
    // no such line.
    int i = syslog_test_log_find("debug_parse_tuple: Cannot alloc");
    ASSERT_GE(i, 0);
    int severity = -1;
    const char *line = syslog_test_log_line(static_cast<uint32_t>(i), &severity);
    EXPECT_EQ(severity, LOG_NOMEM);
    EXPECT_NE(strstr(line, "bytes for tuple name"), nullptr);
    // The same name parses once allocation works again, so the earlier failure left nothing behind
    // that blocks it.
    EXPECT_EQ(parse_code(name), DEBUG_OK);
    syslog_test_capture_log(0);
    syslog_test_log_clear();
}

// A missing name still clears the tuple, so a caller who ignores the code does not read stale
// fields. A missing tuple is refused even though the name is valid.
TEST(ParseTuple, MissingArgumentsAreRefused) {
    debug_tuple t;
    t.job_id = 7;
    strcpy(t.tty, "?");
    EXPECT_EQ(debug_parse_tuple(nullptr, &t), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(t.job_id, 0u) << "the fields are cleared before the name is looked at";
    EXPECT_STREQ(t.tty, "");
    EXPECT_EQ(debug_parse_tuple("LR/__TTY__t/__RACK__r/x/1", nullptr), DEBUG_ERR_INVALID_ARG);
}

// ---------------------------------------------------------------------------
// One field

struct FieldCase {
    const char *work;
    const char *marker;
    uint32_t size;
    uint32_t code;
    int found;
    const char *value;
    const char *rest;
};

// The cut removes the marker, its value and the slash after it: a/__TTY__t1/b leaves a/b. At the
// end there is no such slash, so "a/" remains. Size 4 holds "abc" and the NUL; "abcd" is refused,
// with found still 1, the output empty and the text unchanged.
const FieldCase FIELDS[] = {
    {"__TTY__t1/x", "__TTY__", 32, DEBUG_OK, 1, "t1", "x"},
    {"a/__TTY__t1/b", "__TTY__", 32, DEBUG_OK, 1, "t1", "a/b"},
    {"a/__TTY__t1", "__TTY__", 32, DEBUG_OK, 1, "t1", "a/"},
    {"a/b", "__TTY__", 32, DEBUG_OK, 0, "", "a/b"},
    {"a__TTY__t1/b", "__TTY__", 32, DEBUG_OK, 1, "t1", "ab"},
    {"__TTY__abc/x", "__TTY__", 4, DEBUG_OK, 1, "abc", "x"},
    {"__TTY__abcd/x", "__TTY__", 4, DEBUG_ERR_INVALID_ARG, 1, "", "__TTY__abcd/x"},
    {"__TTY__/x", "__TTY__", 1, DEBUG_OK, 1, "", "x"},
};

TEST(ParseTupleField, CutsOneField) {
    for (const FieldCase &c : FIELDS) {
        SCOPED_TRACE(std::string(c.work) + " size " + std::to_string(c.size));
        // The field is cut out of the text in place, so each case works on a writable copy and not
        // on the string literal.
        char work[64];
        strcpy(work, c.work);
        char out[64] = "";
        // Starts at -1, a value no row expects, so the function must set found in both the hit and
        // the miss case.
        int found = -1;
        EXPECT_EQ(debug_parse_tuple_field(work, c.marker, out, c.size, &found), c.code);
        EXPECT_EQ(found, c.found);
        EXPECT_STREQ(out, c.value);
        EXPECT_STREQ(work, c.rest);
    }
    char work[] = "x";
    char out[4];
    int found = 0;
    // Each call leaves out one pointer and keeps the rest valid, so every refusal can be traced to
    // a single argument.
    EXPECT_EQ(debug_parse_tuple_field(nullptr, "m", out, 4, &found), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_parse_tuple_field(work, nullptr, out, 4, &found), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_parse_tuple_field(work, "m", nullptr, 4, &found), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_parse_tuple_field(work, "m", out, 4, nullptr), DEBUG_ERR_INVALID_ARG);
}

}  // namespace
