// Publishing conditions: local changes with and without their item, the
// item forms of every value type, counted items sent for the terminals of
// a ttylist, and the failures of each step.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cond_test_support.h"
#include "test_hooks.h"

using namespace condtest;

namespace {

using condtest::SysdbAbsent;

// The trailing slash lets item() append a relative path directly, so the same relative string
// serves for an item and for its sent record.
constexpr const char *PUBLISH_ROOT = "/debug/gl/LR/ALL/condition/";
// In memory on a little-endian host the bytes run 0a 01 02 03, which read in order give 10.1.2.3.
constexpr uint32_t ADDR_10_1_2_3 = 0x0302010au;  // network order


// One item below the publication root, as the sysdb holds it.
struct Item {
    // Stays false when the read fails, and the other fields then hold their defaults, so a test
    // has to check this before it trusts them.
    bool exists = false;
    uint32_t data_type = 0;
    uint32_t length = 0;
    std::string bytes;
};

// Reads one item by its path relative to PUBLISH_ROOT. Any nonzero return from sysdb_item_get
// counts as absent, so a read that fails for another reason looks the same as a missing item.
Item item(const std::string &relative) {
    Item it;
    char buf[512] = {};
    uint32_t type = 0, length = 0;
    const std::string path = PUBLISH_ROOT + relative;
    if (sysdb_item_get(0, path.c_str(), &type, buf, sizeof(buf), &length) != 0) return it;
    it.exists = true;
    it.data_type = type;
    it.length = length;
    // The copy goes by length and not by terminator, so zero bytes inside a value and the closing
    // NUL of a string are kept for comparison. The bound keeps the copy inside buf should the
    // reported length be larger.
    it.bytes.assign(buf, length < sizeof(buf) ? length : sizeof(buf));
    return it;
}

// Counts what lies below the root whatever its path, so a test can show that no item was written
// under an unexpected name.
uint32_t published() { return sysdb_test_count(PUBLISH_ROOT); }

// The caller gives the size, terminator included where the item holds one: "eth0" is passed with
// 5.
std::string bytes_of(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

class Publish : public CondFixture {
protected:
    // The process name is fixed because its last component becomes part of the sent paths, here
    // __SENDER__condtool. Clearing sender_buf makes the test start without an identity built under
    // another name.
    void SetUp() override {
        CondFixture::SetUp();
        proc_test_set_name("/opt/router/bin/condtool");
        sender_buf[0] = '\0';
    }
    // The process name, sender_buf and the environment are shared by the whole process, so
    // whatever is left in them would carry over into the next test.
    void TearDown() override {
        CondFixture::TearDown();
        proc_test_set_name(nullptr);
        sender_buf[0] = '\0';
        unsetenv("SYSDB_PRESENCE_FILE");
    }
    // Takes the ttylist by value so that tests can write 0 or a combination of terminals in place.
    // It therefore passes a valid pointer in all cases, and a null ttylist needs a direct call to
    // debug_send_condition.
    uint32_t send(uint32_t op, const char *name, const void *value, uint32_t type, ttylist tl) {
        return debug_send_condition(op, name, const_cast<void *>(value), type, &tl);
    }
    // Looks up the counting record of a sent item by the same relative path that item() takes. The
    // result is null once the last delete has dropped the record.
    static debug_sent_condition *sent(const std::string &path) {
        return debug_find_sent_condition(path.c_str());
    }
};

// ---------------------------------------------------------------------------
// Local settings

TEST_F(Publish, ImmediateWritesTheItemOfEachValueForm) {
    static const uint32_t u32 = 42;
    // A handle is written as hexadecimal digits in byte order, with leading zeros kept: 0a 0b 0c
    // d0 becomes 0A0B0CD0.
    static const uint8_t handle[4] = {0x0a, 0x0b, 0x0c, 0xd0};
    // Needs more than 32 bits, so a value cut to uint32_t anywhere on the way would show in both
    // the path and the bytes.
    static const uint64_t u64 = 1ull << 40;
    struct Case {
        uint32_t type;
        const void *value;
        const char *text;       // last component of the item
        uint32_t data_type;
        std::string bytes;      // the item's value
    };
    const Case cases[] = {
        {DEBUG_TYPE_UINT32, &u32, "42", SYSDB_TYPE_UINT32, bytes_of(&u32, 4)},
        {DEBUG_TYPE_HANDLE, handle, "0A0B0CD0", SYSDB_TYPE_CLIENT, bytes_of(handle, 4)},
        {DEBUG_TYPE_STRING, "eth0", "eth0", SYSDB_TYPE_STRING, bytes_of("eth0", 5)},
        {DEBUG_TYPE_UINT64, &u64, "1099511627776", SYSDB_TYPE_UINT64, bytes_of(&u64, 8)},
        {DEBUG_TYPE_IPADDR, &ADDR_10_1_2_3, "10.1.2.3", SYSDB_TYPE_STRING, bytes_of("10.1.2.3", 9)},
        {DEBUG_TYPE_STRING2, "alice", "alice", SYSDB_TYPE_STRING, bytes_of("alice", 6)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        debug_condition *c = condition("c", k.type);
        void *value = const_cast<void *>(k.value);
        ASSERT_EQ(debug_set_condition_immediate(DEBUG_OP_ADD, "cname", c, value, k.type, "vty0"),
                  DEBUG_OK);
        // A local item has no sender component, unlike the items written by debug_send_condition.
        // Its first component is the name given to the set call.
        const std::string path = std::string("cname/__TTY__vty0/") + k.text;
        Item it = item(path);
        ASSERT_TRUE(it.exists) << path;
        EXPECT_EQ(it.data_type, k.data_type);
        EXPECT_EQ(it.length, k.bytes.size());
        EXPECT_EQ(it.bytes, k.bytes);
        // One item in total also proves that the previous pass of the loop removed its own.
        EXPECT_EQ(published(), 1u);
        ttycontainer *tc = container(c, "vty0");
        ASSERT_NE(tc, nullptr) << "and the local value";
        EXPECT_EQ(count(tc->instances), 1u);
        // The conversion to text is for the item alone; the local instance keeps the number in
        // network order.
        if (k.type == DEBUG_TYPE_IPADDR) {
            EXPECT_EQ(tc->instances->value.u32, ADDR_10_1_2_3);
        }

        ASSERT_EQ(debug_set_condition_immediate(DEBUG_OP_REMOVE, "cname", c, value, k.type, "vty0"),
                  DEBUG_OK);
        EXPECT_FALSE(item(path).exists);
        // Removing the last instance also removes the terminal's container, so the list is empty
        // again and not left with an empty container.
        EXPECT_EQ(c->ttycontainers, nullptr);
        // The next pass registers "c" again with another type, so this one has to be gone first.
        EXPECT_EQ(debug_unregister_condition(slot_of(c)), DEBUG_OK);
    }
    EXPECT_EQ(published(), 0u);
}

// The two sides of a local setting behave differently on repeats. Two adds raise the local
// refcount to 2 but leave one item, and the first delete removes that item while the refcount
// drops to 1.
TEST_F(Publish, LocalSettingsAreNotCounted) {
    debug_condition *c = condition("c", DEBUG_TYPE_STRING);
    ASSERT_EQ(debug_set_condition_immediate(DEBUG_OP_ADD, "n", c, const_cast<char *>("x"),
                                            DEBUG_TYPE_STRING, "vty0"),
              DEBUG_OK);
    ASSERT_EQ(debug_set_condition_immediate(DEBUG_OP_ADD, "n", c, const_cast<char *>("x"),
                                            DEBUG_TYPE_STRING, "vty0"),
              DEBUG_OK);
    EXPECT_EQ(container(c, "vty0")->instances->refcount, 2);
    // The list of sent records belongs to debug_send_condition; local settings leave no trace in
    // it.
    EXPECT_EQ(debug_sent_conditions, nullptr);
    ASSERT_EQ(debug_set_condition_immediate(DEBUG_OP_REMOVE, "n", c, const_cast<char *>("x"),
                                            DEBUG_TYPE_STRING, "vty0"),
              DEBUG_OK);
    EXPECT_FALSE(item("n/__TTY__vty0/x").exists) << "each immediate delete removes the item";
    EXPECT_NE(container(c, "vty0"), nullptr) << "while the local value is counted";
}

TEST_F(Publish, TerminalNames) {
    debug_condition *c = condition("c", DEBUG_TYPE_UINT32);
    const uint32_t v = 7;
    ASSERT_EQ(debug_set_condition_immediate(DEBUG_OP_ADD, "n", c, const_cast<uint32_t *>(&v),
                                            DEBUG_TYPE_UINT32, nullptr),
              DEBUG_OK);
    // A null terminal name selects con0_0_0, for the local container as well as for the item path.
    EXPECT_NE(container(c, "con0_0_0"), nullptr);
    EXPECT_TRUE(item("n/__TTY__con0_0_0/7").exists);

    syslog_test_log_clear();
    // An empty name, an underscore, a slash, a space and a hyphen are all refused here. Sending
    // differs for slashes: it accepts such names and writes dots instead.
    for (const char *tty : {"", "vty_0", "0/RP0", "vty 0", "vty-0"}) {
        SCOPED_TRACE(tty);
        EXPECT_EQ(debug_set_condition_immediate(DEBUG_OP_ADD, "n", c, const_cast<uint32_t *>(&v),
                                                DEBUG_TYPE_UINT32, tty),
                  DEBUG_ERR_INVALID_ARG);
        EXPECT_EQ(debug_set_condition_internal(DEBUG_OP_ADD, "n", c, const_cast<uint32_t *>(&v),
                                               DEBUG_TYPE_UINT32, tty),
                  DEBUG_ERR_INVALID_ARG);
    }
    // The one container and the one item are those of the null terminal above, so the refused
    // names changed neither side.
    EXPECT_EQ(count(c->ttycontainers), 1u);
    EXPECT_EQ(published(), 1u);
    EXPECT_EQ(syslog_test_log_count(), 0u);
}

// The internal form makes the same local change as the immediate form but stops before the sysdb,
// so it neither binds a connection nor writes or deletes an item.
TEST_F(Publish, InternalChangesOnlyTheLocalValues) {
    debug_condition *c = condition("c", DEBUG_TYPE_STRING2);
    plat_call_count_reset();  // the registration bound its own connection
    ASSERT_EQ(debug_set_condition_internal(DEBUG_OP_ADD, "n", c, const_cast<char *>("bob"),
                                           DEBUG_TYPE_STRING2, "vty0"),
              DEBUG_OK);
    EXPECT_NE(container(c, "vty0"), nullptr);
    EXPECT_EQ(published(), 0u);
    EXPECT_EQ(plat_call_count("sysdb_item_set"), 0u);
    EXPECT_EQ(plat_call_count("_sysdb_bind"), 0u);
    ASSERT_EQ(debug_set_condition_internal(DEBUG_OP_REMOVE, "n", c, const_cast<char *>("bob"),
                                           DEBUG_TYPE_STRING2, "vty0"),
              DEBUG_OK);
    EXPECT_EQ(c->ttycontainers, nullptr);
    EXPECT_EQ(plat_call_count("sysdb_item_delete"), 0u);
}

TEST_F(Publish, LocalRefusals) {
    debug_condition *c = condition("c", DEBUG_TYPE_UINT32);
    uint32_t v = 1;
    EXPECT_EQ(debug_set_condition_immediate(DEBUG_OP_ADD, nullptr, c, &v, 2, "vty0"),
              DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_set_condition_immediate(DEBUG_OP_ADD, "n", nullptr, &v, 2, "vty0"),
              DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(debug_set_condition_immediate(DEBUG_OP_ADD, "n", c, nullptr, 2, "vty0"),
              DEBUG_ERR_INVALID_ARG);
    // Neither value is an add or a remove, and the operation is checked before anything is
    // changed.
    for (uint32_t op : {0u, 3u}) {
        EXPECT_EQ(debug_set_condition_immediate(op, "n", c, &v, 2, "vty0"), DEBUG_ERR_INVALID_ARG);
    }
    EXPECT_EQ(syslog_test_log_count(), 0u);

    // These refusals are logged, unlike the missing arguments above. Type 1 is DEBUG_TYPE_BOOLEAN,
    // which is a known type but not one that can be set with a value here.
    for (uint32_t type : {0u, 1u, 0x80u}) {
        syslog_test_log_clear();
        EXPECT_EQ(debug_set_condition_immediate(DEBUG_OP_ADD, "n", c, &v, type, "vty0"),
                  DEBUG_ERR_INVALID_ARG);
        EXPECT_EQ(logged_severity("debug_set_condition_local: Invalid type"), LOG_FAIL) << type;
    }
    // A zeroed condition that was never registered: the handle is accepted by its membership in
    // the registry, not by what it contains.
    debug_condition stranger = {};
    EXPECT_EQ(debug_set_condition_internal(DEBUG_OP_ADD, "n", &stranger, &v, 2, "vty0"),
              DEBUG_ERR_INVALID_ARG);
    EXPECT_TRUE(logged("debug_set_condition_local: Given handle does not belong to a registered "
                       "condition"));
    EXPECT_EQ(c->ttycontainers, nullptr);
    EXPECT_EQ(published(), 0u);

    // Deleting what was never set locally writes nothing either.
    EXPECT_EQ(debug_set_condition_immediate(DEBUG_OP_REMOVE, "n", c, &v, 2, "vty0"), DEBUG_ERR_SYSDB);
    // The local step comes first and its failure ends the call. The caller gets DEBUG_ERR_SYSDB
    // although the sysdb was not asked to delete anything.
    EXPECT_EQ(plat_call_count("sysdb_item_delete"), 0u);
}

TEST_F(Publish, LocalItemPathBound) {
    debug_condition *c = condition("c", DEBUG_TYPE_UINT32);
    uint32_t v = 42;
    // name + "vty0" + "42" + 10 may be 255 at most.
    const std::string fits(255 - 10 - 4 - 2, 'n');
    // The 10 covers "/__TTY__", the slash before the value and the terminator. The fitting name
    // has 239 characters, and 239 + 4 + 2 + 10 is 255; this one has 240 and gives 256.
    const std::string too_long(fits.size() + 1, 'n');
    // The path is built after the local change, so an overlong name is found too late to prevent
    // it. Callers can't take DEBUG_ERR_SYSDB to mean that nothing happened.
    EXPECT_EQ(debug_set_condition_immediate(DEBUG_OP_ADD, too_long.c_str(), c, &v, 2, "vty0"),
              DEBUG_ERR_SYSDB);
    EXPECT_EQ(published(), 0u) << "nothing is written";
    EXPECT_EQ(syslog_test_log_count(), 0u) << "nor logged";
    EXPECT_NE(container(c, "vty0"), nullptr) << "the local change stands";

    ASSERT_EQ(debug_set_condition_immediate(DEBUG_OP_ADD, fits.c_str(), c, &v, 2, "vty0"), DEBUG_OK);
    EXPECT_TRUE(item(fits + "/__TTY__vty0/42").exists);
}

// ---------------------------------------------------------------------------
// The single item write

TEST_F(Publish, ItemWriteFailures) {
    // Taken before the failures as the baseline: whichever step fails, the count has to return to
    // it, or connections would pile up with each failed write.
    const uint32_t conns = sysdb_test_conn_count();
    struct Case {
        const char *call;  // nullptr: the sysdb is absent
        uint32_t op;
        const char *message;
    };
    // The rows follow the steps of one update: reach the sysdb, bind, then set or delete. Messages
    // that end in a dash leave out the error text that follows it.
    const Case cases[] = {
        {nullptr, DEBUG_OP_ADD,
         "debug_sysdb_update: Can't connect to sysdb - system database not available"},
        {"_sysdb_bind", DEBUG_OP_ADD, "debug_sysdb_update: Can't connect to sysdb - "},
        {"sysdb_item_set", DEBUG_OP_ADD, "debug_sysdb_update: sysdb_item_set failed - "},
        {"sysdb_item_delete", DEBUG_OP_REMOVE, "debug_sysdb_update: delete of x/1 failed - "},
    };
    const uint32_t one = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        syslog_test_log_clear();
        {
            // The absence lasts as long as this object, so the inner block brings the sysdb back
            // before the checks and the next case. The pointer stays null for the cases that
            // inject a fault.
            std::unique_ptr<SysdbAbsent> absent;
            if (k.call != nullptr)
                plat_fault_fail(k.call, 1, SYSDB_ERR_BACKEND);
            else
                absent = std::make_unique<SysdbAbsent>();
            EXPECT_EQ(debug_sysdb_update(k.op, "x/1", &one, SYSDB_TYPE_UINT32, 4), DEBUG_ERR_SYSDB);
            // Drops a fault that was not used up, which would otherwise hit the next case.
            plat_fault_clear();
        }
        EXPECT_EQ(logged_severity(k.message), LOG_FAIL);
        EXPECT_EQ(sysdb_test_conn_count(), conns) << "the connection is unbound";
    }
    EXPECT_EQ(published(), 0u);

    // A delete of an item that is not there fails too.
    syslog_test_log_clear();
    // A delete needs just the path, so the value, type and length may be null and zero.
    EXPECT_EQ(debug_sysdb_update(DEBUG_OP_REMOVE, "never/1", nullptr, 0, 0), DEBUG_ERR_SYSDB);
    EXPECT_TRUE(logged("debug_sysdb_update: delete of never/1 failed - "));
    // The path that failed above can be added and deleted normally, so the failures left nothing
    // behind that blocks it.
    EXPECT_EQ(debug_sysdb_update(DEBUG_OP_ADD, "x/1", &one, SYSDB_TYPE_UINT32, 4), DEBUG_OK);
    EXPECT_EQ(debug_sysdb_update(DEBUG_OP_REMOVE, "x/1", nullptr, 0, 0), DEBUG_OK);
    EXPECT_EQ(sysdb_test_conn_count(), conns);
}

TEST_F(Publish, AFailedImmediateWriteKeepsTheLocalChange) {
    debug_condition *c = condition("c", DEBUG_TYPE_UINT32);
    uint32_t v = 3;
    plat_fault_fail("sysdb_item_set", 1, SYSDB_ERR_BACKEND);
    // A failed write is treated like an overlong path: the error is returned, but the local value
    // already set is not rolled back.
    EXPECT_EQ(debug_set_condition_immediate(DEBUG_OP_ADD, "n", c, &v, 2, "vty0"), DEBUG_ERR_SYSDB);
    EXPECT_NE(container(c, "vty0"), nullptr);
    EXPECT_EQ(published(), 0u);
}

// ---------------------------------------------------------------------------
// Sending

TEST_F(Publish, SendingCountsEachItem) {
    const ttylist vty0 = terminal("vty0");
    ASSERT_EQ(send(DEBUG_OP_ADD, "ifname", "Gi0", DEBUG_TYPE_STRING, vty0), DEBUG_OK);
    ASSERT_EQ(send(DEBUG_OP_ADD, "ifname", "Gi0", DEBUG_TYPE_STRING, vty0), DEBUG_OK);
    const std::string path = "ifname/__TTY__vty0/__SENDER__condtool/Gi0";
    Item it = item(path);
    ASSERT_TRUE(it.exists);
    EXPECT_EQ(it.data_type, SYSDB_TYPE_STRING);
    EXPECT_EQ(it.bytes, bytes_of("Gi0", 4));
    // The second add finds the record and raises its count without writing again. The count goes
    // 1, 2, then back to 1, and the delete that would bring it to 0 removes the item.
    EXPECT_EQ(plat_call_count("sysdb_item_set"), 1u) << "one item for both";
    ASSERT_NE(sent(path), nullptr);
    EXPECT_EQ(sent(path)->count, 2u);

    ASSERT_EQ(send(DEBUG_OP_REMOVE, "ifname", "Gi0", DEBUG_TYPE_STRING, vty0), DEBUG_OK);
    EXPECT_TRUE(item(path).exists) << "the first delete keeps it";
    EXPECT_EQ(sent(path)->count, 1u);
    ASSERT_EQ(send(DEBUG_OP_REMOVE, "ifname", "Gi0", DEBUG_TYPE_STRING, vty0), DEBUG_OK);
    EXPECT_FALSE(item(path).exists);
    EXPECT_EQ(sent(path), nullptr);

    // With the record gone a further delete is refused at the lookup, so a sender can't remove an
    // item it has no count for.
    EXPECT_EQ(send(DEBUG_OP_REMOVE, "ifname", "Gi0", DEBUG_TYPE_STRING, vty0), DEBUG_ERR_SYSDB);
    const std::string message = "debug_set_condition_delete: Cannot find condition " + path + " to delete";
    EXPECT_EQ(logged_severity(message.c_str()), LOG_FAIL);
}

TEST_F(Publish, SendingToTwoTerminalsWithSlashesInTheirNames) {
    // Each terminal has its own bit in the list, so or-ing two of them sends one item per
    // terminal.
    const ttylist tl = terminal("0/RP0/CPU0:vty1") | terminal("vty2");
    ASSERT_EQ(send(DEBUG_OP_ADD, "ipaddr", &ADDR_10_1_2_3, DEBUG_TYPE_IPADDR, tl), DEBUG_OK);
    EXPECT_EQ(published(), 2u);
    // A slash would split the terminal name into several path components, so the path carries dots
    // instead; the colon stays as it is.
    for (const char *tty : {"0.RP0.CPU0:vty1", "vty2"}) {
        SCOPED_TRACE(tty);
        Item it = item(std::string("ipaddr/__TTY__") + tty + "/__SENDER__condtool/10.1.2.3");
        ASSERT_TRUE(it.exists);
        EXPECT_EQ(it.data_type, SYSDB_TYPE_STRING);
        EXPECT_EQ(it.length, 9u);
        EXPECT_EQ(it.bytes, bytes_of("10.1.2.3", 9));
    }
    ASSERT_EQ(send(DEBUG_OP_REMOVE, "ipaddr", &ADDR_10_1_2_3, DEBUG_TYPE_IPADDR, tl), DEBUG_OK);
    EXPECT_EQ(published(), 0u);
    EXPECT_EQ(debug_sent_conditions, nullptr);
}

TEST_F(Publish, SendingEachValueForm) {
    const ttylist vty0 = terminal("vty0");
    static const uint32_t u32 = 42;
    static const uint8_t handle[4] = {0xde, 0xad, 0x00, 0x01};
    // The largest 64-bit value, which shows that the text is unsigned and has room for all 20
    // digits.
    static const uint64_t u64 = 18446744073709551615ull;
    struct Case {
        uint32_t type;
        const void *value;
        const char *text;
        uint32_t data_type;
        uint32_t length;
    };
    const Case cases[] = {
        {DEBUG_TYPE_UINT32, &u32, "42", SYSDB_TYPE_UINT32, 4},
        {DEBUG_TYPE_HANDLE, handle, "DEAD0001", SYSDB_TYPE_CLIENT, 4},
        {DEBUG_TYPE_UINT64, &u64, "18446744073709551615", SYSDB_TYPE_UINT64, 8},
        {DEBUG_TYPE_STRING2, "root", "root", SYSDB_TYPE_STRING, 5},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        ASSERT_EQ(send(DEBUG_OP_ADD, "c", k.value, k.type, vty0), DEBUG_OK);
        Item it = item(std::string("c/__TTY__vty0/__SENDER__condtool/") + k.text);
        ASSERT_TRUE(it.exists);
        EXPECT_EQ(it.data_type, k.data_type);
        EXPECT_EQ(it.length, k.length);
    }
}

TEST_F(Publish, SendRefusals) {
    const uint32_t v = 1;
    // Bit 0x1 is well formed, but no terminal has been given it yet, so the list resolves to
    // nothing and is refused.
    EXPECT_EQ(send(DEBUG_OP_ADD, "n", &v, DEBUG_TYPE_UINT32, 0x1), DEBUG_ERR_INVALID_ARG)
        << "no terminal known yet";
    EXPECT_EQ(logged_severity("debug_send_condition: Invalid ttylist 1"), LOG_FAIL);
    // With a known terminal in place, the refusals below come from the argument under test and not
    // from the list.
    const ttylist vty0 = terminal("vty0");
    syslog_test_log_clear();
    EXPECT_EQ(send(DEBUG_OP_ADD, nullptr, &v, DEBUG_TYPE_UINT32, vty0), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(send(3, "n", &v, DEBUG_TYPE_UINT32, vty0), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(send(DEBUG_OP_ADD, "n", &v, DEBUG_TYPE_UINT32, 0), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(send(DEBUG_OP_ADD, "n", nullptr, DEBUG_TYPE_UINT32, vty0), DEBUG_ERR_INVALID_ARG);
    // Called directly because send() can't pass a null ttylist.
    EXPECT_EQ(debug_send_condition(DEBUG_OP_ADD, "n", const_cast<uint32_t *>(&v), DEBUG_TYPE_UINT32,
                                   nullptr),
              DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(syslog_test_log_count(), 0u);
    EXPECT_EQ(send(DEBUG_OP_ADD, "n", &v, DEBUG_TYPE_BOOLEAN, vty0), DEBUG_ERR_INVALID_ARG);
    EXPECT_EQ(logged_severity("debug_send_condition: Invalid type 1"), LOG_FAIL);
    // The bit of vty0 is known by now but 0x80 is not. The message prints the list in hexadecimal,
    // hence 80.
    EXPECT_EQ(send(DEBUG_OP_ADD, "n", &v, DEBUG_TYPE_UINT32, 0x80), DEBUG_ERR_INVALID_ARG);
    EXPECT_TRUE(logged("debug_send_condition: Invalid ttylist 80"));
    EXPECT_EQ(published(), 0u);
    EXPECT_EQ(debug_sent_conditions, nullptr);
}

TEST_F(Publish, SentItemPathBoundAndAFailureMidList) {
    // Building the identity beforehand gives the test the exact length of sender_buf, which counts
    // towards the path bound.
    ASSERT_EQ(debug_setup_sender(), DEBUG_OK);
    const std::string sender = sender_buf;
    const uint32_t v = 42;
    // name + "__TTY__" + tty + sender + "42" + 4 may be 255 at most.
    const std::string short_tty = "vty0";
    const std::string long_tty = "vtylongername0";
    const size_t room = 255 - 4 - 7 - sender.size() - 2;
    // The 4 covers three slashes and the terminator. With the 18 characters of __SENDER__condtool,
    // room is 224 and the name 220, so vty0 reaches exactly 255, while the 14 characters of the
    // long terminal name give 265.
    const std::string name(room - short_tty.size(), 'n');
    const ttylist tl = terminal(short_tty.c_str()) | terminal(long_tty.c_str());

    // The terminals are handled one after another without undoing earlier ones. The test relies on
    // vty0 coming before the long name, so its item and record are in place when the second path
    // doesn't fit.
    EXPECT_EQ(send(DEBUG_OP_ADD, name.c_str(), &v, DEBUG_TYPE_UINT32, tl), DEBUG_ERR_SYSDB);
    EXPECT_EQ(published(), 1u) << "the terminal before the failure is done";
    EXPECT_TRUE(item(name + "/__TTY__vty0/" + sender + "/42").exists);
    EXPECT_EQ(syslog_test_log_count(), 0u) << "nothing logged";

    const std::string too_long = name + "n";
    EXPECT_EQ(send(DEBUG_OP_ADD, too_long.c_str(), &v, DEBUG_TYPE_UINT32, terminal("vty0")),
              DEBUG_ERR_SYSDB);
    EXPECT_EQ(published(), 1u);
    // The record of the first send is still the only one: a path that is too long is refused
    // before a record is made for it.
    EXPECT_EQ(count(debug_sent_conditions), 1u);
}

TEST_F(Publish, SendAllocationFailures) {
    ASSERT_EQ(debug_setup_sender(), DEBUG_OK);
    const ttylist vty0 = terminal("vty0");
    const uint32_t v = 5;
    // The terminal names, their shrinking, then the record and its path.
    debug_test_fail_alloc(1);
    // Without the list of terminal names the send can't tell which terminals are meant, so this
    // allocation failure is reported as an invalid ttylist and not as DEBUG_ERR_NOMEM.
    EXPECT_EQ(send(DEBUG_OP_ADD, "n", &v, DEBUG_TYPE_UINT32, vty0), DEBUG_ERR_INVALID_ARG);
    EXPECT_TRUE(logged("debug_send_condition: Invalid ttylist"));
    // The third failure hits the record and the fourth its path. In the latter case the record
    // already exists, and it must not end up in the list without a path.
    for (uint32_t nth : {3u, 4u}) {
        SCOPED_TRACE(nth);
        syslog_test_log_clear();
        debug_test_fail_alloc(nth);
        EXPECT_EQ(send(DEBUG_OP_ADD, "n", &v, DEBUG_TYPE_UINT32, vty0), DEBUG_ERR_NOMEM);
        debug_test_fail_alloc(0);
        EXPECT_EQ(logged_severity("debug_set_condition_add: Cannot alloc new item"), LOG_FAIL);
        EXPECT_EQ(published(), 0u);
        EXPECT_EQ(debug_sent_conditions, nullptr);
    }
    // Comes last because this send succeeds and publishes an item, while the loop above expects
    // none.
    debug_test_fail_alloc(2);
    EXPECT_EQ(send(DEBUG_OP_ADD, "n", &v, DEBUG_TYPE_UINT32, vty0), DEBUG_OK)
        << "an unshrunk name list still serves";
    EXPECT_EQ(published(), 1u);
}

TEST_F(Publish, SendWriteAndDeleteFailures) {
    const ttylist vty0 = terminal("vty0");
    const uint32_t v = 5;
    ASSERT_EQ(debug_setup_sender(), DEBUG_OK);
    const std::string path = std::string("n/__TTY__vty0/") + sender_buf + "/5";

    plat_fault_fail("sysdb_item_set", 1, SYSDB_ERR_BACKEND);
    EXPECT_EQ(send(DEBUG_OP_ADD, "n", &v, DEBUG_TYPE_UINT32, vty0), DEBUG_ERR_SYSDB);
    // A record left behind would make the next add count on it and skip the write, so the item
    // would never appear.
    EXPECT_EQ(sent(path), nullptr) << "a failed write keeps no record";

    ASSERT_EQ(send(DEBUG_OP_ADD, "n", &v, DEBUG_TYPE_UINT32, vty0), DEBUG_OK);
    // The item is still in the sysdb after a failed delete, so its record has to return with a
    // count of 1. Without it the retry below would be refused as unknown.
    plat_fault_fail("sysdb_item_delete", 1, SYSDB_ERR_BACKEND);
    EXPECT_EQ(send(DEBUG_OP_REMOVE, "n", &v, DEBUG_TYPE_UINT32, vty0), DEBUG_ERR_SYSDB);
    ASSERT_NE(sent(path), nullptr) << "the record is back";
    EXPECT_EQ(sent(path)->count, 1u);
    EXPECT_TRUE(item(path).exists);
    EXPECT_EQ(send(DEBUG_OP_REMOVE, "n", &v, DEBUG_TYPE_UINT32, vty0), DEBUG_OK);
    EXPECT_FALSE(item(path).exists);
}

TEST_F(Publish, SenderIdentityFailureIsReturned) {
    const ttylist vty0 = terminal("vty0");
    const uint32_t v = 5;
    // The identity is not built beforehand here, so the send has to do it and meets the fault. The
    // failure ends the send before an item is written and leaves sender_buf empty.
    plat_fault_fail("procfs_get_name", 1, SYSMGR_ERR_NOT_FOUND);
    EXPECT_EQ(send(DEBUG_OP_ADD, "n", &v, DEBUG_TYPE_UINT32, vty0), DEBUG_ERR_SYSDB);
    EXPECT_EQ(published(), 0u);
    EXPECT_EQ(sender_buf[0], '\0');
}

TEST_F(Publish, SentRecordsInsertAndFind) {
    // Allocated on the heap and not freed here, because the list keeps this very pointer after the
    // insert, as the lookup below shows.
    auto *rec = static_cast<debug_sent_condition *>(calloc(1, sizeof(debug_sent_condition)));
    rec->path = strdup("a/b");
    rec->count = 1;
    EXPECT_EQ(debug_insert_sent_condition("a/b", DEBUG_OP_ADD, rec), DEBUG_OK);
    EXPECT_EQ(debug_find_sent_condition("a/b"), rec);
    EXPECT_EQ(debug_find_sent_condition("a/c"), nullptr);
    // May live on the stack because a duplicate is not linked into the list. DEBUG_INFO_DUPLICATE
    // tells the caller that its own record was not taken.
    debug_sent_condition other = {};
    EXPECT_EQ(debug_insert_sent_condition("a/b", DEBUG_OP_ADD, &other), DEBUG_INFO_DUPLICATE);
    EXPECT_EQ(rec->count, 2u) << "an add counts on the present record";
    // This is the case of a failed delete whose path has gained a record in the meantime. That
    // record already has its own count, so the returning one adds nothing to it.
    EXPECT_EQ(debug_insert_sent_condition("a/b", DEBUG_OP_REMOVE, &other), DEBUG_INFO_DUPLICATE);
    EXPECT_EQ(rec->count, 2u) << "putting back does not count";
}

TEST_F(Publish, ConcurrentSendersShareOneItem) {
    ASSERT_EQ(debug_setup_sender(), DEBUG_OK);
    const ttylist vty0 = terminal("vty0");
    const std::string path = std::string("n/__TTY__vty0/") + sender_buf + "/9";
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 40;
    // Atomic because the worker threads all raise it; the checks themselves are left to the main
    // thread after the join.
    std::atomic<int> failures{0};
    // Starts all threads with one operation and joins them before it returns, so the adds are
    // finished before the first delete and the count in between is exact.
    auto run = [&](uint32_t op) {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&] {
                const uint32_t v = 9;
                for (int i = 0; i < ROUNDS; ++i)
                    if (send(op, "n", &v, DEBUG_TYPE_UINT32, vty0) != DEBUG_OK) ++failures;
            });
        for (std::thread &t : threads) t.join();
    };
    run(DEBUG_OP_ADD);
    EXPECT_EQ(failures.load(), 0);
    ASSERT_NE(sent(path), nullptr);
    // 6 threads times 40 rounds make 240. A lost increment would show here, and would also make
    // one of the later deletes fail for want of a record.
    EXPECT_EQ(sent(path)->count, static_cast<uint32_t>(THREADS * ROUNDS));
    EXPECT_EQ(count(debug_sent_conditions), 1u);
    EXPECT_TRUE(item(path).exists);
    run(DEBUG_OP_REMOVE);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sent(path), nullptr);
    EXPECT_FALSE(item(path).exists);
}

// Here adds and deletes overlap, so the count can fall to zero and rise again many times. If the
// record and the item were not changed as one step, an add could count on a record whose item is
// just being deleted, or a late delete could remove the item of a newer add.
TEST_F(Publish, ConcurrentAddsAndDeletesKeepRecordAndItemTogether) {
    ASSERT_EQ(debug_setup_sender(), DEBUG_OK);
    const ttylist vty0 = terminal("vty0");
    const std::string path = std::string("n/__TTY__vty0/") + sender_buf + "/9";
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Each thread deletes only what it added, so every call has its item.
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            const uint32_t v = 9;
            for (int i = 0; i < ROUNDS; ++i) {
                if (send(DEBUG_OP_ADD, "n", &v, DEBUG_TYPE_UINT32, vty0) != DEBUG_OK) ++failures;
                if (send(DEBUG_OP_REMOVE, "n", &v, DEBUG_TYPE_UINT32, vty0) != DEBUG_OK) ++failures;
            }
        });
    for (std::thread &t : threads) t.join();
    // All 1200 calls have to succeed: 6 threads, 100 rounds, one add and one delete in each.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(sent(path), nullptr);
    EXPECT_FALSE(item(path).exists);
}

}  // namespace
