// The connect worker of a flag registration, notification (un)registration,
// the presence test and the "debug all" items, on the in-process sysdb.
//
// Records are built by hand and the worker is called directly, as the event
// connection would call it, so every step can be watched on its own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "internal.h"
#include "list.h"
#include "platform/test/fault.h"
#include "platform/test/proc_ctl.h"
#include "platform/test/sysdb_ctl.h"
#include "platform/test/syslog_ctl.h"

#include "registration_fixture.h"

namespace {

using regtest::set_shared;
using regtest::shared_lr;
using regtest::shared_admin;
using regtest::logged_severity;

// The status expected when the worker gives up before it has a connection: a skipped first try, a
// lock it could not get, an absent sysdb or a failed bind. A failed bind leaves this value and not
// the bind's own code; later steps leave a sysdb code or DEBUG_ERR_SYSDB instead.
constexpr uint32_t STATUS_LOCAL = 0xffffffffu;

// Compares addresses only, under the list's read lock. A test that holds that lock or makes the
// worker fail on it has to release it before asking here.
bool on_active_list(reginfo *r) {
    pthread_rwlock_rdlock(&debug_registrations_lock);
    reginfo *found = dbg::list_find(debug_registrations, [&](reginfo *p) { return p == r; });
    pthread_rwlock_unlock(&debug_registrations_lock);
    return found != nullptr;
}

// Rebuilds the tail of a failure trace, so "sysdb_bind" becomes "-- FAILED (sysdb_bind)".
std::string failed_line(const char *reason) { return std::string("-- FAILED (") + reason + ")"; }

// A file whose readability stands for an installed sysdb, made and removed
// by the test.
struct PresenceFile {
    // The process id in the name keeps test processes that run side by side from seeing each
    // other's file.
    char path[64];
    PresenceFile() {
        snprintf(path, sizeof path, "/tmp/sysdb_bind_test_presence_%d", static_cast<int>(getpid()));
        // A file left by an earlier process with the same id would make the sysdb look installed,
        // and the tests count on starting without one.
        unlink(path);
    }
    ~PresenceFile() { unlink(path); }
    // A failed ASSERT here returns from create() only; the calling test goes on without the file.
    void create() const {
        FILE *f = fopen(path, "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
};

// An event manager for deliveries, destroyed after the sysdb forgot every
// registration that names it.
struct EventLoop {
    uint64_t evh = event_manager_create();
    // A loop declared in a test body is destroyed before TearDown runs, so the reset has to happen
    // here as well and not only there.
    ~EventLoop() {
        sysdb_test_reset();
        event_manager_destroy(evh);
    }
};

// Fixture that owns every record and request through its two vectors, whatever lists they hang on.
// A test may therefore cut a request off its event, or let the worker put a record on the global
// list, and TearDown still finds and frees it.
class SysdbBind : public ::testing::Test {
protected:
    // The events accept uint32 values because request() makes requests of that type.
    debug_event ev_a = DEBUG_EVENT_INIT("alpha", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32);
    debug_event ev_b = DEBUG_EVENT_INIT("beta", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32);
    debug_event ev_c = DEBUG_EVENT_INIT("gamma", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32);

    void SetUp() override {
        unsetenv("SYSDB_PRESENCE_FILE");
        sysdb_test_reset();
        // A positive answer is remembered in this variable, so a 1 left by an earlier test would
        // hide the absence that some tests set up.
        sysdb_present = 0;
        set_shared(0, 0);
        plat_fault_clear();
        // The tests compare call counts with absolute numbers, so the counting has to start at
        // zero for each of them.
        plat_call_count_reset();
        ptd_test_reset();
        syslog_test_capture_log(1);
        syslog_test_log_clear();
        // The failure reasons and the entry and return lines appear in the log only while this is
        // set, and many tests read them there.
        debug_trace = 1;
    }

    void TearDown() override {
        debug_trace = 0;
        plat_fault_clear();
        unsetenv("SYSDB_PRESENCE_FILE");
        // Ends every registration and waits for deliveries before the
        // records go.
        sysdb_test_reset();
        set_shared(0, 0);
        sysdb_present = 0;
        // The worker may have put records on the global list, which must not keep pointers to
        // freed memory. Records that never joined are passed too, so unlinking has to accept a
        // record that is not on the list.
        pthread_rwlock_wrlock(&debug_registrations_lock);
        for (reginfo *r : records_) dbg::list_unlink(&debug_registrations, r);
        pthread_rwlock_unlock(&debug_registrations_lock);
        for (reginfo *r : records_) {
            pthread_mutex_destroy(&r->lock);
            pthread_mutex_destroy(&r->reg_lock);
            free(r->name);
            free(r->cm);
            free(r);
        }
        // Each request took one usage count of its terminal when it was made, and it is given back
        // here while tty_bit can still be read. Without this the terminals would stay in use for
        // the tests that follow.
        for (debug_request *q : requests_) {
            debug_decrement_tty_usage_count(q->tty_bit);
            free(q);
        }
        for (debug_event *e : {&ev_a, &ev_b, &ev_c}) {
            e->next = nullptr;
            e->requests = nullptr;
        }
        syslog_test_capture_log(0);
        syslog_test_log_clear();
    }

    // A flag registration as debug_register leaves it, with its retry record.
    reginfo *record(const char *name, debug_event *first, uint32_t admin = 0) {
        // The zeroed memory is part of the setup: no state bits, no connection, not freed, no
        // skipped first try and no event loop, unless a test sets them afterwards.
        auto *r = static_cast<reginfo *>(calloc(1, sizeof(reginfo)));
        r->kind = REG_KIND_FLAGS;
        r->name = strdup(name);
        r->admin = admin;
        r->events = first;
        // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal
        // form.
        EXPECT_EQ(debug_mutex_init(&r->lock, "test", __LINE__), 0u);
        EXPECT_EQ(debug_mutex_init(&r->reg_lock, "test", __LINE__), 0u);
        // Only events already chained at this moment get their owner set. Tests that link ev_b or
        // ev_c after calling record() leave the reginfo of those events as it was. The second
        // condition ends the loop at an event that points to itself.
        for (debug_event *e = first; e != nullptr && e->next != e; e = e->next) e->reginfo = r;
        auto *cm = static_cast<debug_cm *>(calloc(1, sizeof(debug_cm)));
        // The two records point at each other: the worker is handed the debug_cm and reaches the
        // registration through it, while work() goes the other way.
        cm->reginfo = r;
        r->cm = cm;
        records_.push_back(r);
        return r;
    }

    // A request still to be published, appended so that list order is
    // creation order.
    debug_request *request(debug_event *ev, uint32_t value, const char *tty = "vty0") {
        auto *q = static_cast<debug_request *>(calloc(1, sizeof(debug_request)));
        snprintf(q->tty, sizeof q->tty, "%s", tty);
        q->type = DEBUG_TYPE_UINT32;
        q->value.u32 = value;
        // The mark that the publication walk looks for; it is cleared once the request has been
        // published.
        q->publish = 1;
        // Called once for every request, also when hundreds name the same terminal, so that
        // TearDown can give back one count for each.
        EXPECT_EQ(debug_find_assign_tty_flag(tty, &q->tty_bit), 0u);
        // Appending matters: the tests with bounds and failures expect the walk to reach the
        // requests in the order in which they were made.
        dbg::list_append(&ev->requests, q);
        requests_.push_back(q);
        return q;
    }

    // Runs the worker on the test's own thread, so locks the test holds and faults it has armed
    // are met at once. The result is a positive connection id, or -1 on failure.
    static int32_t work(reginfo *r) { return debug_registration(r->cm); }

    // Adds up the marks, which works because publish is 0 or 1. It would not end on a request that
    // points to itself, so the test for such a list looks at the requests directly.
    static uint32_t marked(debug_event *ev) {
        uint32_t n = 0;
        for (debug_request *q = ev->requests; q != nullptr; q = q->next) n += q->publish;
        return n;
    }

    std::vector<reginfo *> records_;
    std::vector<debug_request *> requests_;
};

// ---------------------------------------------------------------------------
// The worker's road to success

TEST_F(SysdbBind, WorkerBindsRegistersAndJoinsTheActiveList) {
    reginfo *r = record("foo/", &ev_a);
    int32_t coid = work(r);
    ASSERT_GT(coid, 0);

    EXPECT_TRUE(on_active_list(r));
    // Compared as a whole, so a further state bit left set would fail the test too.
    EXPECT_EQ(r->state, ON_ACTIVE_LIST | SYSDB_REGISTERED);
    EXPECT_NE(r->connid, 0u);
    EXPECT_EQ(r->connid, shared_lr());
    EXPECT_EQ(shared_admin(), 0u);
    EXPECT_EQ(r->cm->status, 0u);
    // Looks up the id a second time from the record's connection, to show that the worker returns
    // exactly that one.
    int32_t expected = 0;
    ASSERT_EQ(sysdb_conn_to_coid(r->connid, &expected), 0u);
    EXPECT_EQ(coid, expected);
    EXPECT_EQ(sysdb_test_registration_count(), 1u);
    EXPECT_EQ(plat_call_count("_sysdb_register_notification"), 1u);

    // Trace of the call and of the connection id.
    std::string entry = "debug_registration \"foo/\", ctx= ";
    EXPECT_EQ(logged_severity(entry), LOG_TRACE);
    std::string returning = "debug_registration returning \"foo/\", coid = " + std::to_string(coid);
    EXPECT_EQ(logged_severity(returning), LOG_TRACE);
    EXPECT_EQ(syslog_test_log_find("FAILED"), -1);
}

TEST_F(SysdbBind, NotificationsArriveOnTheRegistrationsLoop) {
    EventLoop loop;
    reginfo *r = record("foo/", &ev_a);
    // Has to be set before the worker runs, since it names the event manager that gets the
    // deliveries of the registration made there.
    r->cm->notify_evh = loop.evh;
    ASSERT_GT(work(r), 0);

    uint64_t op = 0;
    ASSERT_EQ(_sysdb_bind(&op, "/debug/&&/LR/", 0), 0u);
    uint32_t one = 1;
    // Below another registration's path: not for this one.
    ASSERT_EQ(sysdb_item_set(op, "__TTY__vty1/__RACK__0/bar/alpha/1", SYSDB_TYPE_UINT32, &one, 4, 1), 0u);
    ASSERT_EQ(sysdb_item_set(op, "__TTY__vty0/__RACK__0/foo/alpha/1", SYSDB_TYPE_UINT32, &one, 4, 1), 0u);
    EXPECT_EQ(ev_a.requests, nullptr);  // delivered by the loop, not inline
    // Ends as soon as the request appears and gives up after 100 turns, so a lost delivery fails
    // the test and does not hang it.
    for (int i = 0; i < 100 && ev_a.requests == nullptr; i++) event_manager_run_once(loop.evh, 20);
    // A few more turns give a wrongly delivered item for bar/ the time to arrive; it would show as
    // a second request below.
    for (int i = 0; i < 5; i++) event_manager_run_once(loop.evh, 5);
    ASSERT_NE(ev_a.requests, nullptr);
    EXPECT_STREQ(ev_a.requests->tty, "vty0");
    EXPECT_EQ(ev_a.requests->next, nullptr);
    // This request was made by the delivery and not by request(), so it is not in requests_ and
    // TearDown would not free it.
    EXPECT_EQ(debug_free_requests_internal(&ev_a), 0u);
    _sysdb_unbind(op);
}

TEST_F(SysdbBind, WorkerIsIdempotent) {
    reginfo *r = record("foo/", &ev_a);
    int32_t first = work(r);
    ASSERT_GT(first, 0);
    uint32_t handle = r->notify_handle;
    // Added only after the first call, so nothing but a second walk can clear its mark.
    request(&ev_a, 7);

    // Called again while registered: the same connection id, no second
    // registration, and only the publication walk is repeated.
    int32_t second = work(r);
    EXPECT_EQ(second, first);
    EXPECT_EQ(r->notify_handle, handle);
    EXPECT_EQ(plat_call_count("_sysdb_register_notification"), 1u);
    EXPECT_EQ(sysdb_test_registration_count(), 1u);
    EXPECT_EQ(marked(&ev_a), 0u);
    EXPECT_EQ(sysdb_test_count("/debug/&&/LR/"), 1u);
}

TEST_F(SysdbBind, RecordsOfOnePlaneShareOneConnection) {
    reginfo *one = record("one/", &ev_a);
    reginfo *two = record("two/", &ev_b);
    reginfo *admin = record("three/", &ev_c, 1);
    // Each worker call also publishes the flag catalogue on a connection of
    // its own, bound and unbound again.
    constexpr uint32_t kCatalogue = 1;

    ASSERT_GT(work(one), 0);
    EXPECT_EQ(plat_call_count("_sysdb_bind"), 1u + kCatalogue);
    ASSERT_GT(work(two), 0);
    EXPECT_EQ(plat_call_count("_sysdb_bind"), 1u + 2 * kCatalogue);  // found g_connid_LR set
    EXPECT_EQ(one->connid, two->connid);

    ASSERT_GT(work(admin), 0);
    // Two shared connections, one for each plane, and three for the catalogue make five binds.
    // Only the two shared ones are still open, as the connection count shows.
    EXPECT_EQ(plat_call_count("_sysdb_bind"), 2u + 3 * kCatalogue);
    EXPECT_EQ(admin->connid, shared_admin());
    EXPECT_NE(admin->connid, one->connid);
    EXPECT_EQ(sysdb_test_conn_count(), 2u);
    EXPECT_EQ(sysdb_test_registration_count(), 3u);
}

TEST_F(SysdbBind, SkipFirstFailsOnceWithoutLocking) {
    reginfo *r = record("foo/", &ev_a);
    r->cm->skip_first = 1;
    // An error-checking lock held here: a worker that took it would fail
    // and log the lock failure.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    // The mutex made by record() has to be destroyed before its storage is initialised again.
    // TearDown later destroys the new one.
    pthread_mutex_destroy(&r->lock);
    pthread_mutex_init(&r->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    ASSERT_EQ(pthread_mutex_lock(&r->lock), 0);
    EXPECT_EQ(work(r), -1);
    pthread_mutex_unlock(&r->lock);
    EXPECT_EQ(syslog_test_log_find("failed to lock mutex"), -1);
    EXPECT_EQ(r->cm->skip_first, 0u);
    EXPECT_EQ(r->cm->status, STATUS_LOCAL);
    EXPECT_EQ(plat_call_count("_sysdb_bind"), 0u);
    EXPECT_FALSE(on_active_list(r));
    EXPECT_EQ(logged_severity(failed_line("skipping registration first time")), LOG_TRACE);

    // The failed call used up skip_first and the lock is free again, so the same record now goes
    // all the way through.
    EXPECT_GT(work(r), 0);
    EXPECT_EQ(r->cm->skip_first, 0u);
}

TEST_F(SysdbBind, FreedRecordIsLeftAlone) {
    reginfo *r = record("foo/", &ev_a);
    r->freed = 1;
    // An arbitrary value that shows whether the worker writes the status. For a freed record it
    // does not, unlike for a skipped first try, although both give the same reason in the trace.
    r->cm->status = 0x1234;
    EXPECT_EQ(work(r), -1);
    EXPECT_EQ(r->cm->status, 0x1234u);
    EXPECT_EQ(r->state, 0u);
    EXPECT_FALSE(on_active_list(r));
    EXPECT_EQ(plat_call_count("_sysdb_bind"), 0u);
    EXPECT_GE(syslog_test_log_find(failed_line("skipping registration first time").c_str()), 0);
}

TEST_F(SysdbBind, NoTraceUnlessSwitchedOn) {
    debug_trace = 0;
    reginfo *r = record("foo/", &ev_a);
    // The first call fails and the second succeeds, so both roads are checked for silence.
    r->cm->skip_first = 1;
    EXPECT_EQ(work(r), -1);
    EXPECT_GT(work(r), 0);
    EXPECT_EQ(syslog_test_log_find("pid= "), -1);
}

// ---------------------------------------------------------------------------
// Failures: each gives its reason, leaves a state the next call starts from,
// and the next call succeeds once the cause is gone.

struct FailureCase {
    const char *name;
    // Runs on the worker's own thread just before the call. This is what makes the lock cases
    // work: the try for the write lock meets the read lock held here, and the error-checking mutex
    // refuses its own holder.
    std::function<void(reginfo *)> arm;
    std::function<void()> disarm;
    const char *reason;
    // The value expected in the retry record, which for some steps is not the code that the
    // failing call gave.
    uint32_t status;
    bool active_after;  // the record got onto the active list before failing
};

TEST_F(SysdbBind, EachFailureHasItsReasonAndIsRetried) {
    // Never created in this test, so its path names a file that does not exist. The absent case
    // holds it by reference, so it has to live as long as the table.
    PresenceFile missing;
    const FailureCase cases[] = {
        {"active list busy",
         [](reginfo *) { pthread_rwlock_rdlock(&debug_registrations_lock); },
         [] { pthread_rwlock_unlock(&debug_registrations_lock); },
         "trylock failed for updating debug_registrations", STATUS_LOCAL, false},
        {"connection lock fails",
         // An error-checking mutex refuses a second lock by its owner.
         [](reginfo *) { pthread_mutex_lock(&debug_connid_lock); },
         [] { pthread_mutex_unlock(&debug_connid_lock); },
         "trylock failed for updating debug_registrations", STATUS_LOCAL, true},
        {"sysdb absent",
         [&](reginfo *) {
             setenv("SYSDB_PRESENCE_FILE", missing.path, 1);
             // The cases before this one ended in success and so left 1 here; the file would not
             // be looked at again without clearing it.
             sysdb_present = 0;
         },
         [] { unsetenv("SYSDB_PRESENCE_FILE"); }, "sysdb_bind", STATUS_LOCAL, true},
        {"bind fails",
         [](reginfo *) { plat_fault_fail("_sysdb_bind", 1, SYSDB_ERR_BACKEND); }, [] {},
         "sysdb_bind", STATUS_LOCAL, true},
        {"connection id fails",
         [](reginfo *) { plat_fault_fail("sysdb_conn_to_coid", 1, SYSDB_ERR_BACKEND); }, [] {},
         "conn_to_coid", SYSDB_ERR_BACKEND, true},
        {"shared connection lost before it was used",
         [](reginfo *) {
             // The id put in place is not zero, so the worker takes it over without binding and
             // first notices the loss when it asks for the connection id. That is why the reason
             // is conn_to_coid.
             uint64_t c = 0;
             ASSERT_EQ(_sysdb_bind(&c, g_path_LR, 50), 0u);
             set_shared(c, 0);
             ASSERT_EQ(sysdb_test_break_connection(c), 0u);
         },
         [] {}, "conn_to_coid", SYSDB_ERR_CONN_LOST, true},
        {"notification registration fails",
         [](reginfo *) { plat_fault_fail("_sysdb_register_notification", 1, SYSDB_ERR_NOMEM); },
         [] {}, "sysdb_register_notification", DEBUG_ERR_SYSDB, true},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        reginfo *r = record("foo/", &ev_a);
        r->cm->skip_first = 0;
        syslog_test_log_clear();
        c.arm(r);
        int32_t rc = work(r);
        // Has to come before the checks, because on_active_list() and shared_lr() take the very
        // locks that some cases hold.
        c.disarm();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(r->cm->status, c.status);
        EXPECT_EQ(r->cm->skip_first, 0u);
        EXPECT_EQ(r->connid, 0u);
        EXPECT_EQ(r->state & SYSDB_REGISTERED, 0u);
        // Only the busy list stops the worker before it joins. It joins before it asks for a
        // connection, so every later failure leaves the record on the list.
        EXPECT_EQ(on_active_list(r), c.active_after);
        EXPECT_EQ(logged_severity(failed_line(c.reason)), LOG_TRACE);
        // Busy is not worth a message; the caller's retry is the answer.
        EXPECT_EQ(syslog_test_log_find("failed to trywrlock"), -1);
        EXPECT_EQ(sysdb_test_registration_count(), 0u);

        // Nothing about the record is repaired in between, so this call starts from exactly what
        // the failure left. The state and the single registration show that a record already on
        // the list is taken as it is.
        int32_t again = work(r);
        EXPECT_GT(again, 0);
        EXPECT_EQ(r->state, ON_ACTIVE_LIST | SYSDB_REGISTERED);
        EXPECT_EQ(r->connid, shared_lr());
        EXPECT_EQ(sysdb_test_registration_count(), 1u);

        // Each case starts from an empty sysdb.
        sysdb_test_reset();
        set_shared(0, 0);
        // Resetting the sysdb does not touch the library's own list, so the record is taken off by
        // hand. The next case makes a new record for the same event.
        pthread_rwlock_wrlock(&debug_registrations_lock);
        dbg::list_unlink(&debug_registrations, r);
        pthread_rwlock_unlock(&debug_registrations_lock);
        r->state = 0;
        r->connid = 0;
    }
}

TEST_F(SysdbBind, ConnectionLockWaitIsAnnouncedUnderTheWorkersName) {
    reginfo *r = record("foo/", &ev_a);
    // The mutex checks for errors, so the worker's attempt on this same thread is refused and
    // returns instead of waiting for ever.
    pthread_mutex_lock(&debug_connid_lock);
    EXPECT_EQ(work(r), -1);
    pthread_mutex_unlock(&debug_connid_lock);
    uint32_t line = 0;
    const char *name = ptd_test_last_name(&line);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "debug_registration");
    EXPECT_GT(line, 0u);
    // The failure road too has to take back the name it announced, or the thread would keep
    // looking as if it waited.
    EXPECT_EQ(ptd_test_set_count(), ptd_test_unset_count());
}

TEST_F(SysdbBind, AbsentSysdbIsTestedAgainOnEveryCall) {
    PresenceFile file;
    setenv("SYSDB_PRESENCE_FILE", file.path, 1);
    reginfo *r = record("foo/", &ev_a);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(work(r), -1);
        // Absence is not remembered. Only a positive answer is kept, which lets a sysdb that
        // appears later be found without a restart.
        EXPECT_EQ(sysdb_present, 0);
    }
    EXPECT_EQ(plat_call_count("_sysdb_bind"), 0u);
    EXPECT_EQ(syslog_test_log_count_matching("-- FAILED (sysdb_bind)"), 3u);

    file.create();
    EXPECT_GT(work(r), 0);
    EXPECT_EQ(sysdb_present, 1);
}

// ---------------------------------------------------------------------------
// Connections and registrations the record brings along

TEST_F(SysdbBind, DirectRegistrationIsReplacedNotDoubled) {
    // debug_register without a handle registers on the shared connection
    // directly; the worker's own registration must take its place.
    reginfo *r = record("foo/", &ev_a);
    const uint64_t c = regtest::register_directly(r);
    ASSERT_NE(c, 0u);
    uint32_t direct = r->notify_handle;
    ASSERT_EQ(sysdb_test_registration_count(), 1u);

    ASSERT_GT(work(r), 0);
    // A count of one would also fit a worker that left the direct registration alone; the changed
    // handle shows that it was replaced.
    EXPECT_NE(r->notify_handle, direct);
    EXPECT_EQ(sysdb_test_registration_count(), 1u);
    EXPECT_NE(sysdb_notification_unregister(c, direct), 0u);  // already gone
}

TEST_F(SysdbBind, RegistrationOnAReplacedConnectionMovesToTheNewOne) {
    reginfo *r = record("foo/", &ev_a);
    ASSERT_GT(work(r), 0);
    uint64_t old = r->connid;

    // Another record bound a new shared connection meanwhile.
    uint64_t fresh = 0;
    ASSERT_EQ(_sysdb_bind(&fresh, g_path_LR, 50), 0u);
    set_shared(fresh, 0);
    ASSERT_GT(work(r), 0);
    EXPECT_EQ(r->connid, fresh);
    // Two calls in all with one registration left mean that the one on the old connection was
    // ended when the record moved.
    EXPECT_EQ(plat_call_count("_sysdb_register_notification"), 2u);
    EXPECT_EQ(sysdb_test_registration_count(), 1u);
    EXPECT_EQ(r->state, ON_ACTIVE_LIST | SYSDB_REGISTERED);
    _sysdb_unbind(old);
}

TEST_F(SysdbBind, SharedConnectionSetDuringTheBindIsUsed) {
    // The bind happens under debug_connid_lock, so a shared connection set
    // meanwhile can only come from outside the library; it still wins and
    // the fresh one is released.
    reginfo *r = record("foo/", &ev_a);
    uint64_t theirs = 0;
    ASSERT_EQ(_sysdb_bind(&theirs, g_path_LR, 50), 0u);
    set_shared(theirs, 0);
    ASSERT_GT(work(r), 0);
    EXPECT_EQ(r->connid, theirs);
    // Just one connection is open: the record uses the one that was set, and the catalogue's own
    // has been closed again.
    EXPECT_EQ(sysdb_test_conn_count(), 1u);
}

// ---------------------------------------------------------------------------
// Publication walk

TEST_F(SysdbBind, PublishesMarkedRequestsAndClearsTheMark) {
    reginfo *r = record("foo/", &ev_a);
    ev_a.next = &ev_b;
    request(&ev_a, 1);
    debug_request *done = request(&ev_a, 2);
    // Stands for a request that was published earlier. The walk passes over it, so three requests
    // give two items.
    done->publish = 0;
    request(&ev_b, 3, "vty1");
    ASSERT_GT(work(r), 0);
    EXPECT_EQ(marked(&ev_a) + marked(&ev_b), 0u);
    EXPECT_EQ(sysdb_test_count("/debug/&&/LR/"), 2u);
    // The two requests, and the catalogue's item of each flag.
    EXPECT_EQ(plat_call_count("sysdb_item_set"), 2u + 2u);
    EXPECT_EQ(sysdb_test_count(DEBUG_CATALOG_ROOT), 2u);
}

TEST_F(SysdbBind, WalkIsBoundedTo501RequestsInAll) {
    // 600 marked requests over three events: the bound counts across the
    // events, so the third event is cut after 101.
    reginfo *r = record("foo/", &ev_a);
    ev_a.next = &ev_b;
    ev_b.next = &ev_c;
    // The values 0 to 199 differ within each event, so every published request becomes an item of
    // its own and the items can be counted.
    for (uint32_t i = 0; i < 200; i++) request(&ev_a, i);
    for (uint32_t i = 0; i < 200; i++) request(&ev_b, i);
    for (uint32_t i = 0; i < 200; i++) request(&ev_c, i);

    ASSERT_GT(work(r), 0);
    EXPECT_EQ(marked(&ev_a), 0u);
    EXPECT_EQ(marked(&ev_b), 0u);
    // The first two events use up 400 of the 501, which leaves 101 for this one, and 200 less 101
    // are still marked.
    EXPECT_EQ(marked(&ev_c), 99u);
    uint32_t i = 0;
    for (debug_request *q = ev_c.requests; q != nullptr; q = q->next, i++)
        EXPECT_EQ(q->publish, i < 101 ? 0u : 1u) << "request " << i;
    EXPECT_EQ(sysdb_test_count("/debug/&&/LR/"), 501u);
    EXPECT_EQ(logged_severity("Max request reached\n"), LOG_CORRUPT);
    // The registration goes on regardless.
    EXPECT_EQ(r->state, ON_ACTIVE_LIST | SYSDB_REGISTERED);
    EXPECT_EQ(sysdb_test_registration_count(), 1u);

    // The bound holds on every run: the walk starts at the head again.
    syslog_test_log_clear();
    // The bound counts requests visited and not requests published: the first 501 have no mark any
    // more, yet they fill the second run as well, and the last 99 are not reached.
    ASSERT_GT(work(r), 0);
    EXPECT_EQ(logged_severity("Max request reached\n"), LOG_CORRUPT);
    EXPECT_EQ(sysdb_test_registration_count(), 1u);
}

TEST_F(SysdbBind, WalkBoundIsExact) {
    struct Case {
        uint32_t requests;
        bool cut;
    };
    // With 501 requests all are published and nothing is logged; with 502 the last one keeps its
    // mark and the bound is reported.
    for (Case c : {Case{501, false}, Case{502, true}}) {
        SCOPED_TRACE(c.requests);
        reginfo *r = record("foo/", &ev_a);
        for (uint32_t i = 0; i < c.requests; i++) request(&ev_a, i);
        syslog_test_log_clear();
        ASSERT_GT(work(r), 0);
        EXPECT_EQ(marked(&ev_a), c.cut ? 1u : 0u);
        EXPECT_EQ(syslog_test_log_find("Max request reached") >= 0, c.cut);
        sysdb_test_reset();
        set_shared(0, 0);
        // The record stays on the active list until TearDown, so it must not go on naming a
        // connection that the reset has ended.
        r->state &= ~SYSDB_REGISTERED;
        r->connid = 0;
        // The next case builds its list from nothing. The requests dropped here are still held by
        // requests_ and are freed with the rest.
        ev_a.requests = nullptr;
    }
}

TEST_F(SysdbBind, WalkIsBoundedTo501Events) {
    struct Case {
        size_t events;
        bool cut;
    };
    for (Case c : {Case{501, false}, Case{502, true}}) {
        SCOPED_TRACE(c.events);
        // Sized once and not grown afterwards, because the events point at each other inside it.
        std::vector<debug_event> chain(c.events);
        for (size_t i = 0; i < chain.size(); i++) {
            chain[i] = DEBUG_EVENT_INIT("many", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32);
            chain[i].next = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
        }
        // The last event's request is published only when the walk gets
        // there.
        debug_request *last = request(&chain.back(), 9);
        reginfo *r = record("many/", &chain[0]);
        syslog_test_log_clear();
        ASSERT_GT(work(r), 0);
        // The 501st event is still visited and its request published; with 502 events the walk
        // stops one short of the last.
        EXPECT_EQ(last->publish, c.cut ? 1u : 0u);
        EXPECT_EQ(syslog_test_log_find("Max events reached") >= 0, c.cut);
        if (c.cut) {
            EXPECT_EQ(logged_severity("Max events reached\n"), LOG_CORRUPT);
        }
        EXPECT_EQ(r->state, ON_ACTIVE_LIST | SYSDB_REGISTERED);
        // The chain ends with this round, while the record stays on the active list and the
        // request in requests_. The links are cut so that neither the list nor the teardown can
        // follow a pointer into freed memory.
        chain.back().requests = nullptr;
        r->events = nullptr;
        sysdb_test_reset();
        set_shared(0, 0);
    }
}

TEST_F(SysdbBind, SelfLoopedFirstEventIsCut) {
    reginfo *r = record("foo/", &ev_a);
    request(&ev_a, 5);
    // Made after record(), which would have stopped at such an event without setting its owner.
    ev_a.next = &ev_a;
    ASSERT_GT(work(r), 0);
    // The worker mends the list itself by ending it at the looping event, and still publishes that
    // event's request.
    EXPECT_EQ(ev_a.next, nullptr);
    EXPECT_EQ(logged_severity("Corruption happened, avoided infinite loop of events\n"), LOG_CORRUPT);
    EXPECT_EQ(marked(&ev_a), 0u);
    EXPECT_EQ(r->state, ON_ACTIVE_LIST | SYSDB_REGISTERED);
}

TEST_F(SysdbBind, SelfLoopedRequestIsCutAndEndsTheWalk) {
    reginfo *r = record("foo/", &ev_a);
    ev_a.next = &ev_b;
    debug_request *q = request(&ev_a, 5);
    // Set after the request was appended, so that the append itself works on a sound list.
    q->next = q;
    debug_request *later = request(&ev_b, 6);
    ASSERT_GT(work(r), 0);
    EXPECT_EQ(q->next, nullptr);
    EXPECT_EQ(q->publish, 0u);
    EXPECT_EQ(later->publish, 1u);  // the walk ended at the loop
    EXPECT_EQ(logged_severity("Corruption happened, avoided infinite loop of request\n"), LOG_CORRUPT);
    EXPECT_EQ(r->state, ON_ACTIVE_LIST | SYSDB_REGISTERED);

    // The loop was cut by the first call, so this walk gets past the first event and publishes the
    // request that had been left behind.
    ASSERT_GT(work(r), 0);
    EXPECT_EQ(later->publish, 0u);
}

TEST_F(SysdbBind, FailedPublicationEndsTheWalkButNotTheRegistration) {
    reginfo *r = record("foo/", &ev_a);
    debug_request *q1 = request(&ev_a, 1);
    debug_request *q2 = request(&ev_a, 2);
    debug_request *q3 = request(&ev_a, 3);
    // The catalogue's items go through the same call. The second one is q2's because the requests
    // are published before the catalogue.
    plat_fault_fail("sysdb_item_set", 2, SYSDB_ERR_BACKEND);
    ASSERT_GT(work(r), 0);
    EXPECT_EQ(q1->publish, 0u);
    EXPECT_EQ(q2->publish, 1u);
    EXPECT_EQ(q3->publish, 1u);
    EXPECT_EQ(sysdb_test_count("/debug/&&/LR/"), 1u);
    EXPECT_EQ(r->state, ON_ACTIVE_LIST | SYSDB_REGISTERED);

    // The fault strikes once. The two requests that kept their marks are published now, and q1 is
    // not set again, which gives three items.
    ASSERT_GT(work(r), 0);
    EXPECT_EQ(marked(&ev_a), 0u);
    EXPECT_EQ(sysdb_test_count("/debug/&&/LR/"), 3u);
}

// ---------------------------------------------------------------------------
// "debug all" items

struct AllCase {
    // The flags of the event under test. Without the debug-all flag nothing happens; with it the
    // boolean type decides between an item and a complaint.
    uint32_t flags;
    bool item;
    bool complaint;
};

TEST_F(SysdbBind, DebugAllItemsNeedBoolean) {
    const AllCase cases[] = {
        {DEBUG_FLAG_DEBUG_ALL | DEBUG_TYPE_BOOLEAN, true, false},
        {DEBUG_FLAG_DEBUG_ALL | DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32, true, false},
        {DEBUG_FLAG_DEBUG_ALL | DEBUG_TYPE_UINT32, false, true},
        {DEBUG_TYPE_BOOLEAN, false, false},
    };
    for (const AllCase &c : cases) {
        SCOPED_TRACE(c.flags);
        sysdb_test_reset();
        syslog_test_log_clear();
        debug_event ev = DEBUG_EVENT_INIT("everything", c.flags);
        // The answer is 0 in every row: an event of the wrong type is logged and passed over, and
        // does not count as a failure.
        EXPECT_EQ(check_for_debug_all("foo/", &ev), 0u);
        uint32_t type = 0, value = 0, length = 0;
        // The registration's path follows "/all_debug" with nothing in between, so "foo/" and
        // "everything" give "/all_debugfoo/everything".
        uint32_t rc = sysdb_item_get(0, "/all_debugfoo/everything", &type, &value, sizeof value, &length);
        EXPECT_EQ(rc == 0, c.item);
        if (c.item) {
            EXPECT_EQ(type, SYSDB_TYPE_UINT32);
            EXPECT_EQ(value, 1u);
            EXPECT_EQ(length, 4u);
        }
        EXPECT_EQ(sysdb_test_count("/all_debugfoo/"), c.item ? 1u : 0u);
        const char *complaint =
            "check_for_debug_all: foo/everything type should be BOOLEAN for debug all support";
        // A severity of -1 means that no such line was logged.
        EXPECT_EQ(logged_severity(complaint), c.complaint ? LOG_FAIL : -1);
        EXPECT_EQ(sysdb_test_conn_count(), 0u);  // its own connection is released
    }
}

TEST_F(SysdbBind, WorkerPublishesTheDebugAllItems) {
    debug_event all = DEBUG_EVENT_INIT("everything", DEBUG_FLAG_DEBUG_ALL | DEBUG_TYPE_BOOLEAN);
    ev_a.next = &all;
    reginfo *r = record("foo/", &ev_a);
    ASSERT_GT(work(r), 0);
    EXPECT_EQ(sysdb_test_count("/all_debugfoo/everything"), 1u);
    // The event is a local of this test, so it is unlinked before it goes out of scope.
    ev_a.next = nullptr;
}

TEST_F(SysdbBind, DebugAllFailures) {
    debug_event one = DEBUG_EVENT_INIT("one", DEBUG_FLAG_DEBUG_ALL | DEBUG_TYPE_BOOLEAN);
    debug_event two = DEBUG_EVENT_INIT("two", DEBUG_FLAG_DEBUG_ALL | DEBUG_TYPE_BOOLEAN);
    one.next = &two;

    // A bind failure ends the walk: the later event is not visited.
    plat_fault_fail("_sysdb_bind", 1, SYSDB_ERR_BACKEND);
    EXPECT_EQ(check_for_debug_all("foo/", &one), DEBUG_ERR_SYSDB);
    EXPECT_EQ(sysdb_test_count("/all_debugfoo/"), 0u);
    EXPECT_EQ(plat_call_count("_sysdb_bind"), 1u);

    // A failed item is logged and the next event still gets its own.
    plat_fault_clear();
    plat_fault_fail("sysdb_item_set", 1, SYSDB_ERR_BACKEND);
    EXPECT_EQ(check_for_debug_all("foo/", &one), 0u);
    // The message names the common part of the path and not the event whose item failed.
    std::string text = std::string("check_for_debug_all: Unable to create tuple '/all_debugfoo/' - ") +
                       verr_strerror(SYSDB_ERR_BACKEND);
    EXPECT_EQ(logged_severity(text), LOG_FAIL);
    EXPECT_EQ(sysdb_test_count("/all_debugfoo/one"), 0u);
    EXPECT_EQ(sysdb_test_count("/all_debugfoo/two"), 1u);

    // A failed unbind is only logged.
    plat_fault_fail("_sysdb_unbind", 1, SYSDB_ERR_BACKEND);
    syslog_test_log_clear();
    EXPECT_EQ(check_for_debug_all("foo/", &one), 0u);
    EXPECT_EQ(logged_severity(std::string("sysdb_unbind failed - ") + verr_strerror(SYSDB_ERR_BACKEND)),
              LOG_FAIL);

    // Absent: nothing is bound.
    PresenceFile missing;
    setenv("SYSDB_PRESENCE_FILE", missing.path, 1);
    // The binds above found the sysdb present and that answer is kept, so it has to be cleared
    // before the missing file counts.
    sysdb_present = 0;
    plat_call_count_reset();
    EXPECT_EQ(check_for_debug_all("foo/", &one), DEBUG_ERR_SYSDB);
    EXPECT_EQ(plat_call_count("_sysdb_bind"), 0u);
}

// ---------------------------------------------------------------------------
// The small operations

TEST_F(SysdbBind, RegisterAndUnregister) {
    reginfo *r = record("foo/", &ev_a);
    // Bound by hand, because debug_sysdb_register() works on the connection already in the record
    // and does not make one.
    ASSERT_EQ(_sysdb_bind(&r->connid, g_path_LR, 50), 0u);
    EXPECT_EQ(debug_sysdb_register(r, 0), 0u);
    EXPECT_EQ(sysdb_test_registration_count(), 1u);

    r->state = SYSDB_REGISTERED;
    // Kept aside because unregistering clears the record's copy, while the connection stays open
    // and is used again below.
    uint64_t conn = r->connid;
    debug_sysdb_unregister(r);
    EXPECT_EQ(r->connid, 0u);
    EXPECT_EQ(r->state, SYSDB_REGISTERED);  // state belongs to the caller
    EXPECT_EQ(sysdb_test_registration_count(), 0u);
    EXPECT_EQ(sysdb_test_conn_count(), 1u);  // not unbound

    // Without a connection nothing is called.
    plat_call_count_reset();
    debug_sysdb_unregister(r);
    EXPECT_EQ(plat_call_count("sysdb_notification_unregister"), 0u);

    // A failing unregister still forgets the connection.
    r->connid = conn;
    ASSERT_EQ(debug_sysdb_register(r, 0), 0u);
    plat_fault_fail("sysdb_notification_unregister", 1, SYSDB_ERR_BACKEND);
    debug_sysdb_unregister(r);
    EXPECT_EQ(r->connid, 0u);

    r->connid = conn;
    plat_fault_fail("_sysdb_register_notification", 1, SYSDB_ERR_NOMEM);
    EXPECT_EQ(debug_sysdb_register(r, 0), DEBUG_ERR_SYSDB);
    r->connid = 0;
}

TEST_F(SysdbBind, UnregisterOnALostConnection) {
    // The registration ends also when its connection is lost; the
    // connection itself is left to the loss handler.
    reginfo *r = record("foo/", &ev_a);
    ASSERT_GT(work(r), 0);
    uint64_t lost = r->connid;
    ASSERT_EQ(sysdb_test_break_connection(lost), 0u);
    plat_call_count_reset();
    debug_sysdb_unregister(r);
    EXPECT_EQ(r->connid, 0u);
    EXPECT_EQ(plat_call_count("sysdb_notification_unregister"), 1u);
    EXPECT_EQ(plat_call_count("_sysdb_unbind"), 0u);
    EXPECT_EQ(shared_lr(), lost);
    EXPECT_EQ(sysdb_test_registration_count(), 0u);
}

TEST_F(SysdbBind, AbsentSysdbAnswersEachOperationsCode) {
    PresenceFile missing;
    setenv("SYSDB_PRESENCE_FILE", missing.path, 1);
    reginfo *r = record("foo/", &ev_a);
    uint64_t conn = 0;

    EXPECT_FALSE(debug_sysdb_is_present());
    EXPECT_EQ(debug_bind_path(&conn, g_path_LR, 50, missing.path), SYSDB_ERR_ABSENT);
    // Without a path of its own the bind goes by the file that the environment names, which is
    // missing as well.
    EXPECT_EQ(debug_bind_path(&conn, g_path_LR, 50, nullptr), SYSDB_ERR_ABSENT);
    EXPECT_EQ(debug_sysdb_register(r, 0), DEBUG_ERR_SYSDB);
    // The id is made up. The log gives the absent code and not that of an unknown connection, so
    // presence is tested before the id is used.
    debug_sysdb_unbind(1);
    EXPECT_EQ(logged_severity(std::string("sysdb_unbind failed - ") + verr_strerror(SYSDB_ERR_ABSENT)),
              LOG_FAIL);
    EXPECT_EQ(plat_call_count("_sysdb_bind"), 0u);
    EXPECT_EQ(plat_call_count("_sysdb_register_notification"), 0u);
    EXPECT_EQ(plat_call_count("_sysdb_unbind"), 0u);
}

TEST_F(SysdbBind, PresenceIsOnceSet) {
    PresenceFile file;
    setenv("SYSDB_PRESENCE_FILE", file.path, 1);
    EXPECT_FALSE(debug_sysdb_is_present());
    file.create();
    EXPECT_TRUE(debug_sysdb_is_present());
    unlink(file.path);
    // The file is gone but the answer stands: once the sysdb was found, the file is not looked at
    // again.
    EXPECT_TRUE(debug_sysdb_is_present());
    EXPECT_EQ(sysdb_present, 1);
}

TEST_F(SysdbBind, BindPathUsesTheGivenPresenceFile) {
    PresenceFile file;
    file.create();
    // The sysdb itself looks at its default file, which is there.
    uint64_t conn = 0;
    EXPECT_EQ(debug_bind_path(&conn, g_path_ADMIN, 50, file.path), 0u);
    EXPECT_NE(conn, 0u);
    // A path given by the caller sets the same remembered answer as the default one, so a later
    // test of presence agrees with it.
    EXPECT_EQ(sysdb_present, 1);
    _sysdb_unbind(conn);

    plat_fault_fail("_sysdb_bind", 1, SYSDB_ERR_PATH_TOO_LONG);
    // The caller gets the bind's own code unchanged, whereas the connect worker reduces a failed
    // bind to its local status.
    EXPECT_EQ(debug_bind_path(&conn, g_path_ADMIN, 50, nullptr), SYSDB_ERR_PATH_TOO_LONG);
}

TEST_F(SysdbBind, UnbindLogsAFailure) {
    uint64_t conn = 0;
    ASSERT_EQ(_sysdb_bind(&conn, g_path_LR, 50), 0u);
    debug_sysdb_unbind(conn);
    EXPECT_EQ(sysdb_test_conn_count(), 0u);
    EXPECT_EQ(syslog_test_log_find("sysdb_unbind failed"), -1);

    debug_sysdb_unbind(conn);  // no longer known
    EXPECT_EQ(logged_severity(std::string("sysdb_unbind failed - ") +
                              verr_strerror(SYSDB_ERR_UNKNOWN_CONN)),
              LOG_FAIL);
}

TEST(RetryReasons, TextsByNumber) {
    const char *expected[] = {
        "skipping registration first time",
        "trylock failed for updating debug_registrations",
        "sysdb_bind",
        "conn_to_coid",
        "trylock failed for syncing to sysdb",
        "sysdb_register_notification",
    };
    // Compared by position, so a reason put in the middle would shift the number of each one after
    // it.
    for (int i = 0; i < 6; i++) EXPECT_STREQ(debug_retry_reasons[i], expected[i]) << i;
}

}  // namespace
