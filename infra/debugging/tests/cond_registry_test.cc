// Condition registry: registration records, the connect worker with and
// without an event manager, the standard conditions, the stale-item
// clearing after a restart and the sender identity.
#include <stdlib.h>

#include <string>

#include "cond_test_support.h"
#include "test_hooks.h"

using namespace condtest;

namespace {

using condtest::SysdbAbsent;
using condtest::kind2_count;

// Stem of the registration names checked below and the root that StaleItems binds, fills and
// counts, so the test items lie where the clearing looks for them.
constexpr const char *CONDITION_ROOT = "/debug/&&/LR/condition/";



// Stands in as a recognisable callback address: the test that passes it compares the pointer kept
// in the registration, and the return value plays no part in that check.
uint32_t test_callback(uint32_t, debug_condition *, void *, uint32_t, uint32_t *, uint64_t *) {
    return 0;
}

class Registry : public CondFixture {
protected:
    // Handle variables that outlive the test body, for the teardown, and a
    // loop that outlives the conditions registered on it.
    debug_condition *h[4] = {};
    Loop loop;

    // The code under test keeps process-wide state, so each test starts from a known environment,
    // process name, sender and backoff. The base fixture comes first because the steps after it
    // build on its state.
    void SetUp() override {
        CondFixture::SetUp();
        // The address is handed over, not the value: the slots are still null here and are filled
        // in later by the test body.
        for (debug_condition *&slot : h) owns_slot(&slot);
        unsetenv("SYSMGR_RESPAWN_COUNT");
        proc_test_set_name("/opt/router/bin/condtool");
        // An empty buffer makes the next sender setup work the name out again. Once filled it is
        // kept, so a value left by an earlier test would hide the process name set above.
        sender_buf[0] = '\0';
        // Much smaller values than the 100 and 5000 that TearDown puts back, so that tests polling
        // for a connection after a repeated connect call do not wait long.
        event_test_set_backoff(1, 5);
    }
    // The base teardown runs while the process name and the short backoff are still in force; the
    // globals go back to their defaults after it. The loop is a member, so it is destroyed later
    // still.
    void TearDown() override {
        CondFixture::TearDown();
        unsetenv("SYSMGR_RESPAWN_COUNT");
        proc_test_set_name(nullptr);
        sender_buf[0] = '\0';
        event_test_set_backoff(100, 5000);
    }

    // The condition's connection is lost: what the loss handler leaves.
    static void lose_connection(reginfo *r) {
        // The order matters: the notifications go while the connection is still bound, the unbind
        // needs the old connid, and only then is the field zeroed. A connid of 0 is how the tests
        // below recognise a registration without a connection.
        debug_sysdb_unregister(r);
        _sysdb_unbind(r->connid);
        r->connid = 0;
    }
};

// ---------------------------------------------------------------------------
// Registration records

TEST_F(Registry, RefusedArgumentsChangeNothing) {
    struct Case {
        const char *name;
        uint32_t type;
        bool handle;
    };
    // One row for each way to be refused: no name, no place for the handle, no type at all, and
    // type values that a condition cannot have. Apart from the value under test, the arguments of
    // a row are acceptable, so a refusal can be put down to that value.
    const Case cases[] = {
        {nullptr, DEBUG_TYPE_HANDLE, true}, {"c", DEBUG_TYPE_HANDLE, false},
        {"c", 0, true},                     {"c", DEBUG_TYPE_BOOLEAN, true},
        {"c", 3, true},                     {"c", 0x80, true},
        {"c", DEBUG_TYPE_MASK, true},
    };
    // Arms the stale-item clearing with a restart count that would make it delete. If a refused
    // call got as far as the clearing, the flag would drop to 0 and the count would be asked for,
    // which the checks after the loop would show.
    debug_clear_conditions_pending = 1;
    setenv("SYSMGR_RESPAWN_COUNT", "3", 1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.type);
        EXPECT_EQ(debug_register_condition(k.name, k.type, 0, nullptr, nullptr, nullptr,
                                           k.handle ? &h[0] : nullptr),
                  DEBUG_ERR_INVALID_ARG);
        EXPECT_EQ(h[0], nullptr);
    }
    EXPECT_EQ(syslog_test_log_count(), 0u) << "nothing is logged";
    EXPECT_EQ(debug_clear_conditions_pending, 1u) << "refusals do not run the clearing";
    EXPECT_EQ(plat_call_count("sysmgr_get_respawn_count"), 0u);
    EXPECT_EQ(kind2_count(), 0u);
}

TEST_F(Registry, WithoutEventManagerTheCallCompletesAtOnce) {
    // Counts are compared with a baseline and not with fixed numbers, so connections or
    // notifications that exist already do not matter.
    const uint32_t conns = sysdb_test_conn_count();
    const uint32_t regs = sysdb_test_registration_count();
    // The third argument is the event manager handle; 0 means there is none, so the connect worker
    // runs inside the call and its result is the return value.
    ASSERT_EQ(debug_register_condition("interface", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr,
                                       test_callback, &h[0]),
              DEBUG_OK);
    ASSERT_NE(h[0], nullptr);
    EXPECT_STREQ(h[0]->name, "interface");
    EXPECT_EQ(h[0]->type, DEBUG_TYPE_HANDLE);
    EXPECT_EQ(h[0]->ttycontainers, nullptr);

    reginfo *r = registration_of(h[0]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, REG_KIND_CONDITION);
    // The registered name is the condition root, the condition's own name and a closing slash:
    // "interface" becomes the root followed by "interface/".
    EXPECT_STREQ(r->name, "/debug/&&/LR/condition/interface/");
    EXPECT_EQ(reg_condition_callback(r), test_callback);
    EXPECT_EQ(r->cm, nullptr) << "no retry record remains";
    EXPECT_EQ(r->own_conn, 1u);
    EXPECT_NE(r->connid, 0u);
    EXPECT_EQ(r->admin, 0u);
    EXPECT_EQ(r->freed, 0u);
    EXPECT_EQ(r->state, 0u);
    EXPECT_EQ(sysdb_test_conn_count(), conns + 1) << "its own connection";
    EXPECT_EQ(sysdb_test_registration_count(), regs) << "no handle, no notifications";
}

// The name is not a key. Two registrations of "ifc" get their own handle, record and connection
// and may even differ in type, so removing one must not touch the other.
TEST_F(Registry, ASecondRegistrationUnderTheSameNameIsIndependent) {
    ASSERT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr, nullptr, &h[0]),
              DEBUG_OK);
    ASSERT_EQ(debug_register_condition("ifc", DEBUG_TYPE_STRING, 0, nullptr, nullptr, nullptr, &h[1]),
              DEBUG_OK);
    ASSERT_NE(h[0], h[1]);
    EXPECT_EQ(kind2_count(), 2u);
    EXPECT_NE(registration_of(h[0])->connid, registration_of(h[1])->connid);
    EXPECT_EQ(h[1]->type, DEBUG_TYPE_STRING);
    EXPECT_EQ(debug_unregister_condition(&h[0]), DEBUG_OK);
    EXPECT_EQ(registration_of(h[1])->kind, REG_KIND_CONDITION) << "the other one stays";
}

TEST_F(Registry, EveryAllocationFailureLeavesNothing) {
    // The messages stand in the order of the allocations: entry 0 belongs to the first, entry 4 to
    // the fifth. An allocation added to registration or moved within it needs the same change
    // here, and the failure number 6 in ForceReportsTheFailingStep depends on the same count.
    const char *messages[] = {
        "debug_register_condition: failed to malloc debug condition",
        "debug_register_condition: failed to alloc condition name interface",
        "debug_register_condition: failed to malloc registration info",
        "debug_register_condition: failed to malloc debug root /debug/condition/interface",
        nullptr,  // the retry record: no message
    };
    const uint32_t conns = sysdb_test_conn_count();
    uint32_t nth = 1;
    for (const char *message : messages) {
        SCOPED_TRACE(nth);
        // Cleared on each pass, so the message found, or the empty log in the last row, belongs to
        // this failure and not to the one before.
        syslog_test_log_clear();
        debug_test_fail_alloc(nth++);
        EXPECT_EQ(debug_register_condition("interface", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr,
                                           nullptr, &h[0]),
                  DEBUG_ERR_NOMEM);
        // Disarms the failure before the checks, so that nothing they call can run into it.
        debug_test_fail_alloc(0);
        if (message != nullptr) {
            EXPECT_EQ(logged_severity(message), LOG_NOMEM);
        } else {
            EXPECT_EQ(syslog_test_log_count(), 0u);
        }
        EXPECT_EQ(h[0], nullptr);
        EXPECT_EQ(kind2_count(), 0u);
        EXPECT_EQ(sysdb_test_conn_count(), conns);
    }
    // The loop has raised nth from 1 to 6. Registration makes five allocations, so a failure armed
    // for the sixth is not reached and the call succeeds; a new allocation would turn this into a
    // failure and show that the table is too short.
    debug_test_fail_alloc(nth);
    EXPECT_EQ(debug_register_condition("interface", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr, nullptr,
                                       &h[0]),
              DEBUG_OK)
        << "those are all its allocations";
}

TEST_F(Registry, DirectWorkerFailuresReturnTheirStatus) {
    struct Case {
        const char *call;  // nullptr: the sysdb is absent
        uint32_t code;
    };
    // The rows follow the worker's steps. The sysdb's own code comes back unchanged here, whereas
    // a failed notification registration is reported as DEBUG_ERR_SYSDB.
    const Case cases[] = {
        {nullptr, SYSDB_ERR_ABSENT},
        {"_sysdb_bind", SYSDB_ERR_BACKEND},
        {"sysdb_conn_to_coid", SYSDB_ERR_UNKNOWN_CONN},
    };
    const uint32_t conns = sysdb_test_conn_count();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.call != nullptr ? k.call : "absent");
        // The absence lasts as long as the object. The pointer lets a single row create it and
        // ends it with the loop pass, so the next row finds the sysdb present again.
        std::unique_ptr<SysdbAbsent> absent;
        if (k.call == nullptr)
            absent = std::make_unique<SysdbAbsent>();
        else
            plat_fault_fail(k.call, 1, k.code);
        EXPECT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr, nullptr,
                                           &h[0]),
                  k.code);
        plat_fault_clear();
        EXPECT_EQ(h[0], nullptr) << "the handle is set back";
        EXPECT_EQ(kind2_count(), 0u);
        // This check matters most in the last row: there the bind has succeeded before the coid
        // lookup fails, so the count is back at its baseline only if the worker undid the bind.
        EXPECT_EQ(sysdb_test_conn_count(), conns) << "a bound connection was unbound";
    }
}

// ---------------------------------------------------------------------------
// The connect worker, called as the event-connection service calls it

TEST_F(Registry, WorkerSteps) {
    // A handle of 0 would mean no event manager, and the comparisons with saved_evh below would
    // then prove nothing.
    ASSERT_NE(loop.evh(), 0u);
    ASSERT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr, nullptr, &h[0]),
              DEBUG_OK);
    reginfo *r = registration_of(h[0]);
    ASSERT_NE(r, nullptr);
    // The registration above has already connected directly. Dropping that connection gives the
    // worker something to do, and taking the counts afterwards makes a successful reconnect show
    // as exactly one more of each.
    lose_connection(r);
    const uint32_t conns = sysdb_test_conn_count();
    const uint32_t regs = sysdb_test_registration_count();

    debug_condition *slot = nullptr;
    // A retry record built by hand, so the worker can be called step by step without a loop. It
    // points to a local slot and not to h[0], which makes it visible when the worker stores the
    // handle.
    debug_cm cm = {};
    cm.reginfo = r;
    cm.cond_slot = &slot;

    // The first call of a deferred connection only publishes the handle.
    cm.skip_first = 1;
    // The result is -1 although nothing failed: it asks for another call. The flag drops to 0 so
    // that the next call goes on to connect, and connid stays 0 because no bind was tried.
    EXPECT_EQ(debug_register_condition_retries(&cm), -1);
    EXPECT_EQ(cm.status, 0xffffffffu);
    EXPECT_EQ(cm.skip_first, 0u);
    EXPECT_EQ(slot, h[0]);
    EXPECT_EQ(r->connid, 0u);

    // A record being freed is left alone.
    slot = nullptr;
    // An arbitrary marker: with the slot emptied and the status set to a value the worker does not
    // produce here, any write to either would show.
    cm.status = 0x1234;
    r->freed = 1;
    EXPECT_EQ(debug_register_condition_retries(&cm), -1);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(cm.status, 0x1234u);
    r->freed = 0;

    // A failed notification registration unbinds what it bound.
    cm.notify_evh = loop.evh();
    plat_fault_fail("_sysdb_register_notification", 1, SYSDB_ERR_BACKEND);
    EXPECT_EQ(debug_register_condition_retries(&cm), -1);
    EXPECT_EQ(cm.status, DEBUG_ERR_SYSDB);
    EXPECT_EQ(r->connid, 0u);
    EXPECT_EQ(sysdb_test_conn_count(), conns);
    // The slot was emptied before the previous step, so this handle was stored by the failing
    // attempt itself: the caller's handle is published even when the connection does not come up.
    EXPECT_EQ(slot, h[0]);

    // The override wins over the retry record's handle, and is remembered.
    override_evh = loop.evh();
    cm.notify_evh = 0;
    const int32_t coid = debug_register_condition_retries(&cm);
    // The override is a global and would steer every later connect, so it is cleared before the
    // first check that could end the test.
    override_evh = 0;
    EXPECT_GT(coid, 0);
    EXPECT_EQ(__atomic_load_n(&saved_evh, __ATOMIC_RELAXED), loop.evh());
    EXPECT_NE(r->connid, 0u);
    EXPECT_EQ(r->own_conn, 1u);
    EXPECT_EQ(sysdb_test_conn_count(), conns + 1);
    EXPECT_EQ(sysdb_test_registration_count(), regs + 1);

    // An orphaned retry record calls nothing.
    debug_cm orphan = {};
    EXPECT_EQ(debug_register_condition_retries(&orphan), -1);
    EXPECT_EQ(orphan.status, 0xffffffffu);
    EXPECT_EQ(debug_register_condition_retries(nullptr), -1);
}

TEST_F(Registry, NotificationRegistration) {
    ASSERT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr, nullptr, &h[0]),
              DEBUG_OK);
    reginfo *r = registration_of(h[0]);
    // A missing registration is refused as a bad argument, while a sysdb that fails or is absent
    // gives DEBUG_ERR_SYSDB whatever its own code was.
    EXPECT_EQ(debug_condition_sysdb_register(nullptr, 0), DEBUG_ERR_INVALID_ARG);
    plat_fault_fail("_sysdb_register_notification", 1, SYSDB_ERR_NOMEM);
    EXPECT_EQ(debug_condition_sysdb_register(r, 0), DEBUG_ERR_SYSDB);
    {
        SysdbAbsent absent;
        EXPECT_EQ(debug_condition_sysdb_register(r, 0), DEBUG_ERR_SYSDB);
    }
    const uint32_t regs = sysdb_test_registration_count();
    EXPECT_EQ(debug_condition_sysdb_register(r, 0), DEBUG_OK);
    EXPECT_EQ(sysdb_test_registration_count(), regs + 1);
    // The two calls are the one made to fail and the one that succeeded. The null registration and
    // the absent sysdb are turned away earlier, and the registration at the top makes no such call
    // because it has no event manager.
    EXPECT_EQ(plat_call_count("_sysdb_register_notification"), 2u) << "not called while absent";
}

// ---------------------------------------------------------------------------
// With an event manager

TEST_F(Registry, WithEventManagerTheHandleIsValidAtOnce) {
    const uint32_t regs = sysdb_test_registration_count();
    ASSERT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, loop.evh(), nullptr, nullptr,
                                       nullptr, &h[0]),
              DEBUG_OK);
    ASSERT_NE(h[0], nullptr) << "valid before the worker has run";
    reginfo *r = registration_of(h[0]);
    ASSERT_NE(r, nullptr);
    // Unlike a direct registration, which ends with a null cm, this one keeps its retry record,
    // because the event connection goes on using it after the call has returned.
    ASSERT_NE(r->cm, nullptr);
    EXPECT_EQ(r->cm->evh, loop.evh());
    EXPECT_EQ(r->cm->notify_evh, loop.evh());
    EXPECT_EQ(r->cm->cond_slot, &h[0]);
    EXPECT_EQ(r->cm->reginfo, r);
    const uint64_t conn = r->cm->conn;
    // The connection comes up through the loop after the call has returned, so the state is polled
    // for and not checked once. The same holds for the notification below.
    EXPECT_TRUE(eventually([&] { return event_test_conn_is_up(conn) == 1; }));
    EXPECT_TRUE(eventually([&] { return sysdb_test_registration_count() == regs + 1; }));
    // The worker, not the call, remembers the handle it registered with.
    EXPECT_EQ(__atomic_load_n(&saved_evh, __ATOMIC_RELAXED), loop.evh());
    EXPECT_EQ(h[0], reg_condition(r)) << "the worker confirmed it";
}

TEST_F(Registry, DeferredConnectSkipsTheFirstCall) {
    // When this global equals the handle passed in, the first worker call is skipped. It is needed
    // only while registering and is cleared right afterwards.
    defer_connect_evh = loop.evh();
    ASSERT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, loop.evh(), nullptr, nullptr,
                                       nullptr, &h[0]),
              DEBUG_OK);
    defer_connect_evh = 0;
    reginfo *r = registration_of(h[0]);
    ASSERT_NE(r, nullptr);
    const uint64_t conn = r->cm->conn;
    EXPECT_TRUE(eventually([&] { return event_test_conn_is_up(conn) == 1; }));
    // One call is skipped and a later one connects, so at least two are needed. The count has no
    // upper limit because further retries are allowed.
    EXPECT_GE(event_test_connect_calls(conn), 2u);
}

TEST_F(Registry, EventConnectionFailuresUndoTheRegistration) {
    const uint32_t live = event_test_conn_count();
    // The three calls are made to fail one by one. Each failure has to undo what the earlier steps
    // built, including the connection already created when the notify or open step fails, and the
    // event code reaches the caller unchanged.
    for (const char *call : {"event_conn_create", "event_conn_notify", "event_conn_open"}) {
        SCOPED_TRACE(call);
        plat_fault_fail(call, 1, EVENT_ERR_NOMEM);
        EXPECT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, loop.evh(), nullptr, nullptr,
                                           nullptr, &h[0]),
                  EVENT_ERR_NOMEM);
        plat_fault_clear();
        EXPECT_EQ(h[0], nullptr);
        EXPECT_EQ(kind2_count(), 0u);
        EXPECT_EQ(event_test_conn_count(), live) << "no connection is left behind";
    }
    plat_fault_answer("event_conn_open", 1, EVENT_CONN_OPEN_PENDING);
    EXPECT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, loop.evh(), nullptr, nullptr,
                                       nullptr, &h[0]),
              DEBUG_OK)
        << "an open already under way counts as success";
    EXPECT_NE(h[0], nullptr);
}

// ---------------------------------------------------------------------------
// Standard conditions

TEST_F(Registry, FlagTypesChooseOneStandardCondition) {
    // A flag needs the boolean bit, and then the first match in the order handle, IP address,
    // STRING2 decides. With both handle and IP address set, for example, the interface condition
    // alone is registered.
    struct Case {
        uint32_t flags;
        // Points to the global variable and not to the condition, because the condition does not
        // exist until the call has registered it.
        debug_condition **chosen;  // nullptr: none
        const char *name;
        uint32_t type;
    };
    const Case cases[] = {
        {DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE | DEBUG_TYPE_IPADDR, &debug_interface_condition,
         "interface", DEBUG_TYPE_HANDLE},
        {DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE | DEBUG_TYPE_STRING2, &debug_interface_condition,
         "interface", DEBUG_TYPE_HANDLE},
        {DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_IPADDR, &debug_ipaddr_condition, "ipaddr", DEBUG_TYPE_IPADDR},
        {DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_IPADDR | DEBUG_TYPE_STRING2, &debug_ipaddr_condition,
         "ipaddr", DEBUG_TYPE_IPADDR},
        {DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_STRING2, &debug_username_condition, "username",
         DEBUG_TYPE_STRING2},
        {DEBUG_TYPE_HANDLE, nullptr, nullptr, 0},  // not boolean
        {DEBUG_TYPE_BOOLEAN, nullptr, nullptr, 0},
        {DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32 | DEBUG_TYPE_STRING, nullptr, nullptr, 0},
    };
    debug_condition **all[] = {&debug_interface_condition, &debug_ipaddr_condition,
                               &debug_username_condition};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.flags);
        debug_event *ev = event("flag", k.flags);
        // A flag whose type fits no standard condition is not an error: the call still returns
        // DEBUG_OK and the variables stay null.
        EXPECT_EQ(debug_register_condition_force(ev, 0), DEBUG_OK);
        for (debug_condition **slot : all) {
            if (slot == k.chosen) continue;
            EXPECT_EQ(*slot, nullptr);
        }
        if (k.chosen != nullptr) {
            ASSERT_NE(*k.chosen, nullptr);
            EXPECT_STREQ((*k.chosen)->name, k.name);
            EXPECT_EQ((*k.chosen)->type, k.type);
            EXPECT_EQ(association_count(ev, *k.chosen), 1u);
            // Each row has to leave nothing behind. The association is removed before its
            // condition, and unregistering sets the global back to null, which the next row relies
            // on when it checks the conditions that were not chosen.
            EXPECT_EQ(debug_delete_association(ev, nullptr), DEBUG_OK);
            EXPECT_EQ(debug_unregister_condition(k.chosen), DEBUG_OK);
        }
        EXPECT_EQ(association_count(nullptr, nullptr), 0u);
        EXPECT_EQ(kind2_count(), 0u);
    }
}

TEST_F(Registry, OneStandardConditionServesEveryFlag) {
    debug_event *a = event("a", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    debug_event *b = event("b", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    debug_event *c = event("c", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_IPADDR);
    debug_event *d = event("d", DEBUG_TYPE_UINT32);
    // The call walks the next links, so one call on a covers all four flags. Two handle flags and
    // one address flag need just two conditions, and d matches none.
    a->next = b;
    b->next = c;
    c->next = d;
    ASSERT_EQ(debug_register_condition_force(a, 0), DEBUG_OK);
    EXPECT_EQ(kind2_count(), 2u);
    EXPECT_EQ(association_count(a, debug_interface_condition), 1u);
    EXPECT_EQ(association_count(b, debug_interface_condition), 1u);
    EXPECT_EQ(association_count(c, debug_ipaddr_condition), 1u);
    EXPECT_EQ(association_count(d, nullptr), 0u);

    // Another registration reuses them.
    debug_condition *interface = debug_interface_condition;
    debug_event *e = event("e", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    ASSERT_EQ(debug_register_condition_force(e, 0), DEBUG_OK);
    EXPECT_EQ(debug_interface_condition, interface);
    EXPECT_EQ(kind2_count(), 2u);
    EXPECT_EQ(association_count(e, interface), 1u);
    // An empty list is accepted and has nothing to do.
    EXPECT_EQ(debug_register_condition_force(nullptr, 0), DEBUG_OK);
    // The links were made by this test, so they are taken apart again before the events outlive
    // it.
    a->next = b->next = c->next = nullptr;
}

TEST_F(Registry, ForceReportsTheFailingStep) {
    debug_event *ev = event("flag", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    // Registering: its first allocation.
    debug_test_fail_alloc(1);
    EXPECT_EQ(debug_register_condition_force(ev, 0), DEBUG_ERR_NOMEM);
    EXPECT_EQ(logged_severity("debug_register_condition_force_entry: failed to register condition - "
                              "Error "),
              LOG_FAIL);
    EXPECT_EQ(debug_interface_condition, nullptr);

    // Associating: after the registration's five allocations.
    syslog_test_log_clear();
    // Registration uses allocations 1 to 5, so the sixth is the first one made for the
    // association. That separates the two failures, which also log different messages.
    debug_test_fail_alloc(6);
    EXPECT_EQ(debug_register_condition_force(ev, 0), DEBUG_ERR_NOMEM);
    EXPECT_EQ(logged_severity("debug_register_condition_force_entry: failed to associate condition - "
                              "Error "),
              LOG_FAIL);
    EXPECT_NE(debug_interface_condition, nullptr) << "the condition stays for the next flag";
    EXPECT_EQ(association_count(ev, nullptr), 0u);
    // The second try finds the condition already registered and has only the association left to
    // make.
    EXPECT_EQ(debug_register_condition_force(ev, 0), DEBUG_OK);
    EXPECT_EQ(association_count(ev, debug_interface_condition), 1u);
}

TEST_F(Registry, WithEventManagerAFlagIsAssociatedAtOnce) {
    debug_event *ev = event("flag", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    ASSERT_EQ(debug_register_condition_force(ev, loop.evh()), DEBUG_OK)
        << "no waiting for the worker";
    ASSERT_NE(debug_interface_condition, nullptr);
    EXPECT_EQ(association_count(ev, debug_interface_condition), 1u);
    reginfo *r = registration_of(debug_interface_condition);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->cm, nullptr);
    const uint64_t conn = r->cm->conn;
    EXPECT_TRUE(eventually([&] { return event_test_conn_is_up(conn) == 1; }));
    // The worker stores the handle again through the slot it was given, so the global must still
    // hold the same condition once the connection is up.
    EXPECT_EQ(debug_interface_condition, reg_condition(r));
}

// ---------------------------------------------------------------------------
// Stale items of a previous incarnation

class StaleItems : public Registry {
protected:
    uint64_t op = 0;
    // One item for each pattern: the sender stands third, fourth or fifth in the path, after two,
    // three or four other components.
    const char *mine[3] = {
        "interface/x/__SENDER__condtool/v",
        "interface/__TTY__vty0/__RACK__0/__SENDER__condtool/v",
        "a/b/c/d/__SENDER__condtool/v",
    };
    // The first has another sender at a depth that a pattern covers; the second has the right
    // sender at a depth that none covers. Both must survive every clearing.
    const char *others[2] = {
        "interface/x/__SENDER__other/v",
        "interface/__SENDER__condtool/v",  // second component: not one of the patterns
    };

    void SetUp() override {
        Registry::SetUp();
        ASSERT_EQ(_sysdb_bind(&op, CONDITION_ROOT, 0), 0u);
        const uint32_t one = 1;
        for (const char *item : mine)
            ASSERT_EQ(sysdb_item_set(op, item, SYSDB_TYPE_UINT32, &one, 4, 0), 0u) << item;
        for (const char *item : others)
            ASSERT_EQ(sysdb_item_set(op, item, SYSDB_TYPE_UINT32, &one, 4, 0), 0u) << item;
        // The setup's own sysdb calls must not show up in the counts that the tests check. The
        // clearing is armed last, so the next registration is the one that runs it.
        plat_call_count_reset();
        debug_clear_conditions_pending = 1;
    }
    // Registering is what sets off the clearing; the condition itself matters little to these
    // tests.
    uint32_t register_one() {
        return debug_register_condition("ifc", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr, nullptr, &h[0]);
    }
    // Five items are there after the setup. A full clearing takes the three in mine and leaves 2.
    uint32_t left() { return sysdb_test_count(CONDITION_ROOT); }
};

TEST_F(StaleItems, RespawnCountDecides) {
    struct Case {
        const char *count;  // nullptr: no launcher
        uint32_t deletes;
        const char *message;
    };
    // The row that deletes has to come last, since the rows before it expect all five items.
    // Counts of 0 and 1 delete nothing, 2 is the first that does, and a count that cannot be read
    // is logged and deletes nothing.
    const Case cases[] = {
        {nullptr, 0, nullptr},
        {"0", 0, nullptr},
        {"1", 0, nullptr},
        {"x", 0, "debug_clear_conditions: sysmgr_get_respwn_count - Error "},
        {"2", 6, nullptr},  // three patterns below each of the two roots
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.count != nullptr ? k.count : "unset");
        if (k.count != nullptr)
            setenv("SYSMGR_RESPAWN_COUNT", k.count, 1);
        else
            unsetenv("SYSMGR_RESPAWN_COUNT");
        syslog_test_log_clear();
        plat_call_count_reset();
        // Each run sets the flag to 0, even when the count is missing or unreadable, so it has to
        // be armed again for each row.
        debug_clear_conditions_pending = 1;
        ASSERT_EQ(register_one(), DEBUG_OK);
        EXPECT_EQ(debug_clear_conditions_pending, 0u);
        EXPECT_EQ(plat_call_count("sysdb_item_delete"), k.deletes);
        if (k.message != nullptr) {
            EXPECT_EQ(logged_severity(k.message), LOG_FAIL);
        } else {
            EXPECT_EQ(syslog_test_log_count(), 0u) << "no launcher passes silently";
        }
        EXPECT_EQ(left(), k.deletes != 0 ? 2u : 5u);
        ASSERT_EQ(debug_unregister_condition(&h[0]), DEBUG_OK);
    }
    EXPECT_EQ(debug_respawn_count, 2u);
    EXPECT_STREQ(sender_buf, "__SENDER__condtool");
    for (const char *item : others) {
        uint32_t type = 0, value = 0, length = 0;
        EXPECT_EQ(sysdb_item_get(op, item, &type, &value, sizeof(value), &length), 0u) << item;
    }
}

TEST_F(StaleItems, NoMatchOnTheFirstPatternGoesOn) {
    setenv("SYSMGR_RESPAWN_COUNT", "2", 1);
    // A pattern that matches nothing is an ordinary result: the remaining five deletes are still
    // made and nothing is logged. Other failures end the clearing, as the next test shows.
    plat_fault_answer("sysdb_item_delete", 1, SYSDB_NO_MATCH);
    ASSERT_EQ(register_one(), DEBUG_OK);
    EXPECT_EQ(plat_call_count("sysdb_item_delete"), 6u);
    EXPECT_EQ(left(), 2u);
    EXPECT_EQ(syslog_test_log_count(), 0u);
}

TEST_F(StaleItems, AFailedDeleteStopsTheClearingButNotTheRegistration) {
    setenv("SYSMGR_RESPAWN_COUNT", "4", 1);
    plat_fault_fail("sysdb_item_delete", 1, SYSDB_ERR_BACKEND);
    ASSERT_EQ(register_one(), DEBUG_OK);
    EXPECT_NE(h[0], nullptr);
    // The first delete fails and the other five are not tried, so all five items remain. The
    // caller still gets its handle, because the clearing's result does not affect the
    // registration.
    EXPECT_EQ(plat_call_count("sysdb_item_delete"), 1u);
    EXPECT_EQ(logged_severity("debug_clear_conditions: Cannot delete sysdb item "
                              ".*/.*/__SENDER__condtool/ - Error "),
              LOG_FAIL);
    EXPECT_EQ(left(), 5u);
}

// What the previous incarnation sent with debug_send_condition lives below
// the publication root; it goes too, other senders' items stay.
TEST_F(StaleItems, SentConditionsOfTheLastIncarnationGo) {
    // The second of the two roots that the clearing goes through. The setup puts nothing here, so
    // this test binds it and adds its own items.
    const char *root = "/debug/gl/LR/ALL/condition/";
    uint64_t pub = 0;
    ASSERT_EQ(_sysdb_bind(&pub, root, 0), 0u);
    const char mine_sent[] = "interface/__TTY__vty0/__SENDER__condtool/0A000001";
    const char theirs[] = "interface/__TTY__vty0/__SENDER__other/0A000001";
    const uint32_t one = 1;
    ASSERT_EQ(sysdb_item_set(pub, mine_sent, SYSDB_TYPE_UINT32, &one, 4, 0), 0u);
    ASSERT_EQ(sysdb_item_set(pub, theirs, SYSDB_TYPE_UINT32, &one, 4, 0), 0u);
    setenv("SYSMGR_RESPAWN_COUNT", "2", 1);
    ASSERT_EQ(register_one(), DEBUG_OK);
    uint32_t type = 0, value = 0, length = 0;
    EXPECT_EQ(sysdb_item_get(pub, mine_sent, &type, &value, sizeof(value), &length), SYSDB_NO_MATCH);
    EXPECT_EQ(sysdb_item_get(pub, theirs, &type, &value, sizeof(value), &length), 0u);
    // This counts the first root only, so it shows that the same run cleared both.
    EXPECT_EQ(left(), 2u);
    ASSERT_EQ(_sysdb_unbind(pub), 0u);
}

TEST_F(StaleItems, ItRunsOncePerProcess) {
    setenv("SYSMGR_RESPAWN_COUNT", "2", 1);
    ASSERT_EQ(register_one(), DEBUG_OK);
    // The first registration has set the pending flag to 0, so this one neither asks for the
    // respawn count nor deletes: the totals stay at 1 and 6.
    ASSERT_EQ(debug_register_condition("ifc2", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr, nullptr, &h[1]),
              DEBUG_OK);
    EXPECT_EQ(plat_call_count("sysdb_item_delete"), 6u);
    EXPECT_EQ(plat_call_count("sysmgr_get_respawn_count"), 1u);
}

TEST_F(StaleItems, ClearingFailuresOnlyLog) {
    struct Case {
        const char *call;  // nullptr: the sysdb is absent
        const char *message;
    };
    const Case cases[] = {
        {"procfs_get_name", "debug_setup_sender: Cannot get current process's name"},
        {"_sysdb_bind", "debug_clear_conditions: sysdb bind failed - Error "},
        {nullptr, "debug_clear_conditions: sysdb bind failed - Error "},
    };
    setenv("SYSMGR_RESPAWN_COUNT", "2", 1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        syslog_test_log_clear();
        // Without this a sender kept from an earlier row would spare the name lookup, and a fault
        // set on that lookup would not be reached.
        sender_buf[0] = '\0';
        debug_clear_conditions_pending = 1;
        {
            std::unique_ptr<SysdbAbsent> absent;
            if (k.call != nullptr)
                plat_fault_fail(k.call, 1, SYSDB_ERR_BACKEND);
            else
                absent = std::make_unique<SysdbAbsent>();
            // Called directly and not through a registration, so the fault on the first bind hits
            // the clearing's bind and no other. The inner block ends the sysdb's absence before
            // the items are counted.
            debug_clear_conditions();
            plat_fault_clear();
        }
        EXPECT_EQ(logged_severity(k.message), LOG_FAIL);
        EXPECT_EQ(left(), 5u);
    }
}

// ---------------------------------------------------------------------------
// Sender identity

TEST_F(Registry, SenderIsTheProcessNameWithoutItsDirectory) {
    const std::string long_name(250, 'n');
    struct Case {
        std::string path;
        std::string sender;
    };
    // The part after the last slash counts, so a path ending in a slash leaves the bare prefix.
    // The prefix has 10 characters and the whole is cut at 255, so 245 of the 250 letters remain.
    const Case cases[] = {
        {"/opt/router/bin/tool", "__SENDER__tool"},
        {"tool", "__SENDER__tool"},
        {"/usr/bin/", "__SENDER__"},
        {long_name, "__SENDER__" + long_name.substr(0, 255 - 10)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.path);
        proc_test_set_name(k.path.c_str());
        sender_buf[0] = '\0';
        ASSERT_EQ(debug_setup_sender(), DEBUG_OK);
        EXPECT_EQ(std::string(sender_buf), k.sender);
    }
    // Once set it never changes.
    proc_test_set_name("/bin/other");
    ASSERT_EQ(debug_setup_sender(), DEBUG_OK);
    // The last row's sender is still there, although the process now has another name.
    EXPECT_EQ(std::string(sender_buf), cases[3].sender);
}

TEST_F(Registry, SenderFailures) {
    plat_fault_fail("procfs_get_name", 1, SYSMGR_ERR_NOT_FOUND);
    EXPECT_EQ(debug_setup_sender(), DEBUG_ERR_SYSDB);
    EXPECT_EQ(logged_severity("debug_setup_sender: Cannot get current process's name"), LOG_FAIL);
    // After a failure the buffer stays empty, so the next call tries again from the start; the
    // second half of this test depends on that.
    EXPECT_EQ(sender_buf[0], '\0');

    debug_test_fail_alloc(1);
    EXPECT_EQ(debug_setup_sender(), DEBUG_ERR_NOMEM);
    EXPECT_EQ(logged_severity("debug_setup_sender: Failed to malloc buffer for sender_buf_temp"),
              LOG_NOMEM);
    EXPECT_EQ(sender_buf[0], '\0');
}

TEST_F(Registry, LookupOfAStrangerHandle) {
    // A condition that was never registered. The lookup has to refuse it, and it puts the caller's
    // name in front of the log message so the log shows which function was given the wrong handle.
    debug_condition stranger = {};
    uint32_t code = 0;
    EXPECT_EQ(debug_find_condition_reginfo(&stranger, "some_caller", &code), nullptr);
    EXPECT_EQ(code, DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(logged_severity("some_caller: Given handle does not belong to a registered condition"),
              LOG_FAIL);
    ASSERT_EQ(debug_register_condition("ifc", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr, nullptr, &h[0]),
              DEBUG_OK);
    EXPECT_EQ(debug_find_condition_reginfo(h[0], "some_caller", &code), registration_of(h[0]));
    // The code is written on success too: it still held the earlier error and now reads DEBUG_OK.
    EXPECT_EQ(code, DEBUG_OK);
}

}  // namespace
