// Registration records, debug_init_event, debug_register and its relatives,
// the process identity and the generic registration.
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "registration_fixture.h"
#include "test_hooks.h"

namespace {

using regtest::active_names;
using regtest::find_active;
using regtest::find_pending;
using regtest::logged;
using regtest::logged_severity;
using regtest::pending_names;

// Drives the registration calls of the debug library and reads the results back from its globals,
// record fields, log and fake platform. Events are chained with debug_init_event (chain3 builds a,
// b, c) and handed to debug_register. With an event handle the record goes to the active list with
// a retry record; without one it goes to the pending list and is registered directly with sysdb.
// Fault hooks count calls from where they are armed, so a test that counts allocations or mutex
// setups arms them after its own setup. Lists, saved handle, identity and trace flag are
// process-wide, so tests reset what they disturb.
class Registry : public regtest::Registrations {};

// Only the address matters here: a test registers it and then compares it with request_callback in
// the record.
uint32_t accept_all(uint32_t, debug_event *, debug_request *) { return 0; }

// ---------------------------------------------------------------------------
// debug_init_event

TEST_F(Registry, InitEventBuildsChainInOrder) {
    // Set before the chain is built, so that the later check can show that debug_init_event leaves
    // this field alone.
    a.syslog_level = 5;
    chain3();
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.next, &c);
    EXPECT_EQ(c.next, nullptr);
    EXPECT_EQ(a.user_data, 1u);
    EXPECT_EQ(b.user_data, 2u);
    EXPECT_STREQ(b.name, "beta");
    EXPECT_EQ(b.flags, DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32);
    EXPECT_EQ(a.syslog_level, 5u) << "left as it was";
    for (debug_event *ev : {&a, &b, &c}) {
        EXPECT_EQ(ev->requests, nullptr);
        EXPECT_EQ(ev->reginfo, nullptr);
        // The lock is usable (and error-checking: a second lock is refused).
        ASSERT_EQ(pthread_mutex_lock(&ev->lock), 0);
        EXPECT_EQ(pthread_mutex_lock(&ev->lock), EDEADLK);
        ASSERT_EQ(pthread_mutex_unlock(&ev->lock), 0);
    }
}

TEST_F(Registry, InitEventWithItselfAsFirstIsAChainOfOne) {
    // An event given as its own first starts a new chain, so a next pointer kept from before would
    // drag b into it.
    a.next = &b;  // left over from an earlier life
    ASSERT_EQ(debug_init_event(&a, &a, 0, nullptr, "alpha", DEBUG_TYPE_BOOLEAN), 0u);
    EXPECT_EQ(a.next, nullptr);
}

// One flags value offered to debug_init_event and the code it must answer.
struct FlagCase {
    uint32_t flags;
    uint32_t expect;
};

class InitEventFlags : public Registry, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(InitEventFlags, AcceptsOnlyTypesAndDebugAll) {
    const FlagCase &fc = GetParam();
    // The first event is a valid one, so only the flags of the second can decide the outcome
    // below.
    ASSERT_EQ(debug_init_event(&a, &a, 0, nullptr, "alpha", DEBUG_TYPE_BOOLEAN), 0u);
    EXPECT_EQ(debug_init_event(&b, &a, 0, nullptr, "beta", fc.flags), fc.expect);
    // A refused event must not be linked: the flags are judged before the chain is touched.
    EXPECT_EQ(a.next, fc.expect == 0 ? &b : nullptr);
}

// The accepted values all lie within 0x107f and carry at least one bit of 0x7f. 0x1080 fails
// because 0x80 is outside that mask, and 0x2001 shows that one good type bit does not make up for
// a bad one.
INSTANTIATE_TEST_SUITE_P(
    Flags, InitEventFlags,
    ::testing::Values(FlagCase{0, DEBUG_ERR_INVALID_ARG}, FlagCase{0x2000, DEBUG_ERR_INVALID_ARG},
                      FlagCase{0x80, DEBUG_ERR_INVALID_ARG}, FlagCase{0x1080, DEBUG_ERR_INVALID_ARG},
                      FlagCase{0x2001, DEBUG_ERR_INVALID_ARG},
                      FlagCase{0x10000, DEBUG_ERR_INVALID_ARG}, FlagCase{0x1001, DEBUG_OK},
                      FlagCase{0x107f, DEBUG_OK}, FlagCase{0x40, DEBUG_OK}));

TEST_F(Registry, InitEventRefusesMissingArgumentsAndUnpreparedFirst) {
    EXPECT_EQ(debug_init_event(nullptr, &a, 0, nullptr, "x", 1), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_init_event(&a, nullptr, 0, nullptr, "x", 1), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_init_event(&a, &a, 0, nullptr, nullptr, 1), DEBUG_ERR_INVALID_ARG);

    // Both the new event and the first one are checked. A first event without a name counts as
    // unprepared, and nothing may be linked behind it.
    debug_event unnamed = DEBUG_EVENT_INIT(nullptr, DEBUG_TYPE_BOOLEAN);
    EXPECT_EQ(debug_init_event(&b, &unnamed, 0, nullptr, "beta", 1), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(unnamed.next, nullptr);
    // A first event with a bit outside the accepted ones, the system-log bit
    // included, is not a prepared one.
    debug_event odd = DEBUG_EVENT_INIT("odd", 0x4001);
    EXPECT_EQ(debug_init_event(&b, &odd, 0, nullptr, "beta", 1), DEBUG_ERR_INVALID_ARG);
    debug_event sys = DEBUG_EVENT_INIT("sys", DEBUG_FLAG_SYSLOG | DEBUG_TYPE_BOOLEAN);
    EXPECT_EQ(debug_init_event(&b, &sys, 0, nullptr, "beta", 1), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(sys.next, nullptr);
}

TEST_F(Registry, InitEventDuplicateIsLoggedAndNeverLinkedTwice) {
    chain3();
    // A marker value: the refused call below passes 9, so 77 surviving shows that nothing was
    // written before the duplicate was noticed.
    b.user_data = 77;
    // Name, user data and flags all differ from what b holds, so any field copied by mistake would
    // show in the checks that follow.
    EXPECT_EQ(debug_init_event(&b, &a, 9, nullptr, "beta2", 1), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(logged_severity("debug_init_event"), LOG_CORRUPT);
    EXPECT_TRUE(logged("Duplicate entry in event list"));
    // The chain and the event are as they were: nothing behind b was cut.
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.next, &c);
    EXPECT_EQ(c.next, nullptr);
    EXPECT_EQ(b.user_data, 77u);
    EXPECT_STREQ(b.name, "beta");
    // The tail is the harder case. Its next is null just like that of an unlinked event, so the
    // duplicate can only be found by walking the chain from a.
    EXPECT_EQ(debug_init_event(&c, &a, 9, nullptr, "gamma", 1), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(c.next, nullptr);
}

TEST_F(Registry, InitEventMutexFailureLeavesChainUnchanged) {
    ASSERT_EQ(debug_init_event(&a, &a, 0, nullptr, "alpha", 1), 0u);
    // Armed after a was set up, so the first mutex initialisation it counts is the one for b.
    // EINVAL is 22 on Linux, which is the number expected in the log text.
    debug_test_fail_mutex_init(1, EINVAL);
    EXPECT_EQ(debug_init_event(&b, &a, 0, nullptr, "beta", 1), DEBUG_ERR_EVENT_MUTEX);
    EXPECT_EQ(a.next, nullptr);
    EXPECT_EQ(logged_severity("debug_init_event: failed to initialize debug event mutex - Error 22 "
                              "(Invalid argument)"),
              LOG_FAIL);

    // "Busy" is no failure: the call answers 0 and changes nothing.
    debug_test_fail_mutex_init(1, EBUSY);
    EXPECT_EQ(debug_init_event(&b, &a, 5, nullptr, "other", 1), DEBUG_OK);
    // An answer of 0 therefore does not prove that the event was linked; a caller who needs to
    // know has to look at the chain.
    EXPECT_EQ(a.next, nullptr);
    EXPECT_STREQ(b.name, "beta");
}

// ---------------------------------------------------------------------------
// debug_register: arguments, names and planes

TEST_F(Registry, RegisterRefusesBadArguments) {
    chain3();
    // The root must be exactly "/debug/", in lower case and with its closing slash. "/debugfoo"
    // shares the letters but not the slash, and "debug/foo" lacks the leading one.
    for (const char *path : {"/debugfoo", "debug/foo", "/debu", "", "/DEBUG/foo", "foo"})
        EXPECT_EQ(debug_register(path, &a, evh, nullptr, nullptr, nullptr, 0),
                  DEBUG_ERR_INVALID_ARG)
            << path;
    EXPECT_EQ(debug_register(nullptr, &a, evh, nullptr, nullptr, nullptr, 0), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_register("/debug/foo", nullptr, evh, nullptr, nullptr, nullptr, 0),
              DEBUG_ERR_INVALID_ARG);
    EXPECT_TRUE(active_names().empty());
    EXPECT_TRUE(pending_names().empty());
    // A refused call must not leave the event pointing at a record that is on neither list.
    EXPECT_EQ(a.reginfo, nullptr);
}

// A path as the caller gives it and the name the record must carry for it.
struct NameCase {
    const char *path;
    std::string name;
};

class RegisterNames : public Registry, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RegisterNames, NameIsPathLessRootEndingInSlash) {
    chain3();
    // The fixture's handle is passed so that the record lands on the active list, where its name
    // is read back.
    ASSERT_EQ(debug_register(GetParam().path, &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(active_names(), std::vector<std::string>{GetParam().name});
}

// The root is taken off once and a slash is added only when the end lacks one. So "/debug/foo" and
// "/debug/foo/" give the same name, "/debug/" gives the empty name, and the second slash of
// "/debug//" is kept as the name "/".
INSTANTIATE_TEST_SUITE_P(Paths, RegisterNames,
                         ::testing::Values(NameCase{"/debug/foo", "foo/"},
                                           NameCase{"/debug/foo/", "foo/"},
                                           NameCase{"/debug/", ""},
                                           NameCase{"/debug/ipv4/ospf", "ipv4/ospf/"},
                                           NameCase{"/debug//", "/"}));

TEST_F(Registry, LongPathIsCutTo255Characters) {
    chain3();
    std::string exact = "/debug/" + std::string(247, 'e');  // 254: the slash makes 255
    // This path has 7 + 300 = 307 characters. Cut to 255, it keeps 248 of the x's after the root
    // and has no room for the closing slash, so a cut name is the exception to the rule that names
    // end in one.
    std::string longer = "/debug/" + std::string(300, 'x');
    ASSERT_EQ(debug_register(exact.c_str(), &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(debug_register(longer.c_str(), &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    std::vector<std::string> got = active_names();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::string(247, 'e') + "/");
    EXPECT_EQ(got[1], std::string(248, 'x'));
}

// A plane argument, the value of PLATFORM_TYPE in the environment, and the admin flag expected in
// the record.
struct PlaneCase {
    int32_t plane;
    const char *platform_type;  // nullptr: unset
    uint32_t admin;
};

class RegisterPlanes : public Registry, public ::testing::WithParamInterface<PlaneCase> {};

TEST_P(RegisterPlanes, AdminOnlyForMinusOneOrPlatformType4) {
    const PlaneCase &pc = GetParam();
    // The variable has to be in place before the registration, since the admin flag is settled
    // during that call.
    if (pc.platform_type != nullptr) setenv("PLATFORM_TYPE", pc.platform_type, 1);
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, pc.plane), 0u);
    reginfo *r = find_active("foo/");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->admin, pc.admin);
}

// Plane -2 gives 0, so the rule is equality with -1 and not "below zero". Platform type "4" turns
// planes 0 and 5 into admin as well, while "3" changes nothing.
INSTANTIATE_TEST_SUITE_P(Planes, RegisterPlanes,
                         ::testing::Values(PlaneCase{-1, nullptr, 1}, PlaneCase{0, nullptr, 0},
                                           PlaneCase{1, nullptr, 0}, PlaneCase{5, nullptr, 0},
                                           PlaneCase{-2, nullptr, 0}, PlaneCase{0, "3", 0},
                                           PlaneCase{0, "4", 1}, PlaneCase{5, "4", 1},
                                           PlaneCase{-1, "4", 1}));

// Refused arguments also answer 0 here, unlike with debug_register, so a caller cannot tell from
// the return value whether a record exists. The lists are the only evidence, which is why they are
// checked after the bad calls.
TEST_F(Registry, RegisterAdminAlwaysAnswersZero) {
    chain3();
    EXPECT_EQ(debug_register_admin(nullptr, &a, evh, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(debug_register_admin("/debugfoo", &a, evh, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(debug_register_admin("/debug/foo", nullptr, evh, nullptr, nullptr, nullptr), 0u);
    EXPECT_TRUE(active_names().empty());
    EXPECT_EQ(debug_register_admin("/debug/adm", &a, evh, nullptr, nullptr, nullptr), 0u);
    reginfo *r = find_active("adm/");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->admin, 1u);
}

// ---------------------------------------------------------------------------
// debug_register: the active list

TEST_F(Registry, RegisterWithHandleGoesActiveWithRetryRecord) {
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, accept_all, 0), 0u);
    reginfo *r = find_active("foo/");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(pending_names().empty());
    EXPECT_EQ(r->kind, REG_KIND_FLAGS);
    EXPECT_EQ(r->admin, 0u);
    EXPECT_EQ(r->events, &a);
    EXPECT_EQ(r->request_callback, accept_all);
    EXPECT_EQ(r->connid, 0u);
    EXPECT_EQ(r->freed, 0u);
    // The bit is masked out because state is a set of flags and may carry others beside this one.
    EXPECT_EQ(r->state & ON_ACTIVE_LIST, ON_ACTIVE_LIST);
    // The link runs both ways: the record points at the first event only, while each event of the
    // chain points back at the record. The undo after a failure has to clear all of these back
    // pointers.
    for (debug_event *ev : {&a, &b, &c}) EXPECT_EQ(ev->reginfo, r);
    ASSERT_NE(r->cm, nullptr);
    EXPECT_EQ(r->cm->evh, evh);
    EXPECT_EQ(r->cm->notify_evh, evh);
    EXPECT_EQ(r->cm->reginfo, r);
    EXPECT_EQ(r->cm->status, 0u);
    // Stays 0 unless a deferred connection was asked for; DeferConnectMakesRetryRecordSkipFirst
    // covers the other value.
    EXPECT_EQ(r->cm->skip_first, 0u);
    EXPECT_NE(r->cm->conn, 0u);
    EXPECT_EQ(plat_call_count("event_conn_create"), 1u);
    EXPECT_EQ(plat_call_count("event_conn_open"), 1u);
    // The handle is remembered, so a later registration without one can still go to the active
    // list.
    EXPECT_EQ(saved_evh, evh);
    // The record's locks are recursive.
    ASSERT_EQ(debug_mutex_lock(&r->lock, "test", __LINE__), 0u);
    ASSERT_EQ(debug_mutex_lock(&r->lock, "test", __LINE__), 0u);
    debug_mutex_unlock(&r->lock, "test", __LINE__);
    debug_mutex_unlock(&r->lock, "test", __LINE__);
}

TEST_F(Registry, RegistrationsAppendInOrder) {
    ASSERT_EQ(debug_register("/debug/one", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(debug_register("/debug/two", &y, evh, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(debug_register("/debug/three", &z, evh, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(active_names(), (std::vector<std::string>{"one/", "two/", "three/"}));
}

// Works on records and a head local to the test, so no list lock is needed. The function takes the
// address of the head because the first insertion has to replace the head itself.
TEST_F(Registry, InsertReginfoAppendsAtTail) {
    reginfo r1{}, r2{}, r3{};
    reginfo *head = nullptr;
    debug_insert_reginfo(&head, &r1);
    EXPECT_EQ(head, &r1);
    r2.next = &r3;  // stale link: insertion clears it
    debug_insert_reginfo(&head, &r2);
    debug_insert_reginfo(&head, &r3);
    EXPECT_EQ(r1.next, &r2);
    EXPECT_EQ(r2.next, &r3);
    // This is the check that exposes a kept stale link: r2 would then already lead to r3, and
    // appending r3 behind the apparent tail could make it point at itself. The value of r2.next
    // alone would look right either way.
    EXPECT_EQ(r3.next, nullptr);
}

// Which of the three handle sources are set, and which one must win. Both expect and saved_after
// are indexes into the array h of the test.
struct HandleCase {
    const char *what;
    bool override_set;
    bool arg_set;
    bool saved_set;
    int expect;  // 0 = the override, 1 = the argument, 2 = the saved one
    int saved_after;
};

class RegisterHandles : public Registry, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(RegisterHandles, ResolvesOverrideThenArgumentThenSaved) {
    const HandleCase &hc = GetParam();
    // The order fixes the meaning of the indexes: 0 is the override, 1 the argument and 2 the
    // saved handle, for which the fixture's evh is used. The three must differ, or a wrong choice
    // would go unseen.
    uint64_t h[3] = {event_manager_create(), event_manager_create(), evh};
    if (hc.override_set) override_evh = h[0];
    if (hc.saved_set) saved_evh = h[2];
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, hc.arg_set ? h[1] : 0, nullptr, nullptr, nullptr, 0),
              0u);
    reginfo *r = find_active("foo/");
    ASSERT_NE(r, nullptr) << hc.what;
    ASSERT_NE(r->cm, nullptr);
    EXPECT_EQ(r->cm->evh, h[hc.expect]) << hc.what;
    // Whichever handle is chosen also becomes the saved one. In the "argument" case the saved
    // handle starts as h[2] and ends as h[1].
    EXPECT_EQ(saved_evh, h[hc.saved_after]) << hc.what;
    // The records go first, because their retry records still refer to these handles. Only the two
    // handles created here are destroyed; h[2] belongs to the fixture.
    free_everything();
    event_manager_destroy(h[0]);
    event_manager_destroy(h[1]);
}

INSTANTIATE_TEST_SUITE_P(Handles, RegisterHandles,
                         ::testing::Values(HandleCase{"override wins", true, true, true, 0, 0},
                                           HandleCase{"argument", false, true, true, 1, 1},
                                           HandleCase{"saved", false, false, true, 2, 2}));

TEST_F(Registry, DeferConnectMakesRetryRecordSkipFirst) {
    // The same handle is named as the deferred one and passed to the registration, which turns
    // skip_first from the usual 0 into 1.
    defer_connect_evh = evh;
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    reginfo *r = find_active("foo/");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cm->skip_first, 1u);
}

TEST_F(Registry, OpenAlreadyPendingCountsAsSuccess) {
    // This is an answer of the open call and not an error, so the record has to stay active
    // instead of being undone as in RegisterConnFailure.
    plat_fault_answer("event_conn_open", 1, EVENT_CONN_OPEN_PENDING);
    chain3();
    EXPECT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_NE(find_active("foo/"), nullptr);
}

// The platform call that fails the first time it is made, and the code it fails with.
struct ConnFault {
    const char *call;
    uint32_t code;
};

class RegisterConnFailure : public Registry, public ::testing::WithParamInterface<ConnFault> {};

TEST_P(RegisterConnFailure, IsLoggedAndUndone) {
    plat_fault_fail(GetParam().call, 1, GetParam().code);
    chain3();
    // The platform's own code reaches the caller unchanged; it is not mapped to one of the
    // DEBUG_ERR values.
    EXPECT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), GetParam().code);
    EXPECT_EQ(logged_severity(std::string("debug_register: debug register failed: ") +
                              verr_strerror(GetParam().code)),
              LOG_FAIL);
    // The undo happened: no record, no event connection, no dangling event.
    EXPECT_TRUE(active_names().empty());
    EXPECT_TRUE(pending_names().empty());
    EXPECT_EQ(event_test_conn_count(), 0u);
    EXPECT_EQ(a.reginfo, nullptr);
}

// The calls stand for different depths of the undo. When the create fails there is no connection
// to remove, but when the open fails one already exists and has to be given back.
INSTANTIATE_TEST_SUITE_P(Calls, RegisterConnFailure,
                         ::testing::Values(ConnFault{"event_conn_create", EVENT_ERR_NOMEM},
                                           ConnFault{"event_conn_notify", EVENT_ERR_INVALID_ARG},
                                           ConnFault{"event_conn_open", EVENT_ERR_STATE}));

// Two registrations may carry the same name, so the undo must take off the record it made itself.
// A search by name would find the older one first and remove a registration that works.
TEST_F(Registry, FailedRegistrationUndoesItselfNotAnEarlierOneOfTheSamePath) {
    ASSERT_EQ(debug_register("/debug/dup", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
    reginfo *kept = find_active("dup/");
    ASSERT_NE(kept, nullptr);
    // Armed after the first registration has gone through, so the fault hits the second one.
    plat_fault_fail("event_conn_create", 1, EVENT_ERR_NOMEM);
    chain3();
    // The trailing slash makes no difference to the name: both paths become "dup/".
    EXPECT_EQ(debug_register("/debug/dup/", &a, evh, nullptr, nullptr, nullptr, 0), EVENT_ERR_NOMEM);
    EXPECT_EQ(active_names(), std::vector<std::string>{"dup/"});
    EXPECT_EQ(find_active("dup/"), kept);
    EXPECT_EQ(x.reginfo, kept);
    EXPECT_EQ(a.reginfo, nullptr);
}

// An event that asks for the interface condition: a failed association
// fails the registration with its code, and the registration is undone.
TEST_F(Registry, ConditionStepFailureIsUndone) {
    // With this condition in place debug_interface_condition is set, and registering an event that
    // has the handle type must then create an association, one more allocation that can fail.
    ASSERT_EQ(debug_register_condition("interface", DEBUG_TYPE_HANDLE, 0, nullptr, nullptr, nullptr,
                                       &debug_interface_condition),
              0u);
    // The flags must be set before the registration, because the handle bit is what makes it look
    // for the interface condition.
    z.flags = DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE;
    // Record, name and retry record come first; the association is the fourth.
    debug_test_fail_alloc(4);
    EXPECT_EQ(debug_register("/debug/ifflags", &z, evh, nullptr, nullptr, nullptr, 0), DEBUG_ERR_NOMEM);
    EXPECT_TRUE(logged("debug_register_condition_force_entry: failed to associate condition"));
    EXPECT_EQ(find_active("ifflags/"), nullptr);
    EXPECT_EQ(z.reginfo, nullptr);
    EXPECT_EQ(event_test_conn_count(), 0u);

    // The same call without the fault succeeds, so the failed attempt left nothing behind that
    // would block a retry.
    EXPECT_EQ(debug_register("/debug/ifflags", &z, evh, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_NE(find_active("ifflags/"), nullptr);
    EXPECT_NE(debug_associations, nullptr);
    free_everything();
    EXPECT_EQ(debug_interface_condition, nullptr);
    EXPECT_EQ(debug_associations, nullptr);
}

// ---------------------------------------------------------------------------
// debug_register: the pending list

TEST_F(Registry, WithoutHandleGoesPendingAndRegistersDirectly) {
    chain3();
    // Handle 0 with no override and no saved handle leaves nothing to attach a connection to, so
    // the record waits on the pending list and is registered with sysdb straight away.
    ASSERT_EQ(debug_register("/debug/foo", &a, 0, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_TRUE(active_names().empty());
    reginfo *r = find_pending("foo/");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cm, nullptr);
    EXPECT_EQ(r->state & ON_ACTIVE_LIST, 0u);
    EXPECT_EQ(r->state & SYSDB_REGISTERED, 0u) << "a direct registration is not marked";
    EXPECT_NE(regtest::shared_lr(), 0u);
    // The record holds the shared connection and not one of its own, so unbinding it for one
    // record would cut off the others on that plane.
    EXPECT_EQ(r->connid, regtest::shared_lr());
    EXPECT_NE(r->notify_handle, 0u);
    EXPECT_EQ(sysdb_test_registration_count(), 1u);
    EXPECT_EQ(plat_call_count("event_conn_create"), 0u);
    EXPECT_EQ(saved_evh, 0u);

    // A second one on the same plane shares the connection; the admin plane
    // binds its own.
    ASSERT_EQ(debug_register("/debug/bar", &x, 0, nullptr, nullptr, nullptr, 0), 0u);
    ASSERT_EQ(debug_register("/debug/adm", &y, 0, nullptr, nullptr, nullptr, -1), 0u);
    // Three registrations need only two binds: "foo" makes the shared connection, "bar" reuses it,
    // and "adm" makes the one for the admin plane.
    EXPECT_EQ(plat_call_count("_sysdb_bind"), 2u);
    EXPECT_EQ(find_pending("bar/")->connid, regtest::shared_lr());
    EXPECT_NE(regtest::shared_admin(), 0u);
    EXPECT_EQ(find_pending("adm/")->connid, regtest::shared_admin());
    // Both planes share one pending list, kept in the order of the calls.
    EXPECT_EQ(pending_names(), (std::vector<std::string>{"foo/", "bar/", "adm/"}));
    EXPECT_EQ(sysdb_test_registration_count(), 3u);
}

TEST_F(Registry, DirectRegistrationReceivesOperatorSettings) {
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, 0, nullptr, nullptr, nullptr, 0), 0u);
    // A connection of its own plays the operator, so the setting reaches the library through sysdb
    // and not through a direct call.
    uint64_t op = 0;
    ASSERT_EQ(_sysdb_bind(&op, "/debug/&&/LR/", 0), 0u);
    uint32_t one = 1;
    // The item's path carries the terminal, the name of the registration and the event: "foo"
    // leads to the record, "beta" to b, and "vty3" ends up as the tty of the request.
    ASSERT_EQ(sysdb_item_set(op, "__TTY__vty3/__RACK__0/foo/beta/1", SYSDB_TYPE_UINT32, &one, 4, 1),
              0u);
    // The request appears on b only once the change has been delivered, so the flush has to come
    // before the list is read.
    sysdb_test_flush();
    pthread_mutex_lock(&b.lock);
    debug_request *req = b.requests;
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req->tty, "vty3");
    pthread_mutex_unlock(&b.lock);
    _sysdb_unbind(op);
}

// The shared-connection lock as another thread finds it: 0 when it is free.
int connid_lock_from_other_thread() {
    // Starts at a value that pthread_mutex_trylock does not return, so 0 can only come from the
    // lock having been taken.
    int err = -1;
    std::thread([&] {
        // Trying instead of locking turns a lock left held into an EBUSY answer rather than a hung
        // test. The thread that takes the lock also gives it back, as an error-checking mutex
        // requires.
        err = pthread_mutex_trylock(&debug_connid_lock);
        if (err == 0) pthread_mutex_unlock(&debug_connid_lock);
    }).join();
    return err;
}

class DirectBindFailure : public Registry, public ::testing::WithParamInterface<int32_t> {};

// A failed bind is not reported to the caller: the answer is 0 and the record remains pending with
// connid 0. The plane decides which of the two shared connections must still be unset.
TEST_P(DirectBindFailure, StaysPendingAndLeavesTheConnidLockFree) {
    const int32_t plane = GetParam();
    plat_fault_fail("_sysdb_bind", 1, SYSDB_ERR_BACKEND);
    chain3();
    EXPECT_EQ(debug_register("/debug/foo", &a, 0, nullptr, nullptr, nullptr, plane), 0u);
    // Neither lock stays with the failed registration: another thread takes
    // the connection lock at once (looked at first: reading the shared
    // connections below takes and gives back that lock), and the record's own
    // lock is free.
    EXPECT_EQ(connid_lock_from_other_thread(), 0);
    reginfo *r = find_pending("foo/");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(pthread_mutex_trylock(&r->reg_lock), 0);
    pthread_mutex_unlock(&r->reg_lock);
    EXPECT_EQ(r->connid, 0u);
    EXPECT_EQ(plane == -1 ? regtest::shared_admin() : regtest::shared_lr(), 0u);
    EXPECT_EQ(sysdb_test_registration_count(), 0u);
}

// The generator gives the cases readable names. Test names may hold only letters, digits and
// underscores, so -1 could not be used as it stands.
INSTANTIATE_TEST_SUITE_P(Planes, DirectBindFailure, ::testing::Values(0, -1),
                         [](const auto &info) { return info.param == -1 ? "Admin" : "LR"; });

TEST_F(Registry, DirectRegistrationWithoutSysdbStaysPending) {
    // Two things are set up: the presence file is pointed at a path that does not exist, and the
    // flag sysdb_present is cleared so that an earlier positive finding does not count. Both
    // outlive the test, so they are put back at its end.
    setenv("SYSDB_PRESENCE_FILE", "/nonexistent/registry_test_presence", 1);
    int was_present = sysdb_present;
    sysdb_present = 0;
    chain3();
    EXPECT_EQ(debug_register("/debug/foo", &a, 0, nullptr, nullptr, nullptr, 0), 0u);
    reginfo *r = find_pending("foo/");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->connid, 0u);
    // Without sysdb no bind is even tried, which sets this case apart from DirectBindFailure,
    // where the bind is made and fails.
    EXPECT_EQ(plat_call_count("_sysdb_bind"), 0u);
    unsetenv("SYSDB_PRESENCE_FILE");
    sysdb_present = was_present;
}

TEST_F(Registry, ConnidLockFailureAnswersItsErrorNumber) {
    chain3();
    // The lock is error-checking: taking it again on this thread fails.
    ASSERT_EQ(pthread_mutex_lock(&debug_connid_lock), 0);
    // The answer is kept and the lock given back before anything is checked, since an ASSERT that
    // leaves the test early would otherwise carry the held lock into later tests.
    uint32_t rc = debug_register("/debug/foo", &a, 0, nullptr, nullptr, nullptr, 0);
    pthread_mutex_unlock(&debug_connid_lock);
    // The caller gets the plain errno value here, where a failure to set up the record's own
    // mutexes answers DEBUG_ERR_LOCK.
    EXPECT_EQ(rc, static_cast<uint32_t>(EDEADLK));
    uint32_t line = 0;
    EXPECT_STREQ(ptd_test_last_name(&line), "debug_register");
    // Sets and unsets must balance on this error path too.
    EXPECT_EQ(ptd_test_unset_count(), ptd_test_set_count());
    // It stays pending, and its reg_lock was given back.
    reginfo *r = find_pending("foo/");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(pthread_mutex_trylock(&r->reg_lock), 0);
    pthread_mutex_unlock(&r->reg_lock);
}

TEST_F(Registry, BusyActiveListSendsRecordPendingWithHandle) {
    chain3();
    // A two-way handshake: held tells the test that the reader has the lock, and release tells the
    // reader to let go.
    std::atomic<bool> held{false}, release{false};
    std::thread reader([&] {
        // Another thread holds the lock for reading, so the registration cannot get it for
        // writing.
        pthread_rwlock_rdlock(&debug_registrations_lock);
        held = true;
        while (!release) std::this_thread::yield();
        pthread_rwlock_unlock(&debug_registrations_lock);
    });
    while (!held) std::this_thread::yield();
    // Pending processing runs with the handle; its retry record cannot be
    // had, so the record waits at the head of the pending list.
    debug_test_fail_alloc(3);
    // The reader lets go only after this call has returned. A registration that waited for the
    // active list would never come back, so it has to fall back to the pending list.
    EXPECT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    release = true;
    reader.join();
    EXPECT_TRUE(active_names().empty());
    reginfo *r = find_pending("foo/");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cm, nullptr);
    EXPECT_EQ(r->connid, 0u) << "with a handle nothing is registered directly";
    EXPECT_EQ(saved_evh, evh);
}

// ---------------------------------------------------------------------------
// Failures of the record's own steps

TEST_F(Registry, AllocationFailuresLeaveNothing) {
    chain3();
    // The first two allocations are the record and its name. Both come before the record is on any
    // list, so there is nothing to unlink when they fail.
    for (uint32_t nth : {1u, 2u}) {
        debug_test_fail_alloc(nth);
        EXPECT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), DEBUG_ERR_NOMEM)
            << nth;
        EXPECT_TRUE(active_names().empty());
        EXPECT_TRUE(pending_names().empty());
        EXPECT_EQ(a.reginfo, nullptr);
    }
    // The retry record: the record already was on the active list, and is
    // taken off again.
    debug_test_fail_alloc(3);
    EXPECT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), DEBUG_ERR_NOMEM);
    EXPECT_TRUE(active_names().empty());
    EXPECT_EQ(event_test_conn_count(), 0u);
    EXPECT_EQ(a.reginfo, nullptr);
    EXPECT_EQ(b.reginfo, nullptr);
}

TEST_F(Registry, RecordMutexFailureAnswersLockCode) {
    chain3();
    // The record has two locks of its own, and a failure of either must end in the same way.
    for (uint32_t nth : {1u, 2u}) {
        // Cleared in each round, so that the second one cannot pass on the message logged by the
        // first.
        syslog_test_log_clear();
        debug_test_fail_mutex_init(nth, EAGAIN);
        EXPECT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), DEBUG_ERR_LOCK);
        EXPECT_EQ(logged_severity("debug_register:"), LOG_FAIL);
        // EAGAIN is 11 on Linux. The number appears only in the log; the caller sees
        // DEBUG_ERR_LOCK for it.
        EXPECT_TRUE(logged("failed to initialize mutex - Error 11("));
        EXPECT_TRUE(active_names().empty());
        EXPECT_EQ(a.reginfo, nullptr);
    }
}

TEST_F(Registry, EventMutexFailureDropsEveryEventReference) {
    chain3();
    // Record locks are the first two; the third event's lock fails.
    debug_test_fail_mutex_init(5, EINVAL);
    EXPECT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0),
              DEBUG_ERR_EVENT_MUTEX);
    EXPECT_EQ(logged_severity("debug_register: failed to initialize debug event mutex - Error "
                              "22(Invalid argument)"),
              LOG_FAIL);
    EXPECT_TRUE(active_names().empty());
    EXPECT_TRUE(pending_names().empty());
    // The locks of a and b had already been handled when the one of c failed, so the undo has to
    // walk the whole chain and not just the event that failed.
    for (debug_event *ev : {&a, &b, &c}) EXPECT_EQ(ev->reginfo, nullptr);

    // A busy event mutex is no failure.
    debug_test_fail_mutex_init(3, EBUSY);
    EXPECT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_NE(find_active("foo/"), nullptr);
}

// ---------------------------------------------------------------------------
// Excluded processes, trace, identity

class ExcludedProcess : public Registry, public ::testing::WithParamInterface<const char *> {};

TEST_P(ExcludedProcess, RegistersAndLogsNothing) {
    proc_test_set_name(GetParam());
    // The process name is cached once it has been read, so without this reset the new name would
    // not be seen.
    regtest::reset_identity();
    // With the trace on, an empty log shows that an excluded process does not even write trace
    // lines.
    debug_trace = 1;
    chain3();
    EXPECT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    // A null path answers 0 here instead of DEBUG_ERR_INVALID_ARG, so the exclusion is decided
    // before the arguments are looked at.
    EXPECT_EQ(debug_register(nullptr, &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_TRUE(active_names().empty());
    EXPECT_TRUE(pending_names().empty());
    EXPECT_EQ(syslog_test_log_count(), 0u);
    EXPECT_EQ(a.reginfo, nullptr);
}

// Only the start of the last path component counts: "/x/sysmgr_helper" is excluded although its
// directory and its ending differ from "/sbin/sysmgr".
INSTANTIATE_TEST_SUITE_P(Prefixes, ExcludedProcess,
                         ::testing::Values("/pkg/bin/sysdb_svr_local", "/pkg/bin/sysdb_svr_shared",
                                           "/pkg/bin/sysdb_mc_7", "dllmgr", "/sbin/sysmgr",
                                           "/x/sysmgr_helper"));

TEST_F(Registry, ProcessesNotMatchingAPrefixRegister) {
    // Near misses: the first name stops short of the excluded ones, the second has "sysmgr" at its
    // end and not its start, and the third has the excluded name in a directory only.
    for (const char *name : {"/pkg/bin/sysdb_svr", "/bin/my_sysmgr", "/sysdb_svr_local/tool"}) {
        proc_test_set_name(name);
        regtest::reset_identity();
        EXPECT_EQ(debug_register("/debug/foo", &x, evh, nullptr, nullptr, nullptr, 0), 0u);
        EXPECT_EQ(active_names().size(), 1u) << name;
        // The same event is registered in each round, so the previous record has to be gone before
        // the next one; this also keeps the expected list size at 1.
        free_everything();
    }
}

TEST_F(Registry, TraceMessagesFollowTheRecord) {
    // Turns the trace on; the checks on LOG_TRACE below depend on it.
    debug_libdebug();
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    char pid[32];
    snprintf(pid, sizeof pid, "pid= %d debug_register", static_cast<int>(getpid()));
    EXPECT_EQ(logged_severity(std::string(pid) + " \"/debug/foo\", evh="), LOG_TRACE);
    EXPECT_EQ(logged_severity(" info_comp"), LOG_TRACE);
    // The active list took the record, so the line about the pending list must be absent.
    EXPECT_FALSE(logged(" pending"));

    saved_evh = 0;  // forget the handle learnt above
    ASSERT_EQ(debug_register("/debug/bar", &x, 0, nullptr, nullptr, nullptr, 0), 0u);
    // No handle was known: evh=(nil), and the pending list's head.
    char line[160];
    // Printing a null pointer with %p gives the same platform text as the library's message, so
    // the expected form of a missing handle need not be spelled out.
    snprintf(line, sizeof line, "\"/debug/bar\", evh=%p, %p pending", static_cast<void *>(nullptr),
             static_cast<void *>(find_pending("bar/")));
    EXPECT_EQ(logged_severity(line), LOG_TRACE);
    // Refused calls are traced on entry only when they have a path.
    syslog_test_log_clear();
    EXPECT_EQ(debug_register("/debugx", &x, evh, nullptr, nullptr, nullptr, 0), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(syslog_test_log_count(), 1u);
    EXPECT_EQ(debug_register(nullptr, &x, evh, nullptr, nullptr, nullptr, 0), DEBUG_ERR_INVALID_ARG);
    // Still 1: the call with a null path was refused without adding a line, while "/debugx" had
    // added one on entry.
    EXPECT_EQ(syslog_test_log_count(), 1u);
}

TEST_F(Registry, WithoutTraceNothingIsLogged) {
    chain3();
    ASSERT_EQ(debug_register("/debug/foo", &a, evh, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(syslog_test_log_count(), 0u);
}

TEST_F(Registry, IdentityIsFilledOnce) {
    // The name kept is what follows the last slash, so "/opt/tools/mytool" becomes "mytool".
    proc_test_set_name("/opt/tools/mytool");
    setenv("SYSMGR_JOB_ID", "42", 1);
    debug_fill_identity();
    EXPECT_EQ(debug_pid, static_cast<int32_t>(getpid()));
    EXPECT_STREQ(debug_proc_name, "mytool");
    EXPECT_EQ(debug_job_id, 42u);
    // Cached: a later change of the name is not seen until the cache is reset.
    proc_test_set_name("/opt/other");
    debug_fill_identity();
    EXPECT_STREQ(debug_proc_name, "mytool");

    proc_test_set_name("plainname");
    unsetenv("SYSMGR_JOB_ID");
    // Drops the cached values so that the next call reads the name and the job id afresh. With
    // SYSMGR_JOB_ID unset the job id is 0.
    regtest::reset_identity();
    debug_fill_identity();
    EXPECT_STREQ(debug_proc_name, "plainname");
    EXPECT_EQ(debug_job_id, 0u);

    // Nothing follows the last slash, so the name comes out empty and not as "trailing".
    proc_test_set_name("/trailing/");
    regtest::reset_identity();
    debug_fill_identity();
    EXPECT_STREQ(debug_proc_name, "");
}

TEST_F(Registry, IdentityFilledFromManyThreadsAtOnce) {
    proc_test_set_name("/usr/bin/racer");
    std::vector<std::thread> threads;
    // A starting gate: each thread counts itself in and spins until all eight are there, so that
    // the calls overlap as far as possible.
    std::atomic<int> ready{0};
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            ready++;
            while (ready < 8) std::this_thread::yield();
            debug_fill_identity();
            // Checked in each thread right after its own call, because no caller may return while
            // another thread is still filling in the name.
            EXPECT_STREQ(debug_proc_name, "racer");
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(debug_pid, static_cast<int32_t>(getpid()));
}

TEST_F(Registry, ConcurrentRegistrationsAllArrive) {
    constexpr int N = MANY;
    // The events come from the fixture and not from a local array: the records keep pointers to
    // them and are still registered when this function ends.
    debug_event *evs = many;
    char paths[N][32];
    // The paths are finished before the first thread starts, so the threads only read them.
    for (int i = 0; i < N; i++) snprintf(paths[i], sizeof paths[i], "/debug/p%d", i);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < N; i++)
        threads.emplace_back([&, i] {
            ready++;
            while (ready < N) std::this_thread::yield();
            // The answer is 0 whether the record went straight to the active list or took the way
            // through the pending one.
            EXPECT_EQ(debug_register(paths[i], &evs[i], evh, nullptr, nullptr, nullptr, 0), 0u);
        });
    for (auto &t : threads) t.join();
    // A registration that met a busy active list went through the pending
    // list; the worker moves it onto the active list when the loop runs.
    ASSERT_TRUE(run_until([&] { return active_names().size() == static_cast<size_t>(N); }));
    EXPECT_TRUE(pending_names().empty());
    for (int i = 0; i < N; i++) {
        ASSERT_NE(evs[i].reginfo, nullptr);
        // Adding 7 skips "/debug/", so "/debug/p3" must have led to the name "p3/". This ties each
        // event to its own record and not just to some record.
        EXPECT_EQ(std::string(evs[i].reginfo->name), std::string(paths[i] + 7) + "/");
    }
}

// ---------------------------------------------------------------------------
// The generic registration and the snapshot flag

TEST_F(Registry, SetupGenericRegistersTheLibrarysOwnEvent) {
    // Nothing hands over an event handle here, so the record is expected on the pending list.
    debug_setup_generic();
    reginfo *r = find_pending("generic/");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->events, &debug_generic_event);
    EXPECT_EQ(debug_generic_event.reginfo, r);
    EXPECT_EQ(r->admin, 0u);
    EXPECT_EQ(r->request_callback, nullptr);
    EXPECT_EQ(syslog_test_log_count(), 0u);
    EXPECT_STREQ(debug_generic_event.name, "generic");
    EXPECT_EQ(debug_generic_event.flags, DEBUG_TYPE_BOOLEAN | DEBUG_FLAG_DEBUG_ALL);
    EXPECT_EQ(debug_generic_event.syslog_level, 7u);
}

TEST_F(Registry, SetupGenericLogsAFailure) {
    // The first allocation is the record itself, so the registration inside fails at once. The
    // test sees that failure only through the log line.
    debug_test_fail_alloc(1);
    debug_setup_generic();
    EXPECT_EQ(logged_severity(std::string("debug_setup_generic: debug_register failed: ") +
                              verr_strerror(DEBUG_ERR_NOMEM)),
              LOG_FAIL);
    EXPECT_TRUE(pending_names().empty());
}

TEST_F(Registry, GetSnapshotOnlySetsItsFlag) {
    debug_snapshot = 0;
    debug_get_snapshot();
    EXPECT_EQ(debug_snapshot, 1);
    // The flag is global and stays set once raised, so it is cleared again for the tests that
    // follow.
    debug_snapshot = 0;
}

}  // namespace
