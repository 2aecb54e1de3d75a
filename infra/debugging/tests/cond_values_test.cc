// Per-terminal condition values: instances, containers, counted values, the
// condition callback, and every undo path of an add.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>

#include "cond_test_support.h"
#include "test_hooks.h"

using namespace condtest;

// Container locks are made with the error-checking type; the test can make
// that step fail to reach the container's lock-initialisation path.
namespace {
// Read by the wrapper below for calls from any thread, hence atomic. The Values fixture clears it
// before and after each test.
std::atomic<bool> fail_errorcheck_settype{false};
}

// Defined in the test program with C linkage, this takes the place of the pthread library's
// function for calls bound at load time. It therefore acts on the whole process, not just on
// container locks.
extern "C" int pthread_mutexattr_settype(pthread_mutexattr_t *attr, int type) {
    using settype_fn = int (*)(pthread_mutexattr_t *, int);
    // RTLD_NEXT finds the next definition after this one, the real function; calling it by name
    // would recurse. The static is looked up once.
    static settype_fn real = reinterpret_cast<settype_fn>(dlsym(RTLD_NEXT, "pthread_mutexattr_settype"));
    // Only the error-checking type is refused. Mutexes of other kinds are still set up while the
    // flag is on.
    if (type == PTHREAD_MUTEX_ERRORCHECK && fail_errorcheck_settype.load()) return EINVAL;
    return real(attr, type);
}

namespace {

// A condition record on its own: the values code needs no registration.
struct Cond {
    char name[32];
    debug_condition c;
    explicit Cond(const char *n, uint32_t type) {
        snprintf(name, sizeof(name), "%s", n);
        // Points into this object's own buffer, so a Cond must not be copied: the copy's name
        // would refer to the original.
        c.name = name;
        c.type = type;
        c.ttycontainers = nullptr;
    }
    ~Cond() {
        // Each container holds one count of its terminal's bit. It is unlinked first, then its
        // count is given back while tty_bit can still be read, then it is freed. This runs at the
        // end of the test body, before the fixture checks that no terminal is left.
        while (ttycontainer *tc = c.ttycontainers) {
            c.ttycontainers = tc->next;
            debug_decrement_tty_usage_count(tc->tty_bit);
            debug_free_one_ttycontainer(tc);
        }
    }
};

debug_value text_cell(const char *text) {
    debug_value v = {};
    // Borrows the caller's text without copying it, so a cell must never go to code that frees
    // str. A null text passes through, which the argument test uses.
    v.str = const_cast<char *>(text);
    return v;
}
debug_value u32_cell(uint32_t x) {
    debug_value v = {};
    // Serves UINT32, HANDLE and IPADDR alike, as these tests keep all three in u32.
    v.u32 = x;
    return v;
}
debug_value u64_cell(uint64_t x) {
    debug_value v = {};
    v.u64 = x;
    return v;
}

// For lists built directly with debug_add_instance, outside a container.
void free_instances(debug_instance **head) {
    dbg::list_clear(head, [](debug_instance *in) {
        // Only text types own a buffer; for the others the value is a number and must not be
        // freed. The text goes before the instance that points to it.
        if (dbg::cond_type_is_text(in->type)) free(in->value.str);
        free(in);
    });
}

// What the condition callback saw, and what it answers.
struct CallbackLog {
    // 0 accepts the change; anything else rejects it and is expected back as the result of the add
    // or delete.
    uint32_t answer = 0;
    // Handed to the library only on an accepted add, so a delete shows what was kept from the last
    // one.
    uint64_t store_app_data = 0;
    // Counts over the whole test, while the fields below describe the latest call only.
    int calls = 0;
    uint32_t op = 0;
    debug_condition *cond = nullptr;
    uint32_t type = 0;
    uint32_t bit = 0;
    uint64_t app_data_seen = 0;
    // A copy, so it can be read after the cell is gone. Calls with a type that is not text leave
    // it unchanged.
    std::string text;
};
// Global because the callback has no parameter for the test's own state; SetUp resets it for each
// test.
CallbackLog cb_log;

uint32_t recording_callback(uint32_t op, debug_condition *cond, void *cell, uint32_t type,
                            uint32_t *bit, uint64_t *app_data) {
    ++cb_log.calls;
    cb_log.op = op;
    cb_log.cond = cond;
    cb_log.type = type;
    // The bit and the application data are recorded on entry, before the callback overwrites them
    // below.
    cb_log.bit = *bit;
    cb_log.app_data_seen = *app_data;
    if (dbg::cond_type_is_text(type)) cb_log.text = static_cast<debug_value *>(cell)->str;
    *bit = 0xdead;  // must not disturb the terminal's count
    if (cb_log.answer == 0 && op == DEBUG_OP_ADD) *app_data = cb_log.store_app_data;
    return cb_log.answer;
}

class Values : public CondFixture {
protected:
    void SetUp() override {
        CondFixture::SetUp();
        cb_log = CallbackLog{};
        fail_errorcheck_settype = false;
    }
    void TearDown() override {
        // Cleared even when a test stopped early, so that a failed assertion cannot make lock
        // set-up fail in later tests.
        fail_errorcheck_settype = false;
        CondFixture::TearDown();
    }
};

// ---------------------------------------------------------------------------
// Instances

TEST_F(Values, FindInstanceComparesByType) {
    struct Case {
        uint32_t type;
        debug_value present[2];
        debug_value wanted;
        debug_value absent;
    };
    // Each absent value is a near miss. 7ull << 32 has the same low half as 1ull << 40, so
    // comparing 32 bits would match it. The handle has its bytes reversed, "gi0/1" differs only in
    // case, and "bob " would match if only the stored length were compared.
    const Case cases[] = {
        {DEBUG_TYPE_UINT32, {u32_cell(3), u32_cell(5)}, u32_cell(5), u32_cell(4)},
        {DEBUG_TYPE_HANDLE, {u32_cell(0x01020304), u32_cell(0x0a0b0c0d)}, u32_cell(0x0a0b0c0d),
         u32_cell(0x0d0c0b0a)},
        {DEBUG_TYPE_IPADDR, {u32_cell(0x0100000a), u32_cell(0x0200000a)}, u32_cell(0x0200000a),
         u32_cell(0x0300000a)},
        {DEBUG_TYPE_UINT64, {u64_cell(1ull << 40), u64_cell(7)}, u64_cell(7), u64_cell(7ull << 32)},
        {DEBUG_TYPE_STRING, {text_cell("Gi0/0"), text_cell("Gi0/1")}, text_cell("Gi0/1"),
         text_cell("gi0/1")},
        {DEBUG_TYPE_STRING2, {text_cell("alice"), text_cell("bob")}, text_cell("bob"),
         text_cell("bob ")},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.type);
        debug_instance *head = nullptr;
        // Pushed at the head: the list reads present[1], present[0].
        for (const debug_value &v : tc.present) {
            // The table is const and the library takes a pointer to a changeable cell, so each
            // call gets a copy.
            debug_value cell = v;
            ASSERT_EQ(debug_add_instance(&cell, tc.type, &head, 0), DEBUG_OK);
        }
        debug_instance *found = nullptr;
        // Starts as an invalid address, so the null seen afterwards proves that the call wrote it.
        debug_instance *prev = reinterpret_cast<debug_instance *>(0x1);
        debug_value cell = tc.wanted;
        EXPECT_EQ(debug_find_instance(head, &cell, tc.type, &found, &prev), DEBUG_OK);
        EXPECT_EQ(found, head);
        EXPECT_EQ(prev, nullptr) << "the head has no predecessor";

        // The value pushed first is now second, so its predecessor is the head.
        cell = tc.present[0];
        EXPECT_EQ(debug_find_instance(head, &cell, tc.type, &found, &prev), DEBUG_OK);
        EXPECT_EQ(found, head->next);
        EXPECT_EQ(prev, head);

        // These addresses are only compared, never followed. Not finding a value also returns
        // DEBUG_OK and writes nothing, so a caller must preset its output to tell the two cases
        // apart.
        debug_instance *untouched = reinterpret_cast<debug_instance *>(0x2);
        debug_instance *untouched_prev = reinterpret_cast<debug_instance *>(0x3);
        cell = tc.absent;
        EXPECT_EQ(debug_find_instance(head, &cell, tc.type, &untouched, &untouched_prev), DEBUG_OK);
        EXPECT_EQ(untouched, reinterpret_cast<debug_instance *>(0x2)) << "outputs stay untouched";
        EXPECT_EQ(untouched_prev, reinterpret_cast<debug_instance *>(0x3));
        // Outputs are optional.
        EXPECT_EQ(debug_find_instance(head, &cell, tc.type, nullptr, nullptr), DEBUG_OK);
        free_instances(&head);
    }
}

TEST_F(Values, FindInstanceOnEmptyListOrUnknownType) {
    debug_value cell = u32_cell(1);
    debug_instance *found = nullptr;
    EXPECT_EQ(debug_find_instance(nullptr, &cell, 0x80, &found, nullptr), DEBUG_OK)
        << "an empty list answers before the type is looked at";
    EXPECT_EQ(found, nullptr);

    debug_instance *head = nullptr;
    ASSERT_EQ(debug_add_instance(&cell, DEBUG_TYPE_UINT32, &head, 0), DEBUG_OK);
    // 1 is DEBUG_TYPE_BOOLEAN, which debug_add_instance refuses as well. The log is cleared each
    // time so that every type has to write its own line.
    for (uint32_t bad : {0u, 1u, 3u, 0x80u}) {
        syslog_test_log_clear();
        EXPECT_EQ(debug_find_instance(head, &cell, bad, &found, nullptr), DEBUG_ERR_INVALID_ARG);
        EXPECT_EQ(logged_severity("debug_find_instance: Invalid type"), LOG_FAIL) << bad;
    }
    EXPECT_EQ(found, nullptr);
    free_instances(&head);
}

TEST_F(Values, AddInstanceStoresEachType) {
    debug_instance *head = nullptr;
    char text[] = "Gi0/0/0/1";
    debug_value cell = text_cell(text);
    ASSERT_EQ(debug_add_instance(&cell, DEBUG_TYPE_STRING, &head, 77), DEBUG_OK);
    EXPECT_STREQ(head->value.str, "Gi0/0/0/1");
    // Comparing addresses shows that the caller's buffer may change or go without affecting the
    // stored value.
    EXPECT_NE(head->value.str, text) << "the text is an owned copy";
    EXPECT_EQ(head->type, DEBUG_TYPE_STRING);
    EXPECT_EQ(head->app_data, 77u);
    EXPECT_EQ(head->refcount, 1);

    cell = u64_cell(0x1122334455667788ull);
    ASSERT_EQ(debug_add_instance(&cell, DEBUG_TYPE_UINT64, &head, 0), DEBUG_OK);
    EXPECT_EQ(head->value.u64, 0x1122334455667788ull);
    cell = u32_cell(0xc0a80001);
    ASSERT_EQ(debug_add_instance(&cell, DEBUG_TYPE_IPADDR, &head, 0), DEBUG_OK);
    EXPECT_EQ(head->value.u32, 0xc0a80001u);
    EXPECT_EQ(count(head), 3u);

    syslog_test_log_clear();
    // A refused type must leave the list as it was, with its three instances.
    EXPECT_EQ(debug_add_instance(&cell, DEBUG_TYPE_BOOLEAN, &head, 0), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(logged_severity("debug_add_instance: Unknown data type 1"), LOG_FAIL);
    EXPECT_EQ(count(head), 3u);
    free_instances(&head);
}

TEST_F(Values, AddInstanceAllocationFailures) {
    debug_instance *head = nullptr;
    debug_value cell = text_cell("eth0");
    // The argument picks which of the following allocations fails: 1 is the instance itself, 2 the
    // copy of its text. After the second failure the list is still empty, so a half-made instance
    // is never linked.
    debug_test_fail_alloc(1);
    EXPECT_EQ(debug_add_instance(&cell, DEBUG_TYPE_STRING, &head, 0), DEBUG_ERR_NOMEM);
    EXPECT_EQ(logged_severity("debug_add_instance: Cannot alloc"), LOG_NOMEM);
    EXPECT_TRUE(logged("bytes for new instance"));
    debug_test_fail_alloc(2);
    EXPECT_EQ(debug_add_instance(&cell, DEBUG_TYPE_STRING, &head, 0), DEBUG_ERR_NOMEM);
    EXPECT_EQ(logged_severity("debug_add_instance: Failed to malloc buffer for eth0"), LOG_NOMEM);
    EXPECT_EQ(head, nullptr);
}

// ---------------------------------------------------------------------------
// Adding and deleting values

TEST_F(Values, SameTextTwiceNeedsTwoDeletes) {
    Cond cond("ifname", DEBUG_TYPE_STRING);
    debug_value cell = text_cell("Gi0/0");
    ASSERT_EQ(debug_add_condition(&cond.c, "vty0", &cell, nullptr), DEBUG_OK);
    ASSERT_EQ(debug_add_condition(&cond.c, "vty0", &cell, nullptr), DEBUG_OK);
    ttycontainer *tc = container(&cond.c, "vty0");
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(count(tc->instances), 1u);
    // An equal value does not make a second instance; it raises the refcount of the first to 2.
    EXPECT_EQ(tc->instances->refcount, 2);
    EXPECT_EQ(usage_of("vty0"), 1u) << "the container holds one count of the bit";
    EXPECT_EQ(tc->tty_bit, bit_of("vty0"));

    // Lowers the refcount from 2 to 1 and keeps the same container. The next delete takes it to 0,
    // and the instance, the container and the terminal's bit go together, so tc must not be read
    // after that.
    EXPECT_EQ(debug_delete_condition(&cond.c, "vty0", &cell, nullptr), DEBUG_OK);
    ASSERT_EQ(container(&cond.c, "vty0"), tc) << "one add is still standing";
    EXPECT_EQ(tc->instances->refcount, 1);

    EXPECT_EQ(debug_delete_condition(&cond.c, "vty0", &cell, nullptr), DEBUG_OK);
    EXPECT_EQ(cond.c.ttycontainers, nullptr);
    EXPECT_EQ(known("vty0"), nullptr) << "the last value gave the bit back";
}

TEST_F(Values, ContainersPerTerminalAndValuesPerContainer) {
    Cond cond("vlan", DEBUG_TYPE_UINT32);
    // Pushed at the head, the values read 30, 20, 10.
    for (uint32_t v : {10u, 20u, 30u}) {
        debug_value cell = u32_cell(v);
        ASSERT_EQ(debug_add_condition(&cond.c, "vty0", &cell, nullptr), DEBUG_OK);
    }
    // The same number on another terminal lives in its own container, so deleting 20 from vty0
    // below leaves this one alone.
    debug_value cell = u32_cell(20);
    ASSERT_EQ(debug_add_condition(&cond.c, "vty1", &cell, nullptr), DEBUG_OK);
    ASSERT_EQ(count(cond.c.ttycontainers), 2u);
    EXPECT_STREQ(cond.c.ttycontainers->tty, "vty1") << "new containers go to the head";
    ttycontainer *tc = container(&cond.c, "vty0");
    ASSERT_EQ(count(tc->instances), 3u);
    EXPECT_EQ(tc->instances->value.u32, 30u) << "new values go to the head";

    // Middle, then head, then the last one with the container.
    for (uint32_t v : {20u, 30u}) {
        cell = u32_cell(v);
        EXPECT_EQ(debug_delete_condition(&cond.c, "vty0", &cell, nullptr), DEBUG_OK);
    }
    ASSERT_EQ(container(&cond.c, "vty0"), tc);
    ASSERT_EQ(count(tc->instances), 1u);
    EXPECT_EQ(tc->instances->value.u32, 10u);
    cell = u32_cell(10);
    EXPECT_EQ(debug_delete_condition(&cond.c, "vty0", &cell, nullptr), DEBUG_OK);
    EXPECT_EQ(container(&cond.c, "vty0"), nullptr);
    // Emptying vty0 gave back only its own count.
    EXPECT_EQ(usage_of("vty1"), 1u);
    EXPECT_EQ(known("vty0"), nullptr);
}

// The two misses answer differently: a terminal without a container gives DEBUG_ERR_SYSDB, while a
// missing value in an existing container is only logged and returns DEBUG_OK. The return code
// alone does not prove that something was deleted.
TEST_F(Values, DeletingWhatIsNotThere) {
    Cond cond("ifname", DEBUG_TYPE_STRING);
    debug_value cell = text_cell("Gi0/0");
    EXPECT_EQ(debug_delete_condition(&cond.c, "vty0", &cell, nullptr), DEBUG_ERR_SYSDB);
    EXPECT_EQ(logged_severity("debug_delete_condition: Tty not found while trying to delete ifname "),
              LOG_FAIL);

    ASSERT_EQ(debug_add_condition(&cond.c, "vty0", &cell, nullptr), DEBUG_OK);
    syslog_test_log_clear();
    debug_value other = text_cell("Gi0/1");
    EXPECT_EQ(debug_delete_condition(&cond.c, "vty0", &other, nullptr), DEBUG_OK);
    EXPECT_EQ(logged_severity("debug_delete_condition: Cannot find instance for condition ifname"),
              LOG_FAIL);
    EXPECT_EQ(count(container(&cond.c, "vty0")->instances), 1u);
}

TEST_F(Values, LongTerminalNamesAreCut) {
    Cond cond("ifname", DEBUG_TYPE_STRING);
    // Forty characters, of which a container keeps 31. The full name is refused on delete because
    // it is compared uncut with the kept one.
    const std::string tty(40, 't');
    debug_value cell = text_cell("Gi0/0");
    ASSERT_EQ(debug_add_condition(&cond.c, tty.c_str(), &cell, nullptr), DEBUG_OK);
    ASSERT_NE(cond.c.ttycontainers, nullptr);
    EXPECT_EQ(std::string(cond.c.ttycontainers->tty), tty.substr(0, 31));
    EXPECT_EQ(debug_delete_condition(&cond.c, tty.c_str(), &cell, nullptr), DEBUG_ERR_SYSDB)
        << "deleting finds the container by its kept name";
    EXPECT_EQ(debug_delete_condition(&cond.c, tty.substr(0, 31).c_str(), &cell, nullptr), DEBUG_OK);
    EXPECT_EQ(cond.c.ttycontainers, nullptr);
}

// ---------------------------------------------------------------------------
// The condition callback

TEST_F(Values, CallbackSeesAddsAndDeletesAndKeepsItsData) {
    Cond cond("user", DEBUG_TYPE_STRING2);
    debug_value cell = text_cell("alice");
    // The application data goes from 0 to 0x51 with the first add and to 0x52 with the second, and
    // the delete then sees 0x52.
    cb_log.store_app_data = 0x51;
    ASSERT_EQ(debug_add_condition(&cond.c, "vty3", &cell, recording_callback), DEBUG_OK);
    EXPECT_EQ(cb_log.calls, 1);
    EXPECT_EQ(cb_log.op, DEBUG_OP_ADD);
    EXPECT_EQ(cb_log.cond, &cond.c);
    EXPECT_EQ(cb_log.type, DEBUG_TYPE_STRING2);
    EXPECT_EQ(cb_log.bit, bit_of("vty3"));
    EXPECT_EQ(cb_log.app_data_seen, 0u) << "application data starts at 0";
    EXPECT_EQ(cb_log.text, "alice");
    ttycontainer *tc = container(&cond.c, "vty3");
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->tty_bit, bit_of("vty3")) << "the callback cannot move the bit";
    EXPECT_EQ(tc->instances->app_data, 0x51u);

    cb_log.store_app_data = 0x52;
    ASSERT_EQ(debug_add_condition(&cond.c, "vty3", &cell, recording_callback), DEBUG_OK);
    EXPECT_EQ(tc->instances->refcount, 2);
    EXPECT_EQ(tc->instances->app_data, 0x52u) << "each add replaces the data";
    EXPECT_EQ(usage_of("vty3"), 1u);

    // This delete only lowers the refcount to 1, so tc may still be read in the checks after it.
    // The next one frees the container.
    ASSERT_EQ(debug_delete_condition(&cond.c, "vty3", &cell, recording_callback), DEBUG_OK);
    EXPECT_EQ(cb_log.op, DEBUG_OP_REMOVE);
    EXPECT_EQ(cb_log.bit, tc->tty_bit);
    EXPECT_EQ(cb_log.app_data_seen, 0x52u);
    EXPECT_EQ(tc->tty_bit, bit_of("vty3"));
    ASSERT_EQ(debug_delete_condition(&cond.c, "vty3", &cell, recording_callback), DEBUG_OK);
    // Two adds and two deletes: the callback is asked each time, not only for the first add and
    // the last delete.
    EXPECT_EQ(cb_log.calls, 4);
    EXPECT_EQ(cond.c.ttycontainers, nullptr);
}

TEST_F(Values, RejectedAddLeavesNoContainerAndNoCount) {
    Cond cond("user", DEBUG_TYPE_STRING2);
    debug_value cell = text_cell("alice");
    // The callback needs the terminal's bit, so it is assigned before the answer is known and has
    // to be given back on a rejection. The caller receives the callback's own code.
    cb_log.answer = DEBUG_ERR_TYPE;
    EXPECT_EQ(debug_add_condition(&cond.c, "vty0", &cell, recording_callback), DEBUG_ERR_TYPE);
    EXPECT_EQ(cond.c.ttycontainers, nullptr);
    EXPECT_EQ(known("vty0"), nullptr) << "the bit taken for the callback went back";
    EXPECT_EQ(logged_severity("debug_add_condition: Application rejected ADD of condition user - "),
              LOG_FAIL);

    // On a terminal that has a container, the container's count stays alone.
    cb_log.answer = 0;
    ASSERT_EQ(debug_add_condition(&cond.c, "vty0", &cell, recording_callback), DEBUG_OK);
    cb_log.answer = DEBUG_ERR_TYPE;
    debug_value other = text_cell("bob");
    EXPECT_EQ(debug_add_condition(&cond.c, "vty0", &other, recording_callback), DEBUG_ERR_TYPE);
    // Rejecting "bob" returns only what that add took. The count held for "alice" stays, so the
    // result is 1 and neither 0 nor 2.
    EXPECT_EQ(usage_of("vty0"), 1u);
    EXPECT_EQ(count(container(&cond.c, "vty0")->instances), 1u);
}

TEST_F(Values, RejectedDeleteKeepsTheValue) {
    Cond cond("user", DEBUG_TYPE_STRING2);
    debug_value cell = text_cell("alice");
    ASSERT_EQ(debug_add_condition(&cond.c, "vty0", &cell, recording_callback), DEBUG_OK);
    // The callback's code comes back unchanged, and the refused delete lowers neither the refcount
    // nor the terminal's count. The value is removed at the end by the Cond destructor, which does
    // not ask the callback.
    cb_log.answer = DEBUG_ERR_NOMEM;
    EXPECT_EQ(debug_delete_condition(&cond.c, "vty0", &cell, recording_callback), DEBUG_ERR_NOMEM);
    EXPECT_EQ(logged_severity("debug_delete_condition: Application rejected DELETE of condition user"),
              LOG_FAIL);
    ttycontainer *tc = container(&cond.c, "vty0");
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->instances->refcount, 1);
    EXPECT_EQ(usage_of("vty0"), 1u);
}

TEST_F(Values, NoTerminalBitLeftFailsBeforeTheCallback) {
    // Each terminal takes one bit of a 32-bit mask, so these 32 names use them all up.
    for (int i = 0; i < 32; ++i) terminal(("t" + std::to_string(i)).c_str());
    Cond cond("ifname", DEBUG_TYPE_STRING);
    debug_value cell = text_cell("Gi0/0");
    EXPECT_EQ(debug_add_condition(&cond.c, "vty_new", &cell, recording_callback), DEBUG_ERR_NOMEM);
    EXPECT_EQ(cb_log.calls, 0);
    EXPECT_EQ(cond.c.ttycontainers, nullptr);
    EXPECT_EQ(known_tty_count, 32u);
    // A terminal that already holds a bit still gets its container.
    EXPECT_EQ(debug_add_condition(&cond.c, "t5", &cell, recording_callback), DEBUG_OK);
    // One count from terminal() and one from the new container, which shares the existing bit.
    EXPECT_EQ(usage_of("t5"), 2u);
}

// ---------------------------------------------------------------------------
// Failures: every allocation and the container's lock

TEST_F(Values, EveryAllocationFailureOfAnAddLeavesNothing) {
    for (uint32_t type : {DEBUG_TYPE_STRING, DEBUG_TYPE_UINT32}) {
        SCOPED_TRACE(type);
        // Made anew for each type. Its destructor gives vty0 back, so the second type also starts
        // with an empty terminal table, as the checks for 0 require.
        Cond cond("c", type);
        debug_value cell = type == DEBUG_TYPE_STRING ? text_cell("Gi0/0") : u32_cell(9);
        uint32_t rc = DEBUG_ERR_NOMEM;
        uint32_t failures = 0;
        // Fails the first allocation, then the second, and so on until an add gets through. A text
        // add makes five, so nth 1 to 5 fail and nth 6 succeeds; a UINT32 add has no text and
        // succeeds at nth 5.
        for (uint32_t nth = 1; rc != DEBUG_OK; ++nth) {
            // Ends the loop if the add never succeeds.
            ASSERT_LT(nth, 20u);
            debug_test_fail_alloc(nth);
            rc = debug_add_condition(&cond.c, "vty0", &cell, nullptr);
            // Disarms the hook. After the successful add the requested failure has not happened
            // yet and would otherwise hit a later allocation.
            debug_test_fail_alloc(0);
            if (rc == DEBUG_OK) break;
            ++failures;
            EXPECT_EQ(rc, DEBUG_ERR_NOMEM) << nth;
            EXPECT_EQ(cond.c.ttycontainers, nullptr) << nth;
            EXPECT_EQ(known_tty_count, 0u) << nth;
        }
        // terminal entry, its name, the container, the value (and its text)
        EXPECT_EQ(failures, type == DEBUG_TYPE_STRING ? 5u : 4u);

        // A further value in the existing container: value, text.
        debug_value more = type == DEBUG_TYPE_STRING ? text_cell("Gi0/1") : u32_cell(10);
        // The terminal entry and the container exist by now, so only the allocations for the value
        // are left to fail. The earlier value and the single count must survive each failure.
        for (uint32_t nth = 1; nth <= (type == DEBUG_TYPE_STRING ? 2u : 1u); ++nth) {
            debug_test_fail_alloc(nth);
            EXPECT_EQ(debug_add_condition(&cond.c, "vty0", &more, nullptr), DEBUG_ERR_NOMEM);
            debug_test_fail_alloc(0);
            EXPECT_EQ(count(container(&cond.c, "vty0")->instances), 1u);
            EXPECT_EQ(usage_of("vty0"), 1u);
        }
    }
}

TEST_F(Values, ContainerLockThatCannotBeMade) {
    Cond cond("ifname", DEBUG_TYPE_STRING);
    debug_value cell = text_cell("Gi0/0");
    // Kept on for this one add only, so that the last add of the test can make its lock.
    fail_errorcheck_settype = true;
    EXPECT_EQ(debug_add_condition(&cond.c, "vty0", &cell, nullptr), DEBUG_ERR_SYSDB);
    fail_errorcheck_settype = false;
    // 22 is EINVAL on Linux, the error the wrapper returns.
    EXPECT_EQ(logged_severity("debug_add_ttycontainer:Cannot initialize ttycontainer mutex - Error 22"),
              LOG_FAIL);
    EXPECT_EQ(logged_severity("debug_add_condition: Cannot add a new ttycontainer for ifname"),
              LOG_FAIL);
    EXPECT_EQ(cond.c.ttycontainers, nullptr);
    EXPECT_EQ(known("vty0"), nullptr);
    // The same add now works, so the failed one left nothing behind that blocks the terminal.
    EXPECT_EQ(debug_add_condition(&cond.c, "vty0", &cell, nullptr), DEBUG_OK);
}

TEST_F(Values, ArgumentsAreChecked) {
    Cond cond("ifname", DEBUG_TYPE_STRING);
    debug_value cell = text_cell("Gi0/0");
    EXPECT_EQ(debug_add_condition(nullptr, "vty0", &cell, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_add_condition(&cond.c, nullptr, &cell, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_add_condition(&cond.c, "vty0", nullptr, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_delete_condition(&cond.c, "vty0", nullptr, nullptr), DEBUG_ERR_INVALID_ARG);
    // Here the cell exists but its text is null, a separate check from the null cell above.
    debug_value null_text = text_cell(nullptr);
    EXPECT_EQ(debug_add_condition(&cond.c, "vty0", &null_text, nullptr), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(cond.c.ttycontainers, nullptr);
    // The bad arguments are refused without leaving a terminal entry behind.
    EXPECT_EQ(known_tty_count, 0u);
    // Has no result to check; the test passes if the call returns without crashing on null.
    debug_free_one_ttycontainer(nullptr);
}

}  // namespace
