// Teardown: debug_cleanup, debug_cleanup_activelist and debug_free_reginfo.
#include <errno.h>

#include <atomic>
#include <string>
#include <thread>

#include "registration_fixture.h"

namespace {

using regtest::active_names;
using regtest::find_active;
using regtest::find_pending;
using regtest::logged;
using regtest::logged_severity;
using regtest::pending_names;

// Tears down registrations of debug events and checks what is left in the library's global lists,
// terminal count, event connections and notification registrations. A test registers events
// through the fixture, calls one of the three teardown functions, then reads those shared states
// back. The failure tests add a step: they block a lock or make a call fail, expect the record to
// survive, and run the teardown again to see it finish. The last tests use threads and hold a
// record's lock to fix who waits for whom.
class Teardown : public regtest::Registrations {
protected:
    // A registration without any handle: pending, registered directly.
    uint32_t register_pending(const char *path, debug_event *first) {
        // Both the saved handle and the argument have to be zero, otherwise the record would not
        // stay pending. The saved handle is not put back, so later registrations in the same test
        // must pass their own.
        saved_evh = 0;
        return debug_register(path, first, 0, nullptr, nullptr, nullptr, 0);
    }

    // Replaces a record's name, as another road of registration names it.
    static void rename(reginfo *r, const char *name) {
        // The name is heap memory owned by the record, so the old one goes through free and the
        // new one comes from strdup. The swap happens under the record's lock so that a reader
        // holding it does not see a freed name.
        debug_mutex_lock(&r->lock, "test", __LINE__);
        free(r->name);
        r->name = strdup(name);
        debug_mutex_unlock(&r->lock, "test", __LINE__);
    }

    // A bare record linked in by hand (kind 2 or a record on no list).
    static reginfo *hand_made(uint32_t kind, const char *name) {
        // calloc leaves the remaining fields zero, including the freed mark that tests compare
        // with 0. The record is on no list until link_active puts it there, and the caller has to
        // give it back with free_hand_made.
        auto *r = static_cast<reginfo *>(calloc(1, sizeof(reginfo)));
        r->kind = kind;
        r->name = strdup(name);
        debug_mutex_init(&r->lock, "test", __LINE__);
        debug_mutex_init(&r->reg_lock, "test", __LINE__);
        return r;
    }

    // Counterpart of hand_made. It unlinks under the write lock before destroying the locks and
    // the name, so that no list walk can reach a half-destroyed record. It is also used for a
    // record that was never linked, where the unlink finds nothing to remove.
    static void free_hand_made(reginfo *r) {
        pthread_rwlock_wrlock(&debug_registrations_lock);
        dbg::list_unlink(&debug_registrations, r);
        pthread_rwlock_unlock(&debug_registrations_lock);
        debug_mutex_destroy(&r->lock, "test", __LINE__);
        debug_mutex_destroy(&r->reg_lock, "test", __LINE__);
        free(r->name);
        free(r);
    }

    // Insertion changes the list, so it needs the write lock. The record then stays linked until
    // free_hand_made takes it out again.
    static void link_active(reginfo *r) {
        pthread_rwlock_wrlock(&debug_registrations_lock);
        debug_insert_reginfo(&debug_registrations, r);
        pthread_rwlock_unlock(&debug_registrations_lock);
    }

    // A failed ASSERT only leaves this helper, not the calling test, which then runs on to its own
    // checks.
    void set_bool(debug_event *ev, const char *tty) {
        uint32_t one = 1;
        ASSERT_EQ(debug_set_flag_internal(ev, DEBUG_OP_ADD, &one, DEBUG_TYPE_BOOLEAN, tty, nullptr),
                  0u);
    }
};

// ---------------------------------------------------------------------------
// Lookup

TEST_F(Teardown, UnknownPathAnswersZero) {
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    // The stored name is "foo/", without the root and with a closing slash. "other", the shorter
    // "fo" and the longer "foo/bar" must each miss it, so the comparison covers whole names and
    // not prefixes.
    EXPECT_EQ(debug_cleanup("/debug/other"), 0u);
    EXPECT_EQ(debug_cleanup("/debug/fo"), 0u);
    EXPECT_EQ(debug_cleanup("/debug/foo/bar"), 0u);
    EXPECT_EQ(active_names(), std::vector<std::string>{"foo/"});
    // No connection was stopped, which shows that the misses ended before any teardown work began.
    EXPECT_EQ(plat_call_count("event_conn_destroy"), 0u);
}

TEST_F(Teardown, RefusesNullAndOverlongPaths) {
    // "/debug/" has 7 characters, so 7 + 248 gives 255, the longest accepted path. One more
    // character makes 256, which is refused as an argument error, while the 255 form is merely not
    // found and answers 0.
    std::string p255 = "/debug/" + std::string(248, 'p');
    std::string p256 = p255 + "q";
    EXPECT_EQ(debug_cleanup(nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_cleanup(p256.c_str()), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_cleanup(p255.c_str()), 0u);
    EXPECT_EQ(debug_cleanup_activelist(nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_cleanup_activelist(p256.c_str()), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_free_reginfo(nullptr, LIST_ACTIVE), DEBUG_ERR_INVALID_ARG);
}

// Covers the upper limit with a real record: the closing slash added to the stored name must still
// fit and match at 255 characters.
TEST_F(Teardown, LongestPathFindsItsRegistration) {
    std::string p255 = "/debug/" + std::string(248, 'p');
    chain3();
    ASSERT_EQ(debug_register(p255.c_str(), &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(active_names().size(), 1u);
    EXPECT_EQ(debug_cleanup(p255.c_str()), 0u);
    EXPECT_TRUE(active_names().empty());
}

// One pairing of the path used to register with the path used to tear down. The two differ in the
// closing slash in some cases, and pending selects which list the record starts on.
struct CleanupCase {
    const char *registered;
    const char *cleanup;
    bool pending;
};

class CleanupForms : public Teardown, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupForms, FindsAndFreesTheRegistration) {
    const CleanupCase &cc = GetParam();
    chain3();
    if (cc.pending)
        ASSERT_EQ(register_pending(cc.registered, &a), 0u);
    else
        ASSERT_EQ(debug_register(cc.registered, &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_EQ((cc.pending ? pending_names() : active_names()).size(), 1u);
    // A pending record has its notification registration at once, giving 1. An active one gets it
    // later from the connect worker, and no event loop has run here, giving 0.
    EXPECT_EQ(sysdb_test_registration_count(), cc.pending ? 1u : 0u);

    EXPECT_EQ(debug_cleanup(cc.cleanup), 0u);
    EXPECT_TRUE(active_names().empty());
    EXPECT_TRUE(pending_names().empty());
    // The event connection is gone, and so is a notification registration
    // made directly: nothing can call back into the freed record.
    EXPECT_EQ(event_test_conn_count(), 0u);
    // Only an active record owns an event connection, so a pending teardown must not try to stop
    // one.
    EXPECT_EQ(plat_call_count("event_conn_destroy"), cc.pending ? 0u : 1u);
    EXPECT_EQ(sysdb_test_registration_count(), 0u);
    // The events stay with the process, pointing at no record.
    for (debug_event *ev : {&a, &b, &c}) EXPECT_EQ(ev->reginfo, nullptr);
    // Teardown clears the back pointers but keeps the chain linked, so the same events can be
    // registered again from the first one.
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(debug_cleanup(cc.cleanup), 0u) << "a second teardown finds nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CleanupForms,
    ::testing::Values(CleanupCase{"/debug/foo", "/debug/foo", false},
                      CleanupCase{"/debug/foo", "/debug/foo/", false},
                      CleanupCase{"/debug/foo/", "/debug/foo", false},
                      CleanupCase{"/debug/foo", "/debug/foo", true},
                      CleanupCase{"/debug/foo", "/debug/foo/", true},
                      CleanupCase{"/debug/foo/", "/debug/foo", true},
                      CleanupCase{"/debug/", "/debug/", false},
                      CleanupCase{"/debug/", "/debug", true},
                      CleanupCase{"/debug/a/b", "/debug/a/b/", false}));

TEST_F(Teardown, FindsNamesInTheirLrAndAdminForms) {
    ASSERT_EQ(debug_register("/debug/foo", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(debug_register("/debug/bar", &y, evh, nullptr, nullptr, nullptr, 0), 0u);
    // Registration stores the short form "foo/", so the longer forms are put in by hand. A search
    // for "/debug/foo" must then match "/debug/&&/LR/foo/" as well, and likewise for the ADMIN
    // form.
    rename(find_active("foo/"), "/debug/&&/LR/foo/");
    rename(find_active("bar/"), "/debug/&&/ADMIN/bar/");
    EXPECT_EQ(debug_cleanup("/debug/foo"), 0u);
    EXPECT_EQ(active_names(), std::vector<std::string>{"/debug/&&/ADMIN/bar/"});
    EXPECT_EQ(debug_cleanup("/debug/bar/"), 0u);
    EXPECT_TRUE(active_names().empty());
}

TEST_F(Teardown, ConditionRegistrationsAreNeverFound) {
    reginfo *cond = hand_made(REG_KIND_CONDITION, "foo/");
    reginfo *cond_lr = hand_made(REG_KIND_CONDITION, "/debug/&&/LR/condition/foo/");
    link_active(cond);
    link_active(cond_lr);
    EXPECT_EQ(debug_cleanup("/debug/foo"), 0u);
    // By text alone this path would match the LR name of the second record. Its kind is what rules
    // it out.
    EXPECT_EQ(debug_cleanup("/debug/condition/foo"), 0u);
    EXPECT_EQ(debug_cleanup_activelist("/debug/foo"), 0u);
    EXPECT_EQ(debug_cleanup_activelist("foo/"), 0u);
    EXPECT_EQ(active_names().size(), 2u);
    EXPECT_EQ(cond->freed, 0u);

    // A flag registration of the same name behind them is the one found.
    ASSERT_EQ(debug_register("/debug/foo", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(debug_cleanup("/debug/foo"), 0u);
    EXPECT_EQ(active_names(), (std::vector<std::string>{"foo/", "/debug/&&/LR/condition/foo/"}));
    // The library's teardown passes over condition records, so the test has to unlink and free the
    // ones it made itself.
    free_hand_made(cond);
    free_hand_made(cond_lr);
}

TEST_F(Teardown, ActiveIsFoundBeforePending) {
    ASSERT_EQ(debug_register("/debug/foo", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(register_pending("/debug/foo", &y), 0u);
    // One call frees one record. The first takes the active "foo/" and leaves y pending under the
    // same name; the second finds no active match and goes on to the pending list.
    EXPECT_EQ(debug_cleanup("/debug/foo"), 0u);
    EXPECT_TRUE(active_names().empty());
    EXPECT_EQ(pending_names(), std::vector<std::string>{"foo/"});
    EXPECT_NE(y.reginfo, nullptr);
    EXPECT_EQ(debug_cleanup("/debug/foo"), 0u);
    EXPECT_TRUE(pending_names().empty());
}

TEST_F(Teardown, CleanupActivelistTakesPathsAndRecordNames) {
    ASSERT_EQ(debug_register("/debug/foo", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    // The argument may be the stored name itself. "foo/" and "a/b" are used as they stand, while
    // "/debug/foo" first loses its root.
    EXPECT_EQ(debug_cleanup_activelist("foo/"), 0u);
    EXPECT_TRUE(active_names().empty());

    ASSERT_EQ(debug_register("/debug/foo", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(debug_cleanup_activelist("/debug/foo"), 0u);
    EXPECT_TRUE(active_names().empty());

    ASSERT_EQ(debug_register("/debug/a/b", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(debug_cleanup_activelist("a/b"), 0u);
    EXPECT_TRUE(active_names().empty());

    // A path outside the root is a name, not "/debug/" less seven characters.
    ASSERT_EQ(debug_register("/debug/foo", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(debug_cleanup("/debugXfoo"), 0u);
    // One character is shorter than the root, so skipping seven characters without comparing them
    // would read past the end of the string.
    EXPECT_EQ(debug_cleanup("x"), 0u);
    EXPECT_EQ(active_names(), std::vector<std::string>{"foo/"});

    // It never looks at the pending list. (Registered last: a registration
    // with a handle would hand it to pending processing.)
    ASSERT_EQ(register_pending("/debug/bar", &y), 0u);
    EXPECT_EQ(debug_cleanup_activelist("/debug/bar"), 0u);
    EXPECT_EQ(debug_cleanup_activelist("bar/"), 0u);
    EXPECT_EQ(pending_names(), std::vector<std::string>{"bar/"});
}

TEST_F(Teardown, FreeReginfoLeavesARecordOnNoListAlone) {
    reginfo *ghost = hand_made(REG_KIND_FLAGS, "ghost/");
    // The function looks for the pointer on the named list before it frees anything. A record that
    // is not there gives 0 and stays untouched, which is what lets a second teardown of the same
    // record end quietly.
    EXPECT_EQ(debug_free_reginfo(ghost, LIST_ACTIVE), 0u);
    EXPECT_EQ(debug_free_reginfo(ghost, LIST_PENDING), 0u);
    EXPECT_STREQ(ghost->name, "ghost/");
    EXPECT_EQ(ghost->freed, 0u);
    free_hand_made(ghost);

    // Named on the wrong list it is not found either.
    ASSERT_EQ(debug_register("/debug/foo", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    reginfo *r = find_active("foo/");
    // The record is active, so a search of the pending list misses it. The next check confirms
    // that it is still linked before the right list is named.
    EXPECT_EQ(debug_free_reginfo(r, LIST_PENDING), 0u);
    EXPECT_EQ(find_active("foo/"), r);
    EXPECT_EQ(debug_free_reginfo(r, LIST_ACTIVE), 0u);
    EXPECT_TRUE(active_names().empty());
}

// ---------------------------------------------------------------------------
// What a teardown frees

TEST_F(Teardown, FreesRequestsAndGivesBackTerminals) {
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    set_bool(&a, "vty1");
    set_bool(&b, "vty2");
    // Three requests now share two terminals: a and b both use vty1, and b also uses vty2.
    set_bool(&b, "vty1");
    ASSERT_NE(a.requests, nullptr);
    ASSERT_NE(b.requests, nullptr);
    uint32_t before = known_tty_count;
    // Other terminals may already be known, so the count is compared with its own earlier value
    // and not with a fixed number.
    EXPECT_GE(before, 2u);
    EXPECT_EQ(debug_cleanup("/debug/foo"), 0u);
    EXPECT_EQ(a.requests, nullptr);
    EXPECT_EQ(b.requests, nullptr);
    // A terminal is given back once, when its last request goes. Three requests on two terminals
    // therefore lower the count by 2, not 3.
    EXPECT_EQ(known_tty_count, before - 2);
}

TEST_F(Teardown, RemovesTheEventsAssociations) {
    debug_condition *cond = nullptr;
    // Without any handle the condition registers at once.
    ASSERT_EQ(debug_register_condition("teardown_cond", DEBUG_TYPE_STRING, 0, nullptr, nullptr,
                                       nullptr, &cond),
              0u);
    ASSERT_NE(cond, nullptr);
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(debug_associate_condition(&a, cond), 0u);
    ASSERT_EQ(debug_associate_condition(&b, cond), 0u);
    ASSERT_EQ(debug_associate_condition(&x, cond), 0u);  // another flag keeps its own
    // Counts the associations of one event by walking the global list under its read lock. The
    // callback returns true to go on to the next entry.
    auto count_for = [](debug_event *ev) {
        int n = 0;
        pthread_rwlock_rdlock(&debug_associations_lock);
        dbg::list_walk(debug_associations, [&](debug_association *as) {
            n += as->event == ev;
            return true;
        });
        pthread_rwlock_unlock(&debug_associations_lock);
        return n;
    };
    EXPECT_EQ(count_for(&a), 1);
    EXPECT_EQ(debug_cleanup("/debug/foo"), 0u);
    EXPECT_EQ(count_for(&a), 0);
    EXPECT_EQ(count_for(&b), 0);
    EXPECT_EQ(count_for(&x), 1);
    // The event x was outside the torn-down chain, so its association is still there and is
    // removed by hand before the condition it refers to is unregistered.
    EXPECT_EQ(debug_delete_association(&x, nullptr), 0u);
    EXPECT_EQ(debug_unregister_condition(&cond), 0u);
}

TEST_F(Teardown, ConnectedRegistrationEndsItsNotifications) {
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    reginfo *r = find_active("foo/");
    // The notification registration exists only after the connect worker has run, so the test
    // waits for the state bit. It reads the bit under the record's lock because the worker takes
    // that lock too.
    ASSERT_TRUE(run_until([&] {
        debug_mutex_lock(&r->lock, "test", __LINE__);
        bool up = (r->state & SYSDB_REGISTERED) != 0;
        debug_mutex_unlock(&r->lock, "test", __LINE__);
        return up;
    }));
    EXPECT_EQ(sysdb_test_registration_count(), 1u);
    EXPECT_EQ(debug_cleanup("/debug/foo"), 0u);
    EXPECT_EQ(sysdb_test_registration_count(), 0u);
    EXPECT_EQ(event_test_conn_count(), 0u);
    // The shared connection stays for other registrations.
    EXPECT_NE(regtest::shared_lr(), 0u);
    // Operator settings no longer reach anything.
    uint64_t op = 0;
    ASSERT_EQ(_sysdb_bind(&op, "/debug/&&/LR/", 0), 0u);
    uint32_t one = 1;
    ASSERT_EQ(sysdb_item_set(op, "__TTY__vty0/__RACK__0/foo/alpha/1", SYSDB_TYPE_UINT32, &one, 4, 1),
              0u);
    // Gives a leftover notification the chance to arrive before the check. Without the flush and
    // the loop run, the empty request list would prove nothing.
    sysdb_test_flush();
    event_manager_run_once(evh, 0);
    EXPECT_EQ(a.requests, nullptr);
    _sysdb_unbind(op);
}

TEST_F(Teardown, SameEventsRegisterAgainUnderTheSamePath) {
    for (int round = 0; round < 3; round++) {
        chain3();
        ASSERT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
        // Leaves a request on the middle event, so that each round also shows that a teardown with
        // requests pending does not disturb the next registration.
        set_bool(&b, "vty1");
        reginfo *r = find_active("foo/");
        ASSERT_NE(r, nullptr);
        for (debug_event *ev : {&a, &b, &c}) EXPECT_EQ(ev->reginfo, r);
        ASSERT_EQ(debug_cleanup("/debug/foo"), 0u);
        EXPECT_TRUE(active_names().empty());
    }
    // Pending too, and without preparing the events again.
    ASSERT_EQ(register_pending("/debug/foo", &a), 0u);
    ASSERT_EQ(debug_cleanup("/debug/foo"), 0u);
    ASSERT_EQ(register_pending("/debug/foo", &a), 0u);
    EXPECT_EQ(pending_names(), std::vector<std::string>{"foo/"});
    EXPECT_EQ(a.reginfo, find_pending("foo/"));
}

// ---------------------------------------------------------------------------
// Failures: the record stays, and a later teardown completes it

TEST_F(Teardown, NolistLockFailureAnswersLockCode) {
    ASSERT_EQ(debug_register("/debug/foo", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    // A write lock this thread already holds is refused (EDEADLK).
    ASSERT_EQ(pthread_rwlock_wrlock(&nolist_debug_registrations_lock), 0);
    EXPECT_EQ(debug_cleanup("/debug/foo"), DEBUG_ERR_LOCK);
    EXPECT_EQ(debug_cleanup_activelist("/debug/foo"), DEBUG_ERR_LOCK);
    // The record is looked up while the nolist lock is held. That works because find_active does
    // not need this lock; only the teardown itself fails on it.
    EXPECT_EQ(debug_free_reginfo(find_active("foo/"), LIST_ACTIVE), DEBUG_ERR_LOCK);
    pthread_rwlock_unlock(&nolist_debug_registrations_lock);
    EXPECT_EQ(logged_severity("debug_cleanup:"), LOG_FAIL);
    // 35 is the Linux value of EDEADLK, the answer to a thread that asks again for a lock it
    // already holds.
    EXPECT_TRUE(logged("failed to wrlock rwlock - Error 35("));
    EXPECT_TRUE(logged("debug_cleanup_activelist:"));

    EXPECT_EQ(debug_cleanup("/debug/foo"), 0u);
    EXPECT_TRUE(active_names().empty());
}

// Provoking a failed read lock means holding the list's lock on this thread
// before the teardown takes nolist: the reverse of the library's own order,
// which the thread sanitizer reports as such.
TEST_F(Teardown, ListReadLockFailuresAnswerLockCode) {
#if defined(REGTEST_TSAN)
    GTEST_SKIP() << "the test itself inverts the lock order";
#endif
    ASSERT_EQ(debug_register("/debug/foo", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    // Holding the write lock makes a read lock on the same thread fail with EDEADLK instead of
    // blocking.
    ASSERT_EQ(pthread_rwlock_wrlock(&debug_registrations_lock), 0);
    EXPECT_EQ(debug_cleanup("/debug/foo"), DEBUG_ERR_LOCK);
    pthread_rwlock_unlock(&debug_registrations_lock);
    EXPECT_TRUE(logged("failed to rdlock rwlock - Error 35("));

    // The pending list is searched only when the active one has nothing.
    ASSERT_EQ(pthread_rwlock_wrlock(&pending_debug_registrations_lock), 0);
    // "other" is not on the active list, so the search moves on to the locked pending list and
    // fails there. The active-only variant on the next line stops earlier and answers 0.
    EXPECT_EQ(debug_cleanup("/debug/other"), DEBUG_ERR_LOCK);
    EXPECT_EQ(debug_cleanup_activelist("/debug/other"), 0u);
    pthread_rwlock_unlock(&pending_debug_registrations_lock);

    // Nothing is held afterwards: the teardown goes through.
    EXPECT_EQ(active_names(), std::vector<std::string>{"foo/"});
    EXPECT_EQ(debug_cleanup("/debug/foo"), 0u);
    EXPECT_TRUE(active_names().empty());
}

TEST_F(Teardown, ConnectionThatCannotBeStoppedKeepsTheRecord) {
    ASSERT_EQ(debug_register("/debug/foo", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    reginfo *r = find_active("foo/");
    uint64_t conn = r->cm->conn;
    // The fault hits one call only, so the first teardown gets the error and the second one goes
    // through.
    plat_fault_fail("event_conn_destroy", 1, EVENT_ERR_STATE);
    EXPECT_EQ(debug_cleanup("/debug/foo"), EVENT_ERR_STATE);
    EXPECT_EQ(find_active("foo/"), r);
    EXPECT_EQ(r->cm->conn, conn) << "the service may still call back with the retry record";
    // The event must keep pointing at the record, which is still listed and will be torn down
    // again.
    EXPECT_EQ(x.reginfo, r);
    EXPECT_EQ(debug_cleanup("/debug/foo"), 0u);
    EXPECT_TRUE(active_names().empty());
    EXPECT_EQ(event_test_conn_count(), 0u);
}

TEST_F(Teardown, ConnectionAlreadyGoneIsNoFailure) {
    ASSERT_EQ(debug_register("/debug/foo", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    // The connection is stopped outside the teardown, which then meets one the service no longer
    // knows. It has to treat that as done, or the record could never be freed.
    ASSERT_EQ(event_conn_destroy(find_active("foo/")->cm->conn), 0u);
    EXPECT_EQ(debug_cleanup("/debug/foo"), 0u);
    EXPECT_TRUE(active_names().empty());
}

TEST_F(Teardown, EventLockFailureKeepsTheRecord) {
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    set_bool(&a, "vty1");
    char text[] = "text";
    ASSERT_EQ(debug_set_flag_internal(&c, DEBUG_OP_ADD, text, DEBUG_TYPE_STRING, "vty1", nullptr), 0u);
    reginfo *r = find_active("foo/");
    // The event's lock is error-checking: this thread cannot take it twice.
    ASSERT_EQ(pthread_mutex_lock(&b.lock), 0);
    EXPECT_EQ(debug_cleanup("/debug/foo"), DEBUG_ERR_LOCK);
    pthread_mutex_unlock(&b.lock);
    EXPECT_TRUE(logged("debug_free_requests_internal"));
    EXPECT_TRUE(logged("failed to lock mutex - Error 35("));
    EXPECT_EQ(find_active("foo/"), r);
    EXPECT_EQ(r->freed, 0u);
    // The connection is stopped before the requests are freed, so its handle is already 0. The
    // retry has to accept that and carry on with the rest.
    EXPECT_EQ(r->cm->conn, 0u) << "the work done so far is not undone";
    EXPECT_NE(c.requests, nullptr);
    EXPECT_EQ(debug_cleanup("/debug/foo"), 0u);
    EXPECT_TRUE(active_names().empty());
    EXPECT_EQ(c.requests, nullptr);
}

// Holds the association list's lock on this thread to make its write lock
// fail: an order the library never takes, reported by the thread sanitizer.
TEST_F(Teardown, AssociationFailureLeavesUsableEventLocks) {
#if defined(REGTEST_TSAN)
    GTEST_SKIP() << "the test itself inverts the lock order";
#endif
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    // Makes the step that removes associations fail. Event locks may be destroyed only after this
    // step has succeeded, because a retry needs to take them again.
    ASSERT_EQ(pthread_rwlock_wrlock(&debug_associations_lock), 0);
    EXPECT_EQ(debug_cleanup("/debug/foo"), DEBUG_ERR_LOCK);
    pthread_rwlock_unlock(&debug_associations_lock);
    EXPECT_NE(find_active("foo/"), nullptr);
    // No event lock was destroyed by the failed attempt.
    for (debug_event *ev : {&a, &b, &c}) {
        ASSERT_EQ(pthread_mutex_lock(&ev->lock), 0) << ev->name;
        pthread_mutex_unlock(&ev->lock);
        // The back pointers stay for the same reason: the record remains in force until a teardown
        // completes.
        EXPECT_NE(ev->reginfo, nullptr);
    }
    EXPECT_EQ(debug_cleanup("/debug/foo"), 0u);
    EXPECT_TRUE(active_names().empty());
}

// ---------------------------------------------------------------------------
// Concurrency

// Two teardowns of one registration at once: it is freed exactly once, and
// both answer 0.
TEST_F(Teardown, DoubleTeardownFreesOnce) {
    for (int round = 0; round < 40; round++) {
        // Even rounds use an active record and odd rounds a pending one, so the race is run on
        // both lists.
        bool pending = round % 2 == 1;
        if (pending)
            ASSERT_EQ(register_pending("/debug/race", &x), 0u);
        else
            ASSERT_EQ(debug_register("/debug/race", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
        reginfo *r = pending ? find_pending("race/") : find_active("race/");
        ASSERT_NE(r, nullptr);
        // Cleared each round, so that the count of 1 for an active record refers to this round's
        // three calls alone.
        plat_call_count_reset();
        std::atomic<int> ready{0};
        // Starts at a failure value, so a result that was not written cannot pass for success.
        uint32_t rc[3] = {1, 1, 1};
        auto go = [&](int i) {
            // A simple barrier: each thread adds itself and spins until all three are there, which
            // makes their calls overlap as much as possible.
            ready++;
            while (ready < 3) std::this_thread::yield();
            if (i == 2)
                rc[i] = debug_free_reginfo(r, pending ? LIST_PENDING : LIST_ACTIVE);
            else
                rc[i] = debug_cleanup(i == 0 ? "/debug/race" : "/debug/race/");
        };
        std::thread t0(go, 0), t1(go, 1), t2(go, 2);
        t0.join();
        t1.join();
        t2.join();
        EXPECT_EQ(rc[0], 0u);
        EXPECT_EQ(rc[1], 0u);
        EXPECT_EQ(rc[2], 0u);
        EXPECT_TRUE(active_names().empty());
        EXPECT_TRUE(pending_names().empty());
        EXPECT_EQ(plat_call_count("event_conn_destroy"), pending ? 0u : 1u);
        EXPECT_EQ(x.reginfo, nullptr);
    }
}

// A notification waiting for the record's lock while the record is torn
// down: ending the notification registration waits for it, so the teardown
// must not hold that lock meanwhile.
TEST_F(Teardown, NotificationInFlightDoesNotBlockTeardown) {
    uint64_t op = 0;
    ASSERT_EQ(_sysdb_bind(&op, "/debug/&&/LR/", 0), 0u);
    for (int round = 0; round < 10; round++) {
        ASSERT_EQ(register_pending("/debug/foo", &x), 0u);
        reginfo *r = find_pending("foo/");
        ASSERT_NE(r, nullptr);
        // Resets the waiter count before the lock is taken, so that the waits below count only
        // this round's threads.
        ptd_test_reset();
        ASSERT_EQ(debug_mutex_lock(&r->lock, "test", __LINE__), 0u);
        uint32_t one = 1;
        char item[64];
        // A new terminal per round, vty0 to vty9, gives each round an item of its own.
        snprintf(item, sizeof item, "__TTY__vty%d/__RACK__0/foo/x/1", round);
        // Both wait for the record's lock; they queue in either order.
        uint32_t rc = 1;
        std::thread t;
        auto start_teardown = [&] { t = std::thread([&] { rc = debug_cleanup("/debug/foo"); }); };
        auto notify = [&] {
            ASSERT_EQ(sysdb_item_set(op, item, SYSDB_TYPE_UINT32, &one, 4, 1), 0u);
        };
        // Even rounds queue the notification first, odd rounds the teardown. Waiting for the first
        // waiter before starting the second fixes that order.
        if (round % 2 == 0) {
            notify();
            while (ptd_test_waiting() < 1) std::this_thread::yield();
            start_teardown();
        } else {
            start_teardown();
            while (ptd_test_waiting() < 1) std::this_thread::yield();
            notify();
        }
        while (ptd_test_waiting() < 2) std::this_thread::yield();
        // Released only once both are waiting. From here on the teardown may free the record, so r
        // must not be used again.
        debug_mutex_unlock(&r->lock, "test", __LINE__);
        t.join();
        EXPECT_EQ(rc, 0u);
        EXPECT_TRUE(pending_names().empty());
        EXPECT_EQ(x.reginfo, nullptr);
        // Either order has to end the same way: a request made by the notification is freed with
        // the record, or the notification comes too late to make one.
        EXPECT_EQ(x.requests, nullptr);
        // Lets outstanding notifications finish before the item is deleted and the next round
        // registers the same path.
        sysdb_test_flush();
        sysdb_item_delete(op, item, 0);
    }
    _sysdb_unbind(op);
}

// The same for the connect worker: stopping the event connection waits for a
// worker that runs meanwhile, and the worker takes the record's lock.
TEST_F(Teardown, WorkerInFlightDoesNotBlockTeardown) {
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    reginfo *r = find_active("foo/");
    ASSERT_NE(r, nullptr);
    ptd_test_reset();
    ASSERT_EQ(debug_mutex_lock(&r->lock, "test", __LINE__), 0u);
    // The loop needs its own thread because its worker will block on the record's lock held here.
    std::thread loop([&] { event_manager_run(evh); });
    while (ptd_test_waiting() < 1) std::this_thread::yield();  // the worker waits
    uint32_t rc = 1;
    std::thread t([&] { rc = debug_cleanup("/debug/foo"); });
    // The connection is gone from the service's books once the teardown
    // waits for the worker to return.
    while (event_test_conn_count() != 0) std::this_thread::yield();
    // Lets the worker finish and so the teardown too. Releasing it earlier could let the worker
    // return before the teardown starts waiting for it. The record may be gone right after this
    // line.
    debug_mutex_unlock(&r->lock, "test", __LINE__);
    t.join();
    // The loop runs until it is stopped, so the stop has to come before its join. It comes after
    // the teardown's join so that the loop is still running while the teardown waits for the
    // worker.
    event_manager_stop(evh);
    loop.join();
    EXPECT_EQ(rc, 0u);
    EXPECT_TRUE(active_names().empty());
    EXPECT_EQ(a.reginfo, nullptr);
    // Whatever the worker registered meanwhile was ended with the record.
    EXPECT_EQ(sysdb_test_registration_count(), 0u);
}

}  // namespace
