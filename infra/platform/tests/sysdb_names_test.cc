// The pure name functions of the sysdb: marker stripping, patterns, values.
#include <gtest/gtest.h>

#include "sysdb/names.h"

namespace {

using sysdb::pattern_literal_prefix;
using sysdb::pattern_match;
using sysdb::strip_markers;

// A component goes when it starts with a marker prefix and a slash follows it, so neighbouring
// markers all go: "a/__JID__7/__SENDER__proc/b" leaves "a/b". A trailing slash survives, as "dir/"
// shows.
TEST(SysdbNames, StripMarkersTakesOutMarkerComponentsAnywhere) {
    struct Case {
        const char *rel, *plain;
    } cases[] = {
        {"__TTY__vty0/__RACK__0/ipv4/ospf/adjacency/1", "ipv4/ospf/adjacency/1"},
        {"ipv4/__TTY__vty0/ospf/__RACK__0/adjacency/1", "ipv4/ospf/adjacency/1"},
        {"generic/__TTY__t/__PROC__42/leaf/1", "generic/leaf/1"},
        {"a/__JID__7/__SENDER__proc/b", "a/b"},
        {"__TTY__/x", "x"},               // a marker with an empty value is still a marker
        {"x/__TTY__t", "x/__TTY__t"},     // the last component is the item itself
        {"__SENDER__tool.x/y", "y"},      // the marker begins the component
        {"_TTY__t/x", "_TTY__t/x"},
        {"x/__tty__t/y", "x/__tty__t/y"}, // markers are case-sensitive
        {"plain/name", "plain/name"},
        {"dir/", "dir/"},
        {"", ""},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the streamed name
    // tells which row failed.
    for (const Case &c : cases) EXPECT_EQ(strip_markers(c.rel), c.plain) << c.rel;
}

TEST(SysdbNames, PatternComponents) {
    struct Case {
        const char *pattern, *rel;
        bool match;
    } cases[] = {
        {"a/b", "a/b", true},
        {"a/b", "a/b/c", false},
        {"a/b", "a", false},
        {".*", "x", true},
        {".*", "x/y", false},
        {".*/b", "a/b", true},
        {".*/b", "a/c", false},
        {"a/.*/c", "a/zz/c", true},
        {"a/.*/c", "a/c", false},
        {"a/.*/", "a/b/c/d", true},    // subtree: everything below
        {"a/.*/", "a/b", true},        // and what it names
        {"a/.*/", "a", false},
        {".*/.*/__SENDER__x/", "n/__TTY__t/__SENDER__x/v", true},
        {".*/.*/__SENDER__x/", "n/__TTY__t/__SENDER__x/deep/v", true},
        {".*/.*/__SENDER__x/", "n/__SENDER__x/v", false},
        {".*/.*/__SENDER__x/", "n/t/u/__SENDER__x/v", false},
        {".*/.*/__SENDER__x/", "n/t/__SENDER__xy/v", false},
        {"a.*/b", "ab/b", false},      // ".*" only as a whole component
        {"a.*/b", "a.*/b", true},
    };
    // Both arguments are strings, so swapping them would still compile; the pattern goes first.
    for (const Case &c : cases)
        EXPECT_EQ(pattern_match(c.pattern, c.rel), c.match) << c.pattern << " ~ " << c.rel;
}

// The prefix is the text that every matching name must begin with, cut before the first component
// that is wholly ".*".
TEST(SysdbNames, PatternLiteralPrefix) {
    EXPECT_EQ(pattern_literal_prefix(".*/x/"), "");
    EXPECT_EQ(pattern_literal_prefix("a/b/.*/c"), "a/b/");
    EXPECT_EQ(pattern_literal_prefix("a/b.*/c"), "a/b.*/c");
    EXPECT_EQ(pattern_literal_prefix("a/.*"), "a/");
    // Keeping the slash would lose "a/b". The shorter prefix also covers names such as "a/bc", so
    // it only narrows a search and pattern_match must still decide.
    EXPECT_EQ(pattern_literal_prefix("a/b/"), "a/b");  // also matches a/b itself
    EXPECT_EQ(pattern_literal_prefix("a/b"), "a/b");
}

TEST(SysdbNames, ValueLengths) {
    const char good[] = "abc";
    // Ends in a zero byte but has another at index 1; a string's only zero must be its last byte.
    const char inner[] = {'a', 0, 'b', 0};
    const char open[] = {'a', 'b'};
    // Eight bytes wide, so the rows of length 8 stay inside the object.
    uint64_t num = 0;
    struct Case {
        uint32_t type;
        const void *value;
        // Lengths 0 and SYSDB_MAX_VALUE + 1 must be refused before the bytes are read: the first
        // has no last byte, the second runs far past the array.
        uint32_t length;
        uint32_t rc;
    } cases[] = {
        {SYSDB_TYPE_UINT32, &num, 4, PLAT_OK},
        {SYSDB_TYPE_UINT32, &num, 8, SYSDB_ERR_BAD_LENGTH},
        {SYSDB_TYPE_UINT64, &num, 8, PLAT_OK},
        {SYSDB_TYPE_UINT64, &num, 4, SYSDB_ERR_BAD_LENGTH},
        {SYSDB_TYPE_CLIENT, &num, 4, PLAT_OK},
        {SYSDB_TYPE_CLIENT, &num, 0, SYSDB_ERR_BAD_LENGTH},
        {SYSDB_TYPE_STRING, good, 4, PLAT_OK},
        {SYSDB_TYPE_STRING, good, 3, SYSDB_ERR_BAD_LENGTH},
        {SYSDB_TYPE_STRING, good, 0, SYSDB_ERR_BAD_LENGTH},
        {SYSDB_TYPE_STRING, inner, 4, SYSDB_ERR_BAD_LENGTH},
        {SYSDB_TYPE_STRING, open, 2, SYSDB_ERR_BAD_LENGTH},
        {SYSDB_TYPE_STRING, good, SYSDB_MAX_VALUE + 1, SYSDB_ERR_BAD_LENGTH},
        {4, &num, 4, SYSDB_ERR_INVALID_ARG},
        {0, &num, 4, SYSDB_ERR_INVALID_ARG},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sysdb::check_value(c.type, c.value, c.length), c.rc)
            << "type " << c.type << " length " << c.length;
}

}  // namespace
