// Process identity: executable path (with its fallback and test override),
// launcher settings and platform type.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/errors.h"
#include "platform/proc.h"
#include "platform/test/fault.h"
#include "platform/test/proc_ctl.h"

namespace {

// readlink writes no NUL, so the string is built from the returned length. A failure gives an
// empty string.
std::string own_exe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The name override, the arms and the environment all belong to the process, so each test hands
// them back as it would like to find them. The three variables are unset here, not in the tests,
// so they go even when an assertion ends a test early.
class Proc : public ::testing::Test {
protected:
    void SetUp() override {
        plat_fault_clear();
        proc_test_set_name(nullptr);
    }
    void TearDown() override {
        proc_test_set_name(nullptr);
        plat_fault_clear();
        for (const char *v : {"SYSMGR_JOB_ID", "SYSMGR_RESPAWN_COUNT", "PLATFORM_TYPE"}) unsetenv(v);
    }
};

TEST_F(Proc, NameOfThisProcessIsItsExecutablePath) {
    char buf[256];
    ASSERT_EQ(procfs_get_name(getpid(), buf, sizeof buf), PLAT_OK);
    EXPECT_EQ(std::string(buf), own_exe());
}

TEST_F(Proc, TooSmallBufferGetsTheCutTerminatedName) {
    std::string exe = own_exe();
    // The path must be longer than four characters, or the five-byte buffer would not cut it.
    ASSERT_GT(exe.size(), 4u);
    char buf[5];
    // Filled with X so that a missing terminator would show up in the comparison.
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(procfs_get_name(getpid(), buf, sizeof buf), SYSMGR_ERR_TOO_SMALL);
    EXPECT_EQ(std::string(buf), exe.substr(0, 4));
    // Exactly the path and its NUL, the smallest size that succeeds; one byte less is too small
    // even though every character of the path would fit.
    std::string exact(exe.size() + 1, 'X');
    EXPECT_EQ(procfs_get_name(getpid(), exact.data(), static_cast<uint32_t>(exact.size())), PLAT_OK);
    EXPECT_EQ(std::string(exact.c_str()), exe);
    EXPECT_EQ(procfs_get_name(getpid(), exact.data(), static_cast<uint32_t>(exe.size())), SYSMGR_ERR_TOO_SMALL)
        << "no room for the NUL";
}

// The override replaces the name only when the caller asks about its own pid, and it takes the
// same route into the buffer as a real name: four bytes hold "/pk" and a NUL.
TEST_F(Proc, TestOverrideAppliesToTheCallingProcessOnly) {
    proc_test_set_name("/pkg/bin/ospf");
    char buf[256];
    ASSERT_EQ(procfs_get_name(getpid(), buf, sizeof buf), PLAT_OK);
    EXPECT_STREQ(buf, "/pkg/bin/ospf");
    char small[4];
    EXPECT_EQ(procfs_get_name(getpid(), small, sizeof small), SYSMGR_ERR_TOO_SMALL);
    EXPECT_STREQ(small, "/pk");
    // The parent is another process: its real name.
    EXPECT_EQ(procfs_get_name(getppid(), buf, sizeof buf), PLAT_OK);
    // The test cannot know what started it, so it checks only that the parent's name is not the
    // override.
    EXPECT_STRNE(buf, "/pkg/bin/ospf");
    proc_test_set_name(nullptr);
    ASSERT_EQ(procfs_get_name(getpid(), buf, sizeof buf), PLAT_OK);
    EXPECT_EQ(std::string(buf), own_exe());
}

TEST_F(Proc, ProcessWithoutReadablePathGivesItsCommandName) {
    // A zombie has no executable link any more, but still its command name.
    pid_t child = fork();
    // _exit skips the exit handlers and the flushing of buffers that the child copied from the
    // test process.
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    siginfo_t info;
    // WNOWAIT waits for the child to exit but leaves it a zombie, so its /proc entry is still
    // there for the reads below; the later waitpid removes it.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string want;
    std::getline(comm, want);
    char buf[256];
    EXPECT_EQ(procfs_get_name(child, buf, sizeof buf), PLAT_OK);
    EXPECT_EQ(std::string(buf), want);
    // Guards the comparison above: two empty strings would be equal too.
    EXPECT_FALSE(want.empty());
    waitpid(child, nullptr, 0);
    // Reaped: no such process.
    EXPECT_EQ(procfs_get_name(child, buf, sizeof buf), SYSMGR_ERR_NOT_FOUND);
}

TEST_F(Proc, BadArgumentsAnswerCodes) {
    char buf[16] = "untouched";
    EXPECT_EQ(procfs_get_name(getpid(), nullptr, 16), SYSMGR_ERR_INVALID_ARG);
    EXPECT_EQ(procfs_get_name(getpid(), buf, 0), SYSMGR_ERR_INVALID_ARG);
    // Neither refusal may touch the buffer.
    EXPECT_STREQ(buf, "untouched");
    // Zero and negative pids are answered as processes that do not exist, not as bad arguments.
    for (int32_t pid : {0, -1, INT32_MIN}) EXPECT_EQ(procfs_get_name(pid, buf, sizeof buf), SYSMGR_ERR_NOT_FOUND) << pid;
    EXPECT_EQ(sysmgr_get_job_id(nullptr), SYSMGR_ERR_INVALID_ARG);
    EXPECT_EQ(sysmgr_get_respawn_count(nullptr), SYSMGR_ERR_INVALID_ARG);
    // An over-long override is cut, never overrun.
    std::string huge(100000, 'p');
    proc_test_set_name(huge.c_str());
    char big[256];
    EXPECT_EQ(procfs_get_name(getpid(), big, sizeof big), SYSMGR_ERR_TOO_SMALL);
    // Of the 100000 characters 255 arrive, which with the NUL fill the buffer exactly.
    EXPECT_EQ(strlen(big), sizeof big - 1);
}

// One state of an environment variable, with the code and the output value the reader must give
// for it.
struct Setting {
    const char *value;  // nullptr: unset
    uint32_t want_rc;
    uint32_t want_value;
};

// The limit is 4294967295, the largest uint32_t; one more is refused, as is a number too long for
// 64 bits. Sign, leading space and trailing text are refused although strtoul would take them. An
// empty value counts as bad, not as missing.
const Setting kSettings[] = {
    {nullptr, SYSMGR_ERR_NO_LAUNCHER, 0},
    {"0", PLAT_OK, 0},
    {"12", PLAT_OK, 12},
    {"4294967295", PLAT_OK, 4294967295u},
    {"4294967296", SYSMGR_ERR_BAD_VALUE, 0},
    {"", SYSMGR_ERR_BAD_VALUE, 0},
    {"abc", SYSMGR_ERR_BAD_VALUE, 0},
    {"-1", SYSMGR_ERR_BAD_VALUE, 0},
    {"12x", SYSMGR_ERR_BAD_VALUE, 0},
    {" 12", SYSMGR_ERR_BAD_VALUE, 0},
    {"99999999999999999999999", SYSMGR_ERR_BAD_VALUE, 0},
};

TEST_F(Proc, LauncherSettingsAreReadAtEachCall) {
    struct Reader {
        const char *var;
        uint32_t (*read)(uint32_t *);
    } readers[] = {{"SYSMGR_JOB_ID", sysmgr_get_job_id}, {"SYSMGR_RESPAWN_COUNT", sysmgr_get_respawn_count}};
    for (const Reader &r : readers) {
        for (const Setting &s : kSettings) {
            SCOPED_TRACE(std::string(r.var) + "=" + (s.value ? s.value : "(unset)"));
            if (s.value)
                setenv(r.var, s.value, 1);
            else
                unsetenv(r.var);
            // 777 is in no row, so the zeros expected with an error show that the readers do write
            // 0 when they refuse a setting.
            uint32_t out = 777;
            EXPECT_EQ(r.read(&out), s.want_rc);
            EXPECT_EQ(out, s.want_value);
        }
        unsetenv(r.var);
    }
}

// This call has no error code: an unset variable and an unreadable one both give 0.
TEST_F(Proc, PlatformTypeFromTheEnvironment) {
    EXPECT_EQ(platform_get_type(), 0u);
    setenv("PLATFORM_TYPE", "4", 1);
    EXPECT_EQ(platform_get_type(), 4u);
    for (const char *bad : {"", "four", "-4", "4 "}) {
        setenv("PLATFORM_TYPE", bad, 1);
        EXPECT_EQ(platform_get_type(), 0u) << bad;
    }
}

TEST_F(Proc, NodeNameFromTheEnvironmentElseTheHostName) {
    // Zero-filled and read with one byte held back, so the name ends in a NUL even if gethostname
    // cuts it.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    char buf[64];
    unsetenv("PLATFORM_NODE");
    // The answer is the length written without the NUL, at most 63 here, so a longer host name is
    // compared in its cut form.
    EXPECT_EQ(platform_get_node(buf, sizeof buf), strnlen(host, sizeof buf - 1));
    EXPECT_EQ(std::string(buf), std::string(host).substr(0, sizeof buf - 1));
    setenv("PLATFORM_NODE", "", 1);  // empty: as if unset
    platform_get_node(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), std::string(host).substr(0, sizeof buf - 1));
    setenv("PLATFORM_NODE", "linecard3", 1);
    EXPECT_EQ(platform_get_node(buf, sizeof buf), 9u);
    EXPECT_STREQ(buf, "linecard3");
    EXPECT_EQ(platform_get_node(buf, 5), 4u);  // cut, still terminated
    EXPECT_STREQ(buf, "line");
    // One byte has room only for the NUL.
    EXPECT_EQ(platform_get_node(buf, 1), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(platform_get_node(nullptr, 8), 0u);
    EXPECT_EQ(platform_get_node(buf, 0), 0u);
    unsetenv("PLATFORM_NODE");
}

// A fail skips the work and leaves out at 9; an answer does the work, so out becomes 3 although
// the code is an error. The last call finds both arms spent.
TEST_F(Proc, InjectedFailuresLeaveOutputsAlone) {
    setenv("SYSMGR_RESPAWN_COUNT", "3", 1);
    uint32_t out = 9;
    plat_fault_fail("sysmgr_get_respawn_count", 1, SYSMGR_ERR_NO_LAUNCHER);
    EXPECT_EQ(sysmgr_get_respawn_count(&out), SYSMGR_ERR_NO_LAUNCHER);
    EXPECT_EQ(out, 9u);
    plat_fault_answer("sysmgr_get_respawn_count", 1, SYSMGR_ERR_BAD_VALUE);
    EXPECT_EQ(sysmgr_get_respawn_count(&out), SYSMGR_ERR_BAD_VALUE);
    EXPECT_EQ(out, 3u) << "the work was done";
    EXPECT_EQ(sysmgr_get_respawn_count(&out), PLAT_OK);
}

}  // namespace
