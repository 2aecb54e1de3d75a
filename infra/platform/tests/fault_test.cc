// Failure injection and call counting, seen through the platform's own calls.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/proc.h"
#include "platform/syslog.h"
#include "platform/test/event_ctl.h"
#include "platform/test/fault.h"
#include "platform/test/syslog_ctl.h"
#include "platform/util.h"

namespace {

const uint32_t kAddr = htonl(0x01020304u);

// Arms and call counts belong to the whole process, not to a test, so both are wiped before and
// after each one: before, so that nothing armed elsewhere fires here, and after, so that an
// unspent arm cannot hit a later suite. Two calls are needed because clearing the arms keeps the
// counts.
class Fault : public ::testing::Test {
protected:
    void SetUp() override {
        plat_fault_clear();
        plat_call_count_reset();
    }
    void TearDown() override {
        plat_fault_clear();
        plat_call_count_reset();
    }
};

TEST_F(Fault, FailTheNthNextCallOnly) {
    // The position is counted from the arming: 3 lets two calls through and fails the third, after
    // which the arm is spent.
    plat_fault_fail("vo_inet_addr", 3, 0xabcdu);
    EXPECT_EQ(vo_inet_addr("1.2.3.4"), kAddr);
    EXPECT_EQ(vo_inet_addr("1.2.3.4"), kAddr);
    EXPECT_EQ(vo_inet_addr("1.2.3.4"), 0xabcdu);
    EXPECT_EQ(vo_inet_addr("1.2.3.4"), kAddr);
    // Three real calls and one failed one: a call made to fail is counted too.
    EXPECT_EQ(plat_call_count("vo_inet_addr"), 4u);
}

// One call steps every arm set for its name. Arms at 1 and 2 therefore fire on the first and
// second call; if the second arm began only once the first was spent, 0x22 would come on the
// third.
TEST_F(Fault, ArmsOfOneCallCountDownTogether) {
    plat_fault_fail("vo_inet_addr", 1, 0x11u);
    plat_fault_fail("vo_inet_addr", 2, 0x22u);
    EXPECT_EQ(vo_inet_addr("1.2.3.4"), 0x11u);
    EXPECT_EQ(vo_inet_addr("1.2.3.4"), 0x22u);
    EXPECT_EQ(vo_inet_addr("1.2.3.4"), kAddr);
    // Fail and answer on the same call: failing wins, both are used up.
    plat_fault_answer("vo_inet_addr", 1, 0x33u);
    // Armed after the answer and still the winner, so the order of arming does not decide. The
    // plain kAddr on the call after it shows that 0x33 was not kept for later.
    plat_fault_fail("vo_inet_addr", 1, 0x44u);
    EXPECT_EQ(vo_inet_addr("1.2.3.4"), 0x44u);
    EXPECT_EQ(vo_inet_addr("1.2.3.4"), kAddr);
}

TEST_F(Fault, ArmsOfOtherCallsDoNotInterfere) {
    // For a call that answers a pointer, the code 0 comes back as a null pointer.
    plat_fault_fail("inet_ntoa_r", 1, 0);
    EXPECT_EQ(vo_inet_addr("1.2.3.4"), kAddr);
    // Sixteen bytes hold the longest dotted address, 15 characters, and its NUL.
    char buf[16];
    EXPECT_EQ(inet_ntoa_r(kAddr, buf, sizeof buf), nullptr);
    EXPECT_EQ(plat_call_count("inet_ntoa_r"), 1u);
    EXPECT_EQ(plat_call_count("vo_inet_addr"), 1u);
    EXPECT_EQ(plat_call_count("never_called"), 0u);
}

// Both kinds of arm give the caller the same code, so only the buffer tells them apart: filled
// after an answer, empty after a fail.
TEST_F(Fault, AnswerDoesTheWorkThenAnswersTheCode) {
    char name[256] = "";
    plat_fault_answer("procfs_get_name", 1, SYSMGR_ERR_NOT_FOUND);
    EXPECT_EQ(procfs_get_name(getpid(), name, sizeof name), SYSMGR_ERR_NOT_FOUND);
    EXPECT_NE(name[0], '\0') << "the work was not done";
    // Without this the name written by the first call would still be there and the check on the
    // failed call would mean nothing.
    memset(name, 0, sizeof name);
    plat_fault_fail("procfs_get_name", 1, SYSMGR_ERR_NOT_FOUND);
    EXPECT_EQ(procfs_get_name(getpid(), name, sizeof name), SYSMGR_ERR_NOT_FOUND);
    EXPECT_EQ(name[0], '\0') << "a failed call did its work";
}

TEST_F(Fault, FailAlwaysUntilCleared) {
    plat_fault_fail_always("sysmgr_get_job_id", SYSMGR_ERR_NO_LAUNCHER);
    // A valid setting is in place from the start, so the refusals in the loop can come only from
    // the arm, and the same call reads 17 once it is cleared.
    setenv("SYSMGR_JOB_ID", "17", 1);
    // 99 differs from the 17 in the environment, so any write by a failed call would show.
    uint32_t job = 99;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(sysmgr_get_job_id(&job), SYSMGR_ERR_NO_LAUNCHER);
        EXPECT_EQ(job, 99u) << "a failed call wrote its result";
    }
    plat_fault_clear();
    EXPECT_EQ(sysmgr_get_job_id(&job), PLAT_OK);
    EXPECT_EQ(job, 17u);
    EXPECT_EQ(plat_call_count("sysmgr_get_job_id"), 4u) << "clearing keeps the counts";
    unsetenv("SYSMGR_JOB_ID");
}

// Arming with a null, empty or over-long name, or with position 0, is dropped without a word. The
// proof is indirect: the next real call still answers its true value, and the counts of those
// names read 0.
TEST_F(Fault, BadArmingChangesNothing) {
    plat_fault_fail(nullptr, 1, 5);
    plat_fault_fail("", 1, 5);
    plat_fault_fail("vo_inet_addr", 0, 5);  // nth counts from 1
    plat_fault_answer(nullptr, 1, 5);
    plat_fault_answer("vo_inet_addr", 0, 5);
    plat_fault_fail_always(nullptr, 5);
    plat_fault_fail_always("", 5);
    std::string huge(1000, 'v');
    plat_fault_fail_always(huge.c_str(), 5);
    EXPECT_EQ(vo_inet_addr("1.2.3.4"), kAddr);
    EXPECT_EQ(plat_call_count(nullptr), 0u);
    EXPECT_EQ(plat_call_count(""), 0u);
    EXPECT_EQ(plat_call_count(huge.c_str()), 0u);
}

// Eight threads of 2000 calls must give exactly 16000; a counter updated without synchronisation
// would lose some and come out lower.
TEST_F(Fault, CountsAreExactAcrossThreadsAndReset) {
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([] {
            for (int i = 0; i < kEach; i++) vo_inet_addr("10.0.0.1");
        });
    // The count is exact only once every caller has finished, so the joins come before it is read.
    for (auto &t : threads) t.join();
    EXPECT_EQ(plat_call_count("vo_inet_addr"), static_cast<uint32_t>(kThreads * kEach));
    plat_call_count_reset();
    EXPECT_EQ(plat_call_count("vo_inet_addr"), 0u);
}

// The arm is set before the threads start; what they share is its countdown. Of 8000 calls the
// 1000th to be counted fails, whichever thread makes it, so the total is 1: two would mean that
// two calls both took the last step, none that the step was missed.
TEST_F(Fault, ArmingWhileOtherThreadsCallFiresExactlyOnce) {
    constexpr int kThreads = 4, kEach = 2000;
    std::atomic<int> failed{0};
    plat_fault_fail("vo_inet_addr", 1000, 0x5u);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; i++)
                if (vo_inet_addr("1.2.3.4") == 0x5u) failed++;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failed.load(), 1);
}

// Every faultable call of these services, failed once: it answers the code
// and leaves no trace of work.
struct Faultable {
    // The name given to plat_fault_fail and plat_call_count, so it must be spelt as the service
    // itself reports it.
    const char *call;
    // Makes the call with its arguments already bound, which lets one loop drive functions of
    // different signatures.
    std::function<uint32_t()> invoke;
    // Evaluated after invoke; it may itself call the service, such as running the event loop once
    // to see that nothing was queued.
    std::function<bool()> untouched;
};

TEST_F(Fault, EveryServiceCallHonoursFail) {
    uint64_t evh = event_manager_create();
    ASSERT_NE(evh, 0u);
    bool ran = false;
    // Compared with the count afterwards, so connections that already exist do not matter.
    uint32_t before_conns = event_test_conn_count();
    uint64_t conn = 0;
    // Two entries share this value; since neither may write it, it must still be 12345 for both.
    uint32_t out = 12345;
    uint32_t timer = 0;
    // Capture is on and the log emptied before the loop, so a single record is enough to show that
    // zor_errmsg did its work.
    syslog_test_capture_log(1);
    syslog_test_log_clear();
    static const zor_msg_rec rec = {"FAC", "CAT", "MNEM", "text %d", 710};
    // Static because a lambda without captures reads it below. The code is built with the same 605
    // that is passed to verr_register_texts; if the text were registered, verr_strerror would no
    // longer give the generic "error 0x" form.
    static const verr_text kOneText = {0xa0000000u | 605u << 15 | 0x200u, "fault test text"};
    // The closures hold the locals above by reference, so the table must not outlive them. Two
    // entries have no trace to inspect and answer true; for these only the code and the count are
    // checked.
    const Faultable calls[] = {
        {"event_manager_post",
         [&] { return event_manager_post(evh, [](void *p) { *static_cast<bool *>(p) = true; }, &ran); },
         [&] { return event_manager_run_once(evh, 0) == 0 && !ran; }},
        {"event_manager_add_timer",
         [&] { return event_manager_add_timer(evh, 0, 0, [](void *p) { *static_cast<bool *>(p) = true; }, &ran, &timer); },
         [&] { return event_manager_run_once(evh, 0) == 0 && !ran && timer == 0; }},
        {"event_conn_create",
         [&] { return event_conn_create(&conn, evh, [](void *) { return int32_t{1}; }, nullptr, 2); },
         [&] { return conn == 0 && event_test_conn_count() == before_conns; }},
        {"sysmgr_get_job_id", [&] { return sysmgr_get_job_id(&out); }, [&] { return out == 12345; }},
        {"sysmgr_get_respawn_count", [&] { return sysmgr_get_respawn_count(&out); }, [&] { return out == 12345; }},
        {"zor_errmsg", [&] { return zor_errmsg(&rec, 3, 1); }, [&] { return syslog_test_log_count() == 0; }},
        {"verr_register_dll", [&] { return verr_register_dll(710, "verrno/libdebug_error.dll"); },
         [] { return true; }},
        {"verr_register_texts",
         [&] { return verr_register_texts(605, &kOneText, 1); },
         [] { return strncmp(verr_strerror(kOneText.code), "error 0x", 8) == 0; }},
        {"syslog_add_tty_sink",
         [&] { return syslog_add_tty_sink([](const syslog_tty_line *, void *) {}, nullptr); },
         [] { return true; }},
    };
    for (const Faultable &f : calls) {
        SCOPED_TRACE(f.call);
        // The sink call is armed with 0 and the others with 0x0badc0de; either way the caller must
        // get back exactly what was armed.
        uint32_t code = strcmp(f.call, "syslog_add_tty_sink") == 0 ? 0u : 0x0badc0deu;
        plat_call_count_reset();
        // The single arm is used up by invoke, so untouched runs with nothing armed.
        plat_fault_fail(f.call, 1, code);
        EXPECT_EQ(f.invoke(), code);
        EXPECT_TRUE(f.untouched());
        EXPECT_EQ(plat_call_count(f.call), 1u);
    }
    syslog_test_capture_log(0);
    // The event entries use evh, so it goes only after the loop.
    event_manager_destroy(evh);
}

}  // namespace
