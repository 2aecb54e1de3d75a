// Notification handling: context checks, process and job filtering, the
// flag-path rule, byte order of client-type values, condition routing, and
// debug_sysdb_special's checks.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc.h"
#include "guard.h"
#include "internal.h"
#include "list.h"
#include "test_hooks.h"
#include "platform/test/fault.h"
#include "platform/test/sysdb_ctl.h"
#include "platform/test/syslog_ctl.h"

namespace {

// Gives -1 when the captured log has no match, so one comparison with LOG_FAIL checks both that
// the line was logged and at which severity.
int logged_severity(const char *text) {
    int i = syslog_test_log_find(text);
    if (i < 0) return -1;
    int severity = -1;
    syslog_test_log_line(static_cast<uint32_t>(i), &severity);
    return severity;
}

// Walks the chain without taking the event's lock. That suits the fixture tests, where the
// notification runs on the test's own thread; the road test at the end, which is served from
// another thread, takes the lock itself.
size_t count_requests(const debug_event *ev) {
    size_t n = 0;
    for (const debug_request *r = ev->requests; r != nullptr; r = r->next) ++n;
    return n;
}

// A flag registration made by hand, so that the handler is tested on its own.
struct Registration {
    reginfo rec{};
    // Stays null until put_on() runs. The destructor reads it to tell whether there is anything to
    // unlink, so a registration that was put on no list can be destroyed as well.
    reginfo **list = nullptr;
    pthread_rwlock_t *list_lock = nullptr;

    // The mutex checks are EXPECT and not ASSERT because gtest's fatal assertions return from the
    // function, which a constructor does not allow.
    Registration(uint32_t kind, debug_event *events) {
        rec.kind = kind;
        rec.events = events;
        EXPECT_EQ(debug_mutex_init(&rec.lock, "test", __LINE__), DEBUG_OK);
        EXPECT_EQ(debug_mutex_init(&rec.reg_lock, "test", __LINE__), DEBUG_OK);
    }
    // Remembers the head and its lock so that the destructor can undo the link. The list then
    // holds the address of rec, so the object must stay where it is until it is destroyed. The
    // caller must not hold the lock already.
    void put_on(reginfo **head, pthread_rwlock_t *lock) {
        list = head;
        list_lock = lock;
        auto g = dbg::write_lock(lock, "test", __LINE__);
        dbg::list_push(head, &rec);
    }
    // Unlinks before destroying the mutexes: while rec is on a global list, another walker could
    // reach it and try to take a lock that is gone. The inner block gives the list lock back
    // before the mutexes go.
    ~Registration() {
        if (list != nullptr) {
            auto g = dbg::write_lock(list_lock, "test", __LINE__);
            dbg::list_unlink(list, &rec);
        }
        debug_mutex_destroy(&rec.lock, "test", __LINE__);
        debug_mutex_destroy(&rec.reg_lock, "test", __LINE__);
    }
};

// Member order matters here. The registrations are declared after the events they point to, so
// they are destroyed first and leave the global lists while the events still exist.
class Notify : public ::testing::Test {
protected:
    // Chain: generic (boolean), counter (uint32), handle (client type),
    // names (string), a nameless event.
    debug_event generic = DEBUG_EVENT_INIT("generic", DEBUG_TYPE_BOOLEAN);
    debug_event counter = DEBUG_EVENT_INIT("counter", DEBUG_TYPE_UINT32);
    debug_event handle = DEBUG_EVENT_INIT("handle", DEBUG_TYPE_HANDLE);
    debug_event names = DEBUG_EVENT_INIT("names", DEBUG_TYPE_STRING);
    // Sits last with a null name, so a path that matches no event makes the search step over it
    // before giving up.
    debug_event nameless = DEBUG_EVENT_INIT(nullptr, DEBUG_TYPE_MASK);

    // The three registrations share one event chain and differ in list membership alone: active
    // list, pending list, none. A different outcome between them therefore comes from the context
    // check.
    Registration active{REG_KIND_FLAGS, &generic};
    Registration pending{REG_KIND_FLAGS, &generic};
    Registration stray{REG_KIND_FLAGS, &generic};

    uint32_t one = 1;

    void SetUp() override {
        // A terminal still known here was left behind by an earlier test. The assertion is fatal,
        // so the test body is skipped instead of failing on somebody else's leftovers.
        ASSERT_EQ(known_tty_count, 0u);
        generic.next = &counter;
        counter.next = &handle;
        handle.next = &names;
        names.next = &nameless;
        active.put_on(&debug_registrations, &debug_registrations_lock);
        pending.put_on(&pending_debug_registrations, &pending_debug_registrations_lock);
        plat_fault_clear();
        debug_test_alloc_reset();
        syslog_test_capture_log(1);
        syslog_test_log_clear();
        debug_fill_identity();
    }

    void TearDown() override {
        // Allocation faults are cleared first, so that a test which ended early cannot disturb the
        // freeing below.
        debug_test_alloc_reset();
        // Starting at generic frees the requests of the whole chain, counter and handle included.
        // Once they are gone no terminal may remain known, which the next line checks.
        EXPECT_EQ(debug_free_requests_internal(&generic), DEBUG_OK);
        EXPECT_EQ(known_tty_count, 0u);
        syslog_test_capture_log(0);
        syslog_test_log_clear();
        plat_fault_clear();
    }

    // Goes in by debug_handle_notify, so the context check and the value handling both run. Tests
    // that call debug_handle_notify_item directly get past the context check; the unlisted
    // condition registration further down relies on that.
    uint32_t notify(reginfo *r, uint32_t event, const char *item, uint32_t data_type,
                    void *prev, void *new_value) {
        sysdb_notification n{};
        n.item = item;
        n.event = event;
        n.data_type = data_type;
        n.prev_value = prev;
        n.new_value = new_value;
        // Four bytes fit the integers and client values passed through this helper. A string needs
        // its real length, so the condition test fills in its own notification.
        n.prev_length = n.new_length = 4;
        return debug_handle_notify(&n, r);
    }
    uint32_t set_on(reginfo *r, const std::string &item) {
        return notify(r, SYSDB_EVENT_CREATED, item.c_str(), SYSDB_TYPE_UINT32, nullptr, &one);
    }
};

// ---------------------------------------------------------------------------
// Context

TEST_F(Notify, ContextOnEitherListIsServed) {
    EXPECT_EQ(set_on(&active.rec, "LR/__TTY__t1/__RACK__0/generic/1"), DEBUG_OK);
    // The terminal differs from the first call because both registrations lead to the same event:
    // two terminals give two requests, where a repeat could be reported as a duplicate.
    EXPECT_EQ(set_on(&pending.rec, "LR/__TTY__t2/__RACK__0/generic/1"), DEBUG_OK);
    EXPECT_EQ(count_requests(&generic), 2u);
    EXPECT_EQ(syslog_test_log_count(), 0u);
}

TEST_F(Notify, ContextOnNeitherListIsDropped) {
    // The registration itself is well formed and has the usual events; being on neither list is
    // its one defect. The refusal has to leave the events alone and name the whole item in the
    // log.
    EXPECT_EQ(set_on(&stray.rec, "LR/__TTY__t1/__RACK__0/generic/1"), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(generic.requests, nullptr);
    EXPECT_EQ(logged_severity("debug_handle_notify: Invalid context in sysdb notification for "
                              "tuple LR/__TTY__t1/__RACK__0/generic/1"),
              LOG_FAIL);
    EXPECT_EQ(debug_handle_notify(nullptr, &active.rec), DEBUG_ERR_INVALID_ARG);
    sysdb_notification n{};
    EXPECT_EQ(debug_handle_notify(&n, nullptr), DEBUG_ERR_INVALID_ARG);
}

// This thread holds the active list's lock for writing, so the read lock
// fails (the lock reports the deadlock) and the notification is dropped.
TEST_F(Notify, RegistryLockFailureDropsTheNotification) {
    ASSERT_EQ(pthread_rwlock_wrlock(&debug_registrations_lock), 0);
    uint32_t rc = set_on(&active.rec, "LR/__TTY__t1/__RACK__0/generic/1");
    // Unlocked before the checks because the repeated notification below needs the read lock, and
    // the registrations take this lock for writing when they are destroyed.
    pthread_rwlock_unlock(&debug_registrations_lock);
    EXPECT_EQ(rc, DEBUG_ERR_LOCK);
    EXPECT_EQ(generic.requests, nullptr);
    EXPECT_EQ(logged_severity("failed to rdlock rwlock"), LOG_FAIL);
    // The registration's lock was given back.
    EXPECT_EQ(set_on(&active.rec, "LR/__TTY__t1/__RACK__0/generic/1"), DEBUG_OK);
}

TEST_F(Notify, UnparsableItemChangesNothing) {
    // This name has neither the LR/ prefix nor a rack field. A null item and a null registration
    // give the same error code as an unparsable name.
    EXPECT_EQ(debug_handle_notify_item(SYSDB_EVENT_CREATED, "__TTY__t1/generic/1", nullptr, &one,
                                       SYSDB_TYPE_UINT32, &active.rec),
              DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_handle_notify_item(SYSDB_EVENT_CREATED, nullptr, nullptr, &one,
                                       SYSDB_TYPE_UINT32, &active.rec),
              DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_handle_notify_item(SYSDB_EVENT_CREATED, "LR/__TTY__t/__RACK__0/generic/1",
                                       nullptr, &one, SYSDB_TYPE_UINT32, nullptr),
              DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(generic.requests, nullptr);
    EXPECT_EQ(syslog_test_log_count(), 0u) << "nothing is logged for a bad item";
    // The library's own state items hold no rack and do not parse either.
    EXPECT_EQ(set_on(&active.rec, "__TTY__con0_0_0/__PROC__1/generic/1"), DEBUG_OK);
    // DEBUG_OK from debug_handle_notify does not prove that a request was made, so the list is
    // checked too. The item-level call reports an unparsable name as DEBUG_ERR_INVALID_ARG
    // instead.
    EXPECT_EQ(generic.requests, nullptr);
}

// ---------------------------------------------------------------------------
// Process and job

TEST_F(Notify, ProcessAndJobFilter) {
    ASSERT_NE(debug_pid, 0);
    const std::string pid = std::to_string(debug_pid);
    const std::string other_pid = std::to_string(debug_pid + 1);
    const std::string name = debug_proc_name;
    ASSERT_FALSE(name.empty());
    const uint32_t saved_job = debug_job_id;
    // Pinned to a known number so that the table can hold a matching job (77), a different one
    // (78) and 0, which is accepted whatever the current job is. This is a global, so it is put
    // back at the end; the loop uses non-fatal checks and cannot skip that step.
    debug_job_id = 77;

    // The fields go between the rack and the flag path. An empty string means the item names no
    // process and no job, and so applies. When both are named, both must match: the right name
    // with job 78 is filtered out, and so is the wrong pid with job 77.
    struct Case {
        std::string fields;
        bool applied;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"__PROC__" + pid + "/", true},
        {"__PROC__" + name + "/", true},
        {"__PROC__" + other_pid + "/", false},
        {"__PROC__not_" + name + "/", false},
        {"__JID__77/", true},
        {"__JID__78/", false},
        {"__JID__0/", true},
        {"__PROC__" + name + "/__JID__78/", false},
        {"__PROC__" + other_pid + "/__JID__77/", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        const std::string item = "LR/__TTY__t1/__RACK__0/" + c.fields + "generic/1";
        // A filtered item also returns DEBUG_OK, since being meant for another process is no
        // error. The request count is what separates the two outcomes.
        EXPECT_EQ(debug_handle_notify_item(SYSDB_EVENT_CREATED, item.c_str(), nullptr, &one,
                                           SYSDB_TYPE_UINT32, &active.rec),
                  DEBUG_OK);
        EXPECT_EQ(count_requests(&generic), c.applied ? 1u : 0u);
        // Each case must start from an empty event, or the next matching item would meet the
        // request left by this one.
        debug_free_requests_internal(&generic);
    }
    debug_job_id = saved_job;
}

// ---------------------------------------------------------------------------
// Which event

struct PathCase {
    const char *path;
    uint32_t code;
    const char *target;  // name of the event that gets the request
};

// An event matches when the path ends in its name and that ending starts the path or follows a
// slash. "a/b/generic" matches, as a slash stands before "generic"; "a/bgeneric" does not, because
// the character before it is 'b'. "generic/a" ends in something else, and "eneric" is shorter than
// the name.
TEST_F(Notify, FlagPathRule) {
    const PathCase cases[] = {
        {"generic", DEBUG_OK, "generic"},
        {"a/b/generic", DEBUG_OK, "generic"},
        {"/generic", DEBUG_OK, "generic"},
        {"a/bgeneric", DEBUG_INFO_NO_EVENT, nullptr},
        {"generic/a", DEBUG_INFO_NO_EVENT, nullptr},
        {"eneric", DEBUG_INFO_NO_EVENT, nullptr},
        {"undebug_all/counter", DEBUG_OK, "counter"},
        {"", DEBUG_INFO_NO_EVENT, nullptr},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(debug_apply_tuple(SYSDB_EVENT_CREATED, c.path, "t1", nullptr, &one,
                                    SYSDB_TYPE_UINT32, &generic, nullptr),
                  c.code);
        // These two events are the ones the table can target, so checking both also shows that a
        // match does not spill over to the other.
        for (debug_event *e : {&generic, &counter}) {
            const bool is_target = c.target != nullptr && strcmp(c.target, e->name) == 0;
            EXPECT_EQ(count_requests(e), is_target ? 1u : 0u) << e->name;
        }
        debug_free_requests_internal(&generic);
    }
    // An empty chain is an ordinary "no event" result, while a null path is a caller's error.
    EXPECT_EQ(debug_apply_tuple(SYSDB_EVENT_CREATED, "generic", "t1", nullptr, &one,
                                SYSDB_TYPE_UINT32, nullptr, nullptr),
              DEBUG_INFO_NO_EVENT);
    EXPECT_EQ(debug_apply_tuple(SYSDB_EVENT_CREATED, nullptr, "t1", nullptr, &one,
                                SYSDB_TYPE_UINT32, &generic, nullptr),
              DEBUG_ERR_INVALID_ARG);
}

// The path "a/b/generic" fits both "generic" and "b/generic". Chain order decides, not the longer
// name, so generic takes the request although deep matches more of the path.
TEST_F(Notify, FirstMatchingEventWins) {
    debug_event deep = DEBUG_EVENT_INIT("b/generic", DEBUG_TYPE_BOOLEAN);
    generic.next = &deep;
    deep.next = &counter;
    EXPECT_EQ(debug_apply_tuple(SYSDB_EVENT_CREATED, "a/b/generic", "t1", nullptr, &one,
                                SYSDB_TYPE_UINT32, &generic, nullptr),
              DEBUG_OK);
    EXPECT_EQ(count_requests(&generic), 1u);
    EXPECT_EQ(deep.requests, nullptr);
    // Starting the chain at deep leaves generic out of the search and shows that deep can match
    // when nothing before it does.
    EXPECT_EQ(debug_apply_tuple(SYSDB_EVENT_CREATED, "b/generic", "t1", nullptr, &one,
                                SYSDB_TYPE_UINT32, &deep, nullptr),
              DEBUG_OK);
    EXPECT_EQ(count_requests(&deep), 1u);
    // deep lives on this function's stack. Its requests must be freed while it is still reachable,
    // and generic must be linked past it again, since TearDown walks the chain after deep is gone
    // and then expects no known terminals.
    debug_free_requests_internal(&deep);
    generic.next = &counter;
}

// ---------------------------------------------------------------------------
// Add and remove

TEST_F(Notify, EventCodesAddAndRemove) {
    const char *item = "LR/__TTY__t1/__RACK__0/counter/5";
    uint32_t five = 5, six = 6;
    // The three codes all add a request. The deletion in the loop empties the event again, so the
    // next code is not answered with a duplicate.
    for (uint32_t event : {SYSDB_EVENT_CREATED, SYSDB_EVENT_CHANGED, SYSDB_EVENT_PRESENT}) {
        SCOPED_TRACE(event);
        EXPECT_EQ(debug_handle_notify_item(event, item, nullptr, &five, SYSDB_TYPE_UINT32,
                                           &active.rec),
                  DEBUG_OK);
        EXPECT_EQ(count_requests(&counter), 1u);
        // The request holds 5. The deletion passes 5 as previous and 6 as new value, so a removal
        // that looked at the new value would find nothing and leave the request in place.
        EXPECT_EQ(debug_handle_notify_item(SYSDB_EVENT_DELETED, item, &five, &six,
                                           SYSDB_TYPE_UINT32, &active.rec),
                  DEBUG_OK)
            << "a deletion names the previous value";
        EXPECT_EQ(counter.requests, nullptr);
    }
    EXPECT_EQ(debug_handle_notify_item(SYSDB_EVENT_CREATED, item, nullptr, &five,
                                       SYSDB_TYPE_UINT32, &active.rec),
              DEBUG_OK);
    // The same terminal and value again: the event keeps one request and the caller gets an
    // informational code.
    EXPECT_EQ(debug_handle_notify_item(SYSDB_EVENT_CREATED, item, nullptr, &five,
                                       SYSDB_TYPE_UINT32, &active.rec),
              DEBUG_INFO_DUPLICATE);
    EXPECT_EQ(count_requests(&counter), 1u);

    // A boolean deletion takes the terminal's request, whatever value it names.
    EXPECT_EQ(set_on(&active.rec, "LR/__TTY__t1/__RACK__0/generic/1"), DEBUG_OK);
    // The request was made with 1 and the deletion names 0, yet it is removed. For the uint32
    // event above, the deletion names the stored value.
    uint32_t zero = 0;
    EXPECT_EQ(notify(&active.rec, SYSDB_EVENT_DELETED, "LR/__TTY__t1/__RACK__0/generic/1",
                     SYSDB_TYPE_UINT32, &zero, nullptr),
              DEBUG_OK);
    EXPECT_EQ(generic.requests, nullptr);
}

// Returns a number chosen to stand out, so that getting it back from the handler shows that this
// callback produced the result.
uint32_t refuse(uint32_t, debug_event *, debug_request *) { return 0x0badc0deu; }

// The callback set on the registration decides about the new request: its refusal reaches the
// caller unchanged and the request is not kept.
TEST_F(Notify, RegistrationCallbackIsUsed) {
    active.rec.request_callback = refuse;
    EXPECT_EQ(debug_handle_notify_item(SYSDB_EVENT_CREATED, "LR/__TTY__t1/__RACK__0/generic/1",
                                       nullptr, &one, SYSDB_TYPE_UINT32, &active.rec),
              0x0badc0deu);
    EXPECT_EQ(generic.requests, nullptr);
}

TEST_F(Notify, RequestAllocationFailureLeavesNothing) {
    // Fails the first, second and third allocation in turn. Whichever one fails, the work done
    // before it must be undone: no request on the event and no terminal left in the count.
    for (uint32_t nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        debug_test_fail_alloc(nth);
        EXPECT_EQ(debug_handle_notify_item(SYSDB_EVENT_CREATED,
                                           "LR/__TTY__t1/__RACK__0/generic/1", nullptr, &one,
                                           SYSDB_TYPE_UINT32, &active.rec),
                  DEBUG_ERR_NOMEM);
        debug_test_fail_alloc(0);
        EXPECT_EQ(generic.requests, nullptr);
        EXPECT_EQ(known_tty_count, 0u);
    }
}

// ---------------------------------------------------------------------------
// Client-type values

TEST_F(Notify, ClientTypeIsReversedOnPrivateCopies) {
    uint8_t bytes[4] = {0x01, 0x02, 0x03, 0x04};
    // Reads the four bytes in the machine's own order, so the expected value below holds on either
    // kind of machine. On a little-endian one as_sent is 0x04030201 and the stored handle is
    // 0x01020304.
    uint32_t as_sent;
    memcpy(&as_sent, bytes, sizeof as_sent);
    const char *item = "LR/__TTY__t1/__RACK__0/handle/01020304";
    EXPECT_EQ(notify(&active.rec, SYSDB_EVENT_CREATED, item, SYSDB_TYPE_CLIENT, nullptr, bytes),
              DEBUG_OK);
    ASSERT_EQ(count_requests(&handle), 1u);
    EXPECT_EQ(handle.requests->type, DEBUG_TYPE_HANDLE);
    EXPECT_EQ(handle.requests->value.u32, __builtin_bswap32(as_sent));
    EXPECT_EQ(memcmp(bytes, "\x01\x02\x03\x04", 4), 0) << "the caller's value is untouched";

    // The deletion's previous value is reversed the same way, so it matches.
    uint8_t prev[4] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(notify(&active.rec, SYSDB_EVENT_DELETED, item, SYSDB_TYPE_CLIENT, prev, nullptr),
              DEBUG_OK);
    EXPECT_EQ(handle.requests, nullptr);
    EXPECT_EQ(memcmp(prev, "\x01\x02\x03\x04", 4), 0);

    // Other data types keep their byte order.
    uint32_t value = 0x01020304;
    EXPECT_EQ(notify(&active.rec, SYSDB_EVENT_CREATED, "LR/__TTY__t1/__RACK__0/counter/1",
                     SYSDB_TYPE_UINT32, nullptr, &value),
              DEBUG_OK);
    ASSERT_EQ(count_requests(&counter), 1u);
    // The stored number comes from the value pointer and not from the item's last part, which is 1
    // here.
    EXPECT_EQ(counter.requests->value.u32, 0x01020304u);
}

// counter takes plain uint32 values. Client-type data needs an event with DEBUG_TYPE_HANDLE, so it
// is refused with a type error, not stored as a number.
TEST_F(Notify, ClientTypeWithoutHandleSupportIsRefused) {
    uint32_t value = 7;
    EXPECT_EQ(debug_handle_notify_item(SYSDB_EVENT_CREATED, "LR/__TTY__t1/__RACK__0/counter/7",
                                       nullptr, &value, SYSDB_TYPE_CLIENT, &active.rec),
              DEBUG_ERR_TYPE);
    EXPECT_EQ(counter.requests, nullptr);
}

// ---------------------------------------------------------------------------
// Condition registrations

TEST_F(Notify, ConditionRegistrationsGoToTheConditionCode) {
    char cond_name[] = "username";
    debug_condition cond{cond_name, DEBUG_TYPE_STRING, nullptr};
    // Declared after cond, so it is destroyed first and leaves the active list while the condition
    // it refers to still exists.
    Registration creg{REG_KIND_CONDITION, nullptr};
    reg_set_condition(&creg.rec, &cond);
    // It must be on a list, because the calls below go through debug_handle_notify and its context
    // check.
    creg.put_on(&debug_registrations, &debug_registrations_lock);

    char user[] = "alice";
    const char *item = "LR/condition/__TTY__t1/__RACK__0/username/alice";
    sysdb_notification n{};
    n.item = item;
    n.event = SYSDB_EVENT_CREATED;
    n.data_type = SYSDB_TYPE_STRING;
    n.new_value = user;
    // Counts the terminating null: 6 for "alice".
    n.new_length = sizeof user;
    EXPECT_EQ(debug_handle_notify(&n, &creg.rec), DEBUG_OK);
    ASSERT_NE(cond.ttycontainers, nullptr);
    EXPECT_STREQ(cond.ttycontainers->tty, "t1");
    EXPECT_EQ(generic.requests, nullptr) << "no flag event is touched";

    // The same notification is reused with the value moved from new to previous, as a deletion
    // carries it. Removing the terminal's single value must also remove its container, so the list
    // ends up empty.
    n.event = SYSDB_EVENT_DELETED;
    n.prev_value = user;
    n.prev_length = sizeof user;
    n.new_value = nullptr;
    EXPECT_EQ(debug_handle_notify(&n, &creg.rec), DEBUG_OK);
    EXPECT_EQ(cond.ttycontainers, nullptr);

    // A condition registration without its condition is refused there.
    Registration broken{REG_KIND_CONDITION, nullptr};
    EXPECT_EQ(debug_handle_notify_item(SYSDB_EVENT_CREATED, item, nullptr, user,
                                       SYSDB_TYPE_STRING, &broken.rec),
              DEBUG_ERR_SYSDB);
    EXPECT_GE(syslog_test_log_find("debug_update_condition"), 0);
}

// ---------------------------------------------------------------------------
// debug_sysdb_special

TEST_F(Notify, SpecialChecksItsArguments) {
    struct Case {
        uint32_t event;
        const char *item;
        uint32_t data_type;
        debug_event *first;
        const char *message;
    };
    // Each row spoils one argument and keeps the others usable, so the message shows which check
    // answered. Event 1 passes the event check, as the later rows reach their own messages. The
    // data type is logged in hexadecimal: 0x1f appears as "1f".
    const Case cases[] = {
        {0, "LR/__TTY__t/__RACK__0/generic/1", SYSDB_TYPE_UINT32, &generic,
         "debug_sysdb_special: Invalid sysdb event 0"},
        {5, "LR/__TTY__t/__RACK__0/generic/1", SYSDB_TYPE_UINT32, &generic,
         "debug_sysdb_special: Invalid sysdb event 5"},
        {1, nullptr, SYSDB_TYPE_UINT32, &generic, "debug_sysdb_special: Null item name received"},
        {1, "LR/__TTY__t/__RACK__0/generic/1", 4, &generic,
         "debug_sysdb_special: Invalid sysdb data type 4"},
        {1, "LR/__TTY__t/__RACK__0/generic/1", 0x1f, &generic,
         "debug_sysdb_special: Invalid sysdb data type 1f"},
        {1, "LR/__TTY__t/__RACK__0/generic/1", SYSDB_TYPE_UINT32, nullptr,
         "debug_sysdb_special: No flags to update."},
        {1, "LR/__TTY__t/generic/1", SYSDB_TYPE_UINT32, &generic,
         "debug_sysdb_special: Cannot parse item name LR/__TTY__t/generic/1 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Cleared for every row, so a message found below was logged by this call and not by an
        // earlier one.
        syslog_test_log_clear();
        EXPECT_EQ(debug_sysdb_special(c.event, c.item, nullptr, &one, c.data_type, c.first,
                                      nullptr),
                  DEBUG_ERR_INVALID_ARG);
        EXPECT_EQ(logged_severity(c.message), LOG_FAIL);
        EXPECT_EQ(generic.requests, nullptr);
    }
}

// The item names another pid and job 999. debug_handle_notify_item would filter it out by pid
// alone, but debug_sysdb_special ignores these fields, both when adding and when deleting.
TEST_F(Notify, SpecialAppliesWhateverTheProcessFields) {
    const std::string other = std::to_string(debug_pid + 1);
    const std::string item = "LR/__TTY__t1/__RACK__0/__PROC__" + other + "/__JID__999/generic/1";
    EXPECT_EQ(debug_sysdb_special(SYSDB_EVENT_CREATED, item.c_str(), nullptr, &one,
                                  SYSDB_TYPE_UINT32, &generic, nullptr),
              DEBUG_OK);
    EXPECT_EQ(count_requests(&generic), 1u);
    EXPECT_EQ(debug_sysdb_special(SYSDB_EVENT_DELETED, item.c_str(), &one, nullptr,
                                  SYSDB_TYPE_UINT32, &generic, nullptr),
              DEBUG_OK);
    EXPECT_EQ(generic.requests, nullptr);
    // A name that parses but fits no event gives the informational code, unlike the malformed name
    // in the argument table, which is an error.
    EXPECT_EQ(debug_sysdb_special(SYSDB_EVENT_CREATED, "LR/__TTY__t1/__RACK__0/nothing/1",
                                  nullptr, &one, SYSDB_TYPE_UINT32, &generic, nullptr),
              DEBUG_INFO_NO_EVENT);
}

// Here the four bytes are stored as they came. The same bytes sent through debug_handle_notify are
// stored reversed, so the two entry points give different handles: on a little-endian machine
// 0x04030201 here and 0x01020304 there.
TEST_F(Notify, SpecialKeepsClientByteOrder) {
    uint8_t bytes[4] = {0x01, 0x02, 0x03, 0x04};
    uint32_t as_sent;
    memcpy(&as_sent, bytes, sizeof as_sent);
    EXPECT_EQ(debug_sysdb_special(SYSDB_EVENT_CREATED, "LR/__TTY__t1/__RACK__0/handle/1", nullptr,
                                  bytes, SYSDB_TYPE_CLIENT, &generic, nullptr),
              DEBUG_OK);
    ASSERT_EQ(count_requests(&handle), 1u);
    EXPECT_EQ(handle.requests->value.u32, as_sent);
}

TEST_F(Notify, SpecialLockFailure) {
    // This thread already holds the lock, so the call's own attempt must come back with an error
    // and not wait. Nothing may be applied without the lock.
    ASSERT_EQ(pthread_mutex_lock(&debug_sysdb_special_lock), 0);
    EXPECT_EQ(debug_sysdb_special(SYSDB_EVENT_CREATED, "LR/__TTY__t1/__RACK__0/generic/1", nullptr,
                                  &one, SYSDB_TYPE_UINT32, &generic, nullptr),
              DEBUG_ERR_LOCK);
    pthread_mutex_unlock(&debug_sysdb_special_lock);
    EXPECT_EQ(generic.requests, nullptr);
}

TEST_F(Notify, SpecialWithHostileNames) {
    // Two oversized names: 70000 separators with no fields at all, then a well-formed item whose
    // terminal name has 5000 characters. Both must be refused outright; cutting the terminal name
    // to fit would put the request on a terminal nobody named.
    const std::string huge(70000, '/');
    EXPECT_EQ(debug_sysdb_special(SYSDB_EVENT_CREATED, huge.c_str(), nullptr, &one,
                                  SYSDB_TYPE_UINT32, &generic, nullptr),
              DEBUG_ERR_INVALID_ARG);
    const std::string long_tty = "LR/__TTY__" + std::string(5000, 't') + "/__RACK__0/generic/1";
    EXPECT_EQ(debug_sysdb_special(SYSDB_EVENT_CREATED, long_tty.c_str(), nullptr, &one,
                                  SYSDB_TYPE_UINT32, &generic, nullptr),
              DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(generic.requests, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// The whole road: a registration, an operator's item, the notification.

TEST(NotifyRoad, OperatorItemsBecomeRequests) {
    sysdb_test_reset();
    syslog_test_capture_log(1);
    // Static, because the library keeps hold of the event once it is registered. If a fatal
    // assertion leaves the test before debug_cleanup, the storage is still there.
    static debug_event adjacency;
    ASSERT_EQ(debug_init_event(&adjacency, &adjacency, 0, nullptr, "adjacency",
                               DEBUG_TYPE_BOOLEAN),
              DEBUG_OK);
    // Without an event manager the notifications come on the sysdb's thread.
    ASSERT_EQ(debug_register("/debug/road/ospf/", &adjacency, 0, nullptr, nullptr, nullptr, 0),
              DEBUG_OK);

    uint64_t op = 0;
    ASSERT_EQ(_sysdb_bind(&op, "/debug/&&/LR/", 0), DEBUG_OK);
    // Reads as terminal, rack, then flag path. "road/ospf/" is the registered path without its
    // "/debug/" prefix, "adjacency" is the event's name, and a last part follows the name as in
    // the items above.
    const char *item = "__TTY__vty0/__RACK__0/road/ospf/adjacency/1";
    uint32_t one = 1;
    ASSERT_EQ(sysdb_item_set(op, item, SYSDB_TYPE_UINT32, &one, sizeof one, 1), DEBUG_OK);
    // The item is served on another thread. Without waiting here, the flag could be checked before
    // the request exists.
    sysdb_test_flush();
    ttylist set = 0;
    EXPECT_EQ(debug_checkflag(&adjacency, nullptr, 0, &set), DEBUG_OK);
    EXPECT_NE(set, 0u);
    {
        // The event can be reached from the sysdb's thread, so its requests are read under its
        // lock. The block ends the hold before the next items are sent, whose handling may need
        // the same lock.
        auto g = dbg::lock(&adjacency.lock, "test", __LINE__);
        ASSERT_NE(adjacency.requests, nullptr);
        EXPECT_STREQ(adjacency.requests->tty, "vty0");
    }

    // An item for another process changes nothing.
    const std::string other = "__TTY__vty1/__RACK__0/__PROC__" + std::to_string(getpid() + 1) +
                              "/road/ospf/adjacency/1";
    ASSERT_EQ(sysdb_item_set(op, other.c_str(), SYSDB_TYPE_UINT32, &one, sizeof one, 1),
              DEBUG_OK);
    // One flush covers both changes. The empty set afterwards shows two things at once: the vty0
    // request was removed, and the vty1 item for the other pid added none.
    ASSERT_EQ(sysdb_item_delete(op, item, 0), DEBUG_OK);
    sysdb_test_flush();
    EXPECT_EQ(debug_checkflag(&adjacency, nullptr, 0, &set), DEBUG_OK);
    EXPECT_EQ(set, 0u);

    _sysdb_unbind(op);
    // Takes the same path as debug_register. After it the event must hold no requests and no
    // terminal may stay known, which matters to the fixture tests because they start by requiring
    // a count of zero.
    EXPECT_EQ(debug_cleanup("/debug/road/ospf/"), DEBUG_OK);
    EXPECT_EQ(adjacency.requests, nullptr);
    EXPECT_EQ(known_tty_count, 0u);
    sysdb_test_reset();
    syslog_test_capture_log(0);
    syslog_test_log_clear();
}
