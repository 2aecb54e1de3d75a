// Pending registrations and retries: taking records off the pending list,
// their retry records and event connections, every way a record goes back,
// and the connection-loss handler.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "alloc.h"
#include "internal.h"
#include "list.h"
#include "pending.h"
#include "platform/test/event_ctl.h"
#include "platform/test/fault.h"
#include "platform/test/sysdb_ctl.h"
#include "platform/test/syslog_ctl.h"

#include "registration_fixture.h"
#include "test_hooks.h"

namespace {

using regtest::set_shared;
using regtest::shared_lr;

// Copies the record pointers in link order while holding the read lock, so tests can compare lists
// after it is released. The records are not copied; an empty list gives an empty vector.
std::vector<reginfo *> list_of(reginfo **head, pthread_rwlock_t *lock) {
    std::vector<reginfo *> out;
    pthread_rwlock_rdlock(lock);
    for (reginfo *r = *head; r != nullptr; r = r->next) out.push_back(r);
    pthread_rwlock_unlock(lock);
    return out;
}

std::vector<reginfo *> pending_list() {
    return list_of(&pending_debug_registrations, &pending_debug_registrations_lock);
}

std::vector<reginfo *> active_list() {
    return list_of(&debug_registrations, &debug_registrations_lock);
}

// The type of an initialised mutex cannot be changed, so the mutex is destroyed and built again
// with the error-checking type. It must be unlocked on entry. The attribute object can go right
// after the init, as the mutex no longer depends on it.
void make_errorcheck(pthread_mutex_t *m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_destroy(m);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

// Fixture that owns every record made through record(), whichever list the record is on when the
// test ends. The events are members of the fixture or locals of a test, so teardown frees the
// records but not their events.
class Pending : public ::testing::Test {
protected:
    uint64_t evh = 0;
    debug_event ev_a = DEBUG_EVENT_INIT("alpha", DEBUG_TYPE_BOOLEAN);
    debug_event ev_b = DEBUG_EVENT_INIT("beta", DEBUG_TYPE_BOOLEAN);
    debug_event ev_c = DEBUG_EVENT_INIT("gamma", DEBUG_TYPE_BOOLEAN);

    void SetUp() override {
        sysdb_test_reset();
        sysdb_present = 0;
        // Both shared connection ids start at 0, so a nonzero id seen later was bound during the
        // test itself.
        set_shared(0, 0);
        override_evh = 0;
        defer_connect_evh = 0;
        saved_evh = 0;
        plat_fault_clear();
        plat_call_count_reset();
        debug_test_alloc_reset();
        syslog_test_capture_log(1);
        syslog_test_log_clear();
        // run_until gives up after a bounded number of rounds, so reconnects have to come soon
        // enough to fall within them.
        event_test_set_backoff(1, 5);
        evh = event_manager_create();
        ASSERT_NE(evh, 0u);
    }

    // The order matters. Armed faults go first so that they cannot make the cleanup calls fail,
    // connections go before the retry records they call back with, and records leave both lists
    // before they are freed.
    void TearDown() override {
        plat_fault_clear();
        debug_test_alloc_reset();
        for (reginfo *r : records_)
            if (r->cm != nullptr && r->cm->conn != 0) event_conn_destroy(r->cm->conn);
        sysdb_test_reset();
        set_shared(0, 0);
        pthread_rwlock_wrlock(&debug_registrations_lock);
        // Runs for every record, on the list or not, so list_unlink has to accept a record it does
        // not find. The same holds for the pending list below.
        for (reginfo *r : records_) dbg::list_unlink(&debug_registrations, r);
        pthread_rwlock_unlock(&debug_registrations_lock);
        pthread_rwlock_wrlock(&pending_debug_registrations_lock);
        for (reginfo *r : records_) dbg::list_unlink(&pending_debug_registrations, r);
        pthread_rwlock_unlock(&pending_debug_registrations_lock);
        // By now neither list nor a connection refers to the records, so their locks, the
        // strdup'ed name and the retry record can be released. A null cm is fine for free.
        for (reginfo *r : records_) {
            pthread_mutex_destroy(&r->lock);
            pthread_mutex_destroy(&r->reg_lock);
            free(r->name);
            free(r->cm);
            free(r);
        }
        event_manager_destroy(evh);
        override_evh = 0;
        saved_evh = 0;
        syslog_test_capture_log(0);
        syslog_test_log_clear();
    }

    // A flag registration as debug_register leaves it on the pending list.
    reginfo *record(const char *name, debug_event *first, bool queue = true) {
        // Zeroed memory gives the record state 0, connid 0 and no retry record. Tests compare
        // against exactly these values to show that a put-back left no trace.
        auto *r = static_cast<reginfo *>(calloc(1, sizeof(reginfo)));
        r->kind = REG_KIND_FLAGS;
        r->name = strdup(name);
        r->events = first;
        EXPECT_EQ(debug_mutex_init(&r->lock, "test", __LINE__), 0u);
        EXPECT_EQ(debug_mutex_init(&r->reg_lock, "test", __LINE__), 0u);
        // Each event in the chain points back to its record; later checks of ev.reginfo rely on
        // this link surviving an undo.
        for (debug_event *e = first; e != nullptr; e = e->next) e->reginfo = r;
        records_.push_back(r);
        // Without queue the record is on no list, which is how a record looks once pending
        // processing has taken it. Undo and LossHandler start from there.
        if (queue) {
            pthread_rwlock_wrlock(&pending_debug_registrations_lock);
            // Records queued one after another stay in that order: a, b, c gives the list a, b, c.
            debug_insert_reginfo(&pending_debug_registrations, r);
            pthread_rwlock_unlock(&pending_debug_registrations_lock);
        }
        return r;
    }

    // Runs the loop until cond holds, a bounded number of rounds.
    bool run_until(const std::function<bool()> &cond, int rounds = 400) {
        // The condition is tested before each round, so one that already holds runs no loop at
        // all. The test after the last round counts what that round achieved: 400 rounds mean up
        // to 401 tests.
        for (int i = 0; i < rounds; i++) {
            if (cond()) return true;
            event_manager_run_once(evh, 5);
        }
        return cond();
    }

    // Compares the whole state word, so an extra flag makes the answer false as well as a missing
    // one. State and connid are read under one hold of the record's lock, so that they belong
    // together.
    static bool registered(reginfo *r) {
        pthread_mutex_lock(&r->lock);
        bool ok = r->state == (ON_ACTIVE_LIST | SYSDB_REGISTERED) && r->connid != 0;
        pthread_mutex_unlock(&r->lock);
        return ok;
    }

    // Records in creation order, kept apart from the library's lists so that teardown finds a
    // record even when it is on neither.
    std::vector<reginfo *> records_;
};

// ---------------------------------------------------------------------------
// Taking records

TEST_F(Pending, ZeroHandleDoesNothing) {
    // The record is queued to show that a zero handle leaves waiting work untouched: no retry
    // record is made and no connection is created.
    reginfo *a = record("a/", &ev_a);
    debug_process_pending_registrations(0);
    EXPECT_EQ(pending_list(), std::vector<reginfo *>{a});
    EXPECT_EQ(a->cm, nullptr);
    EXPECT_EQ(plat_call_count("event_conn_create"), 0u);
}

TEST_F(Pending, EmptyListOnlyTakesTheLocks) {
    debug_process_pending_registrations(evh);
    EXPECT_EQ(plat_call_count("event_conn_create"), 0u);
    EXPECT_EQ(debug_test_alloc_count(), 0u);
    // Both released again.
    EXPECT_EQ(pthread_rwlock_trywrlock(&nolist_debug_registrations_lock), 0);
    pthread_rwlock_unlock(&nolist_debug_registrations_lock);
    // A write trylock fails at once while a reader or writer still holds the lock, where a plain
    // wrlock could hang the test.
    EXPECT_EQ(pthread_rwlock_trywrlock(&pending_debug_registrations_lock), 0);
    pthread_rwlock_unlock(&pending_debug_registrations_lock);
}

TEST_F(Pending, ThreeRecordsAreTakenInListOrder) {
    reginfo *a = record("a/", &ev_a);
    reginfo *b = record("b/", &ev_b);
    reginfo *c = record("c/", &ev_c);
    debug_process_pending_registrations(evh);

    EXPECT_TRUE(pending_list().empty());
    EXPECT_EQ(event_test_conn_count(), 3u);
    std::vector<uint64_t> conns;
    for (reginfo *r : {a, b, c}) {
        ASSERT_NE(r->cm, nullptr);
        EXPECT_EQ(r->cm->evh, evh);
        EXPECT_EQ(r->cm->notify_evh, evh);
        EXPECT_EQ(r->cm->reginfo, r);
        EXPECT_EQ(r->cm->status, 0u);
        EXPECT_EQ(r->cm->skip_first, 0u);
        EXPECT_NE(r->cm->conn, 0u);
        // Each record needs a connection of its own; a repeated id would mean two retry records
        // sharing one callback source.
        for (uint64_t seen : conns) EXPECT_NE(seen, r->cm->conn);
        conns.push_back(r->cm->conn);
    }

    // The connections connect in the order they were opened: the worker puts
    // the records on the active list in pending-list order.
    ASSERT_TRUE(run_until([&] { return registered(a) && registered(b) && registered(c); }));
    EXPECT_EQ(active_list(), (std::vector<reginfo *>{a, b, c}));
    // The registration goes through the shared LR connection, not one bound for this record alone.
    EXPECT_EQ(a->connid, shared_lr());
    EXPECT_EQ(sysdb_test_registration_count(), 3u);
    for (reginfo *r : {a, b, c}) EXPECT_TRUE(event_test_conn_is_up(r->cm->conn));
}

TEST_F(Pending, OverrideHandleSkipsTheFirstConnect) {
    override_evh = evh;
    reginfo *a = record("a/", &ev_a);
    debug_process_pending_registrations(evh);
    ASSERT_NE(a->cm, nullptr);
    // With override_evh set before processing, the retry record starts with skip_first at 1,
    // against 0 in the test above.
    EXPECT_EQ(a->cm->skip_first, 1u);
    ASSERT_TRUE(run_until([&] { return registered(a); }));
    // The first connect is used up by the skip and clears the flag; a second one does the
    // registration. Hence at least two connect calls and a skip_first of 0 at the end.
    EXPECT_GE(event_test_connect_calls(a->cm->conn), 2u);
    EXPECT_EQ(a->cm->skip_first, 0u);
}

TEST_F(Pending, OpenAnsweringPendingIsSuccess) {
    reginfo *a = record("a/", &ev_a);
    // The answer form lets the open do its work and replaces only the returned code, so the
    // connection is real and can go on to register the record.
    plat_fault_answer("event_conn_open", 1, EVENT_CONN_OPEN_PENDING);
    debug_process_pending_registrations(evh);
    EXPECT_TRUE(pending_list().empty());
    ASSERT_NE(a->cm, nullptr);
    EXPECT_NE(a->cm->conn, 0u);
    EXPECT_EQ(syslog_test_log_find("debug register failed"), -1);
    EXPECT_TRUE(run_until([&] { return registered(a); }));
}

// ---------------------------------------------------------------------------
// Putting back: the record is first on the pending list again, nothing of
// the attempt stays, and a later call takes it.

struct PutBackCase {
    const char *name;
    // Sets up the failure just before the call under test. It gets the first record, a, since that
    // is the one the failure has to hit.
    std::function<void(reginfo *)> arm;
    // Undoes what the general resets of allocations and faults do not cover; only the reg_lock
    // case has something to do here.
    std::function<void(reginfo *)> disarm;
    uint32_t logged_code;  // "debug register failed" with this code's text; 0 = no message
};

TEST_F(Pending, EveryPutBackPath) {
    const PutBackCase cases[] = {
        {"retry record allocation", [](reginfo *) { debug_test_fail_alloc(1); }, [](reginfo *) {}, 0},
        {"reg_lock",
         // An error-checking mutex refuses a second lock by its owner.
         [](reginfo *r) {
             // Processing runs on this same thread, so its attempt to take reg_lock gets an error
             // back. With a default mutex the same attempt could block forever.
             make_errorcheck(&r->reg_lock);
             pthread_mutex_lock(&r->reg_lock);
         },
         [](reginfo *r) {
             // The lock is released and built anew the way record() made it, so that the later
             // call can take it normally.
             pthread_mutex_unlock(&r->reg_lock);
             pthread_mutex_destroy(&r->reg_lock);
             debug_mutex_init(&r->reg_lock, "test", __LINE__);
         },
         0},
        {"event_conn_create",
         [](reginfo *) { plat_fault_fail("event_conn_create", 1, EVENT_ERR_NOMEM); },
         [](reginfo *) {}, EVENT_ERR_NOMEM},
        {"event_conn_notify",
         [](reginfo *) { plat_fault_fail("event_conn_notify", 1, EVENT_ERR_NOMEM); },
         [](reginfo *) {}, EVENT_ERR_NOMEM},
        {"event_conn_open",
         [](reginfo *) { plat_fault_fail("event_conn_open", 1, EVENT_ERR_STATE); },
         [](reginfo *) {}, EVENT_ERR_STATE},
        {"event_conn_open after scheduling the connect",
         [](reginfo *) { plat_fault_answer("event_conn_open", 1, EVENT_ERR_STATE); },
         [](reginfo *) {}, EVENT_ERR_STATE},
    };
    // Each case makes new records around the same two events. Records of earlier cases stay in
    // records_ until teardown, so the end of the loop has to detach them from everything shared.
    for (const PutBackCase &c : cases) {
        SCOPED_TRACE(c.name);
        reginfo *a = record("a/", &ev_a);
        reginfo *b = record("b/", &ev_b);
        syslog_test_log_clear();
        c.arm(a);
        debug_process_pending_registrations(evh);
        // Disarmed before the checks, because the second call further down must run without the
        // failure.
        c.disarm(a);
        debug_test_alloc_reset();
        plat_fault_clear();

        // The failed record returns to the front, not the end. With a and b waiting and a failing,
        // the order is still a, b.
        EXPECT_EQ(pending_list(), (std::vector<reginfo *>{a, b}));
        EXPECT_EQ(a->cm, nullptr);
        EXPECT_EQ(b->cm, nullptr);  // the call ended at the failure
        EXPECT_EQ(event_test_conn_count(), 0u);
        if (c.logged_code != 0) {
            std::string text = std::string("debug_process_pending_registrations: debug register failed: ") +
                               verr_strerror(c.logged_code);
            int i = syslog_test_log_find(text.c_str());
            ASSERT_GE(i, 0);
            int severity = -1;
            syslog_test_log_line(static_cast<uint32_t>(i), &severity);
            EXPECT_EQ(severity, LOG_FAIL);
        } else {
            EXPECT_EQ(syslog_test_log_find("debug register failed"), -1);
        }
        // A connect that was scheduled before the failure never reaches the
        // discarded retry record.
        for (int i = 0; i < 20; i++) event_manager_run_once(evh, 2);
        EXPECT_EQ(a->state, 0u);
        EXPECT_TRUE(active_list().empty());

        // A later call takes both.
        debug_process_pending_registrations(evh);
        EXPECT_TRUE(pending_list().empty());
        ASSERT_NE(a->cm, nullptr);
        ASSERT_NE(b->cm, nullptr);
        EXPECT_TRUE(run_until([&] { return registered(a) && registered(b); }));

        // Destroyed here so that the next case can expect a connection count of 0, and zeroed so
        // that teardown does not destroy the same connection twice.
        for (reginfo *r : {a, b}) {
            event_conn_destroy(r->cm->conn);
            r->cm->conn = 0;
        }
        // Registrations, shared ids and active-list entries of this case would otherwise show up
        // in the next one, which expects an empty active list after its failure.
        sysdb_test_reset();
        set_shared(0, 0);
        pthread_rwlock_wrlock(&debug_registrations_lock);
        dbg::list_unlink(&debug_registrations, a);
        dbg::list_unlink(&debug_registrations, b);
        pthread_rwlock_unlock(&debug_registrations_lock);
        // record() walks the chain from the first event, so a leftover link would pull another
        // event into the next case's record.
        ev_a.next = nullptr;
        ev_b.next = nullptr;
    }
}

TEST_F(Pending, ConnectionThatCannotBeStoppedKeepsTheRecord) {
    // The connect is scheduled, the open reports a failure and the
    // connection cannot be destroyed: it will call the worker, so the record
    // stays with its retry record and off the pending list.
    reginfo *a = record("a/", &ev_a);
    plat_fault_answer("event_conn_open", 1, EVENT_ERR_STATE);
    plat_fault_fail("event_conn_destroy", 1, EVENT_ERR_STATE);
    debug_process_pending_registrations(evh);
    plat_fault_clear();
    EXPECT_TRUE(pending_list().empty());
    ASSERT_NE(a->cm, nullptr);
    EXPECT_NE(a->cm->conn, 0u);
    // Though the open reported a failure, the surviving connection still brings the record through
    // the worker to a full registration.
    EXPECT_TRUE(run_until([&] { return registered(a); }));
    EXPECT_EQ(active_list(), std::vector<reginfo *>{a});
}

TEST_F(Pending, ConditionStepFailurePutsTheRecordBack) {
    // An event that asks for the interface condition; the condition record
    // cannot be allocated (the one after the retry record).
    debug_event ev = DEBUG_EVENT_INIT("packets", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    // The condition must not exist yet, or no condition record would be allocated and the armed
    // failure would miss its target.
    ASSERT_EQ(debug_interface_condition, nullptr);
    reginfo *a = record("a/", &ev);
    reginfo *b = record("b/", &ev_b);
    // The first allocation is the retry record of a, the second the condition record, so the
    // failure comes after the connection is already open.
    debug_test_fail_alloc(2);
    debug_process_pending_registrations(evh);
    debug_test_alloc_reset();

    EXPECT_EQ(pending_list(), (std::vector<reginfo *>{a, b}));
    EXPECT_EQ(a->cm, nullptr);
    EXPECT_EQ(event_test_conn_count(), 0u);
    // The undo puts the record back without cutting its event loose; the next call needs that link
    // to register it.
    EXPECT_EQ(ev.reginfo, a);
    EXPECT_GE(syslog_test_log_find("failed to register condition"), 0);
    for (int i = 0; i < 20; i++) event_manager_run_once(evh, 2);
    EXPECT_EQ(a->state, 0u);  // the stopped connection never ran the worker
    EXPECT_TRUE(active_list().empty());

    // The next call completes the registration, conditions included.
    debug_process_pending_registrations(evh);
    EXPECT_TRUE(pending_list().empty());
    ASSERT_NE(a->cm, nullptr);
    EXPECT_NE(debug_interface_condition, nullptr);
    EXPECT_TRUE(run_until([&] { return registered(a) && registered(b); }));

    // The event is a local of this test, so its association must go before it leaves scope. The
    // condition is global, and removing it restores the null pointer that the assertion at the top
    // of this test needs.
    event_conn_destroy(a->cm->conn);
    a->cm->conn = 0;
    EXPECT_EQ(debug_delete_association(&ev, nullptr), 0u);
    EXPECT_EQ(debug_unregister_condition(&debug_interface_condition), 0u);
}

// ---------------------------------------------------------------------------
// The undo after a failed condition step: the record itself waits again, as
// it was before the attempt.

class Undo : public Pending {
protected:
    // A record with its retry record and event connection, as pending
    // processing leaves it before the condition step.
    reginfo *connecting(const char *name, debug_event *first) {
        // Not queued, since pending processing has already taken the record off the list at this
        // stage.
        reginfo *r = record(name, first, false);
        auto *cm = static_cast<debug_cm *>(calloc(1, sizeof(debug_cm)));
        cm->evh = cm->notify_evh = evh;
        cm->reginfo = r;
        r->cm = cm;
        // The connection is opened but the worker has not run yet; it runs only when the test
        // turns the loop. That lets each test choose how far the worker got before the undo.
        EXPECT_EQ(create_cm_for_retries(cm, debug_registration), 0u);
        return r;
    }

    void undo(reginfo *r) {
        // The undo is called with this lock held for reading, so it must not try to take it for
        // writing itself.
        pthread_rwlock_rdlock(&nolist_debug_registrations_lock);
        dbg::pending_undo_after_condition_failure(r);
        pthread_rwlock_unlock(&nolist_debug_registrations_lock);
    }
};

TEST_F(Undo, RecordTheWorkerHasNotReached) {
    reginfo *other = record("other/", &ev_b);
    reginfo *a = connecting("a/", &ev_a);
    undo(a);
    // The record goes in front of one that was queued before it, just as in the other put-back
    // paths.
    EXPECT_EQ(pending_list(), (std::vector<reginfo *>{a, other}));
    EXPECT_EQ(a->cm, nullptr);
    EXPECT_EQ(event_test_conn_count(), 0u);
    for (int i = 0; i < 20; i++) event_manager_run_once(evh, 2);
    EXPECT_EQ(a->state, 0u);  // the stopped connection never ran the worker
    EXPECT_TRUE(active_list().empty());
}

TEST_F(Undo, RecordTheWorkerHasRegistered) {
    // The worker ran on the loop before the condition step failed: the
    // record is active and registered.
    ev_a.next = &ev_b;
    reginfo *a = connecting("a/", &ev_a);
    ASSERT_TRUE(run_until([&] { return registered(a); }));
    // The record carries two events but counts as one registration.
    ASSERT_EQ(sysdb_test_registration_count(), 1u);

    undo(a);
    EXPECT_EQ(pending_list(), std::vector<reginfo *>{a});
    EXPECT_TRUE(active_list().empty());
    // A registration made by the worker is taken back completely: state and connid return to 0 and
    // the registration count falls from 1 to 0.
    EXPECT_EQ(a->state, 0u);
    EXPECT_EQ(a->connid, 0u);
    EXPECT_EQ(a->cm, nullptr);
    EXPECT_EQ(sysdb_test_registration_count(), 0u);
    EXPECT_EQ(event_test_conn_count(), 0u);
    // The events keep their record and their locks.
    for (debug_event *e : {&ev_a, &ev_b}) {
        EXPECT_EQ(e->reginfo, a);
        EXPECT_EQ(pthread_mutex_lock(&e->lock), 0);
        EXPECT_EQ(pthread_mutex_unlock(&e->lock), 0);
    }

    // And it registers again like any pending record.
    debug_process_pending_registrations(evh);
    ASSERT_NE(a->cm, nullptr);
    EXPECT_TRUE(run_until([&] { return registered(a); }));
    EXPECT_EQ(sysdb_test_registration_count(), 1u);
    ev_a.next = nullptr;
}

TEST_F(Undo, DirectRegistrationStaysWithTheRecord) {
    // The worker put the record on the active list and failed before it
    // took over the registration debug_register made without a handle.
    reginfo *a = connecting("a/", &ev_a);
    const uint64_t c = regtest::register_directly(a);
    ASSERT_NE(c, 0u);
    pthread_rwlock_wrlock(&debug_registrations_lock);
    debug_insert_reginfo(&debug_registrations, a);
    pthread_rwlock_unlock(&debug_registrations_lock);
    // Only ON_ACTIVE_LIST is set. The missing SYSDB_REGISTERED marks the registration as not the
    // worker's, so the undo takes the record off the active list but leaves connid and the
    // registration, unlike in the test above.
    a->state = ON_ACTIVE_LIST;

    undo(a);
    EXPECT_EQ(pending_list(), std::vector<reginfo *>{a});
    EXPECT_TRUE(active_list().empty());
    EXPECT_EQ(a->connid, c);
    EXPECT_EQ(sysdb_test_registration_count(), 1u);
}

TEST_F(Undo, ConnectionThatCannotBeStoppedKeepsTheRecord) {
    reginfo *a = connecting("a/", &ev_a);
    debug_cm *cm = a->cm;
    plat_fault_fail("event_conn_destroy", 1, EVENT_ERR_STATE);
    undo(a);
    // The live connection still calls back with this retry record, so the record must not wait on
    // the pending list too; a later call could then take it a second time.
    EXPECT_TRUE(pending_list().empty());
    EXPECT_EQ(a->cm, cm);
    EXPECT_NE(cm->conn, 0u);
    EXPECT_TRUE(run_until([&] { return registered(a); }));
}

// ---------------------------------------------------------------------------
// Event connections

TEST_F(Pending, CreateCmForRetries) {
    // The retry record has no reginfo, and the loop is not run in this test, so the worker does
    // not get to see it.
    auto *cm = static_cast<debug_cm *>(calloc(1, sizeof(debug_cm)));
    cm->evh = evh;
    EXPECT_EQ(create_cm_for_retries(cm, debug_registration), 0u);
    EXPECT_NE(cm->conn, 0u);
    EXPECT_EQ(event_test_conn_count(), 1u);
    EXPECT_EQ(event_conn_destroy(cm->conn), 0u);
    // Cleared by hand so that the zero checks in the cases below test what create_cm_for_retries
    // leaves behind, not an old id.
    cm->conn = 0;

    struct Case {
        const char *call;
        bool answer;  // the call does its work, then answers the code
        uint32_t code;
    };
    const Case cases[] = {
        {"event_conn_create", false, EVENT_ERR_NOMEM},
        {"event_conn_notify", false, EVENT_ERR_UNKNOWN},
        {"event_conn_open", false, EVENT_ERR_STATE},
        {"event_conn_open", true, EVENT_ERR_STATE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.call) + (c.answer ? " answering" : " failing"));
        if (c.answer)
            plat_fault_answer(c.call, 1, c.code);
        else
            plat_fault_fail(c.call, 1, c.code);
        // The code of the failing step comes back unchanged, whichever step it was.
        EXPECT_EQ(create_cm_for_retries(cm, debug_registration), c.code);
        EXPECT_EQ(cm->conn, 0u);  // nothing is left to call back into cm
        EXPECT_EQ(event_test_conn_count(), 0u);
        plat_fault_clear();
    }

    plat_fault_answer("event_conn_open", 1, EVENT_CONN_OPEN_PENDING);
    // The pending code is passed on as it is, yet the connection is kept. A caller must therefore
    // not treat every nonzero result as a failure.
    EXPECT_EQ(create_cm_for_retries(cm, debug_registration), EVENT_CONN_OPEN_PENDING);
    EXPECT_NE(cm->conn, 0u);
    event_conn_destroy(cm->conn);
    free(cm);
}

TEST_F(Pending, DllHook) {
    reginfo *a = record("a/", &ev_a);
    // The zero handle is refused before it is stored or the pending list is touched.
    EXPECT_EQ(debug_dll_hook(0), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(saved_evh, 0u);
    EXPECT_EQ(pending_list(), std::vector<reginfo *>{a});

    // A valid handle is saved and the waiting records are taken in the same call, without a
    // separate call to process them.
    EXPECT_EQ(debug_dll_hook(evh), 0u);
    EXPECT_EQ(saved_evh, evh);
    EXPECT_TRUE(pending_list().empty());
    ASSERT_NE(a->cm, nullptr);
    EXPECT_EQ(a->cm->evh, evh);
    EXPECT_TRUE(run_until([&] { return registered(a); }));
}

// ---------------------------------------------------------------------------
// Connection loss

class LossHandler : public Pending {
protected:
    reginfo *r = nullptr;
    debug_cm *cm = nullptr;
    uint64_t conn = 0;

    // Builds the registered state by hand instead of going through the worker. The retry record
    // keeps a conn of 0, so teardown has no event connection to destroy for it.
    void SetUp() override {
        Pending::SetUp();
        r = record("a/", &ev_a, false);
        cm = static_cast<debug_cm *>(calloc(1, sizeof(debug_cm)));
        cm->reginfo = r;
        r->cm = cm;
        ASSERT_EQ(_sysdb_bind(&conn, g_path_LR, 50), 0u);
        r->connid = conn;
        r->state = ON_ACTIVE_LIST | SYSDB_REGISTERED;
    }

    // Calls the handler directly, so a test sees its effect at once without running the loop.
    void lose() { debug_cm_notify_handler(0, EVENT_CONN_LOST, cm); }
};

TEST_F(LossHandler, SharedConnectionsAreUnboundAndForgotten) {
    struct Case {
        const char *name;
        // lr and admin say which shared id holds the lost connection, own becomes the record's
        // own_conn, and unbound is whether the handler is expected to unbind the connection.
        bool lr;
        bool admin;
        uint32_t own;
        bool unbound;
    };
    const Case cases[] = {
        {"LR plane", true, false, 0, true},
        {"admin plane", false, true, 0, true},
        {"own connection", false, false, 1, true},
        {"connection shared no more", false, false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A case that unbound the connection leaves conn at 0 and the next one binds a new one.
        // The first case uses the connection bound in SetUp.
        if (conn == 0) {
            ASSERT_EQ(_sysdb_bind(&conn, g_path_LR, 50), 0u);
        }
        uint64_t other = 0;
        ASSERT_EQ(_sysdb_bind(&other, g_path_ADMIN, 50), 0u);
        r->connid = conn;
        r->own_conn = c.own;
        r->state = ON_ACTIVE_LIST | SYSDB_REGISTERED;
        // An id that is not meant to match gets the other connection instead of 0, which shows
        // that the handler clears only matching ids. In the first case LR holds conn and becomes
        // 0, while ADMIN holds other and keeps it.
        set_shared(c.lr ? conn : other, c.admin ? conn : other);
        lose();
        EXPECT_EQ(r->connid, 0u);
        EXPECT_EQ(r->state, ON_ACTIVE_LIST);
        EXPECT_EQ(r->own_conn, 0u);
        pthread_mutex_lock(&debug_connid_lock);
        EXPECT_EQ(g_connid_LR, c.lr ? 0u : other);
        EXPECT_EQ(g_connid_ADMIN, c.admin ? 0u : other);
        pthread_mutex_unlock(&debug_connid_lock);
        int32_t coid = 0;
        // The lookup fails for a connection that is no longer bound. In the last case conn is
        // neither shared nor the record's own, so the record forgets it but it stays bound.
        EXPECT_EQ(sysdb_conn_to_coid(conn, &coid) != 0, c.unbound);
        EXPECT_EQ(sysdb_conn_to_coid(other, &coid), 0u);  // another connection is kept
        _sysdb_unbind(other);
        if (c.unbound) conn = 0;
    }
}

TEST_F(LossHandler, NothingToForget) {
    // No record, a freed record, a record without a connection.
    debug_cm bare = {};
    debug_cm_notify_handler(0, EVENT_CONN_LOST, nullptr);
    debug_cm_notify_handler(0, EVENT_CONN_LOST, &bare);

    set_shared(conn, 0);
    // A record marked freed is left exactly as it was, and the shared id that equals its connid is
    // kept too.
    r->freed = 1;
    lose();
    EXPECT_EQ(r->connid, conn);
    EXPECT_EQ(r->state, ON_ACTIVE_LIST | SYSDB_REGISTERED);
    EXPECT_EQ(shared_lr(), conn);

    r->freed = 0;
    r->connid = 0;
    lose();
    EXPECT_EQ(shared_lr(), conn);
    EXPECT_EQ(r->state, ON_ACTIVE_LIST | SYSDB_REGISTERED);
    // Covers the four calls above: null, no record, freed record and zero connid.
    EXPECT_EQ(plat_call_count("_sysdb_unbind"), 0u);
}

TEST_F(LossHandler, ConnectionLockFailureIsReportedOnStandardError) {
    set_shared(conn, 0);
    pthread_mutex_lock(&debug_connid_lock);  // error-checking: a second lock fails
    testing::internal::CaptureStderr();
    lose();
    std::string err = testing::internal::GetCapturedStderr();
    pthread_mutex_unlock(&debug_connid_lock);
    EXPECT_NE(err.find("\nLock acquire failed for debug_cm_notify_handler\n"), std::string::npos);
    // Without the lock the handler gives up before changing anything, so the record and the shared
    // id still agree with each other.
    EXPECT_EQ(r->connid, conn);
    EXPECT_EQ(r->state, ON_ACTIVE_LIST | SYSDB_REGISTERED);
    EXPECT_EQ(shared_lr(), conn);
}

TEST_F(LossHandler, AbsentSysdbIsNotCalled) {
    char missing[64];
    // The process id in the name keeps test processes running side by side apart. The file is not
    // created, so sysdb counts as absent.
    snprintf(missing, sizeof missing, "/tmp/pending_test_missing_%d", static_cast<int>(getpid()));
    setenv("SYSDB_PRESENCE_FILE", missing, 1);
    sysdb_present = 0;
    set_shared(conn, 0);
    lose();
    unsetenv("SYSDB_PRESENCE_FILE");
    // The ids are cleared even though there is no sysdb to unbind from; only the call itself is
    // left out.
    EXPECT_EQ(plat_call_count("_sysdb_unbind"), 0u);
    EXPECT_EQ(shared_lr(), 0u);
    EXPECT_EQ(r->connid, 0u);
}

TEST_F(Pending, LossRebindsAndRegistersAgain) {
    reginfo *a = record("a/", &ev_a);
    reginfo *b = record("b/", &ev_b);
    debug_process_pending_registrations(evh);
    ASSERT_TRUE(run_until([&] { return registered(a) && registered(b); }));
    uint64_t old = shared_lr();
    ASSERT_NE(old, 0u);

    ASSERT_EQ(sysdb_test_break_connection(old), 0u);
    // Waiting for registered() alone would end at once, because right after the break both records
    // still carry the old id. The condition therefore asks for a new nonzero shared id that both
    // records use.
    ASSERT_TRUE(run_until([&] {
        uint64_t now = shared_lr();
        return now != 0 && now != old && registered(a) && registered(b) && a->connid == now &&
               b->connid == now;
    }));
    // Two registrations and one connection show that the old ones are gone: nothing is registered
    // twice, and both records share the new connection.
    EXPECT_EQ(sysdb_test_registration_count(), 2u);
    EXPECT_EQ(sysdb_test_conn_count(), 1u);
    EXPECT_TRUE(event_test_conn_is_up(a->cm->conn));
}

}  // namespace
