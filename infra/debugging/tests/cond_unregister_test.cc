// Unregistering conditions: values, links, associations and terminal counts
// go; the flags stay; the worker and notifications are stopped without
// deadlock while they are in flight.
#include <atomic>
#include <thread>

#include "cond_test_support.h"

using namespace condtest;

namespace {

using condtest::SysdbAbsent;
using condtest::kind2_count;

// Two different handle values, so that one terminal can hold both at once and a match on IF_A can
// tell a container with IF_A from one with only IF_B.
constexpr uint32_t IF_A = 0x11;
constexpr uint32_t IF_B = 0x22;



// The loop member is destroyed only after TearDown has run, so a condition the base teardown still
// has to unregister goes while its event loop is running.
class Unregister : public CondFixture {
protected:
    // Filled by debug_register_condition and set back to null by a successful unregister, which
    // lets the looping tests use it again each round.
    debug_condition *h = nullptr;
    Loop loop;

    void SetUp() override {
        CondFixture::SetUp();
        // The address of h is adopted, not its value: teardown looks at what h holds by then,
        // skips null, and unregisters a condition left by a test that stopped early.
        owns_slot(&h);
        // Small backoff values let the retry test get through several attempts quickly. TearDown
        // sets 100 and 5000 again for the tests that follow.
        event_test_set_backoff(1, 2);
    }
    void TearDown() override {
        // The base goes first, so whatever h still holds is unregistered under the small backoff.
        CondFixture::TearDown();
        event_test_set_backoff(100, 5000);
        unsetenv("SYSDB_PRESENCE_FILE");
    }
    uint32_t set(uint32_t op, debug_condition *c, const char *tty, const void *value) {
        // The value is passed with the condition's own type, so c must not be null and value must
        // point at data of that type.
        return debug_set_condition_internal(op, "test", c, const_cast<void *>(value), c->type, tty);
    }
};

TEST_F(Unregister, EverythingOfTheConditionGoesAndTheFlagsStay) {
    // Other connections may exist already, so the test compares differences: two more after both
    // registrations, one more once h is gone.
    const uint32_t conns = sysdb_test_conn_count();
    ASSERT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr, nullptr, &h),
              DEBUG_OK);
    debug_condition *other = condition("other", DEBUG_TYPE_HANDLE);
    debug_event *e1 = event("e1", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    debug_event *e2 = event("e2", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    const char *ttys[] = {"vty0", "vty1", "vty2"};
    for (debug_event *ev : {e1, e2}) {
        // Requests and associations are in place before any value is set; the check further down
        // then finds a link on each of the six requests.
        for (const char *tty : ttys) ASSERT_EQ(add_boolean(ev, tty), DEBUG_OK);
        ASSERT_EQ(debug_associate_condition(ev, h), DEBUG_OK);
        ASSERT_EQ(debug_associate_condition(ev, other), DEBUG_OK);
    }
    for (const char *tty : ttys) {
        // Both values of a terminal share one container, and a container takes one count. That
        // makes 3: the requests of e1 and e2 plus the container, not 4.
        ASSERT_EQ(set(DEBUG_OP_ADD, h, tty, &IF_A), DEBUG_OK);
        ASSERT_EQ(set(DEBUG_OP_ADD, h, tty, &IF_B), DEBUG_OK);
        EXPECT_EQ(usage_of(tty), 3u) << "two requests and the container";
    }
    // Only vty1 gets a value of the second condition, so it is the one terminal where something
    // must survive the unregister.
    ASSERT_EQ(set(DEBUG_OP_ADD, other, "vty1", &IF_B), DEBUG_OK);
    for (debug_event *ev : {e1, e2})
        for (const char *tty : ttys) ASSERT_NE(request(ev, tty, DEBUG_TYPE_BOOLEAN)->conditions, nullptr);
    EXPECT_EQ(sysdb_test_conn_count(), conns + 2);

    // Kept as an address to compare with. The helpers below never dereference it, which matters
    // once the condition is gone.
    debug_condition *old = h;
    ASSERT_EQ(debug_unregister_condition(&h), DEBUG_OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(registration_of(old), nullptr);
    EXPECT_EQ(association_count(nullptr, old), 0u);
    EXPECT_EQ(association_count(nullptr, other), 2u) << "the other condition keeps its ties";
    // On vty1 the two requests and the container of other make 3; on vty0 and vty2 only the two
    // requests remain.
    for (const char *tty : ttys) EXPECT_EQ(usage_of(tty), std::string(tty) == "vty1" ? 3u : 2u) << tty;
    for (debug_event *ev : {e1, e2}) {
        for (const char *tty : ttys) {
            debug_request *r = request(ev, tty, DEBUG_TYPE_BOOLEAN);
            ASSERT_NE(r, nullptr) << "the flag's requests stay";
            const bool other_holds = std::string(tty) == "vty1";
            EXPECT_EQ(count(r->conditions), other_holds ? 1u : 0u) << ev->name << " " << tty;
        }
        // Without links a boolean request matches any data again.
        ttylist tl = 0;
        // The request on vty1 is still linked to the container of other, which holds IF_B, so IF_A
        // does not match there. The two unlinked requests do match, which gives the bits of vty0
        // and vty2.
        EXPECT_EQ(debug_checkflag(ev, const_cast<uint32_t *>(&IF_A), DEBUG_TYPE_HANDLE, &tl), DEBUG_OK);
        EXPECT_EQ(tl, bit_of("vty0") | bit_of("vty2"));
    }
    EXPECT_EQ(sysdb_test_conn_count(), conns + 1) << "its own connection is released";
}

TEST_F(Unregister, SecondUnregisterIsRefused) {
    ASSERT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr, nullptr, &h),
              DEBUG_OK);
    // Holds the old address after h is nulled, to try a handle that is not null but has no
    // registration.
    debug_condition *copy = h;
    ASSERT_EQ(debug_unregister_condition(&h), DEBUG_OK);
    syslog_test_log_clear();
    EXPECT_EQ(debug_unregister_condition(&h), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(syslog_test_log_count(), 0u) << "a null handle is refused silently";
    EXPECT_EQ(debug_unregister_condition(&copy), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(logged_severity(
                  "debug_unregister_condition: Given handle does not belong to a registered condition"),
              LOG_FAIL);
    EXPECT_EQ(debug_unregister_condition(nullptr), DEBUG_ERR_INVALID_ARG);
}

// Makes the release of the containers fail halfway: one is already gone, the next cannot be
// detached. The work done so far is not rolled back, yet the condition stays registered and can be
// unregistered later.
TEST_F(Unregister, AContainerThatCannotBeDetachedKeepsTheCondition) {
    ASSERT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr, nullptr, &h),
              DEBUG_OK);
    debug_event *ev = event("adj", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    ASSERT_EQ(add_boolean(ev, "vty0"), DEBUG_OK);
    ASSERT_EQ(add_boolean(ev, "vty1"), DEBUG_OK);
    ASSERT_EQ(debug_associate_condition(ev, h), DEBUG_OK);
    ASSERT_EQ(set(DEBUG_OP_ADD, h, "vty0", &IF_A), DEBUG_OK);
    ASSERT_EQ(set(DEBUG_OP_ADD, h, "vty1", &IF_A), DEBUG_OK);  // at the head: freed first
    debug_request *r0 = request(ev, "vty0", DEBUG_TYPE_BOOLEAN);
    debug_attached_condition *link = r0->conditions;
    // With its chain taken away, the request no longer has the link that detaching the vty0
    // container needs. The saved pointer puts the chain back below.
    r0->conditions = nullptr;

    EXPECT_EQ(debug_unregister_condition(&h), DEBUG_ERR_SYSDB);
    EXPECT_EQ(logged_severity("debug_free_ttycontainers: Failed to break ties with associated flags - "
                              "leaving condition ifc intact"),
              LOG_FAIL);
    ASSERT_NE(h, nullptr) << "still registered";
    reginfo *r = registration_of(h);
    ASSERT_NE(r, nullptr);
    // The registration is not left marked as freed, so the second unregister below still finds it.
    EXPECT_EQ(r->freed, 0u);
    EXPECT_EQ(container(h, "vty1"), nullptr) << "the container before it went";
    EXPECT_NE(container(h, "vty0"), nullptr) << "the one that failed stays";
    EXPECT_EQ(usage_of("vty1"), 1u);
    EXPECT_EQ(association_count(ev, h), 1u);
    // The condition still works locally.
    ttylist tl = 0;
    EXPECT_EQ(debug_condition_match(h, const_cast<uint32_t *>(&IF_A), DEBUG_TYPE_HANDLE, &tl),
              DEBUG_OK);
    // IF_A was set on both terminals, but the container of vty1 has already gone, so only vty0
    // answers.
    EXPECT_EQ(tl, bit_of("vty0"));

    r0->conditions = link;
    EXPECT_EQ(debug_unregister_condition(&h), DEBUG_OK);
    EXPECT_EQ(r0->conditions, nullptr);
    EXPECT_EQ(usage_of("vty0"), 1u);
}

// A nonzero event manager gives the condition an event connection and a notification registration.
// Both, and the sysdb connection, must be back at their starting counts after the unregister.
TEST_F(Unregister, WithAnEventConnection) {
    const uint32_t live = event_test_conn_count();
    const uint32_t regs = sysdb_test_registration_count();
    const uint32_t conns = sysdb_test_conn_count();
    ASSERT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, loop.evh(), nullptr, nullptr,
                                       nullptr, &h),
              DEBUG_OK);
    reginfo *r = registration_of(h);
    ASSERT_NE(r, nullptr);
    const uint64_t conn = r->cm->conn;
    // The connection comes up on the loop's thread, so the counts are read only after waiting for
    // it.
    ASSERT_TRUE(eventually([&] { return event_test_conn_is_up(conn) == 1; }));
    EXPECT_EQ(sysdb_test_registration_count(), regs + 1);
    EXPECT_EQ(event_test_conn_count(), live + 1);

    ASSERT_EQ(debug_unregister_condition(&h), DEBUG_OK);
    EXPECT_EQ(event_test_conn_count(), live);
    EXPECT_EQ(sysdb_test_registration_count(), regs);
    EXPECT_EQ(sysdb_test_conn_count(), conns);
    EXPECT_EQ(kind2_count(), 0u);
}

// Repeats the unregister twenty times so that it meets the retry cycle at different moments. Each
// round must end without a hang and without a connection left over.
TEST_F(Unregister, WhileTheWorkerKeepsRetrying) {
    const uint32_t live = event_test_conn_count();
    SysdbAbsent absent;  // every connect attempt fails and is retried at once
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, loop.evh(), nullptr, nullptr,
                                           nullptr, &h),
                  DEBUG_OK);
        reginfo *r = registration_of(h);
        ASSERT_NE(r, nullptr);
        const uint64_t conn = r->cm->conn;
        // Three calls show that the connection is being retried, not just tried once.
        ASSERT_TRUE(eventually([&] { return event_test_connect_calls(conn) >= 3; }));
        ASSERT_EQ(debug_unregister_condition(&h), DEBUG_OK);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(event_test_conn_count(), live);
    }
}

// The operator keeps changing the condition while it goes.
uint32_t slow_callback(uint32_t, debug_condition *, void *, uint32_t, uint32_t *, uint64_t *) {
    // Stretches each notification, which makes it likelier that one is in progress when the
    // unregister starts. The answer 0 accepts the change.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 0;
}

TEST_F(Unregister, WhileNotificationsArrive) {
    uint64_t op = 0;
    ASSERT_EQ(_sysdb_bind(&op, "/debug/&&/LR/condition/ifc/", 0), 0u);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const uint32_t regs = sysdb_test_registration_count();
        ASSERT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, loop.evh(), nullptr, nullptr,
                                           slow_callback, &h),
                  DEBUG_OK);
        // Items written before the registration exists might not be notified, so the operator
        // thread starts only after it is counted.
        ASSERT_TRUE(eventually([&] { return sysdb_test_registration_count() == regs + 1; }));
        std::atomic<bool> stop{false};
        std::thread operator_thread([&] {
            // Steps through four values and three terminals: i = 5 gives value 1 on vty2. Each
            // pass deletes what it set before looking at stop, so the thread leaves no item
            // behind.
            for (uint32_t i = 0; !stop.load(); ++i) {
                const uint32_t value = i % 4;
                char item[64];
                snprintf(item, sizeof(item), "__TTY__vty%u/__RACK__0/%u", i % 3, value);
                sysdb_item_set(op, item, SYSDB_TYPE_CLIENT, &value, 4, 0);
                sysdb_item_delete(op, item, 0);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable,
        // which terminates the whole process.
        EXPECT_EQ(debug_unregister_condition(&h), DEBUG_OK);
        stop = true;
        operator_thread.join();
        EXPECT_EQ(sysdb_test_registration_count(), regs);
    }
    EXPECT_EQ(known_tty_count, 0u) << "every container's count went with it";
}

// When the event connection cannot be destroyed, the unregister still succeeds, and the retry
// record must outlive the registration because the connection can still refer to it.
TEST_F(Unregister, AnEventConnectionThatCannotBeDestroyed) {
    ASSERT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, loop.evh(), nullptr, nullptr,
                                       nullptr, &h),
              DEBUG_OK);
    reginfo *r = registration_of(h);
    // The record and the connection id are taken now, as the registration that leads to them is
    // gone after the unregister.
    debug_cm *cm = r->cm;
    const uint64_t conn = cm->conn;
    ASSERT_TRUE(eventually([&] { return event_test_conn_is_up(conn) == 1; }));
    plat_fault_fail("event_conn_destroy", 1, EVENT_ERR_STATE);
    EXPECT_EQ(debug_unregister_condition(&h), DEBUG_OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(kind2_count(), 0u);
    // The retry record stays with the event service, cut off from the
    // registration that is gone.
    EXPECT_EQ(__atomic_load_n(&cm->reginfo, __ATOMIC_ACQUIRE), nullptr);
    // A retry that still arrives with this record finds no registration and gets -1.
    EXPECT_EQ(debug_register_condition_retries(cm), -1);
    // The fault is used up, so this call succeeds. The connection goes before the record it may
    // still use is freed.
    EXPECT_EQ(event_conn_destroy(conn), 0u);
    free(cm);
}

}  // namespace
