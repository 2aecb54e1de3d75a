// Local flag setting and the publication of flag state as sysdb items.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "alloc.h"
#include "internal.h"
#include "list.h"
#include "test_hooks.h"
#include "platform/test/fault.h"
#include "platform/test/sysdb_ctl.h"
#include "platform/test/syslog_ctl.h"

namespace {

constexpr uint32_t ADDR_10_0_0_1 = 0x0100000au;  // network order
// The connections of these tests are bound to this path. Items are written with names relative to
// it, and get_item() puts it back in front to read them.
constexpr const char *LR_PATH = "/debug/&&/LR/";

// Walks the event's linked list without taking a lock, which is enough because these tests use a
// single thread. An event without requests gives 0.
size_t count_requests(const debug_event *ev) {
    size_t n = 0;
    for (const debug_request *r = ev->requests; r != nullptr; r = r->next) ++n;
    return n;
}

// code holds the result of the lookup. The other fields mean something only when it reports
// success, so the tests check it first.
struct Item {
    uint32_t code = 0;
    uint32_t data_type = 0;
    uint32_t length = 0;
    unsigned char value[300] = {};
};

// Reads by full path with connection 0, so a lookup does not depend on the connection that wrote
// the item.
Item get_item(const std::string &relative) {
    Item it;
    it.code = sysdb_item_get(0, (std::string(LR_PATH) + relative).c_str(), &it.data_type,
                             it.value, sizeof it.value, &it.length);
    return it;
}

std::vector<std::string> items_below(const char *prefix) {
    std::vector<std::string> out;
    // The callback is a plain function pointer, so the lambda can capture nothing and the output
    // vector travels through the context argument.
    sysdb_test_foreach(
        prefix,
        [](const char *path, uint32_t, const void *, uint32_t, void *ctx) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(path);
        },
        &out);
    return out;
}

// Fixture around one registration record that starts unbound. Events are linked to it only by the
// tests that need it, so the same setters can be tried with no registration, with an unbound one
// and with a bound one.
class LocalSet : public ::testing::Test {
protected:
    debug_event generic = DEBUG_EVENT_INIT("generic", DEBUG_TYPE_BOOLEAN);
    // Accepts every type in the mask, so a refusal on this event comes from the arguments and not
    // from what the event supports.
    debug_event all = DEBUG_EVENT_INIT("all", DEBUG_TYPE_MASK);
    debug_event other = DEBUG_EVENT_INIT("other", DEBUG_TYPE_BOOLEAN);
    reginfo reg{};
    // Zero means that nothing was bound; TearDown relies on this to decide whether there is a
    // connection to release.
    uint64_t conn = 0;
    std::string pid;

    void SetUp() override {
        // The table of known terminals is global to the process. An entry left behind by an
        // earlier test would spoil the counts here, so the test stops at once.
        ASSERT_EQ(known_tty_count, 0u);
        sysdb_test_reset();
        plat_fault_clear();
        plat_call_count_reset();
        debug_test_alloc_reset();
        syslog_test_capture_log(1);
        syslog_test_log_clear();
        // Setting a flag on an event that has a registration takes this lock, so it must be ready
        // before a test links the two.
        ASSERT_EQ(debug_mutex_init(&reg.lock, "test", __LINE__), DEBUG_OK);
        // Must come before the next line, which reads the process id that this call fills in. The
        // id is part of the published item names.
        debug_fill_identity();
        pid = std::to_string(debug_pid);
    }

    void TearDown() override {
        // Turned off first, so that an allocation failure still armed by a test cannot disturb the
        // cleanup.
        debug_test_alloc_reset();
        // The library's own generic event is included because debug_set_generic() stores its
        // requests there, where they would outlive the fixture.
        for (debug_event *e : {&generic, &all, &other, &debug_generic_event})
            EXPECT_EQ(debug_free_requests_internal(e), DEBUG_OK);
        // Each request holds on to its terminal's entry, so once the requests are freed the table
        // must be empty again. A count above zero points to a leaked entry.
        EXPECT_EQ(known_tty_count, 0u);
        if (conn != 0) _sysdb_unbind(conn);
        // Destroyed only after the requests are gone, since an event may still have been linked to
        // this registration until then.
        debug_mutex_destroy(&reg.lock, "test", __LINE__);
        sysdb_test_reset();
        syslog_test_capture_log(0);
        syslog_test_log_clear();
        plat_fault_clear();
    }

    // Binds the LR plane's connection and hands it to the registration.
    void bind(debug_event *ev) {
        ASSERT_EQ(_sysdb_bind(&conn, LR_PATH, 0), DEBUG_OK);
        // The connection in the record is what lets the immediate form publish; while it is 0 the
        // form only marks the request.
        reg.connid = conn;
        ev->reginfo = &reg;
    }
};

// ---------------------------------------------------------------------------
// Setting and clearing

TEST_F(LocalSet, BooleanIsOneWhateverTheValuePointer) {
    // Points at a zero on purpose: the stored value must be 1 all the same, because setting a
    // boolean flag means switching it on.
    uint32_t zero = 0;
    EXPECT_EQ(debug_set_flag_internal(&generic, DEBUG_OP_ADD, &zero, DEBUG_TYPE_BOOLEAN, "t1",
                                      nullptr),
              DEBUG_OK);
    EXPECT_EQ(debug_set_flag_internal(&generic, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, "t2",
                                      nullptr),
              DEBUG_OK);
    // The same flag on two terminals makes two requests, one for each terminal.
    ASSERT_EQ(count_requests(&generic), 2u);
    for (debug_request *r = generic.requests; r != nullptr; r = r->next) {
        EXPECT_EQ(r->type, DEBUG_TYPE_BOOLEAN);
        EXPECT_EQ(r->value.u32, 1u);
        EXPECT_EQ(r->publish, 0u) << "the internal form publishes nothing";
    }
    // Clearing ignores the value as well. The pointer leads to 0 while the request holds 1, and
    // the request of t1 is still found and removed.
    EXPECT_EQ(debug_set_flag_internal(&generic, DEBUG_OP_REMOVE, &zero, DEBUG_TYPE_BOOLEAN, "t1",
                                      nullptr),
              DEBUG_OK);
    ASSERT_EQ(count_requests(&generic), 1u);
    EXPECT_STREQ(generic.requests->tty, "t2");
}

TEST_F(LocalSet, NullTerminalIsTheConsole) {
    EXPECT_EQ(debug_set_flag_internal(&generic, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, nullptr,
                                      nullptr),
              DEBUG_OK);
    ASSERT_NE(generic.requests, nullptr);
    EXPECT_STREQ(generic.requests->tty, "con0_0_0");
    // Clearing has to turn the null name into the console in the same way as setting did, or the
    // request would not be found.
    EXPECT_EQ(debug_set_flag_internal(&generic, DEBUG_OP_REMOVE, nullptr, DEBUG_TYPE_BOOLEAN,
                                      nullptr, nullptr),
              DEBUG_OK);
    EXPECT_EQ(generic.requests, nullptr);
}

TEST_F(LocalSet, LongTerminalNameIsCut) {
    const std::string forty(40, 'v');
    EXPECT_EQ(debug_set_flag_internal(&generic, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN,
                                      forty.c_str(), nullptr),
              DEBUG_OK);
    ASSERT_NE(generic.requests, nullptr);
    // Of the forty characters 31 are kept, which with the terminating NUL makes 32 bytes.
    EXPECT_EQ(std::string(generic.requests->tty), forty.substr(0, 31));
}

TEST_F(LocalSet, BadOperationTypeOrValueChangesNothing) {
    uint32_t five = 5;
    for (uint32_t op : {0u, 3u, 0xffffffffu})
        EXPECT_EQ(debug_set_flag_internal(&all, op, &five, DEBUG_TYPE_UINT32, "t1", nullptr),
                  DEBUG_ERR_INVALID_ARG)
            << op;
    // The type must be exactly one known bit. 3 and the full mask hold several bits and 0 holds
    // none, so they are refused even though this event supports every type.
    for (uint32_t type : {0u, 3u, 0x80u, 0x100u, DEBUG_TYPE_MASK})
        EXPECT_EQ(debug_set_flag_immediate(&all, DEBUG_OP_ADD, &five, type, "t1", nullptr),
                  DEBUG_ERR_INVALID_ARG)
            << type;
    // Only a boolean can do without a value. Each type listed here needs something to read through
    // the pointer, so null is refused.
    for (uint32_t type : {DEBUG_TYPE_UINT32, DEBUG_TYPE_HANDLE, DEBUG_TYPE_STRING,
                          DEBUG_TYPE_UINT64, DEBUG_TYPE_IPADDR, DEBUG_TYPE_STRING2})
        EXPECT_EQ(debug_set_flag_internal(&all, DEBUG_OP_ADD, nullptr, type, "t1", nullptr),
                  DEBUG_ERR_INVALID_ARG)
            << "a value is needed for type " << type;
    EXPECT_EQ(debug_set_flag_internal(nullptr, DEBUG_OP_ADD, &five, DEBUG_TYPE_UINT32, "t1",
                                      nullptr),
              DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(all.requests, nullptr);
    // The refusals come without side effects: the terminal t1 was not entered in the table either.
    EXPECT_EQ(known_tty_count, 0u);
}

// A terminal name goes into item names, so, as in every other name, no
// marker may stand in it; the part a long name loses does not count.
TEST_F(LocalSet, TerminalNamesHoldingAMarkerAreRefused) {
    // The first 31 characters are thirty v's and one underscore. The cut removes the rest of the
    // marker, so the shortened name is acceptable.
    const std::string cut_marker = std::string(30, 'v') + "__TTY__x";
    const struct {
        const char *tty;
        uint32_t code;
    } cases[] = {
        {"__TTY__vty9", DEBUG_ERR_INVALID_ARG}, {"__RACK__5", DEBUG_ERR_INVALID_ARG},
        {"x__PROC__1", DEBUG_ERR_INVALID_ARG},  {"t__JID__", DEBUG_ERR_INVALID_ARG},
        {"t__SENDER__s", DEBUG_ERR_INVALID_ARG}, {"vty__9", DEBUG_OK},
        {"__TTY_", DEBUG_OK},                    {cut_marker.c_str(), DEBUG_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tty);
        // Both setters share one signature, so each name runs through the internal and the
        // immediate form alike.
        for (auto set : {debug_set_flag_internal, debug_set_flag_immediate}) {
            EXPECT_EQ(set(&generic, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, c.tty, nullptr), c.code);
            // Clearing applies the same check to the name. For an accepted name it also removes
            // the request just added, which is why the checks below expect empty lists for every
            // case.
            EXPECT_EQ(set(&generic, DEBUG_OP_REMOVE, nullptr, DEBUG_TYPE_BOOLEAN, c.tty, nullptr), c.code);
        }
        EXPECT_EQ(debug_set_generic(DEBUG_OP_ADD, c.tty), c.code);
        EXPECT_EQ(debug_set_generic(DEBUG_OP_REMOVE, c.tty), c.code);
        EXPECT_EQ(generic.requests, nullptr);
        EXPECT_EQ(debug_generic_event.requests, nullptr);
        EXPECT_EQ(known_tty_count, 0u);
    }
}

struct ValueCase {
    const char *what;
    // The mask the event is declared with. It can change the form in which a value is stored, so
    // stored_type may differ from type.
    uint32_t supported;
    uint32_t type;
    uint64_t number;
    // When set, the pointer to this text is passed as the value; otherwise the address of the
    // number is passed.
    const char *text;
    uint32_t stored_type;
    uint64_t stored;       // numeric result
    const char *stored_text;
};

const ValueCase VALUE_CASES[] = {
    {"uint32", DEBUG_TYPE_UINT32, DEBUG_TYPE_UINT32, 5, nullptr, DEBUG_TYPE_UINT32, 5, nullptr},
    {"uint32 1 on boolean+integer", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32, DEBUG_TYPE_UINT32, 1,
     nullptr, DEBUG_TYPE_BOOLEAN, 1, nullptr},
    {"handle", DEBUG_TYPE_HANDLE, DEBUG_TYPE_HANDLE, 0xa0b0c0d0, nullptr, DEBUG_TYPE_HANDLE,
     0xa0b0c0d0, nullptr},
    {"string", DEBUG_TYPE_STRING, DEBUG_TYPE_STRING, 0, "eth0", DEBUG_TYPE_STRING, 0, "eth0"},
    {"string2", DEBUG_TYPE_STRING2, DEBUG_TYPE_STRING2, 0, "bob", DEBUG_TYPE_STRING2, 0, "bob"},
    {"uint64", DEBUG_TYPE_UINT64, DEBUG_TYPE_UINT64, 0x1122334455667788ull, nullptr,
     DEBUG_TYPE_UINT64, 0x1122334455667788ull, nullptr},
    {"ipaddr on 32 only", DEBUG_TYPE_IPADDR, DEBUG_TYPE_IPADDR, ADDR_10_0_0_1, nullptr,
     DEBUG_TYPE_IPADDR, ADDR_10_0_0_1, nullptr},
    {"ipaddr on 8 and 32", DEBUG_TYPE_STRING | DEBUG_TYPE_IPADDR, DEBUG_TYPE_IPADDR,
     ADDR_10_0_0_1, nullptr, DEBUG_TYPE_STRING, 0, "10.0.0.1"},
};

TEST_F(LocalSet, ValuesInTheirStoredForm) {
    for (const ValueCase &c : VALUE_CASES) {
        SCOPED_TRACE(c.what);
        debug_event e = DEBUG_EVENT_INIT("typed", c.supported);
        uint64_t number = c.number;
        // A 32-bit type reads the first four bytes of this 64-bit variable, which on a
        // little-endian host are its low half and so the intended number.
        void *v = c.text != nullptr ? const_cast<char *>(c.text) : static_cast<void *>(&number);
        ASSERT_EQ(debug_set_flag_internal(&e, DEBUG_OP_ADD, v, c.type, "t1", nullptr), DEBUG_OK);
        ASSERT_EQ(count_requests(&e), 1u);
        const debug_request *r = e.requests;
        EXPECT_EQ(r->type, c.stored_type);
        // The value field is read through the member that fits the stored type: text, 64 bits or
        // 32 bits.
        if (c.stored_text != nullptr)
            EXPECT_STREQ(r->value.str, c.stored_text);
        else if (c.stored_type == DEBUG_TYPE_UINT64)
            EXPECT_EQ(r->value.u64, c.stored);
        else
            EXPECT_EQ(r->value.u32, static_cast<uint32_t>(c.stored));
        // Clearing names the same value.
        EXPECT_EQ(debug_set_flag_internal(&e, DEBUG_OP_REMOVE, v, c.type, "t1", nullptr), DEBUG_OK);
        // Clearing is given the original value, not the stored one, so it must go through the same
        // conversion to find the request.
        EXPECT_EQ(e.requests, nullptr);
    }
}

// Refuses every setting with a fixed code, so that the tests can recognise it when the setter
// returns it.
uint32_t refuse(uint32_t, debug_event *, debug_request *) { return 0x0badc0deu; }

TEST_F(LocalSet, CallbackIsHandedOn) {
    EXPECT_EQ(debug_set_flag_internal(&generic, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, "t1",
                                      refuse),
              0x0badc0deu);
    // A refused setting is undone completely: neither the request nor the terminal entry stays.
    EXPECT_EQ(generic.requests, nullptr);
    EXPECT_EQ(known_tty_count, 0u);
}

TEST_F(LocalSet, AllocationFailures) {
    char text[] = "value";
    // A string event is used so that the copy of the value is one of the allocations that can
    // fail.
    debug_event e = DEBUG_EVENT_INIT("strings", DEBUG_TYPE_STRING);
    // Terminal copy, request record, value, terminal entry, terminal name.
    for (uint32_t nth = 1; nth <= 5; ++nth) {
        SCOPED_TRACE(nth);
        // The nth allocation from here on fails. Whichever step that hits, the setter must give
        // back what the earlier steps obtained, hence the same empty state after each round.
        debug_test_fail_alloc(nth);
        EXPECT_EQ(debug_set_flag_internal(&e, DEBUG_OP_ADD, text, DEBUG_TYPE_STRING, "t1", nullptr),
                  DEBUG_ERR_NOMEM);
        // Switched off before the checks, so that nothing but the call under test meets the
        // failure.
        debug_test_fail_alloc(0);
        EXPECT_EQ(e.requests, nullptr);
        EXPECT_EQ(known_tty_count, 0u);
    }
}

TEST_F(LocalSet, RegistrationLockIsTakenAndItsFailureReported) {
    generic.reginfo = &reg;
    EXPECT_EQ(debug_set_flag_internal(&generic, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, "t1",
                                      nullptr),
              DEBUG_OK);
    EXPECT_EQ(count_requests(&generic), 1u);

    // An error-checking lock held by this thread cannot be taken again.
    debug_event locked = DEBUG_EVENT_INIT("locked", DEBUG_TYPE_BOOLEAN);
    reginfo strict{};
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Locking this kind of mutex twice in one thread returns an error. A normal mutex would block
    // forever here.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&strict.lock, &attr);
    pthread_mutexattr_destroy(&attr);
    locked.reginfo = &strict;
    // A non-zero connection, so that the missing publication below is due to the lock and not to
    // an unbound registration.
    strict.connid = 1;
    ASSERT_EQ(pthread_mutex_lock(&strict.lock), 0);
    EXPECT_EQ(debug_set_flag_immediate(&locked, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, "t2",
                                       nullptr),
              DEBUG_ERR_LOCK);
    // A mutex must be unlocked before it is destroyed; destroying a held one is undefined
    // behaviour.
    pthread_mutex_unlock(&strict.lock);
    pthread_mutex_destroy(&strict.lock);
    EXPECT_EQ(locked.requests, nullptr);
    EXPECT_EQ(plat_call_count("sysdb_item_set"), 0u) << "no connection could be read";
    // The failure on one event does not touch the request stored earlier on the other.
    EXPECT_EQ(count_requests(&generic), 1u);
}

// ---------------------------------------------------------------------------
// The immediate form

TEST_F(LocalSet, ImmediateWithoutBoundConnectionLeavesThePublishMark) {
    // No registration at all.
    EXPECT_EQ(debug_set_flag_immediate(&generic, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, "t1",
                                       nullptr),
              DEBUG_OK);
    // A registration that is not bound yet.
    other.reginfo = &reg;
    EXPECT_EQ(debug_set_flag_immediate(&other, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, "t1",
                                       nullptr),
              DEBUG_OK);
    for (debug_event *e : {&generic, &other}) {
        ASSERT_NE(e->requests, nullptr);
        // The mark stays on the request so that it can still be published once a connection
        // exists.
        EXPECT_EQ(e->requests->publish, 1u) << e->name;
    }
    // Without a connection no write is even attempted, as opposed to one that is tried and fails.
    EXPECT_EQ(plat_call_count("sysdb_item_set"), 0u);
    EXPECT_EQ(sysdb_test_count(""), 0u);
}

TEST_F(LocalSet, ImmediateBooleanOnABoundRegistration) {
    bind(&generic);
    EXPECT_EQ(debug_set_flag_immediate(&generic, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, nullptr,
                                       nullptr),
              DEBUG_OK);
    // A null terminal shows up in the name as the console. The name runs terminal, process, flag
    // and value, and a set boolean ends in "/1".
    const std::string name = "__TTY__con0_0_0/__PROC__" + pid + "/generic/1";
    Item it = get_item(name);
    ASSERT_EQ(it.code, DEBUG_OK) << name;
    EXPECT_EQ(it.data_type, SYSDB_TYPE_UINT32);
    // Checked with ASSERT because the copy below reads four bytes and needs that many to be valid.
    ASSERT_EQ(it.length, 4u);
    uint32_t v;
    memcpy(&v, it.value, sizeof v);
    EXPECT_EQ(v, 1u);
    ASSERT_NE(generic.requests, nullptr);
    EXPECT_EQ(generic.requests->publish, 1u) << "the worker republishes it on a new bind";

    EXPECT_EQ(debug_set_flag_immediate(&generic, DEBUG_OP_REMOVE, nullptr, DEBUG_TYPE_BOOLEAN,
                                       nullptr, nullptr),
              DEBUG_OK);
    // Clearing builds the same name again and deletes the item, besides removing the request.
    EXPECT_EQ(get_item(name).code, SYSDB_NO_MATCH);
    EXPECT_EQ(generic.requests, nullptr);
}

// A setting that is refused, or fails after it was written, leaves no state
// item behind; a repeated one is written again.
TEST_F(LocalSet, RefusedImmediateSettingLeavesNoItem) {
    bind(&generic);
    const std::string name = "__TTY__t1/__PROC__" + pid + "/generic/1";
    // This local lambda hides the function of the same name above and uses another code, so the
    // two tests cannot be confused.
    auto refuse = [](uint32_t, debug_event *, debug_request *) -> uint32_t { return 0x77u; };
    EXPECT_EQ(debug_set_flag_immediate(&generic, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, "t1",
                                       refuse),
              0x77u);
    EXPECT_EQ(generic.requests, nullptr);
    EXPECT_EQ(get_item(name).code, SYSDB_NO_MATCH);

    ASSERT_EQ(debug_set_flag_immediate(&generic, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, "t1",
                                       nullptr),
              DEBUG_OK);
    // Removes the item directly, without the library knowing. The request is still stored, so the
    // item can only come back if the next call publishes it.
    ASSERT_EQ(sysdb_item_delete(reg.connid, name.c_str(), 0), PLAT_OK);
    // The result says that the request already existed. It is informational: publication still
    // takes place.
    EXPECT_EQ(debug_set_flag_immediate(&generic, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, "t1",
                                       nullptr),
              DEBUG_INFO_DUPLICATE);
    EXPECT_EQ(get_item(name).code, DEBUG_OK) << "a repeated setting is published again";
    EXPECT_EQ(debug_set_flag_immediate(&generic, DEBUG_OP_REMOVE, nullptr, DEBUG_TYPE_BOOLEAN,
                                       "t1", nullptr),
              DEBUG_OK);
}

TEST_F(LocalSet, FailedPublicationKeepsTheLocalSetting) {
    bind(&generic);
    // Makes the first write fail. The caller is told nothing of it, because the flag is set
    // locally; the mark that remains on the request records that it is meant to be published.
    plat_fault_fail("sysdb_item_set", 1, SYSDB_ERR_BACKEND);
    EXPECT_EQ(debug_set_flag_immediate(&generic, DEBUG_OP_ADD, nullptr, DEBUG_TYPE_BOOLEAN, "t1",
                                       nullptr),
              DEBUG_OK);
    ASSERT_NE(generic.requests, nullptr);
    EXPECT_EQ(generic.requests->publish, 1u);
    EXPECT_EQ(sysdb_test_count(""), 0u);
}

TEST_F(LocalSet, SetGenericUsesTheLibrarysEvent) {
    EXPECT_EQ(debug_set_generic(DEBUG_OP_ADD, nullptr), DEBUG_OK);
    ASSERT_NE(debug_generic_event.requests, nullptr);
    EXPECT_STREQ(debug_generic_event.requests->tty, "con0_0_0");
    EXPECT_EQ(debug_generic_event.requests->type, DEBUG_TYPE_BOOLEAN);
    EXPECT_EQ(debug_generic_event.requests->publish, 1u);
    EXPECT_EQ(debug_set_generic(DEBUG_OP_ADD, "vty3"), DEBUG_OK);
    // The console and vty3 are separate terminals, so the second call adds a request and does not
    // replace the first.
    EXPECT_EQ(count_requests(&debug_generic_event), 2u);
    EXPECT_EQ(debug_set_generic(DEBUG_OP_REMOVE, nullptr), DEBUG_OK);
    EXPECT_EQ(debug_set_generic(DEBUG_OP_REMOVE, "vty3"), DEBUG_OK);
    EXPECT_EQ(debug_generic_event.requests, nullptr);
    EXPECT_EQ(debug_set_generic(3, nullptr), DEBUG_ERR_INVALID_ARG);
}

// ---------------------------------------------------------------------------
// Publication

class Publish : public LocalSet {
protected:
    void SetUp() override {
        // The base setup clears the store, so the connection is bound after it.
        LocalSet::SetUp();
        // The connection is bound but given to no event. Setting a flag therefore stores it
        // without publishing, and the tests call debug_publish_request() themselves.
        ASSERT_EQ(_sysdb_bind(&conn, LR_PATH, 0), DEBUG_OK);
    }

    // A request of the given type on terminal t1, stored on `all`.
    debug_request *request(uint32_t type, const void *value) {
        // EXPECT is used because ASSERT cannot return from a function with a result. If the
        // setting fails the list may be empty, so callers check the pointer for null.
        EXPECT_EQ(debug_set_flag_internal(&all, DEBUG_OP_ADD, const_cast<void *>(value), type,
                                          "t1", nullptr),
                  DEBUG_OK);
        return all.requests;
    }
};

TEST_F(Publish, ItemNamesAndDataByType) {
    // The flag name is split at its slash: the directory "ipv4/" goes before the terminal and
    // process parts, and the leaf "ospf" after them.
    const std::string prefix = "ipv4/__TTY__t1/__PROC__" + pid + "/ospf/";
    // All 32 bits are set, and the name shows it as "-1": integers are written as signed in names,
    // while the data keeps the four raw bytes.
    uint32_t big = 0xffffffffu;
    // Given as bytes because a handle is written in memory order, as uppercase hex digits: 0a 0b
    // 0c fd becomes "0A0B0CFD".
    uint8_t handle[4] = {0x0a, 0x0b, 0x0c, 0xfd};
    uint64_t wide = 18446744073709551615ull;
    char text[] = "alice";
    uint32_t addr = ADDR_10_0_0_1;

    struct Case {
        uint32_t type;
        const void *value;
        // The last part of the item name, which is the value in readable form.
        std::string value_text;
        uint32_t data_type;
        uint32_t length;
        std::string data;  // expected bytes
    };
    const std::vector<Case> cases = {
        {DEBUG_TYPE_BOOLEAN, nullptr, "1", SYSDB_TYPE_UINT32, 4, std::string("\x01\0\0\0", 4)},
        {DEBUG_TYPE_UINT32, &big, "-1", SYSDB_TYPE_UINT32, 4, std::string("\xff\xff\xff\xff", 4)},
        {DEBUG_TYPE_HANDLE, handle, "0A0B0CFD", SYSDB_TYPE_CLIENT, 4,
         std::string("\x0a\x0b\x0c\xfd", 4)},
        {DEBUG_TYPE_UINT64, &wide, "18446744073709551615", SYSDB_TYPE_UINT64, 8,
         std::string(8, '\xff')},
        {DEBUG_TYPE_STRING, text, "alice", SYSDB_TYPE_STRING, 6, std::string("alice\0", 6)},
        {DEBUG_TYPE_STRING2, text, "alice", SYSDB_TYPE_STRING, 6, std::string("alice\0", 6)},
        {DEBUG_TYPE_IPADDR, &addr, "10.0.0.1", SYSDB_TYPE_STRING, 9,
         std::string("10.0.0.1\0", 9)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value_text);
        // Each case starts from an empty store with a new binding, so that the count of one item
        // below belongs to this case alone.
        sysdb_test_reset();
        ASSERT_EQ(_sysdb_bind(&conn, LR_PATH, 0), DEBUG_OK);
        debug_event e = DEBUG_EVENT_INIT("ipv4/ospf", c.type);
        ASSERT_EQ(debug_set_flag_internal(&e, DEBUG_OP_ADD, const_cast<void *>(c.value), c.type,
                                          "t1", nullptr),
                  DEBUG_OK);
        ASSERT_NE(e.requests, nullptr);
        EXPECT_EQ(debug_publish_request(conn, e.name, DEBUG_OP_ADD, e.requests), DEBUG_OK);
        const std::string name = prefix + c.value_text;
        Item it = get_item(name);
        ASSERT_EQ(it.code, DEBUG_OK) << name;
        EXPECT_EQ(it.data_type, c.data_type);
        ASSERT_EQ(it.length, c.length);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(it.value), it.length), c.data);
        EXPECT_EQ(items_below("").size(), 1u);

        EXPECT_EQ(debug_publish_request(conn, e.name, DEBUG_OP_REMOVE, e.requests), DEBUG_OK);
        EXPECT_EQ(get_item(name).code, SYSDB_NO_MATCH);
        // This event is local to the loop and TearDown does not know it, so its request and the
        // terminal entry behind it must be released here.
        EXPECT_EQ(debug_free_requests_internal(&e), DEBUG_OK);
    }
}

TEST_F(Publish, FlagWithoutDirectory) {
    debug_request *r = request(DEBUG_TYPE_BOOLEAN, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(debug_publish_request(conn, "generic", DEBUG_OP_ADD, r), DEBUG_OK);
    // Without a slash in the flag there is no directory part, and the name begins directly with
    // the terminal marker.
    EXPECT_EQ(items_below(""), (std::vector<std::string>{
                                   std::string(LR_PATH) + "__TTY__t1/__PROC__" + pid +
                                   "/generic/1"}));
}

TEST_F(Publish, Refusals) {
    debug_request *r = request(DEBUG_TYPE_BOOLEAN, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(debug_publish_request(conn, "generic", 3, r), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_publish_request(conn, nullptr, DEBUG_OP_ADD, r), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_publish_request(conn, "generic", DEBUG_OP_ADD, nullptr),
              DEBUG_ERR_INVALID_ARG);

    // A request whose bit names no terminal.
    debug_request lone{};
    lone.type = DEBUG_TYPE_BOOLEAN;
    // No terminal in the table owns this bit, so there is no name to put into the item path and
    // the call gives up before writing.
    lone.tty_bit = 0x40000000;
    EXPECT_EQ(debug_publish_request(conn, "generic", DEBUG_OP_ADD, &lone), DEBUG_ERR_SYSDB);

    // A type without a state form.
    debug_request odd{};
    odd.type = 0x80;
    // Borrows the bit of a real terminal, so that only the type can be the cause of the refusal.
    odd.tty_bit = r->tty_bit;
    EXPECT_EQ(debug_publish_request(conn, "generic", DEBUG_OP_ADD, &odd), DEBUG_ERR_TYPE);

    // The sysdb's own answers pass through.
    EXPECT_EQ(debug_publish_request(conn, "generic", DEBUG_OP_REMOVE, r), SYSDB_NO_MATCH);
    EXPECT_EQ(debug_publish_request(0, "generic", DEBUG_OP_ADD, r), SYSDB_ERR_UNKNOWN_CONN);
    plat_fault_fail("sysdb_item_set", 1, SYSDB_ERR_BACKEND);
    EXPECT_EQ(debug_publish_request(conn, "generic", DEBUG_OP_ADD, r), SYSDB_ERR_BACKEND);
    plat_fault_fail("sysdb_item_delete", 1, SYSDB_ERR_CONN_LOST);
    EXPECT_EQ(debug_publish_request(conn, "generic", DEBUG_OP_REMOVE, r), SYSDB_ERR_CONN_LOST);
    plat_fault_fail("inet_ntoa_r", 1, 0);
    uint32_t addr = ADDR_10_0_0_1;
    debug_event e = DEBUG_EVENT_INIT("addr", DEBUG_TYPE_IPADDR);
    // The address cannot be turned into text, so setting the flag already fails and no request
    // exists to publish.
    EXPECT_EQ(debug_set_flag_internal(&e, DEBUG_OP_ADD, &addr, DEBUG_TYPE_IPADDR, "t1", nullptr),
              DEBUG_ERR_INVALID_ARG)
        << "no dotted text";
    // None of the calls above, refused or failed, may have written an item.
    EXPECT_EQ(sysdb_test_count(""), 0u);
}

TEST_F(Publish, AllocationFailuresLeaveNoItem) {
    debug_request *r = request(DEBUG_TYPE_BOOLEAN, nullptr);
    ASSERT_NE(r, nullptr);
    // Fail each allocation in turn, past the last one the call makes.
    std::set<uint32_t> codes;
    // Six rounds are more than the call needs. Early rounds fail at some allocation, and once nth
    // lies beyond the last one the call succeeds, which covers both outcomes.
    for (uint32_t nth = 1; nth <= 6; ++nth) {
        SCOPED_TRACE(nth);
        debug_test_fail_alloc(nth);
        uint32_t rc = debug_publish_request(conn, "a/generic", DEBUG_OP_ADD, r);
        debug_test_fail_alloc(0);
        codes.insert(rc);
        if (rc == DEBUG_OK) {
            EXPECT_EQ(sysdb_test_count(""), 1u);
            // The item of a successful round is removed again, so that the next round can expect
            // an empty store.
            EXPECT_EQ(debug_publish_request(conn, "a/generic", DEBUG_OP_REMOVE, r), DEBUG_OK);
            continue;
        }
        EXPECT_TRUE(rc == DEBUG_ERR_SYSDB || rc == DEBUG_ERR_NOMEM) << std::hex << rc;
        EXPECT_EQ(sysdb_test_count(""), 0u);
    }
    // These checks make sure the loop really reached both kinds of failure and a success. Without
    // them it could pass while missing one of the paths.
    EXPECT_TRUE(codes.count(DEBUG_ERR_SYSDB)) << "the terminal names could not be made";
    EXPECT_TRUE(codes.count(DEBUG_ERR_NOMEM)) << "the leaf could not be copied";
    EXPECT_TRUE(codes.count(DEBUG_OK));
}

TEST_F(Publish, LongNamesAreCutToTheBuffer) {
    // The directory, the leaf and the value together are far longer than an item name may be, so
    // the cut must fall somewhere inside the name.
    const std::string flag = std::string(200, 'd') + "/" + std::string(120, 'l');
    const std::string long_value(300, 's');
    debug_event e = DEBUG_EVENT_INIT(flag.c_str(), DEBUG_TYPE_STRING);
    ASSERT_EQ(debug_set_flag_internal(&e, DEBUG_OP_ADD, const_cast<char *>(long_value.c_str()),
                                      DEBUG_TYPE_STRING, "t1", nullptr),
              DEBUG_OK);
    // Cutting the name is not treated as an error: the call succeeds and one item is written.
    EXPECT_EQ(debug_publish_request(conn, e.name, DEBUG_OP_ADD, e.requests), DEBUG_OK);
    std::vector<std::string> items = items_below("");
    ASSERT_EQ(items.size(), 1u);
    const std::string relative = items[0].substr(strlen(LR_PATH));
    EXPECT_EQ(relative.size(), 257u) << "257 characters and the NUL";
    // The cut takes only the end. 201 characters of directory and 10 of terminal leave 46 for the
    // process part and what follows, so most of the leaf and the whole value are lost.
    EXPECT_EQ(relative.substr(0, 201), std::string(200, 'd') + "/");
    EXPECT_EQ(relative.substr(201, 10), "__TTY__t1/");
    EXPECT_EQ(debug_free_requests_internal(&e), DEBUG_OK);
}

}  // namespace
