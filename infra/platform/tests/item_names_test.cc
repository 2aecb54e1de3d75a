// The item-name module: the forms of the names it builds, and the marker and
// terminal-name rules every user of it applies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "item_names.h"

namespace {

// The order is terminal, rack, process, job, then the path and the value. An empty process or job
// drops out together with its marker, so {"t", "R1", "ospfd", "", "x"} has no __JID__ part. A
// prefix is the same name cut after its last slash.
TEST(ItemNames, SettingAndConditionForms) {
    EXPECT_EQ(itemname::setting_item({"vty0", "0", "", "", "ipv4/ospf"}, "1"), "__TTY__vty0/__RACK__0/ipv4/ospf/1");
    EXPECT_EQ(itemname::setting_item({"t", "R1", "ospfd", "", "x"}, "7"), "__TTY__t/__RACK__R1/__PROC__ospfd/x/7");
    EXPECT_EQ(itemname::setting_prefix({"t", "0", "12", "3", "x"}), "__TTY__t/__RACK__0/__PROC__12/__JID__3/x/");
    EXPECT_EQ(itemname::terminal_rack_prefix("t", "2"), "__TTY__t/__RACK__2/");
    EXPECT_EQ(itemname::condition_item("interface", "vty1", "0", "0A0B0C0D"),
              "condition/interface/__TTY__vty1/__RACK__0/0A0B0C0D");
    // An empty last part still leaves the slash before it.
    EXPECT_EQ(itemname::condition_item("ipaddr", "t", "0", ""), "condition/ipaddr/__TTY__t/__RACK__0/");
    EXPECT_EQ(itemname::tty_component("pts-3"), "__TTY__pts-3");
}

// A marker counts only when whole: "__TTY_" lacks one underscore and is plain text. "x__PROC__1"
// holds a marker without beginning with one, so the two functions differ on it.
TEST(ItemNames, MarkersAsComponentsAndWithinText) {
    const struct {
        const char *text;
        bool component;   // is_marker: begins with a marker
        const char *held; // held_marker: the first marker kind found anywhere
    } cases[] = {
        {"__TTY__vty0", true, "__TTY__"}, {"__RACK__", true, "__RACK__"}, {"__SENDER__1.2", true, "__SENDER__"},
        {"x__PROC__1", false, "__PROC__"}, {"a__JID__", false, "__JID__"}, {"__TTY_", false, ""},
        {"ipv4", false, ""},               {"", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(itemname::is_marker(c.text), c.component);
        EXPECT_EQ(itemname::held_marker(c.text), c.held);
    }
}

// The longest name taken has 31 characters; 32 is refused. Dots are fine inside a name, but "."
// and ".." are not names. A marker is refused anywhere, while a bare double underscore, as in
// "vty__9", passes.
TEST(ItemNames, TerminalNames) {
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"vty0", true},          {"pts-3", true},        {"a.b_c", true},        {std::string(31, 't'), true},
        {std::string(32, 't'), false}, {"", false},      {".", false},           {"..", false},
        {"a/b", false},          {"a b", false},         {"__TTY__vty9", false}, {"__RACK__5", false},
        {"x__PROC__1", false},   {"vty__9", true},
    };
    for (const auto &c : cases) EXPECT_EQ(itemname::tty_name_ok(c.name), c.ok) << c.name;
}

}  // namespace

namespace {

// The last component is the value. Of those before it, the first of each marker kind fills its
// field without the marker, and everything else goes to rest in order.
TEST(ItemNames, TakingANameApart) {
    itemname::NameParts p = itemname::take_apart("__TTY__t/__RACK__0/__PROC__12/ipv4/__TTY__u/ospf/1");
    // An assertion, because the next line dereferences the field.
    ASSERT_TRUE(p.field[itemname::kTtyKind]);
    EXPECT_EQ(*p.field[itemname::kTtyKind], "t");
    EXPECT_EQ(*p.field[itemname::kRackKind], "0");
    EXPECT_EQ(*p.field[itemname::kProcKind], "12");
    EXPECT_FALSE(p.field[itemname::kJidKind]);
    EXPECT_FALSE(p.field[itemname::kSenderKind]);
    EXPECT_EQ(p.rest, (std::vector<std::string_view>{"ipv4", "__TTY__u", "ospf"})) << "a repeated marker stays";
    EXPECT_EQ(p.value, "1");

    p = itemname::take_apart("name/__TTY__t/__SENDER__node.42/0A0B0C0D");
    EXPECT_EQ(*p.field[itemname::kSenderKind], "node.42");
    EXPECT_EQ(p.rest, std::vector<std::string_view>{"name"});
    EXPECT_EQ(p.value, "0A0B0C0D");

    p = itemname::take_apart("");
    EXPECT_TRUE(p.rest.empty());
    EXPECT_EQ(p.value, "");
    // A name without a slash is all value.
    p = itemname::take_apart("alone");
    EXPECT_TRUE(p.rest.empty());
    EXPECT_EQ(p.value, "alone");
}

}  // namespace
