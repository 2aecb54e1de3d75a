// Associations and matching: links between flags' boolean requests and the
// conditions' containers, the comparison at flag-check time, which
// terminals hold a value, and notified condition items.
#include <atomic>
#include <thread>

#include "cond_test_support.h"
#include "guard.h"
#include "test_hooks.h"

using namespace condtest;

namespace {

constexpr uint32_t ADDR_10_0_0_1 = 0x0100000au;  // network order
constexpr uint32_t ADDR_10_0_0_2 = 0x0200000au;
constexpr uint32_t IF_A = 0x11;
constexpr uint32_t IF_B = 0x22;

// Fixture for the association tests. It adds two shortcuts to CondFixture: set changes a
// condition's values for one terminal, and check returns the terminals whose requests match some
// data. The objects themselves come from the base class helpers.
class Assoc : public CondFixture {
protected:
    // A local value of c for tty, as debug_set_condition_internal makes it.
    uint32_t set(uint32_t op, debug_condition *c, const char *tty, const void *value) {
        // The condition's own type is passed on, so a value set this way cannot disagree with its
        // condition. Numbers are passed by address and text as the string itself. No condition
        // callback runs on this path; tests that need one use debug_update_condition.
        return debug_set_condition_internal(op, "test", c, const_cast<void *>(value), c->type, tty);
    }
    ttylist check(debug_event *ev, const void *data, uint32_t data_type) {
        // The odd start value shows that debug_checkflag writes its answer even when nothing
        // matches. A call that left tl alone would return 0xdeadbeef and fail a comparison with 0.
        ttylist tl = 0xdeadbeef;
        // EXPECT is needed here, since the ASSERT macros contain a plain return and cannot be used
        // in a function that returns a value.
        EXPECT_EQ(debug_checkflag(ev, const_cast<void *>(data), data_type, &tl), DEBUG_OK);
        return tl;
    }
};

// ---------------------------------------------------------------------------
// Making and removing links

TEST_F(Assoc, AssociatingLinksExistingContainersToBooleanRequestsOnly) {
    // The containers for ttyA and ttyB exist before the flag has any request or association, so
    // the links can only come from the associate call or from a later request.
    debug_condition *c = condition("ifc", DEBUG_TYPE_HANDLE);
    ASSERT_EQ(set(DEBUG_OP_ADD, c, "ttyA", &IF_A), DEBUG_OK);
    ASSERT_EQ(set(DEBUG_OP_ADD, c, "ttyB", &IF_B), DEBUG_OK);
    // The flag takes three types, so that one terminal can hold a boolean and a uint32 request
    // side by side.
    debug_event *ev = event("adj", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32 | DEBUG_TYPE_HANDLE);
    ASSERT_EQ(add_boolean(ev, "ttyA"), DEBUG_OK);
    const uint32_t five = 5;
    ASSERT_EQ(add_request(ev, "ttyA", SYSDB_TYPE_UINT32, &five), DEBUG_OK);
    debug_request *num = request(ev, "ttyA", DEBUG_TYPE_UINT32);
    ASSERT_NE(num, nullptr);

    ASSERT_EQ(debug_associate_condition(ev, c), DEBUG_OK);
    EXPECT_EQ(association_count(ev, c), 1u);
    debug_request *a = request(ev, "ttyA", DEBUG_TYPE_BOOLEAN);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(count(a->conditions), 1u);
    // The count alone would not show which container was linked; links_to checks that it is ttyA's
    // own and not ttyB's, which the condition also holds.
    EXPECT_EQ(links_to(a, container(c, "ttyA")), 1u);
    EXPECT_EQ(num->conditions, nullptr) << "a non-boolean request gets no link";

    // A boolean request made afterwards gets its terminal's container.
    ASSERT_EQ(add_boolean(ev, "ttyB"), DEBUG_OK);
    debug_request *b = request(ev, "ttyB", DEBUG_TYPE_BOOLEAN);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(count(b->conditions), 1u);
    EXPECT_EQ(links_to(b, container(c, "ttyB")), 1u);
    // And a terminal without values gets none.
    ASSERT_EQ(add_boolean(ev, "ttyC"), DEBUG_OK);
    EXPECT_EQ(request(ev, "ttyC", DEBUG_TYPE_BOOLEAN)->conditions, nullptr);
}

TEST_F(Assoc, ContainersAttachWhenMadeAndDetachWhenEmptied) {
    // Here the order is reversed: requests and associations come first, while the condition has no
    // container, so there is nothing to link until a value is added.
    debug_condition *c = condition("ifc", DEBUG_TYPE_HANDLE);
    debug_event *e1 = event("e1", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    debug_event *e2 = event("e2", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    for (debug_event *ev : {e1, e2}) {
        ASSERT_EQ(add_boolean(ev, "vty0"), DEBUG_OK);
        ASSERT_EQ(debug_associate_condition(ev, c), DEBUG_OK);
    }
    ASSERT_EQ(set(DEBUG_OP_ADD, c, "vty0", &IF_A), DEBUG_OK);
    // The pointer is kept to check that both flags link to the same container. It must not be used
    // after the last value is removed, because the container goes then.
    ttycontainer *tc = container(c, "vty0");
    ASSERT_NE(tc, nullptr);
    for (debug_event *ev : {e1, e2})
        EXPECT_EQ(links_to(request(ev, "vty0", DEBUG_TYPE_BOOLEAN), tc), 1u) << ev->name;

    // A second value changes no link; the last value's delete removes them.
    ASSERT_EQ(set(DEBUG_OP_ADD, c, "vty0", &IF_B), DEBUG_OK);
    // A link points to the container and not to a value, so two values in one container still give
    // one link.
    EXPECT_EQ(count(request(e1, "vty0", DEBUG_TYPE_BOOLEAN)->conditions), 1u);
    ASSERT_EQ(set(DEBUG_OP_REMOVE, c, "vty0", &IF_A), DEBUG_OK);
    // IF_B is still held, so the container and its link must outlive the removal of IF_A.
    EXPECT_EQ(count(request(e1, "vty0", DEBUG_TYPE_BOOLEAN)->conditions), 1u);
    ASSERT_EQ(set(DEBUG_OP_REMOVE, c, "vty0", &IF_B), DEBUG_OK);
    for (debug_event *ev : {e1, e2})
        EXPECT_EQ(request(ev, "vty0", DEBUG_TYPE_BOOLEAN)->conditions, nullptr) << ev->name;
    EXPECT_EQ(container(c, "vty0"), nullptr);
}

// Association does not look for duplicates: each call adds its own record, and each record
// produces its own link when the container is made.
TEST_F(Assoc, TheSamePairTwiceAttachesTwice) {
    debug_condition *c = condition("ifc", DEBUG_TYPE_HANDLE);
    debug_event *ev = event("adj", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    ASSERT_EQ(add_boolean(ev, "vty0"), DEBUG_OK);
    ASSERT_EQ(debug_associate_condition(ev, c), DEBUG_OK);
    ASSERT_EQ(debug_associate_condition(ev, c), DEBUG_OK);
    ASSERT_EQ(set(DEBUG_OP_ADD, c, "vty0", &IF_A), DEBUG_OK);
    debug_request *r = request(ev, "vty0", DEBUG_TYPE_BOOLEAN);
    EXPECT_EQ(links_to(r, container(c, "vty0")), 2u);
    ASSERT_EQ(set(DEBUG_OP_REMOVE, c, "vty0", &IF_A), DEBUG_OK);
    // Removing the value has to take away both links. If only one went, the request would keep a
    // pointer to a container that no longer exists.
    EXPECT_EQ(r->conditions, nullptr);
}

TEST_F(Assoc, DeleteAssociationBySideLeavesLinksAlone) {
    debug_condition *c1 = condition("c1", DEBUG_TYPE_HANDLE);
    debug_condition *c2 = condition("c2", DEBUG_TYPE_HANDLE);
    debug_event *e1 = event("e1", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    debug_event *e2 = event("e2", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    // Two flags with two conditions give 2 x 2 = 4 associations, enough to tell deletion by flag,
    // by pair and by condition apart.
    for (debug_event *ev : {e1, e2})
        for (debug_condition *c : {c1, c2}) ASSERT_EQ(debug_associate_condition(ev, c), DEBUG_OK);
    ASSERT_EQ(association_count(nullptr, nullptr), 4u);

    // A null side stands for any flag or any condition, but at least one side must be named, so
    // this call is refused and all four records stay.
    EXPECT_EQ(debug_delete_association(nullptr, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(association_count(nullptr, nullptr), 4u);
    // With only the flag given, both of e1's records go and the two of e2 remain.
    EXPECT_EQ(debug_delete_association(e1, nullptr), DEBUG_OK);
    EXPECT_EQ(association_count(e1, nullptr), 0u);
    EXPECT_EQ(association_count(e2, nullptr), 2u);
    // With both sides given, only that pair goes, which leaves e2 with c2 as the single record.
    EXPECT_EQ(debug_delete_association(e2, c1), DEBUG_OK);
    EXPECT_EQ(association_count(e2, c2), 1u);
    EXPECT_EQ(association_count(nullptr, c1), 0u);

    // A link made by the association stays with its request.
    ASSERT_EQ(add_boolean(e2, "vty0"), DEBUG_OK);
    ASSERT_EQ(set(DEBUG_OP_ADD, c2, "vty0", &IF_A), DEBUG_OK);
    debug_request *r = request(e2, "vty0", DEBUG_TYPE_BOOLEAN);
    ASSERT_EQ(count(r->conditions), 1u);
    // Deleting by condition removes the last record. The request's link is not touched, so from
    // here on it exists without an association behind it.
    EXPECT_EQ(debug_delete_association(nullptr, c2), DEBUG_OK);
    EXPECT_EQ(count(r->conditions), 1u);
    EXPECT_EQ(debug_associations, nullptr);
    // The link goes with the request.
    EXPECT_EQ(debug_free_requests_internal(e2), DEBUG_OK);
}

// ---------------------------------------------------------------------------
// Failures while linking

TEST_F(Assoc, AssociateRefusals) {
    debug_condition *c = condition("ifc", DEBUG_TYPE_HANDLE);
    debug_event *ev = event("adj", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    EXPECT_EQ(debug_associate_condition(nullptr, c), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_associate_condition(ev, nullptr), DEBUG_ERR_INVALID_ARG);

    // A zeroed condition that was never registered. The pointer is not null, so it is the
    // registration check that has to refuse it.
    debug_condition stranger = {};
    EXPECT_EQ(debug_associate_condition(ev, &stranger), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(logged_severity(
                  "debug_associate_condition: Given handle does not belong to a registered condition"),
              LOG_FAIL);

    // The association record is the first allocation of the call, so failing it must leave the
    // association list empty. The later allocations are failed in LinkAllocationFailures.
    debug_test_fail_alloc(1);
    EXPECT_EQ(debug_associate_condition(ev, c), DEBUG_ERR_NOMEM);
    EXPECT_EQ(debug_associations, nullptr);
}

TEST_F(Assoc, LinkAllocationFailures) {
    debug_condition *c = condition("ifc", DEBUG_TYPE_HANDLE);
    debug_event *ev = event("adj", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    // Two terminals, each with a value and a boolean request, make one associate call create two
    // links, so a failure can fall before or between them.
    for (const char *tty : {"vty0", "vty1"}) {
        ASSERT_EQ(set(DEBUG_OP_ADD, c, tty, &IF_A), DEBUG_OK);
        ASSERT_EQ(add_boolean(ev, tty), DEBUG_OK);
    }

    // When associating (the association, then one link per container): the
    // links made before the failure and the association are taken back, so
    // that no container is left that could never be detached.
    for (uint32_t nth : {2u, 3u}) {
        SCOPED_TRACE(nth);
        // Cleared in each round, so that the messages checked below cannot be left over from the
        // round before.
        syslog_test_log_clear();
        debug_test_fail_alloc(nth);
        EXPECT_EQ(debug_associate_condition(ev, c), DEBUG_ERR_NOMEM);
        // Zero disarms the failure, so that allocations after the call under test succeed again.
        debug_test_fail_alloc(0);
        EXPECT_EQ(logged_severity("debug_attach_condition: Failed to alloc"), LOG_NOMEM);
        EXPECT_EQ(logged_severity("debug_associate_condition_internal: Cannot attach condition ifc to "
                                  "flag adj"),
                  LOG_FAIL);
        EXPECT_EQ(association_count(ev, c), 0u);
        for (const char *tty : {"vty0", "vty1"})
            EXPECT_EQ(request(ev, tty, DEBUG_TYPE_BOOLEAN)->conditions, nullptr) << tty;
    }
    // The same call now succeeds and gives one link, which shows that the failed attempts left
    // nothing behind that could add a second.
    ASSERT_EQ(debug_associate_condition(ev, c), DEBUG_OK);
    EXPECT_EQ(count(request(ev, "vty0", DEBUG_TYPE_BOOLEAN)->conditions), 1u);

    // When a request is made (the request, then its link): the request is
    // refused.
    syslog_test_log_clear();
    ASSERT_EQ(set(DEBUG_OP_ADD, c, "vty2", &IF_A), DEBUG_OK);
    // The association already exists here, so making a request also makes its link. Allocation 1
    // is the request and allocation 2 the link, and it is the link that fails.
    debug_test_fail_alloc(2);
    EXPECT_EQ(add_boolean(ev, "vty2"), DEBUG_ERR_NOMEM);
    EXPECT_EQ(logged_severity("debug_request_check_assoc_internal: Cannot update flag adj with "
                              "condition ifc"),
              LOG_FAIL);
    // A request without its link would ignore the condition, so the request must not stay on the
    // flag.
    EXPECT_EQ(request(ev, "vty2", DEBUG_TYPE_BOOLEAN), nullptr);
    EXPECT_EQ(usage_of("vty2"), 1u) << "only the container holds vty2 now";
}

TEST_F(Assoc, AttachFailureUndoesTheWholeAdd) {
    debug_condition *c = condition("ifc", DEBUG_TYPE_HANDLE);
    debug_event *e1 = event("e1", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    debug_event *e2 = event("e2", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    for (debug_event *ev : {e1, e2}) {
        ASSERT_EQ(add_boolean(ev, "vty0"), DEBUG_OK);
        ASSERT_EQ(debug_associate_condition(ev, c), DEBUG_OK);
    }
    // Allocations of the add: container, value, then one link per flag
    // (the most recent association first).
    for (uint32_t nth : {3u, 4u}) {
        SCOPED_TRACE(nth);
        syslog_test_log_clear();
        debug_test_fail_alloc(nth);
        EXPECT_EQ(set(DEBUG_OP_ADD, c, "vty0", &IF_A), DEBUG_ERR_NOMEM);
        debug_test_fail_alloc(0);
        // The flag's name is left out of the expected text because it differs by round: e2 when
        // the third allocation fails, e1 when the fourth does.
        EXPECT_TRUE(logged("debug_check_assoc_internal: Cannot update flag"));
        // During the undo some flags have no link yet. That is expected there, so it must not be
        // logged as the missing link of an ordinary delete is.
        EXPECT_FALSE(logged("couldn't find attached condition")) << "the undo is quiet";
        EXPECT_EQ(c->ttycontainers, nullptr);
        EXPECT_EQ(request(e1, "vty0", DEBUG_TYPE_BOOLEAN)->conditions, nullptr);
        EXPECT_EQ(request(e2, "vty0", DEBUG_TYPE_BOOLEAN)->conditions, nullptr);
        // The container's use of the terminal bit must be released too; a count of 3 would mean
        // that the undone add still holds it.
        EXPECT_EQ(usage_of("vty0"), 2u) << "only the two requests hold the bit";
    }
    // The add succeeds once allocation works again, and one link per flag shows that no half-made
    // state was carried over.
    ASSERT_EQ(set(DEBUG_OP_ADD, c, "vty0", &IF_A), DEBUG_OK);
    EXPECT_EQ(count(request(e1, "vty0", DEBUG_TYPE_BOOLEAN)->conditions), 1u);
    EXPECT_EQ(count(request(e2, "vty0", DEBUG_TYPE_BOOLEAN)->conditions), 1u);
}

TEST_F(Assoc, MissingLinkKeepsTheContainerOnDelete) {
    debug_condition *c = condition("ifc", DEBUG_TYPE_HANDLE);
    debug_event *ev = event("adj", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    ASSERT_EQ(add_boolean(ev, "vty0"), DEBUG_OK);
    ASSERT_EQ(debug_associate_condition(ev, c), DEBUG_OK);
    ASSERT_EQ(set(DEBUG_OP_ADD, c, "vty0", &IF_A), DEBUG_OK);
    debug_request *r = request(ev, "vty0", DEBUG_TYPE_BOOLEAN);
    // The link is unhooked by hand, which makes the request and the container disagree, and is
    // kept so that it can be put back below.
    debug_attached_condition *link = r->conditions;
    ASSERT_NE(link, nullptr);
    r->conditions = nullptr;

    // The container can only be removed once each associated flag's link is gone. As the link is
    // not found, the delete fails and changes nothing.
    EXPECT_EQ(set(DEBUG_OP_REMOVE, c, "vty0", &IF_A), DEBUG_ERR_SYSDB);
    EXPECT_EQ(logged_severity("debug_detach_condition: couldn't find attached condition for tty vty0"),
              LOG_FAIL);
    EXPECT_TRUE(logged("debug_check_assoc_internal: Cannot update flag adj with condition ifc"));
    EXPECT_TRUE(logged("debug_delete_condition: Failed to break ties with associated flags - leaving "
                       "condition ifc for tty vty0 intact"));
    ttycontainer *tc = container(c, "vty0");
    ASSERT_NE(tc, nullptr);
    ASSERT_NE(tc->instances, nullptr);
    // If the failed delete had lowered the count, the value would be gone in effect although its
    // container stays, and the delete repeated below would find nothing to remove.
    EXPECT_EQ(tc->instances->refcount, 1) << "the value keeps its count";

    // With the link back in place the same delete succeeds, so the earlier failure did no lasting
    // harm. It also gives the link back to the request that owns it.
    r->conditions = link;
    EXPECT_EQ(set(DEBUG_OP_REMOVE, c, "vty0", &IF_A), DEBUG_OK);
    EXPECT_EQ(r->conditions, nullptr);
    EXPECT_EQ(c->ttycontainers, nullptr);
}

TEST_F(Assoc, CheckAssocArguments) {
    debug_condition *c = condition("ifc", DEBUG_TYPE_HANDLE);
    // The links are looked up from a condition and one of its containers, so a missing container
    // is refused just as a missing condition is.
    EXPECT_EQ(debug_check_assoc(DEBUG_OP_ADD, nullptr, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_check_assoc(DEBUG_OP_ADD, c, nullptr), DEBUG_ERR_INVALID_ARG);
    debug_event *ev = event("adj", DEBUG_TYPE_BOOLEAN);
    EXPECT_EQ(debug_request_check_assoc(nullptr, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_request_check_assoc(ev, nullptr), DEBUG_ERR_INVALID_ARG);
}

// ---------------------------------------------------------------------------
// Matching at flag-check time

uint32_t filter_answer = 0;
// Holds the arguments of the latest filter call and the number of calls. Assigning a fresh
// FilterCall resets the count as well as the arguments.
struct FilterCall {
    int calls = 0;
    uint32_t type = 0;
    uint32_t value = 0;
    const void *data = nullptr;
    uint32_t data_type = 0;
    uint64_t app_data = 0;
} filter_call;

uint32_t test_filter(void *value, uint32_t type, void *data, uint32_t data_type, uint64_t app) {
    ++filter_call.calls;
    filter_call.type = type;
    // The first argument is the condition's stored value, not the checked data. Only the u32
    // member is read, so this filter suits conditions with 32-bit values.
    filter_call.value = static_cast<debug_value *>(value)->u32;
    filter_call.data = data;
    filter_call.data_type = data_type;
    filter_call.app_data = app;
    return filter_answer;
}

uint32_t app_data_callback(uint32_t op, debug_condition *, void *, uint32_t, uint32_t *,
                           uint64_t *app_data) {
    // Written only on an add, which is when the value is stored together with its application
    // data. The result 0 lets the add go ahead.
    if (op == DEBUG_OP_ADD) *app_data = 0xabc;
    return 0;
}

// Two conditions give the request two attached containers, and a match in either one is enough to
// select the terminal.
TEST_F(Assoc, CompareLooksThroughEveryAttachedContainer) {
    debug_condition *c1 = condition("c1", DEBUG_TYPE_HANDLE);
    debug_condition *c2 = condition("c2", DEBUG_TYPE_HANDLE);
    debug_event *ev = event("adj", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    ASSERT_EQ(add_boolean(ev, "vty0"), DEBUG_OK);
    for (debug_condition *c : {c1, c2}) ASSERT_EQ(debug_associate_condition(ev, c), DEBUG_OK);
    ASSERT_EQ(set(DEBUG_OP_ADD, c1, "vty0", &IF_A), DEBUG_OK);
    ASSERT_EQ(set(DEBUG_OP_ADD, c2, "vty0", &IF_B), DEBUG_OK);
    debug_request *r = request(ev, "vty0", DEBUG_TYPE_BOOLEAN);
    ASSERT_EQ(count(r->conditions), 2u);
    // debug_checkflag answers with a set of terminal bits, so a match for this single request must
    // be exactly this bit.
    const uint32_t bit = r->tty_bit;

    struct Case {
        uint32_t data;
        uint32_t data_type;
        uint32_t match;
    };
    const Case cases[] = {
        {IF_A, DEBUG_TYPE_HANDLE, 1},
        {IF_B, DEBUG_TYPE_HANDLE, 1},  // held by the container behind the first
        {0x33, DEBUG_TYPE_HANDLE, 0},
        {IF_A, DEBUG_TYPE_UINT32, 0},  // the data type must be the value's
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.data);
        // Each case is checked twice: the compare call gives 1 or 0 for the request's links, and
        // check must turn that answer into the terminal's bit or an empty set.
        EXPECT_EQ(debug_condition_compare(r->conditions, const_cast<uint32_t *>(&k.data), k.data_type,
                                          nullptr),
                  k.match);
        EXPECT_EQ(check(ev, &k.data, k.data_type), k.match ? bit : 0u);
    }
    // An empty list of links holds no value, so the comparison itself answers 0.
    EXPECT_EQ(debug_condition_compare(nullptr, const_cast<uint32_t *>(&IF_A), DEBUG_TYPE_HANDLE,
                                      nullptr),
              0u);
    EXPECT_EQ(check(ev, nullptr, DEBUG_TYPE_BOOLEAN), bit) << "no data: every request matches";
}

TEST_F(Assoc, AFilterDecidesAlone) {
    debug_condition *c = condition("ifc", DEBUG_TYPE_HANDLE, app_data_callback);
    debug_event *ev = event("adj", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    ASSERT_EQ(add_boolean(ev, "vty0"), DEBUG_OK);
    ASSERT_EQ(debug_associate_condition(ev, c), DEBUG_OK);
    // Through the notification road, so that the condition callback runs.
    uint32_t raw = IF_A;
    ASSERT_EQ(debug_update_condition(SYSDB_EVENT_CREATED, "vty0", nullptr, &raw, SYSDB_TYPE_CLIENT,
                                     registration_of(c)),
              DEBUG_OK);
    debug_request *r = request(ev, "vty0", DEBUG_TYPE_BOOLEAN);
    // The 7 is the reference given with the filter. It differs from the 0xabc that the callback
    // stores with the value, so the check below can tell which of the two reaches the filter.
    ASSERT_EQ(debug_install_filter(r, test_filter, 7), DEBUG_OK);

    // This differs from the stored value in both number and type, so the built-in comparison would
    // refuse it twice over.
    const uint32_t other = 0x99;
    filter_answer = 1;
    filter_call = FilterCall{};
    EXPECT_EQ(check(ev, &other, DEBUG_TYPE_UINT32), r->tty_bit) << "unequal, but the filter says yes";
    EXPECT_EQ(filter_call.calls, 1);
    EXPECT_EQ(filter_call.type, DEBUG_TYPE_HANDLE);
    EXPECT_EQ(filter_call.value, IF_A);
    EXPECT_EQ(filter_call.data, &other);
    EXPECT_EQ(filter_call.data_type, DEBUG_TYPE_UINT32);
    EXPECT_EQ(filter_call.app_data, 0xabcu) << "the value's data, not the request's reference";

    filter_answer = 0;
    // The data is exactly the stored value 0x11 with the right type, yet the filter's 0 wins: its
    // answer replaces the comparison and is not combined with it.
    EXPECT_EQ(check(ev, &IF_A, DEBUG_TYPE_HANDLE), 0u) << "equal, but the filter says no";
}

TEST_F(Assoc, TextConditionsCompareTheText) {
    debug_condition *c = condition("user", DEBUG_TYPE_STRING2);
    debug_event *ev = event("login", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_STRING2);
    ASSERT_EQ(add_boolean(ev, "vty0"), DEBUG_OK);
    ASSERT_EQ(debug_associate_condition(ev, c), DEBUG_OK);
    ASSERT_EQ(set(DEBUG_OP_ADD, c, "vty0", "alice"), DEBUG_OK);
    const uint32_t bit = request(ev, "vty0", DEBUG_TYPE_BOOLEAN)->tty_bit;
    // The comparison is case-sensitive and exact in type: the same letters match as STRING2 but
    // not as STRING.
    EXPECT_EQ(check(ev, "alice", DEBUG_TYPE_STRING2), bit);
    EXPECT_EQ(check(ev, "Alice", DEBUG_TYPE_STRING2), 0u);
    EXPECT_EQ(check(ev, "alice", DEBUG_TYPE_STRING), 0u);
}

TEST_F(Assoc, MatchAnswersTheTerminalsHoldingAValue) {
    debug_condition *c = condition("ipaddr_t", DEBUG_TYPE_IPADDR);
    // The terminals are made in a fixed order before any value is set, so their bits are known and
    // the expected sets can be written as numbers.
    terminal("t0");  // 0x1
    terminal("t1");  // 0x2
    terminal("t2");  // 0x4
    ASSERT_EQ(set(DEBUG_OP_ADD, c, "t0", &ADDR_10_0_0_1), DEBUG_OK);
    ASSERT_EQ(set(DEBUG_OP_ADD, c, "t2", &ADDR_10_0_0_1), DEBUG_OK);
    ASSERT_EQ(set(DEBUG_OP_ADD, c, "t1", &ADDR_10_0_0_2), DEBUG_OK);
    // Starts with bits that must not survive: the answer replaces the caller's set and is not
    // merged into it.
    ttylist tl = 0xffff;
    EXPECT_EQ(debug_condition_match(c, const_cast<uint32_t *>(&ADDR_10_0_0_1), DEBUG_TYPE_IPADDR, &tl),
              DEBUG_OK);
    EXPECT_EQ(tl, 0x5u);
    const uint32_t other = 0x0900000a;
    EXPECT_EQ(debug_condition_match(c, const_cast<uint32_t *>(&other), DEBUG_TYPE_IPADDR, &tl),
              DEBUG_OK);
    // A value that no terminal holds is not an error: the call returns OK with an empty set.
    EXPECT_EQ(tl, 0u);

    tl = 0x77;
    EXPECT_EQ(debug_condition_match(c, const_cast<uint32_t *>(&other), DEBUG_TYPE_UINT32, &tl),
              DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(logged_severity("debug_condition_match: Invalid type 2 - Expected type 20"), LOG_FAIL);
    // A refused call leaves the caller's set as it was, unlike a call that finds no match, which
    // writes 0.
    EXPECT_EQ(tl, 0x77u);

    EXPECT_EQ(debug_condition_match(nullptr, &tl, DEBUG_TYPE_IPADDR, &tl), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_condition_match(c, nullptr, DEBUG_TYPE_IPADDR, &tl), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_condition_match(c, &tl, DEBUG_TYPE_IPADDR, nullptr), DEBUG_ERR_INVALID_ARG);
    debug_condition stranger = {};
    syslog_test_log_clear();
    EXPECT_EQ(debug_condition_match(&stranger, &tl, DEBUG_TYPE_IPADDR, &tl), DEBUG_ERR_INVALID_ARG);
    EXPECT_TRUE(logged("debug_condition_match: Given handle does not belong to a registered condition"));
}

// ---------------------------------------------------------------------------
// Notified condition items

TEST_F(Assoc, NotifiedDataTypesAreCheckedAgainstTheCondition) {
    struct Case {
        uint32_t cond_type;
        uint32_t data_type;
        uint32_t rc;
        const char *message;  // nullptr: accepted by the type check
    };
    // Each refused row pairs a condition type with a sysdb type that cannot carry it. The last
    // number in a message is the sysdb type that was expected, not the condition's type.
    const Case cases[] = {
        {DEBUG_TYPE_UINT32, SYSDB_TYPE_UINT64, DEBUG_ERR_INVALID_ARG,
         "debug_check_condition_type: sysdb type 2 wrong for condition c. Expected uint32 type 1"},
        {DEBUG_TYPE_UINT64, SYSDB_TYPE_UINT32, DEBUG_ERR_INVALID_ARG,
         "debug_check_condition_type: sysdb type 1 wrong for condition c. Expected uint64 type 2"},
        {DEBUG_TYPE_HANDLE, SYSDB_TYPE_UINT32, DEBUG_ERR_INVALID_ARG,
         "debug_check_condition_type: sysdb type 1 wrong for condition c. Expected client type or "
         "string type 6"},
        {DEBUG_TYPE_STRING, SYSDB_TYPE_CLIENT, DEBUG_ERR_INVALID_ARG,
         "debug_check_condition_type: sysdb type 6 wrong for condition c. Expected string type 3"},
        {DEBUG_TYPE_IPADDR, SYSDB_TYPE_UINT32, DEBUG_ERR_INVALID_ARG,
         "debug_check_condition_type: sysdb type 1 wrong for condition c. Expected string type 3"},
        {DEBUG_TYPE_STRING2, SYSDB_TYPE_UINT64, DEBUG_ERR_INVALID_ARG,
         "debug_check_condition_type: sysdb type 2 wrong for condition c. Expected string type 3"},
        // Passes the type check, then the value cannot be stored for type 4.
        {DEBUG_TYPE_HANDLE, SYSDB_TYPE_STRING, DEBUG_ERR_TYPE, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message != nullptr ? k.message : "handle from a string");
        syslog_test_log_clear();
        debug_condition *c = condition("c", k.cond_type);
        reginfo *r = registration_of(c);
        ASSERT_NE(r, nullptr);
        // Eight bytes, so that the same variable can be read as a uint32, a uint64 or a string. On
        // a little-endian host the four low zero bytes come first, which ends the text at once.
        uint64_t raw = 0x4142434400000000ull;  // also "\0\0\0\0DCBA" as text: empty
        EXPECT_EQ(debug_update_condition(SYSDB_EVENT_CREATED, "vty0", nullptr, &raw, k.data_type, r),
                  k.rc);
        if (k.message != nullptr) {
            EXPECT_EQ(logged_severity(k.message), LOG_FAIL);
        }
        EXPECT_EQ(c->ttycontainers, nullptr) << "nothing changed";
        // No terminal may be left registered by a refused notification, even though it named vty0.
        EXPECT_EQ(known_tty_count, 0u);
        // Each round registers its own condition named c, so this one is removed before the next
        // is made.
        EXPECT_EQ(debug_unregister_condition(slot_of(c)), DEBUG_OK);
    }
}

TEST_F(Assoc, UnknownConditionTypeAndCorruptContext) {
    debug_condition *c = condition("c", DEBUG_TYPE_UINT32);
    reginfo *r = registration_of(c);
    ASSERT_NE(r, nullptr);
    const uint32_t v = 5;
    // Boolean is no type that a condition's value can have, so the type check must reach its
    // fallback and refuse, although the notified uint32 is well formed.
    c->type = DEBUG_TYPE_BOOLEAN;  // as a corrupted record would hold
    EXPECT_EQ(debug_update_condition(SYSDB_EVENT_CREATED, "vty0", nullptr, const_cast<uint32_t *>(&v),
                                     SYSDB_TYPE_UINT32, r),
              DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(logged_severity("debug_check_condition_type: Invalid condition type 1 for condition c."),
              LOG_FAIL);
    // Restored so that the calls below, and whatever handles the condition after the test, see its
    // real type.
    c->type = DEBUG_TYPE_UINT32;

    // A zeroed registration record names no condition. This is reported as DEBUG_ERR_SYSDB, not as
    // an invalid argument, because the record is the context handed back with a notification.
    reginfo empty = {};
    EXPECT_EQ(debug_update_condition(SYSDB_EVENT_CREATED, "vty0", nullptr, const_cast<uint32_t *>(&v),
                                     SYSDB_TYPE_UINT32, &empty),
              DEBUG_ERR_SYSDB);
    EXPECT_EQ(logged_severity("debug_update_condition: context corrupted"), LOG_FAIL);
    EXPECT_EQ(debug_update_condition(SYSDB_EVENT_CREATED, "vty0", nullptr, nullptr, SYSDB_TYPE_UINT32,
                                     r),
              DEBUG_ERR_INVALID_ARG)
        << "no value to take";
}

// Runs one cycle for each condition type: two adds, then a delete of each value. The arguments
// after the terminal are the previous value and the new value, and the kind of event decides which
// of them counts.
TEST_F(Assoc, NotifiedValuesAddWithTheNewValueAndDeleteWithThePrevious) {
    struct Case {
        uint32_t cond_type;
        uint32_t data_type;
        const void *first;
        const void *second;
    };
    static const uint32_t u1 = 7, u2 = 8;
    // 1ull << 40 has only zeros in its low 32 bits, so a value cut down to 32 bits would become 0
    // and show up as an error.
    static const uint64_t w1 = 1ull << 40, w2 = 9;
    const Case cases[] = {
        {DEBUG_TYPE_UINT32, SYSDB_TYPE_UINT32, &u1, &u2},
        {DEBUG_TYPE_HANDLE, SYSDB_TYPE_CLIENT, &u1, &u2},
        {DEBUG_TYPE_UINT64, SYSDB_TYPE_UINT64, &w1, &w2},
        {DEBUG_TYPE_STRING, SYSDB_TYPE_STRING, "Gi0/0", "Gi0/1"},
        {DEBUG_TYPE_STRING2, SYSDB_TYPE_STRING, "alice", "bob"},
        {DEBUG_TYPE_IPADDR, SYSDB_TYPE_STRING, "10.0.0.1", "10.0.0.2"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.cond_type);
        debug_condition *c = condition("c", k.cond_type);
        reginfo *r = registration_of(c);
        void *first = const_cast<void *>(k.first);
        void *second = const_cast<void *>(k.second);
        // A previous value is given here on purpose; a creation must ignore it and add only first.
        ASSERT_EQ(debug_update_condition(SYSDB_EVENT_CREATED, "vty0", second, first, k.data_type, r),
                  DEBUG_OK);
        // PRESENT, which reports a value that already exists, is handled as an add just like
        // CREATED.
        ASSERT_EQ(debug_update_condition(SYSDB_EVENT_PRESENT, "vty0", nullptr, second, k.data_type, r),
                  DEBUG_OK);
        ttycontainer *tc = container(c, "vty0");
        ASSERT_NE(tc, nullptr);
        EXPECT_EQ(count(tc->instances), 2u);
        if (k.cond_type == DEBUG_TYPE_IPADDR) {
            EXPECT_EQ(tc->instances->value.u32, ADDR_10_0_0_2) << "dotted text becomes an address";
        }
        // A deletion names the value that goes in its previous value.
        ASSERT_EQ(debug_update_condition(SYSDB_EVENT_DELETED, "vty0", first, second, k.data_type, r),
                  DEBUG_OK);
        ASSERT_EQ(count(tc->instances), 1u);
        // The remaining value must be second. For an address the stored form is the converted
        // number, so it is compared with the constant and not with the dotted text.
        EXPECT_TRUE(dbg::cond_value_equal(tc->instances->value, k.cond_type,
                                          k.cond_type == DEBUG_TYPE_IPADDR ? &ADDR_10_0_0_2
                                                                           : k.second));
        // Without a new value this is a plain deletion. It removes the last value, and the
        // container goes with it.
        ASSERT_EQ(debug_update_condition(SYSDB_EVENT_DELETED, "vty0", second, nullptr, k.data_type, r),
                  DEBUG_OK);
        EXPECT_EQ(c->ttycontainers, nullptr);
        EXPECT_EQ(debug_unregister_condition(slot_of(c)), DEBUG_OK);
    }
}

TEST_F(Assoc, NotifiedValuesGoThroughTheConditionCallback) {
    debug_condition *c = condition("c", DEBUG_TYPE_UINT32, app_data_callback);
    reginfo *r = registration_of(c);
    uint32_t v = 3;
    ASSERT_EQ(debug_update_condition(SYSDB_EVENT_CREATED, "vty0", nullptr, &v, SYSDB_TYPE_UINT32, r),
              DEBUG_OK);
    // The application data stored with the value shows that the callback ran and that what it
    // wrote was kept.
    EXPECT_EQ(container(c, "vty0")->instances->app_data, 0xabcu);
    // The last part is 300, above the 255 that one byte of an address can hold, so the text cannot
    // be converted although its sysdb type is accepted.
    const char bad[] = "10.0.0.300";
    debug_condition *ip = condition("ip", DEBUG_TYPE_IPADDR);
    EXPECT_EQ(debug_update_condition(SYSDB_EVENT_CREATED, "vty0", nullptr, const_cast<char *>(bad),
                                     SYSDB_TYPE_STRING, registration_of(ip)),
              DEBUG_ERR_TYPE)
        << "text that is no address";
    EXPECT_EQ(ip->ttycontainers, nullptr);
}

TEST_F(Assoc, NotifiedValueAllocationFailuresChangeNothing) {
    debug_condition *c = condition("user", DEBUG_TYPE_STRING2);
    debug_event *ev = event("login", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_STRING2);
    ASSERT_EQ(debug_associate_condition(ev, c), DEBUG_OK);
    // The request makes vty1 a known terminal and waits for a link, while vty9 is unknown and has
    // no request. The two cases therefore take different allocation paths.
    ASSERT_EQ(add_boolean(ev, "vty1"), DEBUG_OK);
    reginfo *r = registration_of(c);
    struct Case {
        const char *tty;
        uint32_t sites;  // allocations of the notification, all refusable
    };
    // The converted text; for a new terminal its entry and name; the
    // container, the value and its text; the link when a flag waits for it.
    const Case cases[] = {{"vty9", 6}, {"vty1", 5}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.tty);
        uint32_t failures = 0;
        // Fails the first allocation, then the second, and so on, until nth lies beyond the last
        // one and the call succeeds. The number of failed rounds is then the number of
        // allocations.
        for (uint32_t nth = 1;; ++nth) {
            // Stops the loop if the notification never succeeds; 20 is well above the 6 failures
            // expected at most.
            ASSERT_LT(nth, 20u);
            debug_test_fail_alloc(nth);
            const uint32_t rc = debug_update_condition(SYSDB_EVENT_CREATED, k.tty, nullptr,
                                                       const_cast<char *>("alice"),
                                                       SYSDB_TYPE_STRING, r);
            debug_test_fail_alloc(0);
            if (rc == DEBUG_OK) break;
            ++failures;
            EXPECT_EQ(rc, DEBUG_ERR_NOMEM) << nth;
            EXPECT_EQ(container(c, k.tty), nullptr) << nth;
            EXPECT_EQ(request(ev, "vty1", DEBUG_TYPE_BOOLEAN)->conditions, nullptr) << nth;
            // The one use of vty1 is its request's. For vty9 the count must return to 0, so an
            // entry made for the new terminal may not stay in use after a failure.
            EXPECT_EQ(usage_of(k.tty), std::string(k.tty) == "vty1" ? 1u : 0u) << nth;
        }
        // A smaller count would mean that a failed allocation was passed over and success
        // reported; a larger one, that the call allocates more than is listed above.
        EXPECT_EQ(failures, k.sites);
        EXPECT_NE(container(c, k.tty), nullptr);
    }
    EXPECT_EQ(count(request(ev, "vty1", DEBUG_TYPE_BOOLEAN)->conditions), 1u);
}

// ---------------------------------------------------------------------------
// Concurrency: links stay exact while values and requests come and go.

// Makes a boolean request and its links appear at once for the condition
// side, as a request's maker does when it holds the links guard across the
// check and the push.
uint32_t add_boolean_atomically(debug_event *ev, const char *tty) {
    const uint32_t one = 1;
    debug_request *r = nullptr;
    // The request is built before any lock is taken. It is not yet on the flag's list, so no other
    // thread can reach it.
    uint32_t rc = debug_create_request(ev, &r, tty, SYSDB_EVENT_CREATED, SYSDB_TYPE_UINT32, nullptr,
                                       const_cast<uint32_t *>(&one));
    if (rc != DEBUG_OK) return rc;
    // Held until the function returns. Without it a container could be made or emptied after the
    // check but before the push, when the request is not yet on the list: it would miss a link or
    // keep one to a container that is gone.
    auto links = dbg::read_lock(&debug_condition_links_lock, "test", __LINE__);
    // The _held form is used because this function already holds the links guard.
    rc = debug_request_check_assoc_held(ev, r);
    if (rc != DEBUG_OK) {
        // The request was never pushed, so it still belongs to this function and has to be freed
        // here.
        debug_free_request(r);
        return rc;
    }
    // Taken inside the links guard, so the order is links first, then the flag's lock. Taking them
    // the other way round elsewhere could deadlock. On return they are released in reverse order.
    auto g = dbg::lock(&ev->lock, "test", __LINE__);
    dbg::list_push(&ev->requests, r);
    return DEBUG_OK;
}

void remove_boolean(debug_event *ev, const char *tty) {
    const uint32_t one = 1;
    debug_request *r = nullptr;
    // A deletion carries its value in the previous-value argument, so the 1 goes there and the new
    // value is null. A failed ASSERT leaves only this helper; the calling thread goes on with its
    // loop.
    ASSERT_EQ(debug_create_request(ev, &r, tty, SYSDB_EVENT_DELETED, SYSDB_TYPE_UINT32,
                                   const_cast<uint32_t *>(&one), nullptr),
              DEBUG_OK);
    ASSERT_EQ(debug_process_request(DEBUG_OP_REMOVE, ev, r, nullptr), DEBUG_OK);
}

TEST_F(Assoc, LinksStayExactUnderConcurrentValuesRequestsAndChecks) {
    debug_condition *c = condition("ifc", DEBUG_TYPE_HANDLE);
    debug_event *ev = event("adj", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
    // Associated before the threads start, so each link made below comes from a value or a request
    // appearing, not from the associate call.
    ASSERT_EQ(debug_associate_condition(ev, c), DEBUG_OK);
    terminal("vty0");  // keeps the bit stable while requests come and go
    constexpr int ROUNDS = 300;
    std::atomic<bool> stop{false};
    // Counted by the worker threads and checked once at the end; it is atomic because two of them
    // may add to it at the same time.
    std::atomic<int> failures{0};

    std::thread values([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            // Each round makes the container and removes it again, since IF_A is its only value.
            // That attaches and detaches the link whenever a request is present.
            if (set(DEBUG_OP_ADD, c, "vty0", &IF_A) != DEBUG_OK) ++failures;
            if (set(DEBUG_OP_REMOVE, c, "vty0", &IF_A) != DEBUG_OK) ++failures;
        }
    });
    std::thread requests([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            if (add_boolean_atomically(ev, "vty0") != DEBUG_OK) ++failures;
            remove_boolean(ev, "vty0");
        }
    });
    std::thread checks([&] {
        // The answers are ignored, because they depend on what the other threads have done by
        // then. The point is to walk the links and containers while they change.
        while (!stop.load()) {
            ttylist tl = 0;
            debug_checkflag(ev, const_cast<uint32_t *>(&IF_A), DEBUG_TYPE_HANDLE, &tl);
            ttylist matched = 0;
            debug_condition_match(c, const_cast<uint32_t *>(&IF_A), DEBUG_TYPE_HANDLE, &matched);
        }
    });
    values.join();
    requests.join();
    // The checking thread loops until this is set, so it must come before its join, and after the
    // other joins so that the checks run for as long as the changes do.
    stop = true;
    checks.join();
    EXPECT_EQ(failures.load(), 0);
    // Each add was paired with a remove on both sides, so whatever the interleaving, no container
    // and no request may remain.
    EXPECT_EQ(c->ttycontainers, nullptr);
    EXPECT_EQ(ev->requests, nullptr);

    // And the invariant holds for whatever is left standing.
    ASSERT_EQ(set(DEBUG_OP_ADD, c, "vty0", &IF_A), DEBUG_OK);
    ASSERT_EQ(add_boolean_atomically(ev, "vty0"), DEBUG_OK);
    EXPECT_EQ(links_to(request(ev, "vty0", DEBUG_TYPE_BOOLEAN), container(c, "vty0")), 1u);
}

TEST_F(Assoc, AssociatingWhileRequestsAreMadeLinksEachOnce) {
    debug_condition *c = condition("ifc", DEBUG_TYPE_HANDLE);
    ASSERT_EQ(set(DEBUG_OP_ADD, c, "vty0", &IF_A), DEBUG_OK);
    for (int round = 0; round < 50; ++round) {
        // A new flag in each round, so every round starts with no association and no request,
        // while the container for vty0 stays from before the loop.
        debug_event *ev = event("adj", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE);
        std::thread maker([&] { EXPECT_EQ(add_boolean_atomically(ev, "vty0"), DEBUG_OK); });
        EXPECT_EQ(debug_associate_condition(ev, c), DEBUG_OK);
        maker.join();
        // Either side may come first: an association that finds the request links it, and a
        // request that finds the association links itself. A count of 2 would mean that both did,
        // and 0 that neither did.
        EXPECT_EQ(links_to(request(ev, "vty0", DEBUG_TYPE_BOOLEAN), container(c, "vty0")), 1u)
            << round;
        // Associations do not go with the requests, so both are removed; otherwise each round
        // would leave its flag tied to the condition.
        EXPECT_EQ(debug_free_requests_internal(ev), DEBUG_OK);
        EXPECT_EQ(debug_delete_association(ev, nullptr), DEBUG_OK);
    }
}

}  // namespace
