// Flag checks, ttylist operations and the buginf family.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "internal.h"
#include "list.h"
#include "platform/test/fault.h"
#include "platform/test/proc_ctl.h"
#include "platform/test/syslog_ctl.h"

namespace {

// Records of the terminal router since the last clear.
std::vector<syslog_test_tty_rec> tty_records() {
    // Copies the records out one by one and skips an index that cannot be read, so callers check
    // the size before they use an element.
    std::vector<syslog_test_tty_rec> out;
    for (uint32_t i = 0; i < syslog_test_tty_count(); ++i) {
        syslog_test_tty_rec rec;
        if (syslog_test_tty_get(i, &rec) == 0) out.push_back(rec);
    }
    return out;
}

// Severity of the first captured log line holding text, or -1.
int logged_severity(const char *text) {
    int i = syslog_test_log_find(text);
    if (i < 0) return -1;
    int severity = -1;
    syslog_test_log_line(static_cast<uint32_t>(i), &severity);
    return severity;
}

// Requests are built by hand so that the check is tested on its own; the
// fixture frees them. Terminals it takes through the bit operations are given
// back.
class Checkflag : public ::testing::Test {
protected:
    // The events are fixture members, so each test gets fresh ones without requests.
    debug_event ev = DEBUG_EVENT_INIT("checkflag_event", DEBUG_TYPE_MASK);
    debug_event ev2 = DEBUG_EVENT_INIT("checkflag_event2", DEBUG_TYPE_MASK);

    void SetUp() override {
        plat_fault_clear();
        syslog_test_capture_log(1);
        syslog_test_log_clear();
        syslog_test_capture_tty(1);
        syslog_test_tty_clear();
    }

    void TearDown() override {
        // The lists are detached before the requests are freed, so neither event is left pointing
        // at freed memory. made_ also holds requests that a test has already unlinked, so they are
        // freed here too.
        ev.requests = nullptr;
        ev2.requests = nullptr;
        for (debug_request *r : made_) {
            // The string types own heap text, so a test must fill value.str from malloc or strdup,
            // or leave it null. For other types the value is a number and must not be freed.
            if (r->type == DEBUG_TYPE_STRING || r->type == DEBUG_TYPE_STRING2) free(r->value.str);
            free(r);
        }
        for (uint32_t bit : bits_) debug_decrement_tty_usage_count(bit);
        syslog_test_capture_tty(0);
        syslog_test_tty_clear();
        syslog_test_capture_log(0);
        syslog_test_log_clear();
        plat_fault_clear();
    }

    // Links the new request at the head, so the list runs in reverse order of the calls. calloc
    // leaves value, compare, filter and conditions empty, and a test sets just what it needs. The
    // fixture keeps ownership, so tests must not free the result.
    debug_request *add(debug_event *e, uint32_t type, uint32_t bit) {
        auto *r = static_cast<debug_request *>(calloc(1, sizeof(debug_request)));
        r->type = type;
        r->tty_bit = bit;
        r->next = e->requests;
        e->requests = r;
        made_.push_back(r);
        return r;
    }
    debug_request *add(uint32_t type, uint32_t bit) { return add(&ev, type, bit); }

    // A known terminal's bit, held until the end of the test.
    uint32_t terminal(const char *name) {
        uint32_t bit = 0;
        EXPECT_EQ(debug_find_assign_tty_flag(name, &bit), DEBUG_OK) << name;
        bits_.push_back(bit);
        return bit;
    }

    // The result starts as a junk pattern, so an answer of 0 shows that debug_checkflag really
    // wrote it. Without e the question goes to ev.
    ttylist check(void *data, uint32_t data_type, debug_event *e = nullptr) {
        ttylist out = 0xdeadbeef;
        EXPECT_EQ(debug_checkflag(e ? e : &ev, data, data_type, &out), DEBUG_OK);
        return out;
    }

private:
    std::vector<debug_request *> made_;
    std::vector<uint32_t> bits_;
};

TEST_F(Checkflag, RefusesMissingResultOrEvent) {
    EXPECT_EQ(debug_checkflag(&ev, nullptr, DEBUG_TYPE_BOOLEAN, nullptr), DEBUG_ERR_INVALID_ARG);
    // All bits are set beforehand, so a 0 afterwards can only have been written by the refused
    // call.
    ttylist out = 0xffffffff;
    EXPECT_EQ(debug_checkflag(nullptr, nullptr, DEBUG_TYPE_BOOLEAN, &out), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(out, 0u) << "the result is emptied before the event is tested";
}

// The event's error-checking mutex is held by this thread: any attempt to take
// it again fails and is logged, so silence proves the lock was never touched.
TEST_F(Checkflag, EmptyEventTakesNoLock) {
    ASSERT_EQ(pthread_mutex_lock(&ev.lock), 0);
    ptd_test_reset();
    EXPECT_EQ(check(nullptr, DEBUG_TYPE_BOOLEAN), 0u);
    uint32_t word = 1;
    EXPECT_EQ(check(&word, DEBUG_TYPE_UINT32), 0u);
    EXPECT_EQ(syslog_test_log_count(), 0u);
    EXPECT_EQ(ptd_test_set_count(), 0u);
    pthread_mutex_unlock(&ev.lock);
}

// Checks read without the event's lock: a writer holding it (here this very
// thread, so any attempt to take it would fail and be logged) neither blocks
// nor empties the answer.
TEST_F(Checkflag, AnswersWithoutTheEventLockWhileAWriterHoldsIt) {
    // A boolean request without conditions matches whatever the data type is, so both checks below
    // expect its bit 0x1.
    add(DEBUG_TYPE_BOOLEAN, 0x1);
    ASSERT_EQ(pthread_mutex_lock(&ev.lock), 0);
    ptd_test_reset();
    EXPECT_EQ(check(nullptr, DEBUG_TYPE_BOOLEAN), 0x1u);
    uint32_t word = 7;
    EXPECT_EQ(check(&word, DEBUG_TYPE_UINT32), 0x1u);
    EXPECT_EQ(syslog_test_log_count(), 0u);
    EXPECT_EQ(ptd_test_set_count(), 0u);
    pthread_mutex_unlock(&ev.lock);
}

// One request and one piece of data for the built-in rule. A non-null req_str is used instead of
// req_num; null_data wins over data_str, and data_str over data_num.
struct MatchCase {
    const char *what;
    uint32_t req_type;
    uint64_t req_num;     // numeric types
    const char *req_str;  // string types
    uint32_t data_type;
    bool null_data;
    uint64_t data_num;     // read as 64 bits for data type 16, else 32
    const char *data_str;  // non-null: the data pointer is this text
    bool match;
};

constexpr uint32_t ADDR_10_0_0_1 = 0x0100000au;

// Number and string requests need data of their own type and an equal value, so uint32 5 does not
// match uint64 5. The row with 1 << 32 against 0 has equal low words and fails only if the high
// word is compared too. Type 3 does not match even itself, yet null data selects it like the other
// types tried.
const MatchCase MATCH_CASES[] = {
    {"boolean, boolean data", DEBUG_TYPE_BOOLEAN, 1, nullptr, DEBUG_TYPE_BOOLEAN, false, 0, nullptr, true},
    {"boolean, uint64 data", DEBUG_TYPE_BOOLEAN, 1, nullptr, DEBUG_TYPE_UINT64, false, 77, nullptr, true},
    {"boolean, string data", DEBUG_TYPE_BOOLEAN, 1, nullptr, DEBUG_TYPE_STRING, false, 0, "x", true},
    {"boolean, unknown data type", DEBUG_TYPE_BOOLEAN, 0, nullptr, 3, false, 0, nullptr, true},
    {"uint32 equal", DEBUG_TYPE_UINT32, 5, nullptr, DEBUG_TYPE_UINT32, false, 5, nullptr, true},
    {"uint32 other value", DEBUG_TYPE_UINT32, 5, nullptr, DEBUG_TYPE_UINT32, false, 6, nullptr, false},
    {"uint32 vs uint64 5", DEBUG_TYPE_UINT32, 5, nullptr, DEBUG_TYPE_UINT64, false, 5, nullptr, false},
    {"uint32 vs boolean data", DEBUG_TYPE_UINT32, 5, nullptr, DEBUG_TYPE_BOOLEAN, false, 5, nullptr, false},
    {"handle equal word", DEBUG_TYPE_HANDLE, 0x0d0c0b0a, nullptr, DEBUG_TYPE_HANDLE, false, 0x0d0c0b0a, nullptr, true},
    {"handle other word", DEBUG_TYPE_HANDLE, 0x0d0c0b0a, nullptr, DEBUG_TYPE_HANDLE, false, 0x0a0b0c0d, nullptr, false},
    {"handle vs uint32", DEBUG_TYPE_HANDLE, 7, nullptr, DEBUG_TYPE_UINT32, false, 7, nullptr, false},
    {"uint64 equal", DEBUG_TYPE_UINT64, ~0ull, nullptr, DEBUG_TYPE_UINT64, false, ~0ull, nullptr, true},
    {"uint64 high word differs", DEBUG_TYPE_UINT64, 1ull << 32, nullptr, DEBUG_TYPE_UINT64, false, 0, nullptr, false},
    {"ipaddr equal", DEBUG_TYPE_IPADDR, ADDR_10_0_0_1, nullptr, DEBUG_TYPE_IPADDR, false, ADDR_10_0_0_1, nullptr, true},
    {"ipaddr other", DEBUG_TYPE_IPADDR, ADDR_10_0_0_1, nullptr, DEBUG_TYPE_IPADDR, false, 1, nullptr, false},
    {"string equal", DEBUG_TYPE_STRING, 0, "eth0", DEBUG_TYPE_STRING, false, 0, "eth0", true},
    {"string other", DEBUG_TYPE_STRING, 0, "eth0", DEBUG_TYPE_STRING, false, 0, "eth1", false},
    {"string prefix", DEBUG_TYPE_STRING, 0, "eth0", DEBUG_TYPE_STRING, false, 0, "eth", false},
    {"string vs string2 data", DEBUG_TYPE_STRING, 0, "eth0", DEBUG_TYPE_STRING2, false, 0, "eth0", false},
    {"string2 equal", DEBUG_TYPE_STRING2, 0, "eth0", DEBUG_TYPE_STRING2, false, 0, "eth0", true},
    {"string2 vs string data", DEBUG_TYPE_STRING2, 0, "eth0", DEBUG_TYPE_STRING, false, 0, "eth0", false},
    {"type outside the table", 3, 5, nullptr, 3, false, 5, nullptr, false},
    {"type above 64", 0x80, 5, nullptr, 0x80, false, 5, nullptr, false},
    {"null data, uint32", DEBUG_TYPE_UINT32, 5, nullptr, DEBUG_TYPE_UINT32, true, 0, nullptr, true},
    {"null data, string", DEBUG_TYPE_STRING, 0, "eth0", DEBUG_TYPE_STRING, true, 0, nullptr, true},
    {"null data, other data type", DEBUG_TYPE_UINT64, 9, nullptr, DEBUG_TYPE_BOOLEAN, true, 0, nullptr, true},
    {"null data, unknown type", 3, 0, nullptr, 3, true, 0, nullptr, true},
};

TEST_F(Checkflag, BuiltInRule) {
    for (const MatchCase &c : MATCH_CASES) {
        SCOPED_TRACE(c.what);
        debug_request *r = add(c.req_type, 0x4);
        if (c.req_str != nullptr)
            r->value.str = strdup(c.req_str);
        else if (c.req_type == DEBUG_TYPE_UINT64)
            r->value.u64 = c.req_num;
        else
            r->value.u32 = static_cast<uint32_t>(c.req_num);

        // Both widths are prepared because uint64 data is read as 64 bits and the other numbers as
        // 32. The pointer passed on must cover as many bytes as the data type calls for.
        uint64_t d64 = c.data_num;
        uint32_t d32 = static_cast<uint32_t>(c.data_num);
        void *data = nullptr;
        if (!c.null_data) {
            if (c.data_str != nullptr)
                data = const_cast<char *>(c.data_str);
            else if (c.data_type == DEBUG_TYPE_UINT64)
                data = &d64;
            else
                data = &d32;
        }
        EXPECT_EQ(check(data, c.data_type), c.match ? 0x4u : 0u);
        // One request at a time.
        ev.requests = nullptr;
    }
}

// Callers hand numbers in packed buffers too.
TEST_F(Checkflag, ReadsUnalignedNumbers) {
    // The two requests have different bits, so each answer tells which of them matched.
    add(DEBUG_TYPE_UINT32, 0x1)->value.u32 = 0x11223344;
    add(DEBUG_TYPE_UINT64, 0x2)->value.u64 = 0x0102030405060708ull;
    alignas(8) unsigned char buf[16] = {};
    uint32_t v32 = 0x11223344;
    uint64_t v64 = 0x0102030405060708ull;
    // Offsets 1 and 3 in a buffer aligned to 8 leave both numbers misaligned for their types. The
    // second copy fills bytes 3 to 10 and overwrites bytes 3 and 4 of the first number, so the
    // first check has to run before it.
    memcpy(buf + 1, &v32, sizeof v32);
    EXPECT_EQ(check(buf + 1, DEBUG_TYPE_UINT32), 0x1u);
    memcpy(buf + 3, &v64, sizeof v64);
    EXPECT_EQ(check(buf + 3, DEBUG_TYPE_UINT64), 0x2u);
}

// Holds the arguments of a callback's latest call, the number of calls and the answer it is to
// give. The logs are global because the callbacks are plain functions with no other way to reach
// the test. Assigning {} also resets the answer to 0, so set the answer after the reset.
struct CallLog {
    int calls = 0;
    void *value = nullptr;
    uint32_t type = 0;
    void *data = nullptr;
    uint32_t data_type = 0;
    uint64_t app_reference = 0;
    uint32_t answer = 0;
};
CallLog filter_log;
CallLog compare_log;

uint32_t logging_filter(void *value, uint32_t type, void *data, uint32_t data_type, uint64_t ref) {
    filter_log.calls++;
    filter_log.value = value;
    filter_log.type = type;
    filter_log.data = data;
    filter_log.data_type = data_type;
    filter_log.app_reference = ref;
    return filter_log.answer;
}

// A compare function receives the whole request where a filter receives a pointer to its value, so
// here the value field holds the request pointer.
uint32_t logging_compare(debug_request *r, void *data) {
    compare_log.calls++;
    compare_log.value = r;
    compare_log.data = data;
    return compare_log.answer;
}

TEST_F(Checkflag, FilterDecidesInsteadOfTheBuiltInRule) {
    debug_request *r = add(DEBUG_TYPE_UINT32, 0x8);
    r->value.u32 = 5;
    r->filter = logging_filter;
    r->app_reference = 0xabcdef;
    uint32_t five = 5;
    uint32_t six = 6;

    filter_log = {};
    filter_log.answer = 0;
    EXPECT_EQ(check(&five, DEBUG_TYPE_UINT32), 0u) << "a filter answering 0 beats equal values";
    EXPECT_EQ(filter_log.calls, 1);
    // The filter sees the request's own value and the caller's own data pointer, not copies of
    // them.
    EXPECT_EQ(filter_log.value, &r->value);
    EXPECT_EQ(filter_log.type, DEBUG_TYPE_UINT32);
    EXPECT_EQ(filter_log.data, &five);
    EXPECT_EQ(filter_log.data_type, DEBUG_TYPE_UINT32);
    EXPECT_EQ(filter_log.app_reference, 0xabcdefu);

    filter_log.answer = 1;
    // Neither value nor data type fits the request (6 against 5, uint64 against uint32), so the
    // bit 0x8 can come only from the filter's answer.
    EXPECT_EQ(check(&six, DEBUG_TYPE_UINT64), 0x8u) << "the filter may match anything";

    // The reset leaves the filter's answer at 0, so the match below cannot come from the filter;
    // null data is settled before it would be called.
    filter_log = {};
    EXPECT_EQ(check(nullptr, DEBUG_TYPE_UINT32), 0x8u) << "null data matches filtered requests";
    EXPECT_EQ(filter_log.calls, 0);
}

TEST_F(Checkflag, CompareComesBeforeTheFilter) {
    debug_request *r = add(DEBUG_TYPE_STRING, 0x10);
    r->value.str = strdup("eth0");
    r->compare = logging_compare;
    char data[] = "eth0";

    // Request and data hold the same text in each row, so the rows that expect 0 also show that
    // the built-in comparison is not a fallback once compare is set.
    struct {
        uint32_t compare_answer;
        bool with_filter;
        uint32_t filter_answer;
        int filter_calls;
        ttylist expected;
    } const cases[] = {
        {1, true, 0, 0, 0x10},  // compare matches: filter not asked
        {0, true, 1, 1, 0x10},  // compare refuses, filter matches
        {0, true, 0, 1, 0},     // both refuse
        {0, false, 0, 0, 0},    // compare alone refuses: equal text does not count
    };
    for (const auto &c : cases) {
        // The logs are shared by the rows, so the call counts start again at 0 for each one.
        compare_log = {};
        filter_log = {};
        compare_log.answer = c.compare_answer;
        filter_log.answer = c.filter_answer;
        r->filter = c.with_filter ? logging_filter : nullptr;
        EXPECT_EQ(check(data, DEBUG_TYPE_STRING), c.expected);
        EXPECT_EQ(compare_log.calls, 1);
        EXPECT_EQ(compare_log.value, r);
        EXPECT_EQ(compare_log.data, data);
        EXPECT_EQ(filter_log.calls, c.filter_calls);
    }
}

TEST_F(Checkflag, BooleanIgnoresCompareAndFilterWithoutConditions) {
    debug_request *r = add(DEBUG_TYPE_BOOLEAN, 0x1);
    r->compare = logging_compare;
    r->filter = logging_filter;
    // After the reset both callbacks would answer 0, so the bit 0x1 shows that their answers play
    // no part here.
    compare_log = {};
    filter_log = {};
    uint32_t word = 3;
    EXPECT_EQ(check(&word, DEBUG_TYPE_UINT32), 0x1u);
    EXPECT_EQ(compare_log.calls, 0);
    EXPECT_EQ(filter_log.calls, 0);
}

// A boolean request with attached conditions counts only where a condition
// value of its terminal matches.
class CheckflagConditions : public Checkflag {
protected:
    // The three members form a chain: the boolean request points to link, link to tc, and tc to
    // inst, which holds the value to compare. They belong to the fixture and are not freed; only
    // the request comes from add().
    ttycontainer tc{};
    debug_instance inst{};
    debug_attached_condition link{};

    void SetUp() override {
        Checkflag::SetUp();
        // The container is filled in by hand, so its mutex needs this explicit initialisation and
        // the matching destroy in TearDown.
        ASSERT_EQ(pthread_mutex_init(&tc.lock, nullptr), 0);
        strcpy(tc.tty, "vty0");
        tc.tty_bit = 0x2;
        inst.type = DEBUG_TYPE_UINT32;
        inst.value.u32 = 7;
        inst.app_data = 0x77;
        inst.refcount = 1;
        tc.instances = &inst;
        link.ttycontainer = &tc;
        // The request carries the same bit as tc because both stand for the terminal vty0. With
        // conditions attached, its match depends on inst, here the uint32 value 7.
        add(DEBUG_TYPE_BOOLEAN, 0x2)->conditions = &link;
    }
    void TearDown() override {
        // The override replaces the base version, which must still be called to free the request
        // and switch the captures off.
        pthread_mutex_destroy(&tc.lock);
        Checkflag::TearDown();
    }
};

TEST_F(CheckflagConditions, MatchOnlyThroughAConditionValue) {
    uint32_t seven = 7;
    uint32_t eight = 8;
    EXPECT_EQ(check(&seven, DEBUG_TYPE_UINT32), 0x2u);
    EXPECT_EQ(check(&eight, DEBUG_TYPE_UINT32), 0u);
    EXPECT_EQ(check(&seven, DEBUG_TYPE_UINT64), 0u) << "the value's type must be the data type";
    EXPECT_EQ(check(nullptr, DEBUG_TYPE_BOOLEAN), 0x2u) << "null data matches without asking";
}

TEST_F(CheckflagConditions, RequestFilterGoesToTheConditionValues) {
    // The filter is set on the request but is called with the value and app_data of inst, which is
    // why 0x77 arrives as the reference and not the request's own app_reference.
    ev.requests->filter = logging_filter;
    filter_log = {};
    filter_log.answer = 1;
    uint32_t eight = 8;
    EXPECT_EQ(check(&eight, DEBUG_TYPE_UINT32), 0x2u);
    EXPECT_EQ(filter_log.calls, 1);
    EXPECT_EQ(filter_log.value, &inst.value);
    EXPECT_EQ(filter_log.app_reference, 0x77u);
    // The data now equals the value in inst, and the filter's 0 still decides, so it replaces the
    // equality test for condition values as well.
    filter_log.answer = 0;
    uint32_t seven = 7;
    EXPECT_EQ(check(&seven, DEBUG_TYPE_UINT32), 0u);
}

TEST_F(Checkflag, BitsOfMatchingRequestsAreOred) {
    add(DEBUG_TYPE_UINT32, 0x1)->value.u32 = 3;
    add(DEBUG_TYPE_UINT32, 0x1)->value.u32 = 3;  // same terminal, same value again
    add(DEBUG_TYPE_UINT32, 0x4)->value.u32 = 3;
    add(DEBUG_TYPE_UINT32, 0x8)->value.u32 = 4;
    uint32_t three = 3;
    // 0x1 | 0x1 | 0x4 gives 0x5: a repeated terminal changes nothing, and 0x8 waits for the value
    // 4. Null data selects all four requests, 0x1 | 0x4 | 0x8 = 0xd.
    EXPECT_EQ(check(&three, DEBUG_TYPE_UINT32), 0x5u);
    EXPECT_EQ(check(nullptr, DEBUG_TYPE_UINT32), 0xdu);
}

TEST_F(Checkflag, SelfLoopIsCutOnce) {
    debug_request *looped = add(DEBUG_TYPE_BOOLEAN, 0x4);
    add(DEBUG_TYPE_BOOLEAN, 0x2);
    add(DEBUG_TYPE_BOOLEAN, 0x1);  // list: 0x1 -> 0x2 -> 0x4 -> itself
    // The request added first is the tail of the list. With its next pointing at itself, a walk
    // that looks only for null would not end.
    looped->next = looped;

    EXPECT_EQ(check(nullptr, DEBUG_TYPE_BOOLEAN), 0x3u) << "bits before the loop; it is not evaluated";
    EXPECT_EQ(looped->next, nullptr);
    EXPECT_EQ(syslog_test_log_count_matching("debug_checkflag, next request is the same"), 1u);
    EXPECT_EQ(logged_severity("next request is the same"), LOG_CORRUPT);

    // The cut is lasting: looped now ends the list normally, so its bit joins the answer, 0x3 |
    // 0x4 = 0x7, and no second message is logged.
    EXPECT_EQ(check(nullptr, DEBUG_TYPE_BOOLEAN), 0x7u);
    EXPECT_EQ(syslog_test_log_count_matching("next request is the same"), 1u);
}

TEST_F(Checkflag, ListOperations) {
    ttylist a = 0x5, b = 0x6, r = 0xdead;
    EXPECT_EQ(debug_list_and(&a, &b, &r), DEBUG_OK);
    EXPECT_EQ(r, 0x4u);
    EXPECT_EQ(debug_list_or(&a, &b, &r), DEBUG_OK);
    EXPECT_EQ(r, 0x7u);

    // The result may be an operand.
    ttylist x = 0xf0;
    ttylist y = 0x3c;
    EXPECT_EQ(debug_list_and(&x, &y, &x), DEBUG_OK);
    EXPECT_EQ(x, 0x30u);
    // The call above stored its result in x, so x is set again. Then 0xf0 | 0x3c = 0xfc goes into
    // y, which tests the second operand as the result.
    x = 0xf0;
    EXPECT_EQ(debug_list_or(&x, &y, &y), DEBUG_OK);
    EXPECT_EQ(y, 0xfcu);

    int one = 1;
    // A lone top bit must still count as non-empty, and a null list counts as empty instead of
    // being an error.
    ttylist zero = 0, some = 0x80000000u;
    EXPECT_EQ(debug_list_empty(nullptr), one);
    EXPECT_EQ(debug_list_empty(&zero), one);
    EXPECT_EQ(debug_list_empty(&some), 0);
}

TEST_F(Checkflag, ListOperationsRefuseNullPointers) {
    // The same r serves each call that has a result pointer, so the one comparison at the end
    // covers all of those refusals.
    ttylist a = 1, b = 2, r = 0xdead;
    EXPECT_EQ(debug_list_and(nullptr, &b, &r), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_list_and(&a, nullptr, &r), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_list_and(&a, &b, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_list_or(nullptr, &b, &r), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_list_or(&a, nullptr, &r), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_list_or(&a, &b, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_list_and_not(nullptr, &b, &r), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_list_and_not(&a, nullptr, &r), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_list_and_not(&a, &b, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_list_not(nullptr, &r), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_list_not(&a, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(r, 0xdeadu) << "nothing written";
}

TEST_F(Checkflag, ComplementsStayInsideKnownTerminals) {
    uint32_t t1 = terminal("cf_not_1");
    uint32_t t2 = terminal("cf_not_2");
    uint32_t t3 = terminal("cf_not_3");
    // Other terminals may be known as well, so the results are compared with this snapshot and not
    // with t1 | t2 | t3.
    const uint32_t known = known_tty_bits;
    ASSERT_EQ(known & (t1 | t2 | t3), t1 | t2 | t3);

    ttylist empty = 0, r = 0;
    EXPECT_EQ(debug_list_not(&empty, &r), DEBUG_OK);
    // A plain complement of 0 would be 0xffffffff. The result is cut down to known terminals, so
    // it cannot select one that does not exist.
    EXPECT_EQ(r, known);
    ttylist a = t1 | 0x80000000u;
    EXPECT_EQ(debug_list_not(&a, &r), DEBUG_OK);
    EXPECT_EQ(r, known & ~a);

    ttylist s = t1 | t2;
    EXPECT_EQ(debug_list_and_not(&s, &s, &r), DEBUG_OK);
    EXPECT_EQ(r, 0u);
    ttylist b = t2;
    // Bits without a known terminal are dropped from the first operand too, so all ones without t2
    // becomes known & ~t2.
    ttylist wide = 0xffffffffu;
    EXPECT_EQ(debug_list_and_not(&wide, &b, &r), DEBUG_OK);
    EXPECT_EQ(r, known & ~t2);
    EXPECT_EQ(debug_list_and_not(&s, &b, &s), DEBUG_OK);
    EXPECT_EQ(s, t1);
}

// --- buginf and its relatives --------------------------------------------

TEST_F(Checkflag, BuginfRefusesNullFormatEvenWhenOff) {
    // The event has no requests, so the message shows that the format is refused even though
    // nothing would be printed.
    buginf(&ev, nullptr, DEBUG_TYPE_BOOLEAN, nullptr);
    EXPECT_EQ(syslog_test_log_count_matching("buginf : NULL format not allowed"), 1u);
    EXPECT_EQ(logged_severity("NULL format not allowed"), LOG_FAIL);
    EXPECT_EQ(syslog_test_tty_count(), 0u);
}

TEST_F(Checkflag, BuginfPrintsOnlyWhenSomeTerminalWants) {
    uint32_t bit = terminal("cf_vty1");
    buginf(&ev, nullptr, DEBUG_TYPE_BOOLEAN, "off %d", 1);
    EXPECT_EQ(syslog_test_tty_count(), 0u);

    // From here a request exists, but it wants 42. Data 41 must stay silent, and only the later
    // call with 42 may leave a record.
    debug_request *r = add(DEBUG_TYPE_UINT32, bit);
    r->value.u32 = 42;
    uint32_t other = 41;
    buginf(&ev, &other, DEBUG_TYPE_UINT32, "other value %d", 2);
    EXPECT_EQ(syslog_test_tty_count(), 0u);

    uint32_t value = 42;
    buginf(&ev, &value, DEBUG_TYPE_UINT32, "adjacency %s up, %u", "eth0", value);
    auto recs = tty_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].text, "adjacency eth0 up, 42");
    EXPECT_STREQ(recs[0].ttys, "cf_vty1");
    EXPECT_STREQ(recs[0].tag, "DEBUGGIN");
    EXPECT_EQ(recs[0].severity, 7);
    EXPECT_EQ(recs[0].road, SYSLOG_ROAD_EVSYSLOG);
    EXPECT_EQ(syslog_test_log_count(), 0u);
}

TEST_F(Checkflag, VbuginfWithoutEventUsesTheGenericEvent) {
    auto call = [](const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        vbuginf(nullptr, nullptr, DEBUG_TYPE_BOOLEAN, fmt, ap);
        va_end(ap);
    };
    call("generic %d", 1);
    // The flag lasts for the whole process, so an earlier test may have set it already; the check
    // asks only that it is set after the call.
    EXPECT_EQ(__atomic_load_n(&generic_once_done, __ATOMIC_ACQUIRE), 1u);
    EXPECT_EQ(syslog_test_tty_count(), 0u) << "nobody asked for generic";

    uint32_t bit = terminal("cf_generic");
    debug_request r{};
    r.type = DEBUG_TYPE_BOOLEAN;
    r.tty_bit = bit;
    dbg::head_store(&debug_generic_event.requests, &r);
    call("generic %d", 2);
    // The generic event is global while r lives on this stack frame. It is taken off before the
    // ASSERT below, which can leave the test early and would otherwise leave a dangling pointer in
    // the list.
    dbg::head_store(&debug_generic_event.requests, static_cast<debug_request *>(nullptr));
    auto recs = tty_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_STREQ(recs[0].text, "generic 2");
    EXPECT_STREQ(recs[0].ttys, "cf_generic");
}

TEST_F(Checkflag, SyslogEventTakesTheSystemLogRoadOnlyThroughVbuginf) {
    debug_event sys = DEBUG_EVENT_INIT("checkflag_syslog", DEBUG_TYPE_BOOLEAN | DEBUG_FLAG_SYSLOG);
    sys.syslog_level = 5;
    uint32_t bit = terminal("cf_sys");
    add(&sys, DEBUG_TYPE_BOOLEAN, bit);

    buginf(&sys, nullptr, DEBUG_TYPE_BOOLEAN, "via %s", "buginf");
    // ev has no requests, so the union is the bit of sys alone. The same terminal is reached as
    // with buginf, but the syslog flag of sys does not change the road here.
    buginf_or(&sys, nullptr, DEBUG_TYPE_BOOLEAN, &ev, nullptr, DEBUG_TYPE_BOOLEAN, "via %s",
              "buginf_or");
    auto recs = tty_records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].road, SYSLOG_ROAD_RSYSLOG);
    EXPECT_EQ(recs[0].severity, 5);
    EXPECT_STREQ(recs[0].text, "via buginf");
    EXPECT_EQ(recs[1].road, SYSLOG_ROAD_EVSYSLOG);
    EXPECT_STREQ(recs[1].text, "via buginf_or");
    EXPECT_STREQ(recs[1].ttys, "cf_sys");
    // TearDown detaches only ev and ev2, so the local event is emptied here. The request itself
    // stays with made_, which frees it.
    sys.requests = nullptr;
}

// These wrappers give the three combined forms one fixed signature, so that a table can hold them
// as function pointers. The "%s" keeps the text from being read as a format.
void print_and(debug_event *a, debug_event *b, const char *text) {
    buginf_and(a, nullptr, DEBUG_TYPE_BOOLEAN, b, nullptr, DEBUG_TYPE_BOOLEAN, "%s", text);
}
void print_or(debug_event *a, debug_event *b, const char *text) {
    buginf_or(a, nullptr, DEBUG_TYPE_BOOLEAN, b, nullptr, DEBUG_TYPE_BOOLEAN, "%s", text);
}
void print_and_not(debug_event *a, debug_event *b, const char *text) {
    buginf_and_not(a, nullptr, DEBUG_TYPE_BOOLEAN, b, nullptr, DEBUG_TYPE_BOOLEAN, "%s", text);
}

TEST_F(Checkflag, CombinedForms) {
    uint32_t ta = terminal("cf_a");
    uint32_t tb = terminal("cf_b");
    // ev selects both terminals, ev2 only the second.
    add(&ev, DEBUG_TYPE_BOOLEAN, ta);
    add(&ev, DEBUG_TYPE_BOOLEAN, tb);
    add(&ev2, DEBUG_TYPE_BOOLEAN, tb);

    // With ev = {a, b} and ev2 = {b}, and gives b, or gives a and b, ev without ev2 gives a, and
    // ev2 without ev gives nothing. A null ttys means that no record may appear.
    const struct {
        const char *what;
        void (*print)(debug_event *, debug_event *, const char *);
        debug_event *e1, *e2;
        const char *ttys;
    } cases[] = {
        {"and", print_and, &ev, &ev2, "cf_b"},
        {"or", print_or, &ev2, &ev, "cf_a cf_b"},
        {"and_not", print_and_not, &ev, &ev2, "cf_a"},
        {"and_not, nothing left", print_and_not, &ev2, &ev, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        syslog_test_tty_clear();
        c.print(c.e1, c.e2, c.what);
        auto recs = tty_records();
        if (c.ttys == nullptr) {
            EXPECT_TRUE(recs.empty());
            continue;
        }
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_STREQ(recs[0].ttys, c.ttys);
        EXPECT_STREQ(recs[0].text, c.what);
    }
    EXPECT_EQ(syslog_test_log_count(), 0u);
}

TEST_F(Checkflag, CombinedFormsReportAFailedCheck) {
    add(&ev, DEBUG_TYPE_BOOLEAN, terminal("cf_fail"));
    const std::string invalid = verr_strerror(DEBUG_ERR_INVALID_ARG);
    const struct {
        const char *name;
        void (*print)(debug_event *, debug_event *, const char *);
        // Chooses which event is null, so that a failure is tried in the first check (and,
        // and_not) as well as in the second (or).
        bool null_first;
    } cases[] = {
        {"vbuginf_and", print_and, true},
        {"vbuginf_or", print_or, false},
        {"vbuginf_and_not", print_and_not, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        syslog_test_log_clear();
        syslog_test_tty_clear();
        if (c.null_first)
            c.print(nullptr, &ev, "never");
        else
            c.print(&ev, nullptr, "never");
        const std::string expected =
            std::string(c.name) + ": failed to perform debug_checkflag - Error " + invalid;
        EXPECT_EQ(syslog_test_log_count_matching(expected.c_str()), 1u) << expected;
        EXPECT_EQ(logged_severity("failed to perform debug_checkflag"), LOG_FAIL);
        // The valid event alone would select cf_fail, so silence shows that a failed check stops
        // the call and is not treated as an empty list.
        EXPECT_EQ(syslog_test_tty_count(), 0u);
    }
}

TEST_F(Checkflag, CombinedFormsHandTheFormatOnUnchecked) {
    // The combined forms leave the format to terminal output, which refuses a
    // null one even when nothing is selected.
    buginf_and(&ev, nullptr, DEBUG_TYPE_BOOLEAN, &ev2, nullptr, DEBUG_TYPE_BOOLEAN, nullptr);
    // The message names the output function and not buginf_and, unlike plain buginf, which reports
    // a null format under its own name.
    EXPECT_EQ(syslog_test_log_count_matching("debug_tty_vprintf_v2 : NULL format not allowed"), 1u);
}

}  // namespace
