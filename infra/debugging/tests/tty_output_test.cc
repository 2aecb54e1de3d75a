// Terminal output: groups of terminal names, the two log roads, terminal
// names as text and bytes as hexadecimal text.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc.h"
#include "internal.h"
#include "test_hooks.h"
#include "platform/test/fault.h"
#include "platform/test/syslog_ctl.h"

namespace {

// Drives the terminal printing calls with bit masks of named terminals and compares what arrives
// with the expected records. The fixture turns on capture of log and terminal output, hands out
// terminals through its own helper, and releases them afterwards, because the terminal table is
// shared by all tests in the process. Each print ends in captured records, which this helper
// copies into a vector for checks on order, road, severity and text. The later tests look at names
// returned as heap text and at hexadecimal text, which needs no terminals.
std::vector<syslog_test_tty_rec> tty_records() {
    std::vector<syslog_test_tty_rec> out;
    for (uint32_t i = 0; i < syslog_test_tty_count(); ++i) {
        syslog_test_tty_rec rec;
        if (syslog_test_tty_get(i, &rec) == 0) out.push_back(rec);
    }
    return out;
}

// Turns a variable argument list into the va_list that debug_tty_vprintf_v2 takes, so tests can
// call it like printf and still pass a null list, event or format.
void print(ttylist *tl, debug_event *ev, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    debug_tty_vprintf_v2(tl, ev, fmt, ap);
    va_end(ap);
}

// Terminals taken here are given back at the end of each test, so the table
// holds only this test's terminals, in the order they were named.
class TtyOutput : public ::testing::Test {
protected:
    void SetUp() override {
        plat_fault_clear();
        // A fatal failure here skips the test body, but TearDown still runs; with bits_ empty it
        // has nothing to release.
        ASSERT_EQ(known_tty_count, 0u) << "terminals left over from elsewhere";
        syslog_test_capture_log(1);
        syslog_test_log_clear();
        syslog_test_capture_tty(1);
        syslog_test_tty_clear();
    }
    void TearDown() override {
        // Gives back one use for each call of terminal(), so the usage counts balance even if a
        // test names the same terminal twice.
        for (uint32_t bit : bits_) debug_decrement_tty_usage_count(bit);
        syslog_test_capture_tty(0);
        syslog_test_tty_clear();
        syslog_test_capture_log(0);
        syslog_test_log_clear();
        plat_fault_clear();
        debug_test_alloc_reset();
    }
    // Uses EXPECT_EQ because the fatal ASSERT macros work only in functions that return void, and
    // this one returns the bit.
    uint32_t terminal(const std::string &name) {
        uint32_t bit = 0;
        EXPECT_EQ(debug_find_assign_tty_flag(name.c_str(), &bit), DEBUG_OK) << name;
        bits_.push_back(bit);
        return bit;
    }

private:
    std::vector<uint32_t> bits_;
};

// Calls with a null list, an empty list and a filled list all log the same message, which shows
// that the format is checked before the list.
TEST_F(TtyOutput, NullFormatIsRefusedFirst) {
    ttylist none = 0;
    terminal("t1");
    ttylist one = 0x1;
    print(nullptr, nullptr, nullptr);
    print(&none, nullptr, nullptr);
    print(&one, nullptr, nullptr);
    EXPECT_EQ(syslog_test_log_count_matching("debug_tty_vprintf_v2 : NULL format not allowed"), 3u);
    int severity = -1;
    ASSERT_NE(syslog_test_log_line(0, &severity), nullptr);
    EXPECT_EQ(severity, LOG_FAIL);
    EXPECT_EQ(syslog_test_tty_count(), 0u);
}

TEST_F(TtyOutput, NothingSelectedPrintsNothing) {
    ttylist some = 0x1;
    // Runs before any terminal is registered, so bit 0x1 belongs to nobody yet.
    print(&some, nullptr, "no terminal known");  // the table is empty
    uint32_t bit = terminal("t1");
    ttylist empty = 0;
    // Sets every bit except the one that belongs to t1, the only known terminal.
    ttylist stranger = ~bit;
    print(nullptr, nullptr, "null list");
    print(&empty, nullptr, "empty");
    print(&stranger, nullptr, "bits of no known terminal");
    EXPECT_EQ(syslog_test_tty_count(), 0u);
    // Unlike a null format, an empty selection is no error, so the log stays empty too.
    EXPECT_EQ(syslog_test_log_count(), 0u);
}

TEST_F(TtyOutput, RecordCarriesTagSeverityAndTerminals) {
    uint32_t t1 = terminal("T1");
    // Registered between the two selected terminals but left out of the mask, to show that the
    // record skips it.
    terminal("T2");
    uint32_t con = terminal("con0_0_0");
    ttylist tl = t1 | con;
    print(&tl, nullptr, "hello %s %d", "world", 7);
    auto recs = tty_records();
    ASSERT_EQ(recs.size(), 1u);
    // The 9 bytes hold 8 characters and the NUL, so the final G of the tag is cut.
    EXPECT_STREQ(recs[0].tag, "DEBUGGIN") << "DEBUGGING within 9 bytes";
    // With no event to supply a level, the record carries severity 7.
    EXPECT_EQ(recs[0].severity, 7);
    EXPECT_STREQ(recs[0].ttys, "T1 con0_0_0");
    EXPECT_STREQ(recs[0].text, "hello world 7");
    EXPECT_EQ(recs[0].road, SYSLOG_ROAD_EVSYSLOG);
    EXPECT_EQ(syslog_test_tty_lines_for("T1"), 1u);
    EXPECT_EQ(syslog_test_tty_lines_for("T2"), 0u);
    EXPECT_EQ(syslog_test_tty_lines_for("con0_0_0"), 1u);
}

// debug_ttyprintf takes no event. Both terminals share one record, since "a b" is far below the
// group limit.
TEST_F(TtyOutput, WrappersReachTheSameRoad) {
    ttylist tl = terminal("a") | terminal("b");
    debug_ttyprintf(&tl, "n=%d", 3);
    auto recs = tty_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].ttys, "a b");
    EXPECT_STREQ(recs[0].text, "n=3");
}

// Names are letters 'a' + i repeated to the length; groups list them by index.
std::string name_of(size_t i, size_t len) { return std::string(len, static_cast<char>('a' + i)); }

// Names join a group, with one space between them, while the total stays within 32. For lengths
// 20, 10, 20, 5, 6 the first group is 20+1+10 = 31, the second is 20+1+5 = 26, and adding 1+6
// would make 33, so the last name goes alone. A selected name of 33 ends the walk: groups before
// it are sent, later names get nothing.
TEST_F(TtyOutput, GroupsHoldAtMost32Characters) {
    const struct {
        const char *what;
        std::vector<size_t> lengths;
        std::vector<std::vector<size_t>> groups;  // indexes of the names in each message
    } cases[] = {
        {"two one-letter names", {1, 1}, {{0, 1}}},
        {"two of 20", {20, 20}, {{0}, {1}}},
        {"exactly 32 with the space", {15, 16}, {{0, 1}}},
        {"33 with the space", {16, 16}, {{0}, {1}}},
        {"one of exactly 32", {32, 1}, {{0}, {1}}},
        {"three groups", {20, 10, 20, 5, 6}, {{0, 1}, {2, 3}, {4}}},
        {"33 characters end the walk", {3, 33, 4}, {{0}}},
        {"33 characters first", {33, 4}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the records of the previous case, which would otherwise be counted in this one.
        syslog_test_tty_clear();
        std::vector<uint32_t> bits;
        ttylist tl = 0;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            uint32_t bit = 0;
            // Registers directly and not through terminal(), because these bits are released at
            // the end of each case; the fixture would release them a second time.
            ASSERT_EQ(debug_find_assign_tty_flag(name_of(i, c.lengths[i]).c_str(), &bit), DEBUG_OK);
            bits.push_back(bit);
            tl |= bit;
        }
        print(&tl, nullptr, "%s-%d", "same text", 99);
        auto recs = tty_records();
        ASSERT_EQ(recs.size(), c.groups.size());
        for (size_t g = 0; g < c.groups.size(); ++g) {
            std::string expected;
            for (size_t idx : c.groups[g]) {
                if (!expected.empty()) expected += ' ';
                expected += name_of(idx, c.lengths[idx]);
            }
            EXPECT_EQ(std::string(recs[g].ttys), expected) << "group " << g;
            EXPECT_STREQ(recs[g].text, "same text-99") << "every group gets the whole text";
        }
        // Empties the table again, so that the next case starts with its own names in index order.
        for (uint32_t bit : bits) debug_decrement_tty_usage_count(bit);
    }
}

TEST_F(TtyOutput, LongNameEndsTheWalkForLaterTerminalsOnly) {
    uint32_t before = terminal("before");
    uint32_t longname = terminal(std::string(33, 'x'));
    uint32_t after = terminal("after");
    // The mask carries no order. The walk follows the table, so the 33-character name is met after
    // "before" and ahead of "after".
    ttylist tl = before | longname | after;
    print(&tl, nullptr, "cut");
    EXPECT_EQ(syslog_test_tty_lines_for("before"), 1u);
    EXPECT_EQ(syslog_test_tty_lines_for("after"), 0u);
    // Unselected, the long name does not end anything.
    tl = before | after;
    // Without this the record from "cut" would still be there and the size check below would see
    // two.
    syslog_test_tty_clear();
    print(&tl, nullptr, "whole");
    auto recs = tty_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].ttys, "before after");
}

TEST_F(TtyOutput, SystemLogRoad) {
    debug_event ev = DEBUG_EVENT_INIT("tty_syslog", DEBUG_TYPE_BOOLEAN | DEBUG_FLAG_SYSLOG);
    // On the system log road the record's severity comes from this field, as the check for 3 below
    // shows.
    ev.syslog_level = 3;
    ttylist tl = terminal("vty0");
    const std::string expansion(400, 'z');
    // A 10-character format, expanded to 408 characters, is cut to 309.
    print(&tl, &ev, "abcd%sefgh", expansion.c_str());
    // "%" in the formatted text reaches the log as it is.
    print(&tl, &ev, "%s", "100%s %d");
    auto recs = tty_records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].road, SYSLOG_ROAD_RSYSLOG);
    EXPECT_EQ(recs[0].severity, 3);
    // The system log record names no terminals, although vty0 was selected.
    EXPECT_STREQ(recs[0].ttys, "");
    EXPECT_EQ(strlen(recs[0].text), 309u);
    // 4 literal characters and 305 of the 400 z's make 309; the closing "efgh" is lost in the cut.
    EXPECT_EQ(std::string(recs[0].text), "abcd" + expansion.substr(0, 305));
    // Had the finished text been used as a format again, "%s" and "%d" would have looked for
    // arguments that were not passed.
    EXPECT_STREQ(recs[1].text, "100%s %d");

    // Without the bit, or without an event, the terminal road.
    debug_event plain = DEBUG_EVENT_INIT("tty_plain", DEBUG_TYPE_BOOLEAN);
    // Same level as the first event but without DEBUG_FLAG_SYSLOG, so the flag alone decides the
    // road.
    plain.syslog_level = 3;
    syslog_test_tty_clear();
    print(&tl, &plain, "x");
    print(&tl, nullptr, "y");
    recs = tty_records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].road, SYSLOG_ROAD_EVSYSLOG);
    EXPECT_EQ(recs[1].road, SYSLOG_ROAD_EVSYSLOG);
}

TEST_F(TtyOutput, SyslogLevelIsTakenAs32Bits) {
    debug_event ev = DEBUG_EVENT_INIT("tty_level", DEBUG_TYPE_BOOLEAN | DEBUG_FLAG_SYSLOG);
    // The value is 4294967302; its low 32 bits are 6, the severity expected below.
    ev.syslog_level = (1ull << 32) | 6u;
    ttylist tl = terminal("vty0");
    print(&tl, &ev, "level");
    auto recs = tty_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].severity, 6);
}

TEST_F(TtyOutput, PrintRoadAllocatesNothing) {
    debug_event sys = DEBUG_EVENT_INIT("tty_noalloc", DEBUG_TYPE_BOOLEAN | DEBUG_FLAG_SYSLOG);
    ttylist tl = terminal(std::string(20, 'p')) | terminal(std::string(20, 'q'));
    // Clears the count after the terminals are registered, so only the two prints are measured.
    debug_test_alloc_reset();
    print(&tl, nullptr, "%d", 1);
    print(&tl, &sys, "%d", 2);
    EXPECT_EQ(debug_test_alloc_count(), 0u);
    // Two names of 20 with a space need 41 characters, so each print is split into two groups: two
    // records on the terminal road and two on the system log road.
    EXPECT_EQ(syslog_test_tty_count(), 4u);
}

TEST_F(TtyOutput, TtyNames) {
    ttylist any = 0x1;
    EXPECT_EQ(debug_tty_names(nullptr), nullptr);
    EXPECT_EQ(debug_tty_names(&any), nullptr) << "no terminal known";

    uint32_t t1 = terminal("T1");
    uint32_t t2 = terminal("T2");
    uint32_t con = terminal("con0_0_0");
    uint32_t longname = terminal(std::string(40, 'L'));
    // Expected text follows the order of registration: con | t1 | t2 still gives T1 first. A mask
    // of zero, or one holding only unknown bits, gives a null pointer and not an empty string.
    const struct {
        ttylist tl;
        const char *expected;
    } cases[] = {
        {0, nullptr},
        {~(t1 | t2 | con | longname), nullptr},
        {t2, "T2"},
        {t1 | con, "T1 con0_0_0"},
        {con | t1 | t2, "T1 T2 con0_0_0"},
    };
    for (const auto &c : cases) {
        ttylist tl = c.tl;
        char *names = debug_tty_names(&tl);
        if (c.expected == nullptr) {
            EXPECT_EQ(names, nullptr) << std::hex << c.tl;
        } else {
            ASSERT_NE(names, nullptr) << c.expected;
            EXPECT_STREQ(names, c.expected);
        }
        // The caller owns the returned text. free accepts null, so one call serves both branches.
        free(names);
    }
    // Names are not limited to 32 characters here.
    ttylist tl = longname | t1;
    char *names = debug_tty_names(&tl);
    ASSERT_NE(names, nullptr);
    // 3 + 40 = 43 characters in a single string, where the print road would have stopped at the
    // long name.
    EXPECT_EQ(std::string(names), "T1 " + std::string(40, 'L'));
    free(names);
}

TEST_F(TtyOutput, TtyNamesUnderAllocationFailure) {
    ttylist tl = terminal("T1") | terminal("T2");
    // Armed after both terminals exist, so the failure hits the first allocation inside
    // debug_tty_names and not the registration.
    debug_test_fail_alloc(1);
    EXPECT_EQ(debug_tty_names(&tl), nullptr);
    // A failed shrink still answers the text.
    debug_test_fail_alloc(2);
    char *names = debug_tty_names(&tl);
    ASSERT_NE(names, nullptr);
    EXPECT_STREQ(names, "T1 T2");
    free(names);
}

// The size counts the NUL, so 4 bytes need 4*2+1 = 9. With 8 there is room for 7 digits, and the
// last byte keeps only its first digit: "0102030". Size 1 leaves room for the NUL alone.
TEST(OpaqueToHexAscii, Sizes) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04};
    const uint8_t other[] = {0x0A, 0xFF};
    const struct {
        size_t size;
        const uint8_t *src;
        size_t count;
        const char *expected;
    } cases[] = {
        {9, bytes, 4, "01020304"},
        {64, bytes, 4, "01020304"},
        {8, bytes, 4, "0102030"},
        {5, bytes, 4, "0102"},
        {4, bytes, 2, "010"},
        {2, bytes, 2, "0"},
        {1, bytes, 4, ""},
        {3, bytes, 0, ""},
        {16, other, 2, "0AFF"},
    };
    for (const auto &c : cases) {
        char out[80];
        // Fills the buffer with a marker character, so that a write at out[size] would show. The
        // largest size, 64, keeps that index inside the 80 bytes.
        memset(out, '#', sizeof out);
        debug_opaque_to_hex_ascii(out, c.size, c.src, c.count);
        EXPECT_STREQ(out, c.expected) << "size " << c.size << " count " << c.count;
        EXPECT_EQ(out[c.size], '#') << "nothing written past the size";
    }
    // With size 0 not even a NUL may be written, so the text must stay as it was.
    char untouched[4] = {'#', '#', '#', '\0'};
    debug_opaque_to_hex_ascii(untouched, 0, bytes, 4);
    debug_opaque_to_hex_ascii(untouched, 0, bytes, 0);
    EXPECT_STREQ(untouched, "###");
    // A null destination has nothing to compare; the call passes by returning.
    debug_opaque_to_hex_ascii(nullptr, 8, bytes, 4);
}

}  // namespace
