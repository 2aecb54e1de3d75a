// flag_info text: writing a request as text, reading text into a request, and
// the number parsers underneath.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc.h"
#include "internal.h"
#include "test_hooks.h"
#include "platform/test/fault.h"
#include "platform/test/syslog_ctl.h"

namespace {

// Gives -1 both when no line matches and while no severity has been read, so comparing the result
// with LOG_FAIL or LOG_NOMEM checks in one step that the message exists and how severe it is.
int logged_severity(const char *text) {
    int i = syslog_test_log_find(text);
    if (i < 0) return -1;
    int severity = -1;
    syslog_test_log_line(static_cast<uint32_t>(i), &severity);
    return severity;
}

// --- numbers ---------------------------------------------------------------

TEST(VeltoStrtou, Examples) {
    // Base 0 takes the base from the prefix: "017" is octal, 1*8+7 = 15, while "08" stops at the
    // 8, which is no octal digit, and gives 0 with end 1. An end of 0 means nothing was consumed,
    // so a caller can tell "no number" from a real zero, whose end is 1.
    const struct {
        const char *text;
        int32_t base;
        uint64_t value;
        size_t end;  // offset of the end pointer
    } cases[] = {
        {"0x1A", 0, 26, 4},
        {"0X1a", 0, 26, 4},
        {"017", 0, 15, 3},
        {"08", 0, 0, 1},
        {"0", 0, 0, 1},
        {"0x", 0, 0, 0},
        {"0xg", 0, 0, 0},
        {"123", 0, 123, 3},
        {"18446744073709551615", 0, ~0ull, 20},
        {"18446744073709551616", 0, 0, 20},  // no overflow test: it wraps
        {"0xffffffffffffffff", 0, ~0ull, 18},
        {"ff", 16, 255, 2},
        {"0xff", 16, 255, 4},
        {"0x", 16, 0, 0},
        {"12ab", 10, 12, 2},
        {"0x12", 10, 0, 1},
        {"777", 8, 511, 3},
        {"789", 8, 7, 1},
        {"101", 2, 5, 3},
        {"fg", 36, 15, 1},  // digits end at f whatever the base
        {"", 0, 0, 0},
        {" 5", 0, 0, 0},  // no white space
        {"-5", 0, 0, 0},  // no sign
        {"+5", 10, 0, 0},
        {"5", -3, 0, 0},
    };
    for (const auto &c : cases) {
        // The text is parsed twice, with and without an end pointer, because the end pointer is
        // optional and must not change the value.
        char *end = nullptr;
        EXPECT_EQ(debug_VELTO_STRTOU32l(c.text, &end, c.base), c.value)
            << c.text << " base " << c.base;
        EXPECT_EQ(end, c.text + c.end) << c.text << " base " << c.base;
        EXPECT_EQ(debug_VELTO_STRTOU32l(c.text, nullptr, c.base), c.value);
    }
    // The start value is a non-null marker that is never dereferenced. Finding nullptr afterwards
    // proves that the parser wrote the end pointer even for null text.
    char *end = reinterpret_cast<char *>(1);
    EXPECT_EQ(debug_VELTO_STRTOU32l(nullptr, &end, 0), 0u);
    EXPECT_EQ(end, nullptr);
}

// Unlike the parser above, which stops at the first foreign character, this one refuses text with
// anything left over. "08" fails for that reason: octal reading ends after the 0 and leaves the 8.
// Size is no ground for refusal: 4294967298 is 2^32 + 2, and its low 32 bits are 2.
TEST(ParseU32, WholeTextOrNothing) {
    const struct {
        const char *text;
        uint32_t code;
        uint32_t value;
    } cases[] = {
        {"1", DEBUG_OK, 1},
        {"0x1", DEBUG_OK, 1},
        {"010", DEBUG_OK, 8},
        {"4294967295", DEBUG_OK, 0xffffffffu},
        {"4294967298", DEBUG_OK, 2},  // low 32 bits
        {"0", DEBUG_OK, 0},
        {"", DEBUG_ERR_INVALID_ARG, 0},
        {"x", DEBUG_ERR_INVALID_ARG, 0},
        {"1a", DEBUG_ERR_INVALID_ARG, 0},
        {"08", DEBUG_ERR_INVALID_ARG, 0},
        {"1 ", DEBUG_ERR_INVALID_ARG, 0},
        {"0x", DEBUG_ERR_INVALID_ARG, 0},
    };
    for (const auto &c : cases) {
        // Filled with a pattern that no row expects, so a success that forgot to store its result
        // would be seen. After a refusal the content is not checked.
        uint32_t out = 0xdeadbeef;
        EXPECT_EQ(debug_parse_u32(c.text, &out), c.code) << '"' << c.text << '"';
        if (c.code == DEBUG_OK) {
            EXPECT_EQ(out, c.value) << c.text;
        }
    }
    uint32_t out = 0;
    EXPECT_EQ(debug_parse_u32(nullptr, &out), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_parse_u32("1", nullptr), DEBUG_ERR_INVALID_ARG);
}

// --- the text form -----------------------------------------------------------

uint32_t refusing_callback(uint32_t, debug_event *, debug_request *) { return 0x12345678u; }

// Kept in a global because the callback's parameters carry no pointer to data of the test. SetUp
// resets it, so the counts belong to one test.
struct CallbackSeen {
    int calls = 0;
    uint32_t op = 0;
    bool reg_lock_held = false;
} callback_seen;
// Null means there is no lock to probe. FlagInfoRegistered points it at its own registration for
// the length of a test.
reginfo *callback_reg = nullptr;

// Records the call and accepts the request by returning 0. A non-zero return, as from
// refusing_callback, stops the request and becomes the result of the set call.
uint32_t watching_callback(uint32_t op, debug_event *, debug_request *) {
    callback_seen.calls++;
    callback_seen.op = op;
    if (callback_reg != nullptr) {
        // An error-checking mutex answers EBUSY to its owner's try-lock.
        int err = pthread_mutex_trylock(&callback_reg->lock);
        // A try-lock that succeeds means the lock was free, so it is released at once. Otherwise
        // the probe itself would leave it held for the code that runs after the callback.
        if (err == 0) pthread_mutex_unlock(&callback_reg->lock);
        callback_seen.reg_lock_held = err == EBUSY;
    }
    return 0;
}

// A chain of flags of every value type, without a registration. Requests made
// by a test are freed and the terminals it holds given back.
class FlagInfo : public ::testing::Test {
protected:
    // Accepts two value types, 1 and 2, so its mask is 0x3. A request still has to name exactly
    // one of them.
    debug_event ev_bool = DEBUG_EVENT_INIT("fi_bool", DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_UINT32);
    debug_event ev_handle = DEBUG_EVENT_INIT("fi_handle", DEBUG_TYPE_HANDLE);
    debug_event ev_string = DEBUG_EVENT_INIT("fi_string", DEBUG_TYPE_STRING | DEBUG_TYPE_STRING2);
    debug_event ev_u64 = DEBUG_EVENT_INIT("fi_u64", DEBUG_TYPE_UINT64);
    debug_event ev_ip = DEBUG_EVENT_INIT("fi_ip", DEBUG_TYPE_IPADDR);
    // The mask is 0x1001: one value type plus a bit that is not a value type. The failure rows use
    // it to show that 0x1000 passes the flag's mask but is still refused as a type.
    debug_event ev_all = DEBUG_EVENT_INIT("fi_all", DEBUG_TYPE_BOOLEAN | DEBUG_FLAG_DEBUG_ALL);
    // Head of the chain. Set calls get this pointer and find the flag by the name in the text, so
    // one call can reach each of the events.
    debug_event *first = &ev_bool;
    // The terminal table is global to the process and may already hold entries, so tests compare
    // with this starting count instead of with 0.
    uint32_t baseline_ttys = 0;

    // Links the events in the order bool, handle, string, u64, ip, all. GoogleTest builds a new
    // fixture object for each test, but the fault settings, the captured log and the callback
    // record are global and have to be reset here.
    void SetUp() override {
        ev_bool.next = &ev_handle;
        ev_handle.next = &ev_string;
        ev_string.next = &ev_u64;
        ev_u64.next = &ev_ip;
        ev_ip.next = &ev_all;
        plat_fault_clear();
        debug_test_alloc_reset();
        syslog_test_capture_log(1);
        syslog_test_log_clear();
        baseline_ttys = known_tty_count;
        callback_seen = {};
        callback_reg = nullptr;
    }
    // The order matters: requests hold terminals too, so they are freed first, then the test's own
    // holds are dropped, and only then can the terminal count be compared with the baseline. A
    // hold leaked on a failure path in the test shows up here.
    void TearDown() override {
        EXPECT_EQ(debug_free_requests_internal(first), DEBUG_OK);
        for (uint32_t bit : bits_) debug_decrement_tty_usage_count(bit);
        EXPECT_EQ(known_tty_count, baseline_ttys) << "terminal bits given back";
        syslog_test_capture_log(0);
        syslog_test_log_clear();
        plat_fault_clear();
        debug_test_alloc_reset();
    }

    // Copies the text because debug_set_flag_info writes a terminator into its buffer. The size
    // passed counts the final NUL, so empty text arrives as size 1 and is reported as a format
    // error, not refused as a size of 0.
    uint32_t set(const std::string &text, debug_request_callback cb = nullptr) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        return debug_set_flag_info(first, buf.data(), buf.size(), cb);
    }

    // Number of requests on every flag of the chain.
    size_t stored() const {
        size_t n = 0;
        for (const debug_event *e = first; e != nullptr; e = e->next)
            for (const debug_request *r = e->requests; r != nullptr; r = r->next) ++n;
        return n;
    }

    // Takes a usage hold on the terminal and remembers its bit. TearDown gives back one hold per
    // entry, so holding the same name twice stays balanced.
    uint32_t hold_terminal(const char *name) {
        uint32_t bit = 0;
        EXPECT_EQ(debug_find_assign_tty_flag(name, &bit), DEBUG_OK) << name;
        bits_.push_back(bit);
        return bit;
    }

    // Writes a request out and returns it as a string. The text comes from the heap and belongs to
    // the caller, hence the free. The function returns a value, so it cannot use ASSERT macros;
    // "<failed>" makes the caller's comparison fail instead.
    std::string get(int32_t action, debug_event *ev, debug_request *r) {
        char *text = nullptr;
        uint64_t size = 0;
        uint32_t rc = debug_get_flag_info(action, ev, r, &text, &size);
        EXPECT_EQ(rc, DEBUG_OK);
        if (rc != DEBUG_OK) return "<failed>";
        std::string out(text);
        // The reported size includes the terminating NUL, which is also the size that
        // debug_set_flag_info expects.
        EXPECT_EQ(size, out.size() + 1);
        free(text);
        return out;
    }

private:
    // Bits from hold_terminal, one entry per hold, released in TearDown.
    std::vector<uint32_t> bits_;
};

// A request built by hand, to be written out.
struct HandRequest {
    // Zeroed first, so the copy of at most sizeof tty - 1 characters is always terminated. The
    // type is stored unchecked, which lets tests build invalid requests, and a string value only
    // points at memory of the test, which has to outlive the request.
    debug_request r{};
    HandRequest(const char *tty, uint32_t type) {
        strncpy(r.tty, tty, sizeof r.tty - 1);
        r.type = type;
    }
};

// Each row spoils a single argument and leaves the others good, so no check can hide behind
// another. Only actions 1 and 2 can be written; 0, 3 and -1 are refused.
TEST_F(FlagInfo, GetRefusesBadArguments) {
    HandRequest h("con0_0_0", DEBUG_TYPE_BOOLEAN);
    char *text = reinterpret_cast<char *>(0x1);
    uint64_t size = 77;
    const struct {
        int32_t action;
        debug_event *ev;
        debug_request *r;
        char **text;
        uint64_t *size;
    } cases[] = {
        {0, first, &h.r, &text, &size},       {3, first, &h.r, &text, &size},
        {-1, first, &h.r, &text, &size},      {1, nullptr, &h.r, &text, &size},
        {1, first, nullptr, &text, &size},    {1, first, &h.r, nullptr, &size},
        {2, first, &h.r, &text, nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(debug_get_flag_info(c.action, c.ev, c.r, c.text, c.size), DEBUG_ERR_INVALID_ARG);
    // The markers are still in place, so a refused call writes neither output, and it logs
    // nothing.
    EXPECT_EQ(text, reinterpret_cast<char *>(0x1));
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(syslog_test_log_count(), 0u);
}

// Shows the whole form once: version, action, flag name, terminal, type, value. The text has 24
// characters, and the size of 25 adds the NUL. The same buffer and size then go straight back into
// the set call.
TEST_F(FlagInfo, GenericExample) {
    debug_event generic = DEBUG_EVENT_INIT("generic", DEBUG_TYPE_BOOLEAN);
    HandRequest h("con0_0_0", DEBUG_TYPE_BOOLEAN);
    h.r.value.u32 = 1;
    char *text = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(debug_get_flag_info(1, &generic, &h.r, &text, &size), DEBUG_OK);
    EXPECT_STREQ(text, "1 1 generic con0_0_0 1 1");
    EXPECT_EQ(size, 25u);

    ASSERT_EQ(debug_set_flag_info(&generic, text, size, nullptr), DEBUG_OK);
    free(text);
    // The text is already freed here, so these checks also show that the stored request does not
    // depend on it.
    ASSERT_NE(generic.requests, nullptr);
    EXPECT_STREQ(generic.requests->tty, "con0_0_0");
    EXPECT_EQ(generic.requests->type, DEBUG_TYPE_BOOLEAN);
    EXPECT_EQ(generic.requests->value.u32, 1u);
    EXPECT_NE(generic.requests->tty_bit, 0u);
    // This event is not on the fixture's chain, so TearDown would not free its request, and the
    // terminal it holds would break the count check there.
    EXPECT_EQ(debug_free_requests_internal(&generic), DEBUG_OK);
}

// Covers the types that GenericExample leaves out. A type is written as a decimal number, 64 for
// STRING2, and a string may hold spaces because it is the last field.
TEST_F(FlagInfo, WritesEveryValueType) {
    HandRequest handle("vty1", DEBUG_TYPE_HANDLE);
    // Handle bytes are written in memory order, two upper-case digits each, so the text does not
    // depend on the byte order of the machine.
    const uint8_t bytes[4] = {0x0A, 0x0B, 0x0C, 0x0D};
    memcpy(handle.r.value.bytes, bytes, 4);
    HandRequest u64("vty1", DEBUG_TYPE_UINT64);
    u64.r.value.u64 = ~0ull;
    HandRequest u32("vty1", DEBUG_TYPE_UINT32);
    // Larger than the signed 32-bit maximum, so signed formatting would show up as a negative
    // number.
    u32.r.value.u32 = 4000000000u;
    HandRequest ip("vty1", DEBUG_TYPE_IPADDR);
    ip.r.value.u32 = vo_inet_addr("10.1.2.3");
    char words[] = "two words";
    HandRequest str("vty1", DEBUG_TYPE_STRING2);
    str.r.value.str = words;
    // Longer than the writer allows for a string value: of the 300 characters, 255 appear in the
    // text.
    std::string longtext(300, 'w');
    HandRequest longstr("vty1", DEBUG_TYPE_STRING);
    longstr.r.value.str = longtext.data();

    EXPECT_EQ(get(1, &ev_handle, &handle.r), "1 1 fi_handle vty1 4 0A0B0C0D");
    EXPECT_EQ(get(2, &ev_u64, &u64.r), "1 2 fi_u64 vty1 16 18446744073709551615");
    EXPECT_EQ(get(1, &ev_bool, &u32.r), "1 1 fi_bool vty1 2 4000000000");
    EXPECT_EQ(get(1, &ev_ip, &ip.r), "1 1 fi_ip vty1 32 10.1.2.3");
    EXPECT_EQ(get(1, &ev_string, &str.r), "1 1 fi_string vty1 64 two words");
    EXPECT_EQ(get(1, &ev_string, &longstr.r), "1 1 fi_string vty1 8 " + std::string(255, 'w'));
}

TEST_F(FlagInfo, GetRefusesUnknownTypes) {
    // A request must carry exactly one value type. 3, 5, 6, 7, 9 and 65 combine several, 0 has
    // none, and 128 and 0x1000 are single bits that are not value types. The 3 is refused although
    // it equals the mask of ev_bool.
    for (uint32_t type : {0u, 3u, 5u, 6u, 7u, 9u, 65u, 128u, 0x1000u}) {
        syslog_test_log_clear();
        HandRequest h("vty1", type);
        char *text = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(debug_get_flag_info(1, &ev_bool, &h.r, &text, &size), DEBUG_ERR_INVALID_ARG);
        EXPECT_EQ(text, nullptr);
        char expected[128];
        // The message holds the address of the request, so the expected text has to be built
        // inside the loop, once h exists.
        snprintf(expected, sizeof expected, "debug_get_flag_info: Invalid type %x in debug request %p",
                 type, static_cast<void *>(&h.r));
        EXPECT_EQ(logged_severity(expected), LOG_FAIL) << expected;
    }
}

TEST_F(FlagInfo, GetReportsAllocationAndAddressFailures) {
    HandRequest h("con0_0_0", DEBUG_TYPE_BOOLEAN);
    h.r.value.u32 = 1;
    debug_event generic = DEBUG_EVENT_INIT("generic", DEBUG_TYPE_BOOLEAN);
    char *text = nullptr;
    uint64_t size = 0;
    // Makes the next allocation fail. The 25 bytes in the message are the length worked out in
    // GenericExample, and the output pointer stays null.
    debug_test_fail_alloc(1);
    EXPECT_EQ(debug_get_flag_info(1, &generic, &h.r, &text, &size), DEBUG_ERR_NOMEM);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(logged_severity("debug_get_flag_info: Failed to alloc 25 bytes"), LOG_CORRUPT);

    HandRequest ip("vty1", DEBUG_TYPE_IPADDR);
    // Makes the conversion from address to text fail. That is reported as an invalid argument, not
    // as a lack of memory, and again no text is handed out.
    plat_fault_fail("inet_ntoa_r", 1, 0);
    EXPECT_EQ(debug_get_flag_info(1, &ev_ip, &ip.r, &text, &size), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(text, nullptr);
}

// For each row: write a request built by hand, read the text into the chain, compare the stored
// value, write it again and remove it. The removal also empties the flag for the next row that
// uses it.
TEST_F(FlagInfo, RoundTripsEveryValueType) {
    const uint8_t bytes[4] = {0x0A, 0x0B, 0x0C, 0x0D};
    // num serves the numeric types and str the strings and the address. The handle row uses
    // neither and takes its value from bytes.
    struct Case {
        debug_event *ev;
        uint32_t type;
        uint64_t num;
        const char *str;
    };
    const Case cases[] = {
        {&ev_bool, DEBUG_TYPE_BOOLEAN, 1, nullptr},
        {&ev_bool, DEBUG_TYPE_UINT32, 0xfffffffeu, nullptr},
        {&ev_handle, DEBUG_TYPE_HANDLE, 0, nullptr},
        {&ev_u64, DEBUG_TYPE_UINT64, ~0ull, nullptr},
        {&ev_u64, DEBUG_TYPE_UINT64, 0, nullptr},
        {&ev_ip, DEBUG_TYPE_IPADDR, 0, "192.168.7.1"},
        {&ev_string, DEBUG_TYPE_STRING, 0, "Gi0/0/0/1"},
        {&ev_string, DEBUG_TYPE_STRING2, 0, "user@example"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ev->name);
        HandRequest h("rt_vty", c.type);
        // A writable copy, because the request's string member is not const. It lives until the
        // end of the pass, as the request only points at it.
        std::string s = c.str ? c.str : "";
        if (c.type == DEBUG_TYPE_HANDLE)
            memcpy(h.r.value.bytes, bytes, 4);
        else if (c.type == DEBUG_TYPE_IPADDR)
            h.r.value.u32 = vo_inet_addr(c.str);
        else if (c.type == DEBUG_TYPE_STRING || c.type == DEBUG_TYPE_STRING2)
            h.r.value.str = s.data();
        else if (c.type == DEBUG_TYPE_UINT64)
            h.r.value.u64 = c.num;
        else
            h.r.value.u32 = static_cast<uint32_t>(c.num);

        const std::string text = get(1, c.ev, &h.r);
        ASSERT_EQ(set(text), DEBUG_OK) << text;
        const debug_request *r = c.ev->requests;
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->tty, "rt_vty");
        EXPECT_EQ(r->type, c.type);
        if (c.type == DEBUG_TYPE_STRING || c.type == DEBUG_TYPE_STRING2)
            EXPECT_STREQ(r->value.str, c.str);
        else if (c.type == DEBUG_TYPE_UINT64)
            EXPECT_EQ(r->value.u64, c.num);
        else
            EXPECT_EQ(r->value.u32, h.r.value.u32);
        if (c.type == DEBUG_TYPE_HANDLE) {
            EXPECT_EQ(memcmp(r->value.bytes, bytes, 4), 0);
        }
        // The stored request writes the same text again.
        EXPECT_EQ(get(1, c.ev, c.ev->requests), text);
        // Action 2 of the same text removes it.
        std::string removal = text;
        // Index 2 is the action: "1 1 ..." has the version at 0, a space at 1 and the action digit
        // at 2. This works because version and action are one digit each.
        removal[2] = '2';
        EXPECT_EQ(set(removal), DEBUG_OK);
        EXPECT_EQ(c.ev->requests, nullptr);
    }
}

TEST_F(FlagInfo, ReadsValueForms) {
    // Handle values are compared through u32, so the expected numbers assume a little-endian
    // machine: bytes 0A 0B 0C 0D read as 0x0d0c0b0a. "ABC" gives AB and then 0C, so 0x0cab. In
    // "zz1z-1+F" the pairs give 0, 1, 0, 0, so 0x00000100: a pair ends at its first non-digit, and
    // signs are not digits. 4294967297 is 2^32 + 1 and keeps only the 1.
    const struct {
        const char *text;
        debug_event *ev;
        uint32_t type;
        uint64_t num;
        const char *str;
    } cases[] = {
        {"1 1 fi_u64 v 16 0x10", &ev_u64, DEBUG_TYPE_UINT64, 16, nullptr},
        {"1 1 fi_u64 v 16 017", &ev_u64, DEBUG_TYPE_UINT64, 15, nullptr},
        {"1 1 fi_bool v 2 0x10", &ev_bool, DEBUG_TYPE_UINT32, 16, nullptr},
        {"1 1 fi_bool v 2 4294967297", &ev_bool, DEBUG_TYPE_UINT32, 1, nullptr},
        {"0x1 1 fi_bool v 1 1", &ev_bool, DEBUG_TYPE_BOOLEAN, 1, nullptr},
        {"1 1 fi_string v 8 first word", &ev_string, DEBUG_TYPE_STRING, 0, "first"},
        {"1 1 fi_string v 64 tab\there", &ev_string, DEBUG_TYPE_STRING2, 0, "tab\there"},
        // Handle pairs: hexadecimal digits only; a short field gives 0 bytes.
        {"1 1 fi_handle v 4 0a0B0c0D", &ev_handle, DEBUG_TYPE_HANDLE, 0x0d0c0b0a, nullptr},
        {"1 1 fi_handle v 4 0A0B0C0D99", &ev_handle, DEBUG_TYPE_HANDLE, 0x0d0c0b0a, nullptr},
        {"1 1 fi_handle v 4 ABC", &ev_handle, DEBUG_TYPE_HANDLE, 0x0cab, nullptr},
        {"1 1 fi_handle v 4 zz1z-1+F", &ev_handle, DEBUG_TYPE_HANDLE, 0x00000100, nullptr},
        {"1 1 fi_handle v 4 xy", &ev_handle, DEBUG_TYPE_HANDLE, 0, nullptr},
        // After the value the rest of the line is ignored.
        {"1 1 fi_bool v 1 1 and more", &ev_bool, DEBUG_TYPE_BOOLEAN, 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(set(c.text), DEBUG_OK);
        const debug_request *r = c.ev->requests;
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, c.type);
        if (c.str != nullptr)
            EXPECT_STREQ(r->value.str, c.str);
        else if (c.type == DEBUG_TYPE_UINT64)
            EXPECT_EQ(r->value.u64, c.num);
        else
            EXPECT_EQ(r->value.u32, static_cast<uint32_t>(c.num));
        // Rows share flags, and the checks look at the first request of the flag, so each row has
        // to start with an empty chain.
        EXPECT_EQ(debug_free_requests_internal(first), DEBUG_OK);
    }
}

// Leading, repeated and trailing spaces do not create empty fields, so the padded text reads like
// the plain one.
TEST_F(FlagInfo, SeparatorsAreRunsOfSpacesOnly) {
    EXPECT_EQ(set("   1  1   fi_bool   vty0  1   1   "), DEBUG_OK);
    ASSERT_NE(ev_bool.requests, nullptr);
    EXPECT_STREQ(ev_bool.requests->tty, "vty0");
    EXPECT_EQ(debug_free_requests_internal(first), DEBUG_OK);

    // A tab stays inside its field.
    EXPECT_EQ(set("1 1 fi_bool vty0\t1 1"), DEBUG_ERR_INVALID_ARG);
    // With the tab kept, the terminal field is "vty0\t1" and the last 1 becomes the type, which
    // leaves nothing for the value.
    EXPECT_GE(syslog_test_log_find("No 'value'"), 0);
    EXPECT_EQ(set("1\t1 fi_bool vty0 1 1"), DEBUG_ERR_INVALID_ARG);
    EXPECT_GE(syslog_test_log_find("Invalid version specifier 1\t1 in flag_info"), 0);
    EXPECT_EQ(stored(), 0u);
}

TEST_F(FlagInfo, TerminalNameLengths) {
    // One character more than can be stored: a name of 32 is accepted but kept as its first 31,
    // because the request needs room for the NUL. A name of 33 is refused outright.
    const std::string t32(32, 'T');
    ASSERT_EQ(set("1 1 fi_bool " + t32 + " 1 1"), DEBUG_OK);
    ASSERT_NE(ev_bool.requests, nullptr);
    EXPECT_EQ(std::string(ev_bool.requests->tty), t32.substr(0, 31));
    EXPECT_EQ(debug_free_requests_internal(first), DEBUG_OK);

    const std::string t33(33, 'T');
    const std::string text = "1 1 fi_bool " + t33 + " 1 1";
    EXPECT_EQ(set(text), DEBUG_ERR_INVALID_ARG);
    const std::string msg = "debug_set_flag_info: ttyname " + t33 + " too long in flag_info '" + text + "'";
    EXPECT_EQ(logged_severity(msg.c_str()), LOG_FAIL);
    EXPECT_EQ(stored(), 0u);
}

TEST_F(FlagInfo, LengthSetsTheTerminator) {
    // The text has 22 characters, and strlen leaves the NUL out of the size. The terminator is
    // written at size - 1, index 21, over the 3, so the value reads as 12.
    char text[] = "1 1 fi_bool vty0 2 123";
    ASSERT_EQ(debug_set_flag_info(first, text, strlen(text), nullptr), DEBUG_OK);
    ASSERT_NE(ev_bool.requests, nullptr);
    EXPECT_EQ(ev_bool.requests->value.u32, 12u) << "one short of the size loses the last character";
    EXPECT_EQ(text[strlen("1 1 fi_bool vty0 2 12")], '\0');

    char small[] = "1 1 fi_bool vty0 2 5";
    // Size 3 puts the terminator at index 2 and leaves "1 ", a version without an action. Size 1
    // then leaves an empty text in the same buffer.
    EXPECT_EQ(debug_set_flag_info(first, small, 3, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_GE(syslog_test_log_find("Incorrect flag_info format '1 ' - No 'action'"), 0);
    EXPECT_EQ(debug_set_flag_info(first, small, 1, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_GE(syslog_test_log_find("Incorrect flag_info format '' - No 'version'"), 0);
}

TEST_F(FlagInfo, SetRefusesBadArgumentsSilently) {
    char text[] = "1 1 fi_bool vty0 1 1";
    EXPECT_EQ(debug_set_flag_info(nullptr, text, sizeof text, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_set_flag_info(first, nullptr, 10, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_set_flag_info(first, text, 0, nullptr), DEBUG_ERR_INVALID_ARG);
    // Even a size of 0 leaves the buffer as it was: the arguments are checked before the
    // terminator is written, and nothing is logged.
    EXPECT_STREQ(text, "1 1 fi_bool vty0 1 1");
    EXPECT_EQ(syslog_test_log_count(), 0u);
}

TEST_F(FlagInfo, EveryFailureRowChangesNothing) {
    const std::string t33(33, 'n');
    const struct {
        std::string text;
        uint32_t code;
        std::string message;  // "$" stands for the whole text
    } cases[] = {
        {"", DEBUG_ERR_INVALID_ARG, "Incorrect flag_info format '$' - No 'version'"},
        {"    ", DEBUG_ERR_INVALID_ARG, "Incorrect flag_info format '$' - No 'version'"},
        {"x 1 fi_bool vty0 1 1", DEBUG_ERR_INVALID_ARG, "Invalid version specifier x in flag_info '$'"},
        {"-x 1 fi_bool vty0 1 1", DEBUG_ERR_INVALID_ARG, "Invalid version specifier -x in flag_info '$'"},
        {"2 1 fi_bool vty0 1 1", DEBUG_ERR_INVALID_ARG, "Unexpected version 2 in flag_info '$'"},
        {"1", DEBUG_ERR_INVALID_ARG, "Incorrect flag_info format '$' - No 'action'"},
        {"1 add fi_bool vty0 1 1", DEBUG_ERR_INVALID_ARG, "Invalid action specifier add in flag_info '$'"},
        {"1 1  ", DEBUG_ERR_INVALID_ARG, "Incorrect flag_info format '$' - No 'flag name'"},
        {"1 1 nosuch vty0 1 1", DEBUG_ERR_INVALID_ARG, "Invalid keyword nosuch from flag_info '$'"},
        {"1 1 FI_BOOL vty0 1 1", DEBUG_ERR_INVALID_ARG, "Invalid keyword FI_BOOL from flag_info '$'"},
        {"1 1 fi_boo vty0 1 1", DEBUG_ERR_INVALID_ARG, "Invalid keyword fi_boo from flag_info '$'"},
        {"1 1 fi_bool", DEBUG_ERR_INVALID_ARG, "Incorrect flag_info format '$' - No 'ttyname'"},
        {"1 1 fi_bool " + t33 + " 1 1", DEBUG_ERR_INVALID_ARG, "ttyname " + t33 + " too long in flag_info '$'"},
        {"1 1 fi_bool __TTY__vty9 1 1", DEBUG_ERR_INVALID_ARG, "ttyname __TTY__vty9 holds the marker __TTY__ in flag_info '$'"},
        {"1 1 fi_bool __RACK__5 1 1", DEBUG_ERR_INVALID_ARG, "ttyname __RACK__5 holds the marker __RACK__ in flag_info '$'"},
        {"1 1 fi_bool x__PROC__1 1 1", DEBUG_ERR_INVALID_ARG, "ttyname x__PROC__1 holds the marker __PROC__ in flag_info '$'"},
        {"1 1 fi_bool vty0", DEBUG_ERR_INVALID_ARG, "Incorrect flag_info format '$' - No 'type'"},
        {"1 1 fi_bool vty0 one 1", DEBUG_ERR_INVALID_ARG, "Invalid type one in flag_info '$'"},
        {"1 1 fi_bool vty0 4 1", DEBUG_ERR_INVALID_ARG, "type 0x4 invalid for flag fi_bool with type 0x3"},
        {"1 1 fi_all vty0 2 1", DEBUG_ERR_INVALID_ARG, "type 0x2 invalid for flag fi_all with type 0x1001"},
        {"1 1 fi_bool vty0 1", DEBUG_ERR_INVALID_ARG, "Incorrect flag_info format '$' - No 'value'"},
        {"1 1 fi_bool vty0 1 yes", DEBUG_ERR_INVALID_ARG, "Invalid value yes in flag_info '$'"},
        {"1 1 fi_bool vty0 2 12q", DEBUG_ERR_INVALID_ARG, "Invalid value 12q in flag_info '$'"},
        {"1 1 fi_u64 vty0 16 0x", DEBUG_ERR_INVALID_ARG, "Invalid value 0x in flag_info '$'"},
        {"1 1 fi_u64 vty0 16 -1", DEBUG_ERR_INVALID_ARG, "Invalid value -1 in flag_info '$'"},
        {"1 1 fi_u64 vty0 16 12z", DEBUG_ERR_INVALID_ARG, "Invalid value 12z in flag_info '$'"},
        {"1 1 fi_ip vty0 32 255.255.255.255", DEBUG_ERR_SYSDB, "Invalid IP value 255.255.255.255 in flag_info '$'"},
        {"1 1 fi_ip vty0 32 10.0.0.x", DEBUG_ERR_SYSDB, "Invalid IP value 10.0.0.x in flag_info '$'"},
        {"1 1 fi_bool vty0 3 1", DEBUG_ERR_INVALID_ARG, "Invalid type 0x3 in flag_info '$'"},
        {"1 1 fi_all vty0 0x1000 1", DEBUG_ERR_INVALID_ARG, "Invalid type 0x1000 in flag_info '$'"},
        {"1 1 fi_handle vty0 0xff 0A0B0C0D", DEBUG_ERR_INVALID_ARG, "Invalid type 0xff in flag_info '$'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        syslog_test_log_clear();
        EXPECT_EQ(set(c.text), c.code);
        std::string msg = "debug_set_flag_info: " + c.message;
        // Puts the row's text in place of the first "$". The mismatch messages have no "$" and are
        // compared as they stand.
        if (size_t at = msg.find('$'); at != std::string::npos) msg.replace(at, 1, c.text);
        // Exactly one line is expected, so a failure that is reported twice would be noticed.
        EXPECT_EQ(syslog_test_log_count_matching(msg.c_str()), 1u) << msg;
        EXPECT_EQ(logged_severity(msg.c_str()), LOG_FAIL);
        EXPECT_EQ(stored(), 0u);
        // Late failures, such as a bad value, must not leave the terminal registered either.
        EXPECT_EQ(known_tty_count, baseline_ttys);
    }
}

// Adds 7 and 9, removes 9 and adds 8, which leaves 7 and 8. Adding 8 again returns the duplicate
// code and stores nothing, so two remain. Removing 7 leaves 8, and removing 7 once more still
// succeeds, so callers need not know whether a request exists.
TEST_F(FlagInfo, ActionsAddAndRemove) {
    // Any action other than 2 adds, and the callback sees the action given.
    EXPECT_EQ(set("1 3 fi_bool vty0 2 7", watching_callback), DEBUG_OK);
    EXPECT_EQ(callback_seen.calls, 1);
    EXPECT_EQ(callback_seen.op, 3u);
    EXPECT_EQ(set("1 0 fi_bool vty0 2 9"), DEBUG_OK);
    EXPECT_EQ(set("1 2 fi_bool vty0 2 9"), DEBUG_OK);
    EXPECT_EQ(set("1 1 fi_bool vty0 2 8"), DEBUG_OK);
    EXPECT_EQ(stored(), 2u);
    EXPECT_EQ(set("1 1 fi_bool vty0 2 8"), DEBUG_INFO_DUPLICATE);
    EXPECT_EQ(stored(), 2u);
    EXPECT_EQ(set("1 2 fi_bool vty0 2 7"), DEBUG_OK);
    ASSERT_EQ(stored(), 1u);
    EXPECT_EQ(ev_bool.requests->value.u32, 8u);
    EXPECT_EQ(set("1 2 fi_bool vty0 2 7"), DEBUG_OK) << "removing what is not there";
    EXPECT_EQ(stored(), 1u);
}

// The callback's own code comes back unchanged, which is why it returns a number that is easy to
// recognise. TearDown then checks that the refused request kept no terminal.
TEST_F(FlagInfo, RefusingCallbackChangesNothing) {
    EXPECT_EQ(set("1 1 fi_bool vty0 1 1", refusing_callback), 0x12345678u);
    EXPECT_EQ(stored(), 0u);
}

TEST_F(FlagInfo, AllocationFailures) {
    EXPECT_EQ(set("1 1 fi_string vty0 8 abc"), DEBUG_OK);
    EXPECT_EQ(debug_free_requests_internal(first), DEBUG_OK);

    debug_test_fail_alloc(1);
    // The first allocation of the call is the request itself.
    EXPECT_EQ(set("1 1 fi_string vty0 8 abc"), DEBUG_ERR_NOMEM);
    EXPECT_EQ(logged_severity("debug_set_flag_info: failed to malloc request"), LOG_NOMEM);

    // With the terminal known, the request is the only allocation before the
    // string's copy.
    hold_terminal("vty0");
    debug_test_fail_alloc(2);
    EXPECT_EQ(set("1 1 fi_string vty0 8 abc"), DEBUG_ERR_NOMEM);
    EXPECT_EQ(logged_severity("debug_set_flag_info: Failed to alloc value buffer for abc"), LOG_NOMEM);

    // A new terminal whose entry cannot be made.
    debug_test_fail_alloc(2);
    // This terminal is not known yet, so the second allocation after the request is its table
    // entry, not a string.
    EXPECT_EQ(set("1 1 fi_bool newtty 1 1"), DEBUG_ERR_NOMEM);
    EXPECT_EQ(stored(), 0u);
    // Looks the terminal up in the global list. Its count must be 1, the hold taken by this test
    // alone; a higher number would mean that a failed request kept its share.
    const known_tty *t = known_ttys;
    while (t != nullptr && strcmp(t->name, "vty0") != 0) t = t->next;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->usage_count, 1u) << "the failed requests gave their holds back";
}

TEST_F(FlagInfo, NoTerminalBitLeft) {
    char name[16];
    // Terminals are told apart by bits of a 32-bit value, so 32 is the limit. The loop starts at
    // the current count and uses up what is left, which makes the last name fill31 wherever it
    // began.
    for (uint32_t i = known_tty_count; i < 32; ++i) {
        snprintf(name, sizeof name, "fill%u", i);
        hold_terminal(name);
    }
    // A 33rd terminal has no bit left, and that is reported like a failed allocation. fill31 works
    // below because a known name reuses its bit.
    EXPECT_EQ(set("1 1 fi_bool onemore 1 1"), DEBUG_ERR_NOMEM);
    EXPECT_EQ(stored(), 0u);
    // A held terminal still works.
    EXPECT_EQ(set("1 1 fi_bool fill31 1 1"), DEBUG_OK);
    EXPECT_EQ(stored(), 1u);
}

TEST_F(FlagInfo, RefusedAddressFromThePlatform) {
    // The address text is valid, so only the injected answer 0xffffffff can cause the refusal. It
    // applies to one call, and the same text succeeds right after.
    plat_fault_fail("vo_inet_addr", 1, 0xffffffffu);
    EXPECT_EQ(set("1 1 fi_ip vty0 32 10.0.0.1"), DEBUG_ERR_SYSDB);
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(set("1 1 fi_ip vty0 32 10.0.0.1"), DEBUG_OK);
    ASSERT_NE(ev_ip.requests, nullptr);
    EXPECT_EQ(ev_ip.requests->value.u32, vo_inet_addr("10.0.0.1"));
}

// With a registration the request is processed under its lock; a lock that
// cannot be taken gives its code and changes nothing.
class FlagInfoRegistered : public FlagInfo {
protected:
    reginfo reg{};
    // The base has to run first because it clears callback_reg, which is set at the end here. The
    // mutex must be of the error-checking kind: when the owning thread locks it again it returns
    // an error, where a normal mutex would hang the test.
    void SetUp() override {
        FlagInfo::SetUp();
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&reg.lock, &attr);
        pthread_mutexattr_destroy(&attr);
        // ev_bool is both the head of the chain passed to the set call and the flag these tests
        // name.
        ev_bool.reginfo = &reg;
        callback_reg = &reg;
    }
    // The mutex is destroyed last, because ev_bool still points at the registration while the base
    // class frees the requests.
    void TearDown() override {
        callback_reg = nullptr;
        FlagInfo::TearDown();
        pthread_mutex_destroy(&reg.lock);
    }
};

TEST_F(FlagInfoRegistered, ProcessesUnderTheRegistrationLock) {
    EXPECT_EQ(set("1 1 fi_bool vty0 1 1", watching_callback), DEBUG_OK);
    EXPECT_EQ(callback_seen.calls, 1);
    // The probe in watching_callback got EBUSY, so the lock was held during the callback.
    EXPECT_TRUE(callback_seen.reg_lock_held);
    EXPECT_EQ(stored(), 1u);
    // Had the set call kept the lock, this thread would still own it and the try-lock would answer
    // EBUSY. The unlock below undoes the probe.
    EXPECT_EQ(pthread_mutex_trylock(&reg.lock), 0) << "and releases it";
    pthread_mutex_unlock(&reg.lock);
}

TEST_F(FlagInfoRegistered, LockFailureChangesNothing) {
    // The test thread takes the lock itself, so the lock attempt inside the set call fails at once
    // instead of waiting.
    ASSERT_EQ(pthread_mutex_lock(&reg.lock), 0);
    EXPECT_EQ(set("1 1 fi_bool vty0 1 1", watching_callback), DEBUG_ERR_LOCK);
    pthread_mutex_unlock(&reg.lock);
    // The callback runs only under the lock, so it must not have been called at all.
    EXPECT_EQ(callback_seen.calls, 0);
    EXPECT_EQ(stored(), 0u);
}

}  // namespace
