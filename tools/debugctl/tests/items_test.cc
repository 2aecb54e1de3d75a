// Operator input to item names and values: every check, the canonical
// value texts, the default terminal, and the shell's word splitting.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cli.h"
#include "items.h"
#include "platform/sysdb.h"

namespace debugctl {
namespace {

// Takes ints so that a list can hold values such as 0xff, which a braced list of signed char would
// refuse as narrowing. Each is cut to one byte, and zeros are kept because the string counts its
// length.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// Copies the object's memory as it stands, so the expected integers follow the host's byte order:
// raw<uint32_t>(16) is 10 00 00 00 on a little-endian machine. Handles have one fixed order on
// every host, so their rows spell it out with bytes() instead.
template <class T>
std::string raw(T v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

TEST(Values, EachTypeGivesItsDataTypeBytesAndCanonicalText) {
    struct Case {
        ValueType type;
        // nullopt stands for no value given, which is not the same as an empty text: a boolean
        // accepts the first, while the table of bad values has "" refused for uint32 and string.
        std::optional<std::string> text;
        uint32_t data_type;
        // String and ipaddr values include their terminating NUL, so "eth0" is five bytes. The
        // rows pass an explicit length because a std::string built from the literal alone would
        // stop before the NUL.
        std::string bytes;
        // One value has one text however it was typed: "0x10" becomes "16", "007" becomes "7", and
        // the handle "0x1f" is padded to "0000001F" in upper case.
        std::string canonical;
    } cases[] = {
        {ValueType::boolean, std::nullopt, SYSDB_TYPE_UINT32, raw<uint32_t>(1), "1"},
        {ValueType::boolean, "1", SYSDB_TYPE_UINT32, raw<uint32_t>(1), "1"},
        {ValueType::uint32, "0", SYSDB_TYPE_UINT32, raw<uint32_t>(0), "0"},
        {ValueType::uint32, "4294967295", SYSDB_TYPE_UINT32, raw<uint32_t>(0xffffffffu), "4294967295"},
        {ValueType::uint32, "0x10", SYSDB_TYPE_UINT32, raw<uint32_t>(16), "16"},
        {ValueType::uint32, "007", SYSDB_TYPE_UINT32, raw<uint32_t>(7), "7"},
        {ValueType::uint64, "18446744073709551615", SYSDB_TYPE_UINT64, raw<uint64_t>(UINT64_MAX),
         "18446744073709551615"},
        {ValueType::uint64, "0XFF", SYSDB_TYPE_UINT64, raw<uint64_t>(255), "255"},
        {ValueType::string, "eth0", SYSDB_TYPE_STRING, std::string("eth0\0", 5), "eth0"},
        {ValueType::string, "with space", SYSDB_TYPE_STRING, std::string("with space\0", 11), "with space"},
        {ValueType::ipaddr, "10.0.0.1", SYSDB_TYPE_STRING, std::string("10.0.0.1\0", 9), "10.0.0.1"},
        // Handles: the bytes in the order the digits give them.
        {ValueType::handle, "0a0b0c0d", SYSDB_TYPE_CLIENT, bytes({0x0a, 0x0b, 0x0c, 0x0d}), "0A0B0C0D"},
        {ValueType::handle, "0x0A0B0C0D", SYSDB_TYPE_CLIENT, bytes({0x0a, 0x0b, 0x0c, 0x0d}), "0A0B0C0D"},
        {ValueType::handle, "0x1f", SYSDB_TYPE_CLIENT, bytes({0, 0, 0, 0x1f}), "0000001F"},
        {ValueType::handle, "FFFFFFFF", SYSDB_TYPE_CLIENT, bytes({0xff, 0xff, 0xff, 0xff}), "FFFFFFFF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(type_name(c.type)) + " " + c.text.value_or("(none)"));
        std::optional<std::string_view> text;
        // Assigned only when there is a text, so that a missing value stays missing. The view
        // points into the case's own string, which outlives the call and the checks on v.
        if (c.text) text = *c.text;
        Value v = make_value(c.type, text);
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.data_type, c.data_type);
        EXPECT_EQ(v.bytes, c.bytes);
        EXPECT_EQ(v.text, c.canonical);
    }
}

// The numeric rows sit just past the limits: 4294967296 is 2^32 and 18446744073709551616 is 2^64,
// each one more than its type can hold. These must be reported as too large, not as malformed like
// "12abc".
TEST(Values, BadValuesAreRefusedWithTheirReason) {
    struct Case {
        ValueType type;
        std::optional<std::string> text;
        // A fragment of the message, enough to tell the reasons apart: the handle "0xzz" fails for
        // its characters, "0x" for its digit count.
        std::string says;
    } cases[] = {
        {ValueType::boolean, "2", "takes no value"},
        {ValueType::uint32, std::nullopt, "needs a value"},
        {ValueType::uint32, "", "bad uint32"},
        {ValueType::uint32, "-1", "bad uint32"},
        {ValueType::uint32, "4294967296", "too large"},
        {ValueType::uint32, "0x", "bad uint32"},
        {ValueType::uint32, "12abc", "bad uint32"},
        {ValueType::uint32, " 1", "bad uint32"},
        {ValueType::uint64, "18446744073709551616", "too large"},
        {ValueType::string, "", "empty"},
        {ValueType::string, "a/b", "not allowed"},
        {ValueType::string, "tab\there", "not allowed"},
        {ValueType::string, std::string(256, 's'), "longer than 255"},
        {ValueType::ipaddr, "10.0.0", "dotted IPv4"},
        {ValueType::ipaddr, "10.0.0.256", "dotted IPv4"},
        {ValueType::ipaddr, "host.example", "dotted IPv4"},
        {ValueType::handle, "0a0b0c", "8 hexadecimal digits"},
        {ValueType::handle, "0a0b0c0d0e", "8 hexadecimal digits"},
        {ValueType::handle, "0x123456789", "8 hexadecimal digits"},
        {ValueType::handle, "0xzz", "bad handle"},
        {ValueType::handle, "0x", "8 hexadecimal digits"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(type_name(c.type)) + " " + c.text.value_or("(none)"));
        std::optional<std::string_view> text;
        if (c.text) text = *c.text;
        // Written out rather than with EXPECT_THROW because the message has to be read.
        // ADD_FAILURE does not end the test, so the remaining rows still run after a value is
        // wrongly accepted.
        try {
            make_value(c.type, text);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(parse_type("bool"), UsageError);
    EXPECT_EQ(parse_type("ipaddr"), ValueType::ipaddr);
}

TEST(Names, ChecksOfEveryNameAnOperatorGives) {
    using Check = std::string (*)(std::string_view);
    struct Case {
        const char *what;
        // The checks share one signature, which lets a single table drive them all through a
        // function pointer.
        Check check;
        // A std::string rather than a C string, so that the row "a\0b" with length 3 really
        // carries its NUL into the check.
        std::string text;
        // Several limits are pinned from both sides: a terminal name may have 31 characters but
        // not 32, a flag path 255 but not 256, a rack 13 but not 14, a job 14 digits but not 15. A
        // numeric process must lie between 1 and 2147483647, while a name such as "ospfd" is also
        // accepted.
        bool ok;
    } cases[] = {
        {"tty", check_tty, "vty0", true},
        {"tty", check_tty, "pts-3", true},
        {"tty", check_tty, std::string(31, 't'), true},
        {"tty", check_tty, std::string(32, 't'), false},
        {"tty", check_tty, "a/b", false},
        {"tty", check_tty, "..", false},
        {"tty", check_tty, "", false},
        {"tty", check_tty, std::string("a\0b", 3), false},
        // Markers are refused in a terminal's name as in every other name.
        {"tty", check_tty, "__TTY__vty9", false},
        {"tty", check_tty, "__RACK__5", false},
        {"tty", check_tty, "x__PROC__1", false},
        {"tty", check_tty, "t__JID__", false},
        {"tty", check_tty, "__SENDER__", false},
        {"tty", check_tty, "vty__9", true},
        {"tty", check_tty, "__TTY_", true},
        {"flag", check_flag_path, "generic", true},
        {"flag", check_flag_path, "ipv4/ospf/adjacency", true},
        {"flag", check_flag_path, "a-b_c.d/e", true},
        {"flag", check_flag_path, std::string(255, 'f'), true},
        {"flag", check_flag_path, std::string(256, 'f'), false},
        {"flag", check_flag_path, "", false},
        {"flag", check_flag_path, "/ipv4", false},
        {"flag", check_flag_path, "ipv4/", false},
        {"flag", check_flag_path, "ipv4//ospf", false},
        {"flag", check_flag_path, "ipv4/../x", false},
        {"flag", check_flag_path, "ipv4/os pf", false},
        {"flag", check_flag_path, "__TTY__x/y", false},
        {"flag", check_flag_path, "a__RACK__b", false},
        {"flag", check_flag_path, "x/__JID__1", false},
        {"rack", check_rack, "0", true},
        {"rack", check_rack, "R1", true},
        {"rack", check_rack, std::string(13, 'r'), true},
        {"rack", check_rack, std::string(14, 'r'), false},
        {"rack", check_rack, "a/b", false},
        {"process", check_process, "1234", true},
        {"process", check_process, "2147483647", true},
        {"process", check_process, "2147483648", false},
        {"process", check_process, "0", false},
        {"process", check_process, "99999999999", false},
        {"process", check_process, "ospfd", true},
        {"process", check_process, "c++prog", true},
        {"process", check_process, "/usr/bin/ospfd", false},
        {"process", check_process, "x__PROC__y", false},
        {"job", check_job, "3", true},
        {"job", check_job, std::string(14, '9'), true},
        {"job", check_job, std::string(15, '9'), false},
        {"job", check_job, "0", false},
        {"job", check_job, "000", false},
        {"job", check_job, "1a", false},
        {"condition", check_condition_name, "interface", true},
        {"condition", check_condition_name, "vrf_name", true},
        {"condition", check_condition_name, "a/b", false},
        {"condition", check_condition_name, std::string(64, 'c'), false},
    };
    for (const Case &c : cases) {
        // The text goes through printable() because some rows hold bytes such as NUL that would
        // garble the trace.
        SCOPED_TRACE(std::string(c.what) + " \"" + printable(c.text) + "\"");
        if (c.ok) {
            // An accepted name comes back unchanged; the checks do not trim or rewrite it.
            EXPECT_EQ(c.check(c.text), c.text);
        } else {
            EXPECT_THROW(c.check(c.text), UsageError);
        }
    }
}

TEST(Names, AMarkerInATerminalNameIsNamedInTheMessage) {
    try {
        check_tty("x__PROC__1");
        FAIL() << "accepted";
    } catch (const UsageError &e) {
        // Compared whole, since the message must show both the name as given and the marker found
        // inside it.
        EXPECT_STREQ(e.what(), "bad terminal name \"x__PROC__1\": __PROC__ is reserved");
    }
}

TEST(Names, ConditionTypesAreFixedForTheStandardConditions) {
    EXPECT_EQ(condition_type("interface", std::nullopt), ValueType::handle);
    EXPECT_EQ(condition_type("ipaddr", std::nullopt), ValueType::ipaddr);
    EXPECT_EQ(condition_type("username", std::nullopt), ValueType::string);
    // Restating the fixed type is allowed; contradicting it, as in the next line, is an error.
    EXPECT_EQ(condition_type("interface", ValueType::handle), ValueType::handle);
    EXPECT_THROW(condition_type("interface", ValueType::string), UsageError);
    // A name without a fixed type needs one stated, and boolean is refused even then.
    EXPECT_THROW(condition_type("vrf", std::nullopt), UsageError);
    EXPECT_EQ(condition_type("vrf", ValueType::uint32), ValueType::uint32);
    EXPECT_THROW(condition_type("vrf", ValueType::boolean), UsageError);
}

TEST(Names, ItemNamesCarryTheMarkersInTheOrderTheLibraryReads) {
    Setting s;
    s.tty = "vty0";
    s.flag = "ipv4/ospf/adjacency";
    s.value = make_value(ValueType::boolean, std::nullopt);
    // With no rack set the name still has a rack part, __RACK__0, whereas an unset process or job
    // adds nothing. The closing 1 is the canonical text of the boolean.
    EXPECT_EQ(setting_item(s), "__TTY__vty0/__RACK__0/ipv4/ospf/adjacency/1");
    s.rack = "R1";
    s.process = "ospfd";
    s.job = "7";
    s.value = make_value(ValueType::uint32, "0x20");
    // The name ends in the canonical text, so 0x20 appears as 32 and either spelling leads to the
    // same item.
    EXPECT_EQ(setting_item(s), "__TTY__vty0/__RACK__R1/__PROC__ospfd/__JID__7/ipv4/ospf/adjacency/32");
    // The same name cut after the slash that precedes the value; the value held in s is ignored.
    EXPECT_EQ(setting_any_value(s), "__TTY__vty0/__RACK__R1/__PROC__ospfd/__JID__7/ipv4/ospf/adjacency/");
    // Here the condition's name comes before the terminal and rack, and the handle 0x1 is written
    // with all eight digits.
    EXPECT_EQ(condition_item("interface", "pts-1", make_value(ValueType::handle, "0x1")),
              "condition/interface/__TTY__pts-1/__RACK__0/00000001");
}

TEST(Names, DefaultTerminal) {
    struct Case {
        const char *device;
        const char *name;
    } cases[] = {
        {"/dev/pts/3", "pts-3"}, {"/dev/tty1", "tty1"}, {"/dev/console", "console"}, {"ttyS0", "ttyS0"}};
    // The leading /dev/ is dropped and a slash left inside becomes a dash, as check_tty refuses
    // slashes: /dev/pts/3 gives pts-3.
    for (const Case &c : cases) EXPECT_EQ(tty_from_device(c.device), c.name);

    setenv("DEBUG_TTY", "vty9", 1);
    EXPECT_EQ(resolve_tty(std::nullopt), "vty9");
    EXPECT_EQ(resolve_tty(std::string("con0")), "con0");  // --tty wins
    setenv("DEBUG_TTY", "bad/name", 1);
    try {
        resolve_tty(std::nullopt);
        ADD_FAILURE() << "accepted";
    } catch (const UsageError &e) {
        // rfind with position 0 can match only at the start, so this tests a prefix. The message
        // has to open with the variable's name, which tells the operator where the bad name came
        // from.
        EXPECT_EQ(std::string(e.what()).rfind("DEBUG_TTY: bad terminal name", 0), 0u) << e.what();
    }
    // The environment belongs to the whole process, so the variable must be removed or later tests
    // in the same run would inherit the bad name.
    unsetenv("DEBUG_TTY");
    EXPECT_THROW(resolve_tty(std::string("a b")), UsageError);
}

// Quotes join with the text beside them, so x''y is one word, xy, while "" standing alone is a
// word of its own, an empty one. A blank line gives no words at all.
TEST(Shell, LinesAreSplitAsAShellWould) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"debug ipv4/ospf  --tty vty0", {"debug", "ipv4/ospf", "--tty", "vty0"}},
        {"condition username 'jo smith'", {"condition", "username", "jo smith"}},
        {"condition username \"say \\\"hi\\\"\"", {"condition", "username", "say \"hi\""}},
        {"a\\ b c", {"a b", "c"}},
        {"x''y \"\"", {"xy", ""}},
        {"\tshow\n", {"show"}},
    };
    for (const Case &c : cases) EXPECT_EQ(split_words(c.line), c.words) << c.line;
    // A quote left open is an error; the rest of the line is not taken as the last word.
    EXPECT_THROW(split_words("debug 'open"), UsageError);
    EXPECT_THROW(split_words("debug \"open"), UsageError);
}

TEST(Text, PrintableEscapesWhatATerminalWouldObey) {
    EXPECT_EQ(printable("plain"), "plain");
    // The backslash is escaped too, as \x5c. Otherwise a typed backslash followed by x1b would
    // look the same as an escaped ESC byte.
    EXPECT_EQ(printable(std::string("a\x1b[2Jb\\", 7)), "a\\x1b[2Jb\\x5c");
    EXPECT_EQ(printable(std::string("\0", 1)), "\\x00");
}

}  // namespace
}  // namespace debugctl
