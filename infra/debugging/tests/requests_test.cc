// Requests and known terminals: bit assignment, value storage, building,
// finding, adding, removing and freeing requests.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc.h"
#include "internal.h"
#include "list.h"
#include "test_hooks.h"
#include "platform/test/fault.h"
#include "platform/test/syslog_ctl.h"

namespace {

// The bytes in memory are 0a 00 00 01, which a little-endian machine reads as 0x0100000a.
constexpr uint32_t ADDR_10_0_0_1 = 0x0100000au;  // network order

// Severity of the first captured log line holding text, or -1.
int logged_severity(const char *text) {
    // A negative index means no captured line holds the text. The second -1 is the answer when the
    // lookup leaves severity unset, so callers compare the result with the one severity they
    // expect and need not tell the two cases apart.
    int i = syslog_test_log_find(text);
    if (i < 0) return -1;
    int severity = -1;
    syslog_test_log_line(static_cast<uint32_t>(i), &severity);
    return severity;
}

// Names are compared with strcmp, so case and length count: "t2" does not find "T2". Returns a
// pointer into the live list, which goes stale once the last holder of that terminal lets go.
known_tty *known(const char *name) {
    return dbg::list_find(known_ttys, [&](const known_tty *t) { return strcmp(t->name, name) == 0; });
}

// An unknown terminal and one without holders both read as 0. Tests that must prove the entry
// itself is gone use known() or known_tty_count instead.
uint32_t usage_of(const char *name) {
    known_tty *t = known(name);
    return t != nullptr ? t->usage_count : 0;
}

// Walks next until null without taking the event's lock, so the list must be free of loops and no
// other thread may be changing it.
size_t count_requests(const debug_event *ev) {
    size_t n = 0;
    for (const debug_request *r = ev->requests; r != nullptr; r = r->next) ++n;
    return n;
}

// Every test gives back what it took: at the end no terminal is known.
class Requests : public ::testing::Test {
protected:
    // Accepts each type in the mask, so the type of a request made on it follows from data type
    // and value. It is not in events_, which is why TearDown frees its requests separately.
    debug_event ev = DEBUG_EVENT_INIT("requests_event", DEBUG_TYPE_MASK);

    // A terminal left over from an earlier test would shift the bits that later tests expect, such
    // as 0x1 for the first name, so the count is asserted before anything else is set up.
    void SetUp() override {
        ASSERT_EQ(known_tty_count, 0u) << "a previous test leaked a terminal";
        plat_fault_clear();
        debug_test_alloc_reset();
        syslog_test_capture_log(1);
        syslog_test_log_clear();
    }

    // The order matters. A pending allocation failure is dropped first so that it cannot hit the
    // cleanup. Requests go next, as each holds a use of its terminal, and then the uses taken
    // through terminal(). Only after both can the table be expected to be empty. Event locks must
    // be free by now, or freeing returns DEBUG_ERR_LOCK.
    void TearDown() override {
        debug_test_alloc_reset();
        EXPECT_EQ(debug_free_requests_internal(&ev), DEBUG_OK);
        // Freeing follows an event's next pointer, so a chained event may be visited twice. The
        // second visit finds an empty list and still returns DEBUG_OK. All events stay allocated
        // until the loop is over, so a next pointer into a later entry is valid.
        for (auto &e : events_) EXPECT_EQ(debug_free_requests_internal(e.get()), DEBUG_OK);
        for (uint32_t bit : bits_) debug_decrement_tty_usage_count(bit);
        EXPECT_EQ(known_tty_count, 0u);
        EXPECT_EQ(known_tty_bits, 0u);
        EXPECT_EQ(known_ttys, nullptr);
        syslog_test_capture_log(0);
        syslog_test_log_clear();
        plat_fault_clear();
    }

    // An event that lives until the end of the test, when its requests go.
    debug_event &event(const char *name, uint32_t flags) {
        // Each event is its own heap object, so the returned reference, and the mutex inside the
        // event, keep their address when the vector grows.
        events_.push_back(std::unique_ptr<debug_event>(new debug_event DEBUG_EVENT_INIT(name, flags)));
        return *events_.back();
    }

    // Takes one use of the name and notes it for TearDown. Two calls with the same name store the
    // same bit twice, matching a usage count of 2. A failed call records 0, which is harmless to
    // release later.
    uint32_t terminal(const char *name) {
        uint32_t bit = 0;
        EXPECT_EQ(debug_find_assign_tty_flag(name, &bit), DEBUG_OK) << name;
        bits_.push_back(bit);
        return bit;
    }
    // Gives back one use early. Just one matching entry is erased from bits_, so after two
    // terminal("t2") calls a single release leaves one entry for TearDown. Without the erase the
    // same use would be given back twice.
    void release(uint32_t bit) {
        for (auto it = bits_.begin(); it != bits_.end(); ++it)
            if (*it == bit) {
                bits_.erase(it);
                break;
            }
        debug_decrement_tty_usage_count(bit);
    }

    // The caller owns the result and must free it, process it or link it into an event's list.
    // Until then it holds one use of the terminal, which would show up as a leak in TearDown. Null
    // is returned after a recorded failure.
    debug_request *make(debug_event *e, const char *tty, uint32_t data_type, const void *value,
                        uint32_t event = SYSDB_EVENT_CHANGED) {
        debug_request *r = nullptr;
        void *v = const_cast<void *>(value);
        // The same pointer serves as previous and new value, so callers need not care which of the
        // two the event code selects.
        EXPECT_EQ(debug_create_request(e, &r, tty, event, data_type, v, v), DEBUG_OK);
        return r;
    }

    // Builds a request and hands it over to debug_process_request, which stores or consumes it
    // whatever the result. Callers therefore look at the event's list afterwards and not at the
    // request built here.
    uint32_t add(debug_event *e, const char *tty, uint32_t data_type, const void *value,
                 debug_request_callback cb = nullptr) {
        debug_request *r = make(e, tty, data_type, value);
        if (r == nullptr) return DEBUG_ERR_INVALID_ARG;
        return debug_process_request(DEBUG_OP_ADD, e, r, cb);
    }

    // The request built here is a template that says what to remove and is not the stored one. For
    // a moment both hold the terminal: with one stored request the usage count goes from 1 to 2,
    // then to 0 once the stored request and the template are gone.
    uint32_t remove(debug_event *e, const char *tty, uint32_t data_type, const void *value,
                    debug_request_callback cb = nullptr) {
        debug_request *r = make(e, tty, data_type, value, SYSDB_EVENT_DELETED);
        if (r == nullptr) return DEBUG_ERR_INVALID_ARG;
        return debug_process_request(DEBUG_OP_REMOVE, e, r, cb);
    }

private:
    std::vector<std::unique_ptr<debug_event>> events_;
    // One entry per use still held, so a bit can appear more than once.
    std::vector<uint32_t> bits_;
};

// ---------------------------------------------------------------------------
// Terminal bits

TEST_F(Requests, TerminalsGetTheLowestFreeBit) {
    EXPECT_EQ(terminal("t1"), 0x1u);
    EXPECT_EQ(terminal("t2"), 0x2u);
    EXPECT_EQ(terminal("t3"), 0x4u);
    EXPECT_EQ(known_tty_count, 3u);
    // The mask is the union of the bits handed out: 0x1, 0x2 and 0x4 give 0x7.
    EXPECT_EQ(known_tty_bits, 0x7u);

    // The same name is one more holder of the same bit; names are exact.
    EXPECT_EQ(terminal("t2"), 0x2u);
    EXPECT_EQ(usage_of("t2"), 2u);
    // The case differs from "t2", so this is a fourth terminal and takes the next free bit, 0x8.
    EXPECT_EQ(terminal("T2"), 0x8u);

    release(0x2);
    EXPECT_EQ(usage_of("t2"), 1u) << "one holder is left";
    release(0x2);
    EXPECT_EQ(known("t2"), nullptr);
    // Four terminals gave 0xf; without 0x2 that leaves 0xd.
    EXPECT_EQ(known_tty_bits, 0xdu);
    EXPECT_EQ(terminal("t4"), 0x2u) << "the freed bit is reused first";

    // New entries go to the tail.
    std::vector<std::string> order;
    for (known_tty *t = known_ttys; t != nullptr; t = t->next) order.push_back(t->name);
    // List order is order of arrival, not of bits: "t4" has the low bit 0x2 but stands last, and
    // the gap left by "t2" has closed.
    EXPECT_EQ(order, (std::vector<std::string>{"t1", "t3", "T2", "t4"}));
}

TEST_F(Requests, ThirtyThirdTerminalIsRefusedUntilABitIsFreed) {
    std::vector<uint32_t> held;
    // One bit of a 32-bit mask per terminal sets the limit of 32. The names go in order, so tty0
    // gets 0x1, tty7 gets 0x80 and tty31 gets 0x80000000.
    for (int i = 0; i < 32; ++i) held.push_back(terminal(("tty" + std::to_string(i)).c_str()));
    EXPECT_EQ(known_tty_bits, 0xffffffffu);
    EXPECT_EQ(held[31], 0x80000000u);

    uint32_t bit = 0x1234;
    EXPECT_EQ(debug_find_assign_tty_flag("one_too_many", &bit), DEBUG_ERR_NOMEM);
    EXPECT_EQ(logged_severity("debug_find_assign_tty_flag: No more tty identifiers"), LOG_FAIL);
    EXPECT_EQ(known_tty_count, 32u);
    // A known name still gets its bit when the table is full.
    EXPECT_EQ(terminal("tty7"), 0x80u);
    // This gives back only the extra use taken just above. tty7 still has its first holder, so its
    // bit stays taken and the table stays full.
    release(0x80);

    // The sole holder of tty9 lets go, which frees 0x200. That is now the single free bit, so the
    // name refused before must receive exactly this one.
    release(held[9]);
    EXPECT_EQ(terminal("one_too_many"), held[9]);
}

TEST_F(Requests, ReleasingAnUnknownBitChangesNothing) {
    terminal("t1");
    // Neither value matches a terminal: 0 has no bit set, and 0x40 is not assigned while "t1"
    // holds 0x1. Both calls must leave the count of "t1" at 1.
    debug_decrement_tty_usage_count(0);
    debug_decrement_tty_usage_count(0x40);
    EXPECT_EQ(usage_of("t1"), 1u);
    EXPECT_EQ(known_tty_count, 1u);
}

TEST_F(Requests, TerminalArgumentsAreChecked) {
    uint32_t bit = 0;
    EXPECT_EQ(debug_find_assign_tty_flag(nullptr, &bit), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_find_assign_tty_flag("t1", nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(known_tty_count, 0u);
}

TEST_F(Requests, TerminalAllocationFailures) {
    uint32_t bit = 0;
    // A new terminal takes two allocations, first the entry and then its name. Failing the first
    // and then the second covers both, and the log text tells which one was hit.
    debug_test_fail_alloc(1);
    EXPECT_EQ(debug_find_assign_tty_flag("t1", &bit), DEBUG_ERR_NOMEM);
    EXPECT_EQ(logged_severity("debug_find_assign_tty_flag: Cannot alloc"), LOG_NOMEM);
    EXPECT_GE(syslog_test_log_find("bytes for known_tty structure"), 0);
    EXPECT_EQ(known_tty_count, 0u);

    syslog_test_log_clear();
    debug_test_fail_alloc(2);
    EXPECT_EQ(debug_find_assign_tty_flag("t1", &bit), DEBUG_ERR_NOMEM);
    EXPECT_EQ(logged_severity("debug_find_assign_tty_flag: Cannot alloc memory for ttyname t1"),
              LOG_NOMEM);
    EXPECT_EQ(known_tty_count, 0u);
    EXPECT_EQ(known_tty_bits, 0u);

    // Both failed attempts must have left the mask untouched, otherwise this name would get a
    // higher bit. It also shows that an armed failure hits one allocation and then lets later ones
    // through.
    EXPECT_EQ(terminal("t1"), 0x1u) << "the failures took no bit";
}

// ---------------------------------------------------------------------------
// Values

struct AssignCase {
    const char *what;
    uint32_t type;
    uint32_t data_type;
    uint64_t number;     // numeric source
    const char *text;    // non-null: the source is this text
    uint32_t code;
    // Refused rows expect 0, meaning the target was left as it was. The refused address is the
    // exception: it expects all ones, because that result is stored before it is rejected.
    uint64_t stored;     // numeric result (u32 or u64)
};

const AssignCase ASSIGN_CASES[] = {
    {"boolean copies", DEBUG_TYPE_BOOLEAN, SYSDB_TYPE_UINT32, 7, nullptr, DEBUG_OK, 7},
    {"uint32 copies", DEBUG_TYPE_UINT32, SYSDB_TYPE_UINT32, 0xfffffffe, nullptr, DEBUG_OK,
     0xfffffffe},
    {"handle from client type", DEBUG_TYPE_HANDLE, SYSDB_TYPE_CLIENT, 0xa1b2c3d4, nullptr,
     DEBUG_OK, 0xa1b2c3d4},
    {"handle from uint32 refused", DEBUG_TYPE_HANDLE, SYSDB_TYPE_UINT32, 1, nullptr,
     DEBUG_ERR_TYPE, 0},
    {"uint64 copies", DEBUG_TYPE_UINT64, SYSDB_TYPE_UINT64, 0x1122334455667788ull, nullptr,
     DEBUG_OK, 0x1122334455667788ull},
    {"ipaddr from dotted text", DEBUG_TYPE_IPADDR, SYSDB_TYPE_STRING, 0, "10.0.0.1", DEBUG_OK,
     ADDR_10_0_0_1},
    {"ipaddr refused text", DEBUG_TYPE_IPADDR, SYSDB_TYPE_STRING, 0, "10.0.0.300",
     DEBUG_ERR_TYPE, 0xffffffff},
    {"no type", 0, SYSDB_TYPE_UINT32, 1, nullptr, DEBUG_ERR_TYPE, 0},
    {"two types at once", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32, SYSDB_TYPE_UINT32, 1, nullptr,
     DEBUG_ERR_TYPE, 0},
    {"above the table", 0x80, SYSDB_TYPE_UINT32, 1, nullptr, DEBUG_ERR_TYPE, 0},
};

TEST(AssignValue, NumbersByTheTable) {
    for (const AssignCase &c : ASSIGN_CASES) {
        SCOPED_TRACE(c.what);
        debug_value dst;
        // Clears the whole union, so a refused row that writes nothing reads back as 0.
        dst.u64 = 0;
        uint64_t src = c.number;  // little-endian: the low 32 bits come first
        const void *p = c.text != nullptr ? static_cast<const void *>(c.text) : &src;
        EXPECT_EQ(debug_assign_value(c.type, p, c.data_type, &dst), c.code);
        // Only the 64-bit type is compared in full. For the others the low half is the value, so
        // the expected number is cut to 32 bits as well.
        if (c.type == DEBUG_TYPE_UINT64)
            EXPECT_EQ(dst.u64, c.stored);
        else
            EXPECT_EQ(dst.u32, static_cast<uint32_t>(c.stored));
    }
}

// Both string types must give the caller a separate heap copy that is released with free(). A
// shared pointer would tie the stored value to the lifetime of the caller's buffer.
TEST(AssignValue, StringsAreOwnedCopies) {
    char text[] = "hello";
    for (uint32_t type : {DEBUG_TYPE_STRING, DEBUG_TYPE_STRING2}) {
        debug_value dst{};
        ASSERT_EQ(debug_assign_value(type, text, SYSDB_TYPE_STRING, &dst), DEBUG_OK);
        ASSERT_NE(dst.str, nullptr);
        EXPECT_NE(dst.str, text);
        EXPECT_STREQ(dst.str, "hello");
        free(dst.str);
    }
    debug_value dst{};
    debug_test_fail_alloc(1);
    EXPECT_EQ(debug_assign_value(DEBUG_TYPE_STRING, text, SYSDB_TYPE_STRING, &dst),
              DEBUG_ERR_NOMEM);
    // A failed copy must leave the pointer null, so that a later cleanup has nothing to free.
    EXPECT_EQ(dst.str, nullptr);
    // These tests run without the fixture, so they have to drop the injected failure themselves.
    debug_test_alloc_reset();
}

TEST(AssignValue, RefusedAddressFromThePlatform) {
    // Makes the first conversion return all ones, the result that counts as a refused address,
    // although the text is valid. The second call below gets the real conversion and succeeds with
    // the same text.
    plat_fault_fail("vo_inet_addr", 1, 0xffffffffu);
    debug_value dst{};
    EXPECT_EQ(debug_assign_value(DEBUG_TYPE_IPADDR, "10.0.0.1", SYSDB_TYPE_STRING, &dst),
              DEBUG_ERR_TYPE);
    EXPECT_EQ(dst.u32, 0xffffffffu) << "the refused value is still stored";
    EXPECT_EQ(debug_assign_value(DEBUG_TYPE_IPADDR, "10.0.0.1", SYSDB_TYPE_STRING, &dst),
              DEBUG_OK);
    EXPECT_EQ(dst.u32, ADDR_10_0_0_1);
    plat_fault_clear();
}

// The source and the target are each checked before use, with a different error code from the one
// for a type mismatch.
TEST(AssignValue, MissingPointersAreRefused) {
    uint32_t one = 1;
    debug_value dst{};
    EXPECT_EQ(debug_assign_value(DEBUG_TYPE_UINT32, nullptr, SYSDB_TYPE_UINT32, &dst),
              DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_assign_value(DEBUG_TYPE_UINT32, &one, SYSDB_TYPE_UINT32, nullptr),
              DEBUG_ERR_INVALID_ARG);
}

// ---------------------------------------------------------------------------
// Building requests

struct TypeCase {
    const char *what;
    // The mask of types the event accepts, from which one is chosen for the request.
    uint32_t supported;
    uint32_t data_type;
    uint64_t number;
    const char *text;
    uint32_t code;
    // The single type the request should get. Rows that expect an error carry 0 here, and the test
    // does not compare it for them.
    uint32_t type;
};

// The type depends on the data type, what the event supports and sometimes the value. If both
// boolean and integer are supported, a uint32 of 1 becomes a boolean and 2 an integer; with
// boolean alone even 9 is a boolean. Text prefers either string type and is read as an address
// only when no string type is supported.
const TypeCase TYPE_CASES[] = {
    {"boolean only", DEBUG_TYPE_BOOLEAN, SYSDB_TYPE_UINT32, 9, nullptr, DEBUG_OK,
     DEBUG_TYPE_BOOLEAN},
    {"integer only", DEBUG_TYPE_UINT32, SYSDB_TYPE_UINT32, 1, nullptr, DEBUG_OK,
     DEBUG_TYPE_UINT32},
    {"both, value 1", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32, SYSDB_TYPE_UINT32, 1, nullptr,
     DEBUG_OK, DEBUG_TYPE_BOOLEAN},
    {"both, value 2", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32, SYSDB_TYPE_UINT32, 2, nullptr,
     DEBUG_OK, DEBUG_TYPE_UINT32},
    {"uint32 on neither", DEBUG_TYPE_STRING | DEBUG_TYPE_UINT64, SYSDB_TYPE_UINT32, 1, nullptr,
     DEBUG_ERR_TYPE, 0},
    {"uint64", DEBUG_TYPE_UINT64 | DEBUG_TYPE_UINT32, SYSDB_TYPE_UINT64, 5, nullptr, DEBUG_OK,
     DEBUG_TYPE_UINT64},
    {"uint64 unsupported", DEBUG_TYPE_UINT32, SYSDB_TYPE_UINT64, 5, nullptr, DEBUG_ERR_TYPE, 0},
    {"string on 8 and 32", DEBUG_TYPE_STRING | DEBUG_TYPE_IPADDR, SYSDB_TYPE_STRING, 0,
     "10.0.0.1", DEBUG_OK, DEBUG_TYPE_STRING},
    {"string on 64 and 32", DEBUG_TYPE_STRING2 | DEBUG_TYPE_IPADDR, SYSDB_TYPE_STRING, 0,
     "10.0.0.1", DEBUG_OK, DEBUG_TYPE_STRING2},
    {"string on 32 only", DEBUG_TYPE_IPADDR, SYSDB_TYPE_STRING, 0, "10.0.0.1", DEBUG_OK,
     DEBUG_TYPE_IPADDR},
    {"refused dotted text", DEBUG_TYPE_IPADDR, SYSDB_TYPE_STRING, 0, "ten", DEBUG_ERR_TYPE, 0},
    {"string unsupported", DEBUG_TYPE_BOOLEAN, SYSDB_TYPE_STRING, 0, "x", DEBUG_ERR_TYPE, 0},
    {"client type", DEBUG_TYPE_HANDLE | DEBUG_TYPE_UINT32, SYSDB_TYPE_CLIENT, 0xdead, nullptr,
     DEBUG_OK, DEBUG_TYPE_HANDLE},
    {"client type without 4", DEBUG_TYPE_MASK & ~DEBUG_TYPE_HANDLE, SYSDB_TYPE_CLIENT, 1,
     nullptr, DEBUG_ERR_TYPE, 0},
    {"unknown data type", DEBUG_TYPE_MASK, 5, 1, nullptr, DEBUG_ERR_TYPE, 0},
};

TEST_F(Requests, TypeFollowsDataTypeAndSupportedTypes) {
    for (const TypeCase &c : TYPE_CASES) {
        SCOPED_TRACE(c.what);
        debug_event &e = event("typed", c.supported);
        uint64_t number = c.number;
        void *v = c.text != nullptr ? const_cast<char *>(c.text) : static_cast<void *>(&number);
        debug_request *r = nullptr;
        // The previous value is null on purpose: a created event reads the new value, so the
        // missing one must not be an error.
        EXPECT_EQ(debug_create_request(&e, &r, "t1", SYSDB_EVENT_CREATED, c.data_type, nullptr, v),
                  c.code);
        if (c.code != DEBUG_OK) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(known_tty_count, 0u) << "a refused request holds no bit";
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, c.type);
        // Each successful row frees its request at the end, so the table is empty again and "t1"
        // gets the lowest bit every time.
        EXPECT_EQ(r->tty_bit, 0x1u);
        EXPECT_STREQ(r->tty, "t1");
        EXPECT_EQ(r->next, nullptr);
        EXPECT_EQ(r->publish, 0u);
        // The value is a union, so each member is read only when the type says it is the one in
        // use.
        if (c.type == DEBUG_TYPE_STRING || c.type == DEBUG_TYPE_STRING2) {
            EXPECT_STREQ(r->value.str, c.text);
        }
        if (c.type == DEBUG_TYPE_IPADDR) {
            EXPECT_EQ(r->value.u32, ADDR_10_0_0_1);
        }
        debug_free_request(r);
    }
}

// On a deletion the new value no longer describes what was set, so the request must carry the
// previous one. With 3 before and 5 after, a deletion yields 3 and a change yields 5. A missing
// previous value is refused even though the new one is there.
TEST_F(Requests, DeletionTakesThePreviousValue) {
    debug_event &e = event("ints", DEBUG_TYPE_UINT32);
    uint32_t prev = 3, next = 5;
    debug_request *r = nullptr;
    ASSERT_EQ(debug_create_request(&e, &r, "t1", SYSDB_EVENT_DELETED, SYSDB_TYPE_UINT32, &prev,
                                   &next),
              DEBUG_OK);
    EXPECT_EQ(r->value.u32, 3u);
    debug_free_request(r);
    ASSERT_EQ(debug_create_request(&e, &r, "t1", SYSDB_EVENT_CHANGED, SYSDB_TYPE_UINT32, &prev,
                                   &next),
              DEBUG_OK);
    EXPECT_EQ(r->value.u32, 5u);
    debug_free_request(r);
    // The value that counts is missing.
    EXPECT_EQ(debug_create_request(&e, &r, "t1", SYSDB_EVENT_DELETED, SYSDB_TYPE_UINT32,
                                   nullptr, &next),
              DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(r, nullptr);
}

TEST_F(Requests, LongTerminalNameIsCutTo31) {
    const std::string forty(40, 'x');
    uint32_t one = 1;
    // The name is cut before the terminal is looked up, so a 40-character name and its first 31
    // characters share one entry and one bit.
    debug_request *r = make(&ev, forty.c_str(), SYSDB_TYPE_UINT32, &one);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(strlen(r->tty), 31u);
    EXPECT_EQ(std::string(r->tty), forty.substr(0, 31));
    EXPECT_NE(known(forty.substr(0, 31).c_str()), nullptr) << "the bit belongs to the cut name";
    debug_free_request(r);
}

TEST_F(Requests, CreateArgumentsAreChecked) {
    uint32_t one = 1;
    // A non-null placeholder that is not dereferenced. It proves that the output is set to null
    // even when the event argument is refused.
    debug_request *r = reinterpret_cast<debug_request *>(&one);
    EXPECT_EQ(debug_create_request(nullptr, &r, "t", 1, 1, &one, &one), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(r, nullptr) << "the output is cleared first";
    EXPECT_EQ(debug_create_request(&ev, nullptr, "t", 1, 1, &one, &one), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_create_request(&ev, &r, nullptr, 1, 1, &one, &one), DEBUG_ERR_INVALID_ARG);
}

// Each allocation of a request in turn fails; nothing leaks and no bit stays.
TEST_F(Requests, CreateAllocationFailures) {
    // A string event is needed to reach all four allocations, since a number needs no copy of its
    // value.
    debug_event &e = event("strings", DEBUG_TYPE_STRING);
    char text[] = "value";
    // Each pass makes a later step fail with more to undo. At nth 2 the record exists, at nth 4
    // the record, the string and the terminal entry do. In each case the output must be null and
    // the table empty.
    for (uint32_t nth = 1; nth <= 5; ++nth) {
        SCOPED_TRACE(nth);
        syslog_test_log_clear();
        debug_test_fail_alloc(nth);
        debug_request *r = nullptr;
        uint32_t rc =
            debug_create_request(&e, &r, "t1", SYSDB_EVENT_CREATED, SYSDB_TYPE_STRING, text, text);
        // On the fifth pass the armed failure has not been used up. Switching it off here keeps it
        // from hitting a later allocation.
        debug_test_fail_alloc(0);
        if (nth == 5) {
            // Record, string, terminal entry and terminal name: a fifth is never made.
            EXPECT_EQ(rc, DEBUG_OK);
            debug_free_request(r);
            continue;
        }
        EXPECT_EQ(rc, DEBUG_ERR_NOMEM);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(known_tty_count, 0u);
        if (nth == 1) {
            EXPECT_EQ(logged_severity("debug_create_request: failed to malloc request"), LOG_NOMEM);
        }
    }
}

// ---------------------------------------------------------------------------
// Finding requests

TEST_F(Requests, FindMatchesTerminalTypeAndValue) {
    // This event supports both booleans and integers, and a value of 1 would turn into a boolean.
    // 3 and 5 stay integers, as the searches below require.
    uint32_t three = 3, five = 5;
    char text[] = "abc";
    for (debug_request *r : {make(&ev, "t1", SYSDB_TYPE_UINT32, &three),
                             make(&ev, "t1", SYSDB_TYPE_UINT32, &five),
                             make(&ev, "t2", SYSDB_TYPE_STRING, text)})
        dbg::list_push(&ev.requests, r);
    // List, head first: t2 "abc", t1 5, t1 3.

    debug_value v{};
    debug_request *found = nullptr, *prev = nullptr;
    v.u32 = 3;
    ASSERT_EQ(debug_find_request(&ev, "t1", DEBUG_TYPE_UINT32, &v, &found, &prev), 1);
    EXPECT_EQ(found->value.u32, 3u);
    // 3 was pushed first and so sits last. Its predecessor is the second node, the one a caller
    // would relink to take the match out of the list.
    EXPECT_EQ(prev, ev.requests->next);
    v.u32 = 4;
    EXPECT_EQ(debug_find_request(&ev, "t1", DEBUG_TYPE_UINT32, &v, &found, &prev), 0);
    EXPECT_EQ(found, nullptr);
    // 5 does exist, but on "t1". Asking for it on "t2" shows that an equal value alone is not
    // enough.
    v.u32 = 5;
    EXPECT_EQ(debug_find_request(&ev, "t2", DEBUG_TYPE_UINT32, &v, &found, &prev), 0)
        << "terminal must match";
    EXPECT_EQ(debug_find_request(&ev, "t1", DEBUG_TYPE_HANDLE, &v, &found, &prev), 0)
        << "type must match";

    // Another array with the same text, so a match here proves that the text is compared and not
    // the pointer.
    char same[] = "abc";
    v.str = same;
    ASSERT_EQ(debug_find_request(&ev, "t2", DEBUG_TYPE_STRING, &v, &found, &prev), 1);
    EXPECT_EQ(found, ev.requests);
    EXPECT_EQ(prev, nullptr) << "the head has no predecessor";
    char other[] = "abd";
    v.str = other;
    EXPECT_EQ(debug_find_request(&ev, "t2", DEBUG_TYPE_STRING, &v, &found, &prev), 0);
    EXPECT_EQ(debug_find_request(&ev, "t2", 0x80, &v, &found, &prev), 0);
}

TEST_F(Requests, SelfLoopedListIsCutOnce) {
    uint32_t three = 3;
    debug_request *r = make(&ev, "t1", SYSDB_TYPE_UINT32, &three);
    // The request is now its own successor. A search for 4 does not match the stored 3 and would
    // go round forever unless the walk notices that next is the node itself.
    r->next = r;
    ev.requests = r;
    debug_value v{};
    v.u32 = 4;
    debug_request *found = nullptr, *prev = nullptr;
    EXPECT_EQ(debug_find_request(&ev, "t1", DEBUG_TYPE_UINT32, &v, &found, &prev), 0);
    EXPECT_EQ(r->next, nullptr);
    EXPECT_EQ(logged_severity("debug_find_request, next request is the same"), LOG_CORRUPT);
    // The first search cut the loop, so this one walks a sound list and adds no log line. The
    // count below therefore stays at 1.
    EXPECT_EQ(debug_find_request(&ev, "t1", DEBUG_TYPE_UINT32, &v, &found, &prev), 0);
    EXPECT_EQ(syslog_test_log_count_matching("next request is the same"), 1u);

    // A loop met while freeing is cut too.
    r->next = r;
    EXPECT_EQ(debug_free_requests_internal(&ev), DEBUG_OK);
    EXPECT_EQ(ev.requests, nullptr);
    EXPECT_EQ(logged_severity("debug_free_requests_internal next request is the same"),
              LOG_CORRUPT);
}

// ---------------------------------------------------------------------------
// Adding and removing

TEST_F(Requests, DuplicateBooleanGivesItsBitBack) {
    uint32_t one = 1, two = 2;
    debug_event &e = event("flag", DEBUG_TYPE_BOOLEAN);
    EXPECT_EQ(add(&e, "t1", SYSDB_TYPE_UINT32, &one), DEBUG_OK);
    // The second request took a use of "t1" when it was built, raising the count to 2. Being a
    // duplicate it is freed rather than stored, and the count drops back to 1.
    EXPECT_EQ(add(&e, "t1", SYSDB_TYPE_UINT32, &two), DEBUG_INFO_DUPLICATE)
        << "a boolean matches whatever its value";
    EXPECT_EQ(count_requests(&e), 1u);
    EXPECT_EQ(usage_of("t1"), 1u);
    EXPECT_EQ(add(&e, "t2", SYSDB_TYPE_UINT32, &one), DEBUG_OK);
    EXPECT_EQ(count_requests(&e), 2u);
    EXPECT_EQ(e.requests->tty_bit, 0x2u) << "new requests go to the head";
}

TEST_F(Requests, IntegerValuesAreSeparateRequests) {
    debug_event &e = event("ints", DEBUG_TYPE_UINT32);
    uint32_t three = 3, five = 5;
    EXPECT_EQ(add(&e, "t1", SYSDB_TYPE_UINT32, &three), DEBUG_OK);
    EXPECT_EQ(add(&e, "t1", SYSDB_TYPE_UINT32, &five), DEBUG_OK);
    EXPECT_EQ(add(&e, "t1", SYSDB_TYPE_UINT32, &five), DEBUG_INFO_DUPLICATE);
    EXPECT_EQ(count_requests(&e), 2u);
    // One use for the stored 3 and one for the stored 5. The duplicate 5 has already returned its
    // own.
    EXPECT_EQ(usage_of("t1"), 2u);

    EXPECT_EQ(remove(&e, "t1", SYSDB_TYPE_UINT32, &three), DEBUG_OK);
    ASSERT_EQ(count_requests(&e), 1u);
    EXPECT_EQ(e.requests->value.u32, 5u);
    EXPECT_EQ(usage_of("t1"), 1u);
    // Removal is idempotent: without a match the list stays as it is, the template is consumed and
    // the result is still DEBUG_OK.
    EXPECT_EQ(remove(&e, "t1", SYSDB_TYPE_UINT32, &three), DEBUG_OK) << "nothing found is fine";
    EXPECT_EQ(count_requests(&e), 1u);
}

TEST_F(Requests, BooleanRemovalTakesTheTerminalsRequest) {
    debug_event &e = event("flag", DEBUG_TYPE_BOOLEAN);
    uint32_t one = 1, seven = 7;
    EXPECT_EQ(add(&e, "t1", SYSDB_TYPE_UINT32, &one), DEBUG_OK);
    EXPECT_EQ(add(&e, "t2", SYSDB_TYPE_UINT32, &one), DEBUG_OK);
    // It was added with 1 and is removed with 7. Booleans are matched by terminal and type alone,
    // so the value plays no part, and "t2" keeps its request.
    EXPECT_EQ(remove(&e, "t1", SYSDB_TYPE_UINT32, &seven), DEBUG_OK);
    ASSERT_EQ(count_requests(&e), 1u);
    EXPECT_STREQ(e.requests->tty, "t2");
    EXPECT_EQ(known("t1"), nullptr);
}

TEST_F(Requests, StringRequestsMatchByText) {
    debug_event &e = event("names", DEBUG_TYPE_STRING);
    char a[] = "alpha", b[] = "beta";
    EXPECT_EQ(add(&e, "t1", SYSDB_TYPE_STRING, a), DEBUG_OK);
    EXPECT_EQ(add(&e, "t1", SYSDB_TYPE_STRING, b), DEBUG_OK);
    // A separate buffer with equal text, used for both the duplicate and the removal, so neither
    // can succeed by comparing pointers.
    char a2[] = "alpha";
    EXPECT_EQ(add(&e, "t1", SYSDB_TYPE_STRING, a2), DEBUG_INFO_DUPLICATE);
    EXPECT_EQ(remove(&e, "t1", SYSDB_TYPE_STRING, a2), DEBUG_OK);
    ASSERT_EQ(count_requests(&e), 1u);
    EXPECT_STREQ(e.requests->value.str, "beta");
}

// Records what debug_process_request passes to its callback. The callback has no context argument,
// so the record lives in static members shared by all tests, and each test must call reset()
// before using it.
struct CallbackLog {
    static inline std::vector<uint32_t> ops;
    static inline std::vector<debug_request *> requests;
    static inline debug_event *event = nullptr;
    static inline int refuse_at = -1;  // index of the call that refuses
    // Differs from DEBUG_OK, so the tests can check that a callback's own code is returned to the
    // caller unchanged.
    static inline uint32_t refusal = 0x12345600u;
    // Takes the index of the call to refuse: 0 is the first, 1 the second, and -1 refuses none
    // since no index is negative.
    static void reset(int at) {
        ops.clear();
        requests.clear();
        event = nullptr;
        refuse_at = at;
    }
    static uint32_t cb(uint32_t op, debug_event *e, debug_request *r) {
        ops.push_back(op);
        requests.push_back(r);
        event = e;
        // The call has already been recorded, so its index is the size minus one: the first call
        // gives 0. The cast to int keeps the comparison with -1 signed.
        return static_cast<int>(ops.size()) - 1 == refuse_at ? refusal : DEBUG_OK;
    }
};

TEST_F(Requests, CallbackSeesAddsAndRemovals) {
    debug_event &e = event("ints", DEBUG_TYPE_UINT32);
    uint32_t three = 3;
    CallbackLog::reset(-1);
    EXPECT_EQ(add(&e, "t1", SYSDB_TYPE_UINT32, &three, CallbackLog::cb), DEBUG_OK);
    ASSERT_EQ(CallbackLog::ops.size(), 1u);
    EXPECT_EQ(CallbackLog::ops[0], DEBUG_OP_ADD);
    EXPECT_EQ(CallbackLog::event, &e);
    EXPECT_EQ(CallbackLog::requests[0], e.requests) << "the request that is stored";

    EXPECT_EQ(add(&e, "t1", SYSDB_TYPE_UINT32, &three, CallbackLog::cb), DEBUG_INFO_DUPLICATE);
    EXPECT_EQ(CallbackLog::ops.size(), 1u) << "a duplicate is not announced";

    // Saved before the removal empties the list. Afterwards only the address is compared, and the
    // request must not be read through it.
    debug_request *stored = e.requests;
    EXPECT_EQ(remove(&e, "t1", SYSDB_TYPE_UINT32, &three, CallbackLog::cb), DEBUG_OK);
    ASSERT_EQ(CallbackLog::ops.size(), 2u);
    EXPECT_EQ(CallbackLog::ops[1], DEBUG_OP_REMOVE);
    EXPECT_EQ(CallbackLog::requests[1], stored) << "removal names the stored request";
}

TEST_F(Requests, CallbackRefusingAnAddLeavesTheListAlone) {
    debug_event &e = event("ints", DEBUG_TYPE_UINT32);
    uint32_t three = 3;
    CallbackLog::reset(0);
    EXPECT_EQ(add(&e, "t1", SYSDB_TYPE_UINT32, &three, CallbackLog::cb), CallbackLog::refusal);
    // A refusal must leave no trace: the request is not in the list, and with it gone "t1" has no
    // holder left.
    EXPECT_EQ(e.requests, nullptr);
    EXPECT_EQ(known_tty_count, 0u) << "the refused request gave its bit back";
}

TEST_F(Requests, CallbackRefusingARemovalStopsIt) {
    debug_event &e = event("ints", DEBUG_TYPE_UINT32);
    uint32_t three = 3;
    // Two equal requests, as only a hand-made list has them.
    dbg::list_push(&e.requests, make(&e, "t1", SYSDB_TYPE_UINT32, &three));
    // Adding this through debug_process_request would be turned down as a duplicate, so the list
    // is filled by hand. It shows that one removal goes on past its first match.
    dbg::list_push(&e.requests, make(&e, "t1", SYSDB_TYPE_UINT32, &three));
    // The first match is removed and the second refused. Three uses of "t1" exist at that point,
    // two stored and one for the template. One stored request and the template go, which leaves
    // the count of 1 checked below.
    CallbackLog::reset(1);
    EXPECT_EQ(remove(&e, "t1", SYSDB_TYPE_UINT32, &three, CallbackLog::cb), CallbackLog::refusal);
    EXPECT_EQ(CallbackLog::ops.size(), 2u);
    EXPECT_EQ(count_requests(&e), 1u) << "the first removal stays done";
    EXPECT_EQ(usage_of("t1"), 1u) << "the template's bit was given back";

    // Now the very first call refuses, so nothing is removed and the one remaining request stays.
    CallbackLog::reset(0);
    EXPECT_EQ(remove(&e, "t1", SYSDB_TYPE_UINT32, &three, CallbackLog::cb), CallbackLog::refusal);
    EXPECT_EQ(count_requests(&e), 1u);
}

TEST_F(Requests, ProcessRefusesMissingArguments) {
    EXPECT_EQ(debug_process_request(DEBUG_OP_ADD, &ev, nullptr, nullptr), DEBUG_ERR_INVALID_ARG);
    uint32_t three = 3;
    debug_request *r = make(&ev, "t1", SYSDB_TYPE_UINT32, &three);
    // Even with the event missing, the request passed in is freed, so the caller must not touch or
    // free r after this call whatever it returns.
    EXPECT_EQ(debug_process_request(DEBUG_OP_ADD, nullptr, r, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(known_tty_count, 0u) << "the request is consumed";
}

// The event's error-checking mutex, held by this thread, cannot be taken
// again: every lock step fails and the request is consumed.
TEST_F(Requests, EventLockFailureConsumesTheRequest) {
    debug_event &e = event("ints", DEBUG_TYPE_UINT32);
    uint32_t three = 3;
    ASSERT_EQ(pthread_mutex_lock(&e.lock), 0);
    EXPECT_EQ(add(&e, "t1", SYSDB_TYPE_UINT32, &three), DEBUG_ERR_LOCK);
    EXPECT_EQ(remove(&e, "t1", SYSDB_TYPE_UINT32, &three), DEBUG_ERR_LOCK);
    EXPECT_EQ(known_tty_count, 0u);
    EXPECT_EQ(debug_free_requests_internal(&e), DEBUG_ERR_LOCK);
    // Must come before the test ends, because TearDown takes the same lock to free the event's
    // requests and expects DEBUG_OK.
    pthread_mutex_unlock(&e.lock);
}

// ---------------------------------------------------------------------------
// Freeing

TEST_F(Requests, FreeRequestReleasesWhatItOwns) {
    debug_request *slot = nullptr;
    char text[] = "owned";
    debug_event &e = event("names", DEBUG_TYPE_STRING);
    debug_request *r = make(&e, "t1", SYSDB_TYPE_STRING, text);
    ASSERT_NE(r, nullptr);
    slot = r;
    // Registers the variable that points at the request. Freeing sets it to null through this
    // link, so its holder is not left with a stale pointer.
    r->owner_slot = &slot;
    // Attached conditions belong to the request.
    for (int i = 0; i < 2; ++i) {
        auto *link = static_cast<debug_attached_condition *>(calloc(1, sizeof(debug_attached_condition)));
        dbg::list_push(&r->conditions, link);
    }
    debug_free_request(r);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(known_tty_count, 0u);
    // Null is accepted and does nothing; the check is simply that the call returns.
    debug_free_request(nullptr);
}

TEST_F(Requests, FreeingWalksTheWholeChain) {
    debug_event &first = event("first", DEBUG_TYPE_UINT32);
    debug_event &second = event("second", DEBUG_TYPE_UINT32);
    first.next = &second;
    uint32_t v = 3;
    for (debug_event *e : {&first, &second})
        for (const char *tty : {"t1", "t2"}) EXPECT_EQ(add(e, tty, SYSDB_TYPE_UINT32, &v), DEBUG_OK);
    // Four requests were stored, but both events use the same two names, so there are two
    // terminals with two uses each.
    EXPECT_EQ(known_tty_count, 2u);

    // The public call needs a registration on the event it is given, while the internal one used
    // by TearDown works without. The refusal must leave the requests in place for the successful
    // call below.
    EXPECT_EQ(debug_free_requests(&first), DEBUG_ERR_INVALID_ARG) << "no registration";
    EXPECT_EQ(debug_free_requests(nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_free_requests_internal(nullptr), DEBUG_ERR_INVALID_ARG);

    reginfo reg{};
    ASSERT_EQ(debug_mutex_init(&reg.lock, "test", __LINE__), DEBUG_OK);
    // Only the head of the chain gets the registration. The second event has none and is still
    // freed, as it is reached through next.
    first.reginfo = &reg;
    EXPECT_EQ(debug_free_requests(&first), DEBUG_OK);
    EXPECT_EQ(first.requests, nullptr);
    EXPECT_EQ(second.requests, nullptr);
    EXPECT_EQ(known_tty_count, 0u);
    debug_mutex_destroy(&reg.lock, "test", __LINE__);
}

// Freeing takes each event's lock in turn. With the second lock already held, the first event is
// emptied, the walk ends with DEBUG_ERR_LOCK, and the second keeps its request. What was freed
// before the failure is not restored.
TEST_F(Requests, FreeingStopsAtALockedEvent) {
    debug_event &first = event("first", DEBUG_TYPE_UINT32);
    debug_event &second = event("second", DEBUG_TYPE_UINT32);
    first.next = &second;
    uint32_t v = 3;
    EXPECT_EQ(add(&first, "t1", SYSDB_TYPE_UINT32, &v), DEBUG_OK);
    EXPECT_EQ(add(&second, "t1", SYSDB_TYPE_UINT32, &v), DEBUG_OK);
    ASSERT_EQ(pthread_mutex_lock(&second.lock), 0);
    EXPECT_EQ(debug_free_requests_internal(&first), DEBUG_ERR_LOCK);
    pthread_mutex_unlock(&second.lock);
    EXPECT_EQ(first.requests, nullptr);
    EXPECT_EQ(count_requests(&second), 1u);
}

// ---------------------------------------------------------------------------
// Accessors

uint32_t accept_all(void *, uint32_t, void *, uint32_t, uint64_t) { return 1; }

TEST_F(Requests, Accessors) {
    EXPECT_EQ(debug_fetch_requests(), DEBUG_OK);

    // All eight bytes differ, so a value cut to 32 bits or with its halves swapped would be
    // noticed.
    uint64_t big = 0x0102030405060708ull;
    debug_event &e = event("u64", DEBUG_TYPE_UINT64);
    debug_request *r = make(&e, "t1", SYSDB_TYPE_UINT64, &big);
    ASSERT_NE(r, nullptr);

    uint32_t type = 0;
    uint64_t value = 0;
    EXPECT_EQ(debug_get_type_value(r, &type, &value), DEBUG_OK);
    EXPECT_EQ(type, DEBUG_TYPE_UINT64);
    EXPECT_EQ(value, big);
    // Reset before each call, so that a result left over from the previous one cannot pass. Either
    // output may be null, but asking for neither is an error.
    type = 0;
    EXPECT_EQ(debug_get_type_value(r, &type, nullptr), DEBUG_OK);
    EXPECT_EQ(type, DEBUG_TYPE_UINT64);
    value = 0;
    EXPECT_EQ(debug_get_type_value(r, nullptr, &value), DEBUG_OK);
    EXPECT_EQ(value, big);
    EXPECT_EQ(debug_get_type_value(r, nullptr, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_get_type_value(nullptr, &type, &value), DEBUG_ERR_INVALID_ARG);

    EXPECT_EQ(debug_get_request_tty(r), 0x1u);

    uint64_t ref = 1;
    // Before a filter is installed the reference reads 0. ref starts at 1 so that the write can be
    // seen.
    EXPECT_EQ(debug_get_app_reference(r, &ref), DEBUG_OK);
    EXPECT_EQ(ref, 0u);
    EXPECT_EQ(debug_install_filter(r, nullptr, 7), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_install_filter(nullptr, accept_all, 7), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(r->filter, nullptr) << "a refused filter changes nothing";
    // The filter and its reference are set together by one call, and the reference is what
    // debug_get_app_reference returns from then on.
    EXPECT_EQ(debug_install_filter(r, accept_all, 0xfeed), DEBUG_OK);
    EXPECT_EQ(r->filter, &accept_all);
    EXPECT_EQ(debug_get_app_reference(r, &ref), DEBUG_OK);
    EXPECT_EQ(ref, 0xfeedu);
    EXPECT_EQ(debug_get_app_reference(r, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_get_app_reference(nullptr, &ref), DEBUG_ERR_INVALID_ARG);
    // The request was not added to the event's list, so TearDown would not find it and it has to
    // be freed here.
    debug_free_request(r);
}

// ---------------------------------------------------------------------------
// Concurrency: writers add and remove requests on several terminals while
// readers check the flag and read the terminal names.

TEST_F(Requests, ConcurrentWritersAndReaders) {
    debug_event &ints = event("shared_ints", DEBUG_TYPE_UINT32);
    debug_event &flag = event("shared_flag", DEBUG_TYPE_BOOLEAN);
    constexpr int WRITERS = 4;
    constexpr int ROUNDS = 300;
    std::atomic<bool> stop{false};
    // The threads count their failures here, and the main thread checks the total once after
    // joining them.
    std::atomic<int> failures{0};

    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                for (debug_event *e : {&ints, &flag}) {
                    ttylist set = 0;
                    if (debug_checkflag(e, nullptr, 0, &set) != DEBUG_OK) failures++;
                }
                // Set again on each pass because the function gets a pointer and may change the
                // mask. The names it returns belong to the caller and are freed at once.
                ttylist all = 0xffffffff;
                free(debug_tty_names(&all));
            }
        });
    // Does in one step what a writer needs: build, then process. It reports through the counter
    // instead of test assertions. If building fails there is no request to hand over, so it
    // returns early.
    auto apply = [&](debug_event *e, uint32_t op, const char *tty, uint32_t v) {
        debug_request *r = nullptr;
        const uint32_t code = op == DEBUG_OP_ADD ? SYSDB_EVENT_CHANGED : SYSDB_EVENT_DELETED;
        if (debug_create_request(e, &r, tty, code, SYSDB_TYPE_UINT32, &v, &v) != DEBUG_OK) {
            failures++;
            return;
        }
        // DEBUG_INFO_DUPLICATE counts as a failure too, so a writer must not add a value that is
        // still stored for its terminal.
        if (debug_process_request(op, e, r, nullptr) != DEBUG_OK) failures++;
    };
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&, w] {
            // Names are unique per writer, so no writer can cause a duplicate for another. Four
            // writers with two names each need at most 8 of the 32 bits, so the table cannot fill
            // up.
            const std::string tty = "w" + std::to_string(w);
            const std::string spare = "spare" + std::to_string(w);
            for (int i = 0; i < ROUNDS; ++i) {
                // The value cycles through 0, 1 and 2. Each is removed in the round that added it,
                // so it is free again when its turn comes round.
                const uint32_t v = static_cast<uint32_t>(i % 3);
                apply(&ints, DEBUG_OP_ADD, tty.c_str(), v);
                apply(&flag, DEBUG_OP_ADD, tty.c_str(), 1);
                // A terminal that comes and goes beside the requests.
                uint32_t bit = 0;
                // Taking and dropping a terminal in each round makes entries appear and vanish
                // while the readers walk the names. If it fails, bit stays 0 and the release below
                // changes nothing.
                if (debug_find_assign_tty_flag(spare.c_str(), &bit) != DEBUG_OK) failures++;
                debug_decrement_tty_usage_count(bit);
                apply(&ints, DEBUG_OP_REMOVE, tty.c_str(), v);
                apply(&flag, DEBUG_OP_REMOVE, tty.c_str(), 1);
            }
        });
    // Writers end by themselves after their rounds, while readers loop until stop is set. Joining
    // the readers first would therefore wait forever.
    for (auto &t : writers) t.join();
    stop.store(true);
    for (auto &t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The lists are read without their locks, which is fine only because all threads have been
    // joined.
    EXPECT_EQ(ints.requests, nullptr) << "every add was matched by a removal";
    EXPECT_EQ(flag.requests, nullptr);
    EXPECT_EQ(known_tty_count, 0u);
}

}  // namespace
