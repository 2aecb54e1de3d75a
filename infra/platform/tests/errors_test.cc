// Error registry: a text for every known code, a generic text otherwise,
// message-file registration and structured messages.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/test/fault.h"
#include "platform/test/syslog_ctl.h"

namespace {

struct Known {
    uint32_t code;
    const char *text;  // exact text, or nullptr: any specific text
};

// Every code of the platform and of the debugging library (component 710,
// whose codes are given by value: its headers are not the platform's).
const Known kKnown[] = {
    {0x00000000u, "success"},
    {0xa1630200u, "invalid argument or malformed input"},
    {0xa1630400u, "lock operation failed"},
    {0xa1630410u, nullptr},
    {0xc1630600u, "out of memory, or no free terminal slot"},
    {0xa1630800u, "value type not supported by the event, or value invalid for its type"},
    {0x41630a00u, "an identical request is already present"},
    {0x41630c00u, "no debug event matches the item"},
    {0x21630e00u, nullptr},
    {0x21631000u, nullptr},
    {0xa1631200u, "a debug event's mutex could not be initialised"},
    {0xa1633e00u, "system database operation failed or tuple name malformed"},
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

TEST(VerrStrerror, EveryKnownCodeHasItsOwnText) {
    std::set<std::string> seen;
    for (const Known &k : kKnown) {
        const char *t = verr_strerror(k.code);
        ASSERT_NE(t, nullptr) << std::hex << k.code;
        if (k.text) {
            EXPECT_STREQ(t, k.text) << std::hex << k.code;
        }
        EXPECT_NE(strncmp(t, "error 0x", 8), 0) << std::hex << k.code << " has only the generic text";
        EXPECT_TRUE(seen.insert(t).second) << std::hex << k.code << " shares its text: " << t;
    }
}

TEST(VerrStrerror, UnknownCodesGetAGenericTextPerThread) {
    EXPECT_STREQ(verr_strerror(0x12345678u), "error 0x12345678");
    EXPECT_STREQ(verr_strerror(0xa16302ffu), "error 0xa16302ff");
    EXPECT_STREQ(verr_strerror(1u), "error 0x00000001");
    // Each thread has its own buffer: another thread's text does not change ours.
    const char *mine = verr_strerror(0xdeadbeefu);
    std::string theirs;
    std::thread other([&] { theirs = verr_strerror(0x0badf00du); });
    other.join();
    EXPECT_STREQ(mine, "error 0xdeadbeef");
    EXPECT_EQ(theirs, "error 0x0badf00d");
}

TEST(VerrRegisterDll, AcceptsOurComponentAndFilesOfOthers) {
    plat_fault_clear();
    EXPECT_EQ(verr_register_dll(710, "verrno/libdebug_error.dll"), PLAT_OK);
    EXPECT_EQ(verr_register_dll(710, ""), PLAT_OK) << "our texts are built in";
    EXPECT_EQ(verr_register_dll(42, "verrno/other.dll"), PLAT_OK);
    EXPECT_EQ(verr_register_dll(42, "verrno/other.dll"), PLAT_OK) << "registering again is fine";
}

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

TEST_F(ZorErrmsg, MissingNamesAreEmptyAndBadInputLogsNothing) {
    static const zor_msg_rec bare = {nullptr, nullptr, nullptr, "only %d", 1};
    EXPECT_EQ(zor_errmsg(&bare, 4, 5), PLAT_OK);
    EXPECT_STREQ(syslog_test_log_line(0, nullptr), "%-%-%: only 5");
    syslog_test_log_clear();
    static const zor_msg_rec no_text = {"F", "C", "M", nullptr, 1};
    EXPECT_EQ(zor_errmsg(nullptr, 3), VERR_ERR_INVALID_ARG);
    EXPECT_EQ(zor_errmsg(&no_text, 3), VERR_ERR_INVALID_ARG);
    EXPECT_EQ(zor_errmsg(&bare, -1, 1), VERR_ERR_INVALID_ARG);
    EXPECT_EQ(zor_errmsg(&bare, 8, 1), VERR_ERR_INVALID_ARG);
    EXPECT_EQ(syslog_test_log_count(), 0u);
}

TEST_F(ZorErrmsg, InjectedAnswerStillLogs) {
    static const zor_msg_rec rec = {"F", "C", "M", "t", 1};
    plat_fault_answer("zor_errmsg", 1, VERR_ERR_NOT_FOUND);
    EXPECT_EQ(zor_errmsg(&rec, 6), VERR_ERR_NOT_FOUND);
    EXPECT_EQ(syslog_test_log_count(), 1u);
    plat_fault_clear();
}

}  // namespace
