// Error registry: a text for every known code, a generic text otherwise,
// message-file registration and structured messages.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/test/fault.h"
#include "platform/test/syslog_ctl.h"

namespace {

// One row for each code the test walks. A row with a null text is still held to two rules: its
// text must not be the generic one, and no other row may share it. So the same code cannot be
// listed twice.
struct Known {
    uint32_t code;
    const char *text;  // exact text, or nullptr: any specific text
};

// Every code of the platform; other components' codes have only the texts
// they register (VerrRegisterTexts below).
const Known kKnown[] = {
    {0x00000000u, "success"},
    {SYSDB_ERR_ABSENT, "system database not available"},
    {SYSDB_ERR_INVALID_ARG, nullptr},
    {SYSDB_ERR_UNKNOWN_CONN, nullptr},
    {SYSDB_ERR_PATH_TOO_LONG, nullptr},
    {SYSDB_ERR_BAD_LENGTH, nullptr},
    {SYSDB_ERR_NOMEM, nullptr},
    {SYSDB_ERR_CONN_LOST, nullptr},
    {SYSDB_ERR_UNKNOWN_REG, nullptr},
    {SYSDB_ERR_BACKEND, nullptr},
    {SYSDB_NO_MATCH, nullptr},
    {EVENT_ERR_INVALID_ARG, nullptr},
    {EVENT_ERR_UNKNOWN, nullptr},
    {EVENT_ERR_NOMEM, nullptr},
    {EVENT_ERR_STATE, nullptr},
    {EVENT_CONN_OPEN_PENDING, nullptr},
    {SYSMGR_ERR_NO_LAUNCHER, nullptr},
    {SYSMGR_ERR_INVALID_ARG, nullptr},
    {SYSMGR_ERR_NOT_FOUND, nullptr},
    {SYSMGR_ERR_BAD_VALUE, nullptr},
    {SYSMGR_ERR_TOO_SMALL, nullptr},
    {VERR_ERR_INVALID_ARG, nullptr},
    {VERR_ERR_NOT_FOUND, nullptr},
};

// The set stores the texts as std::string, so two codes with equal wording collide even when their
// pointers differ.
TEST(VerrStrerror, EveryKnownCodeHasItsOwnText) {
    std::set<std::string> seen;
    for (const Known &k : kKnown) {
        const char *t = verr_strerror(k.code);
        // This has to be an ASSERT, since the checks below read through the pointer.
        ASSERT_NE(t, nullptr) << std::hex << k.code;
        if (k.text) {
            EXPECT_STREQ(t, k.text) << std::hex << k.code;
        }
        // "error 0x" is eight characters long, so the comparison covers just the fixed start of
        // the generic text and ignores the digits.
        EXPECT_NE(strncmp(t, "error 0x", 8), 0) << std::hex << k.code << " has only the generic text";
        EXPECT_TRUE(seen.insert(t).second) << std::hex << k.code << " shares its text: " << t;
    }
}

// The generic text pads the code to eight lower-case hex digits, so 1 becomes "error 0x00000001".
TEST(VerrStrerror, UnknownCodesGetAGenericTextPerThread) {
    EXPECT_STREQ(verr_strerror(0x12345678u), "error 0x12345678");
    EXPECT_STREQ(verr_strerror(0xa16302ffu), "error 0xa16302ff");
    // The platform alone knows none of the debugging library's codes: their
    // texts come from the library when it is loaded.
    EXPECT_STREQ(verr_strerror(0xa1630200u), "error 0xa1630200");
    EXPECT_STREQ(verr_strerror(1u), "error 0x00000001");
    // Each thread has its own buffer: another thread's text does not change ours.
    const char *mine = verr_strerror(0xdeadbeefu);
    std::string theirs;
    // The assignment copies the text into a std::string while the other thread still runs, because
    // that thread's buffer may not outlive it.
    std::thread other([&] { theirs = verr_strerror(0x0badf00du); });
    other.join();
    EXPECT_STREQ(mine, "error 0xdeadbeef");
    EXPECT_EQ(theirs, "error 0x0badf00d");
}

// A code of component c with a given error byte.
constexpr uint32_t code_of(uint32_t component, uint32_t low) { return 0xa0000000u | component << 15 | low; }

TEST(VerrRegisterTexts, GivesEachCodeItsCopiedText) {
    plat_fault_clear();
    // 601 is 0x259, and shifted left by 15 it is 0x012c8000. So the two codes are 0xa12c8200 and
    // 0xa12c8400.
    const uint32_t one = code_of(601, 0x200), two = code_of(601, 0x400);
    {
        std::string t1 = "first failure", t2 = "second failure";
        const verr_text table[] = {{one, t1.c_str()}, {two, t2.c_str()}};
        ASSERT_EQ(verr_register_texts(601, table, 2), PLAT_OK);
        // The new content has the same length, so it overwrites the characters the table pointed
        // at. A registry that kept the pointers would now answer a row of x.
        t1.assign(t1.size(), 'x');  // the registry holds its own copies
    }
    EXPECT_STREQ(verr_strerror(one), "first failure");
    EXPECT_STREQ(verr_strerror(two), "second failure");
    EXPECT_STREQ(verr_strerror(code_of(601, 0x600)), "error 0xa12c8600") << "not registered";

    // A text handed out earlier stays readable when its code is registered again.
    const char *before = verr_strerror(one);
    const verr_text again[] = {{one, "first failure, reworded"}};
    // The second table names just one of the two codes. Registration works per code, so the other
    // text of component 601 must survive it.
    ASSERT_EQ(verr_register_texts(601, again, 1), PLAT_OK);
    EXPECT_STREQ(before, "first failure");
    EXPECT_STREQ(verr_strerror(one), "first failure, reworded");
    EXPECT_STREQ(verr_strerror(two), "second failure");
}

// Where a table has a bad row, a good row comes before it. Code that registered rows while still
// checking them would leave the good one behind, and the lookup after each case would show it.
TEST(VerrRegisterTexts, RefusesABadTableWhole) {
    plat_fault_clear();
    const uint32_t good = code_of(602, 0x200);
    std::string too_long(2000, 't');
    // With null_table set, the call gets a null pointer but still the row count of 1, which is the
    // combination that must be refused.
    struct Case {
        const char *what;
        uint32_t component;
        std::vector<verr_text> rows;
        bool null_table;
    } cases[] = {
        {"component 0", 0, {{good, "t"}}, false},
        {"component over 10 bits", 0x400, {{good, "t"}}, false},
        {"code of another component", 602, {{good, "t"}, {code_of(603, 0x200), "t"}}, false},
        {"null text", 602, {{good, "t"}, {code_of(602, 0x400), nullptr}}, false},
        {"text too long", 602, {{good, too_long.c_str()}}, false},
        {"null table with rows", 602, {{good, "t"}}, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(verr_register_texts(c.component, c.null_table ? nullptr : c.rows.data(), c.rows.size()),
                  VERR_ERR_INVALID_ARG)
            << c.what;
        // 602 is 0x25a, which shifted by 15 gives 0x012d0000, hence 0xa12d0200 in the generic
        // text.
        EXPECT_STREQ(verr_strerror(good), "error 0xa12d0200") << c.what << ": nothing registered";
    }
    // A null pointer is an error only together with a count above zero.
    EXPECT_EQ(verr_register_texts(602, nullptr, 0), PLAT_OK) << "an empty table is fine";
}

// The order matters: an empty file name is refused while component 604 has no texts and accepted
// once it has one. No other test here registers texts for 604.
TEST(VerrRegisterDll, AcceptsFilesAndComponentsWithTexts) {
    plat_fault_clear();
    EXPECT_EQ(verr_register_dll(604, ""), VERR_ERR_NOT_FOUND) << "no texts, no file";
    const verr_text table[] = {{code_of(604, 0x200), "t"}};
    ASSERT_EQ(verr_register_texts(604, table, 1), PLAT_OK);
    EXPECT_EQ(verr_register_dll(604, ""), PLAT_OK) << "its texts are registered";
    EXPECT_EQ(verr_register_dll(604, "verrno/604.dll"), PLAT_OK);
    EXPECT_EQ(verr_register_dll(42, "verrno/other.dll"), PLAT_OK);
    EXPECT_EQ(verr_register_dll(42, "verrno/other.dll"), PLAT_OK) << "registering again is fine";
}

// 0x400 is the first number that does not fit in 10 bits. Component 7 is valid, so its empty file
// name gives "not found" rather than "invalid argument".
TEST(VerrRegisterDll, RefusesBadInput) {
    std::string too_long(5000, 'f');
    struct Case {
        uint32_t component;
        const char *file;
        uint32_t want;
    } cases[] = {
        {0, "x.dll", VERR_ERR_INVALID_ARG},
        {710, nullptr, VERR_ERR_INVALID_ARG},
        {0x400, "x.dll", VERR_ERR_INVALID_ARG},
        {7, too_long.c_str(), VERR_ERR_INVALID_ARG},
        {7, "", VERR_ERR_NOT_FOUND},
    };
    for (const Case &c : cases) EXPECT_EQ(verr_register_dll(c.component, c.file), c.want) << c.component;
}

// Turns log capture on around each test and empties the captured lines on both sides, so the line
// counts in the tests start at zero.
class ZorErrmsg : public ::testing::Test {
protected:
    void SetUp() override {
        syslog_test_capture_log(1);
        syslog_test_log_clear();
    }
    void TearDown() override {
        syslog_test_capture_log(0);
        syslog_test_log_clear();
    }
};

// The first three fields of the record become the %-marked header, and the fourth is the format
// for the remaining arguments. The severity passed in comes back with the captured line.
TEST_F(ZorErrmsg, LogsTheFormattedMessageWithItsNames) {
    static const zor_msg_rec rec = {
        "DEBUG_VERR", "OS", "REGISTER",
        "%s: could not register the debug specific structured error messages: %s", 710};
    EXPECT_EQ(zor_errmsg(&rec, 7, "_init_debugging_verrno", "No such file"), PLAT_OK);
    ASSERT_EQ(syslog_test_log_count(), 1u);
    int sev = -1;
    EXPECT_STREQ(syslog_test_log_line(0, &sev),
                 "%DEBUG_VERR-%OS-%REGISTER: _init_debugging_verrno: could not register the debug specific "
                 "structured error messages: No such file");
    EXPECT_EQ(sev, 7);
}

// Null names leave their place empty but keep the separators. A null record, a null format and a
// severity outside 0 to 7 are refused; -1 and 8 are the nearest values on each side.
TEST_F(ZorErrmsg, MissingNamesAreEmptyAndBadInputLogsNothing) {
    static const zor_msg_rec bare = {nullptr, nullptr, nullptr, "only %d", 1};
    EXPECT_EQ(zor_errmsg(&bare, 4, 5), PLAT_OK);
    EXPECT_STREQ(syslog_test_log_line(0, nullptr), "%-%-%: only 5");
    // Removes the accepted line, so that the final count of zero speaks for the refused calls
    // alone.
    syslog_test_log_clear();
    static const zor_msg_rec no_text = {"F", "C", "M", nullptr, 1};
    EXPECT_EQ(zor_errmsg(nullptr, 3), VERR_ERR_INVALID_ARG);
    EXPECT_EQ(zor_errmsg(&no_text, 3), VERR_ERR_INVALID_ARG);
    EXPECT_EQ(zor_errmsg(&bare, -1, 1), VERR_ERR_INVALID_ARG);
    EXPECT_EQ(zor_errmsg(&bare, 8, 1), VERR_ERR_INVALID_ARG);
    EXPECT_EQ(syslog_test_log_count(), 0u);
}

// plat_fault_answer replaces the result but lets the call do its work, so the line is logged
// although the caller sees an error.
TEST_F(ZorErrmsg, InjectedAnswerStillLogs) {
    static const zor_msg_rec rec = {"F", "C", "M", "t", 1};
    plat_fault_answer("zor_errmsg", 1, VERR_ERR_NOT_FOUND);
    EXPECT_EQ(zor_errmsg(&rec, 6), VERR_ERR_NOT_FOUND);
    EXPECT_EQ(syslog_test_log_count(), 1u);
    // The fixture does not clear faults, so the test does it itself.
    plat_fault_clear();
}

}  // namespace
