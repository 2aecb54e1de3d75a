// End to end on the in-process sysdb with a real event loop: a flag that
// supports interfaces gets the interface condition on demand, the operator
// enables it on two terminals and narrows one of them to one interface, and
// buginf output follows.
#include <string>

#include "cond_test_support.h"

using namespace condtest;

namespace {

constexpr uint32_t IF_A = 0x0a000101;  // the interface the operator names
constexpr uint32_t IF_B = 0x0a000202;
constexpr const char *FLAG_ITEM_FORMAT = "__TTY__%s/__RACK__0/ipv4/ospf/adjacency/1";
// The operator's client value travels in network order; the library turns
// it into the host's order before it keeps it.
constexpr const char *CONDITION_ITEM = "condition/interface/__TTY__vty0/__RACK__0/0A000101";

class EndToEnd : public CondFixture {
protected:
    Loop loop;
    debug_event adjacency = DEBUG_EVENT_INIT("adjacency", DEBUG_TYPE_BOOLEAN);
    uint64_t op = 0;  // the operator's own connection

    void SetUp() override {
        CondFixture::SetUp();
        ASSERT_NE(loop.evh(), 0u);
        syslog_test_capture_tty(1);
        syslog_test_tty_clear();
        ASSERT_EQ(debug_init_event(&adjacency, &adjacency, 0, nullptr, "adjacency",
                                   DEBUG_TYPE_BOOLEAN | DEBUG_TYPE_HANDLE),
                  DEBUG_OK);
        ASSERT_EQ(_sysdb_bind(&op, "/debug/&&/LR/", 0), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(debug_cleanup("/debug/ipv4/ospf/"), DEBUG_OK);
        if (op != 0) _sysdb_unbind(op);
        syslog_test_capture_tty(0);
        syslog_test_tty_clear();
        CondFixture::TearDown();
    }

    void enable(const char *tty) {
        char item[128];
        snprintf(item, sizeof(item), FLAG_ITEM_FORMAT, tty);
        const uint32_t one = 1;
        ASSERT_EQ(sysdb_item_set(op, item, SYSDB_TYPE_UINT32, &one, sizeof(one), 0), 0u) << item;
    }

    ttylist wanted(const void *data, uint32_t data_type) {
        ttylist tl = 0;
        debug_checkflag(&adjacency, const_cast<void *>(data), data_type, &tl);
        return tl;
    }

    ttylist holding(uint32_t interface) {
        ttylist tl = 0;
        debug_condition *c = __atomic_load_n(&debug_interface_condition, __ATOMIC_ACQUIRE);
        if (c == nullptr) return 0;
        debug_condition_match(c, &interface, DEBUG_TYPE_HANDLE, &tl);
        return tl;
    }

    // Which terminals get a line when the flag prints for each interface.
    struct Row {
        const char *tty;
        uint32_t interface;
        bool printed;
    };
    void expect_output(const std::vector<Row> &table) {
        for (uint32_t interface : {IF_A, IF_B}) {
            syslog_test_tty_clear();
            buginf(&adjacency, &interface, DEBUG_TYPE_HANDLE, "adjacency up on %08x\n", interface);
            for (const Row &row : table) {
                if (row.interface != interface) continue;
                EXPECT_EQ(syslog_test_tty_lines_for(row.tty), row.printed ? 1u : 0u)
                    << row.tty << " for interface " << std::hex << interface;
            }
        }
    }
};

TEST_F(EndToEnd, AnInterfaceConditionNarrowsOneTerminal) {
    const uint32_t regs = sysdb_test_registration_count();
    ASSERT_EQ(debug_register("/debug/ipv4/ospf/", &adjacency, loop.evh(), nullptr, nullptr, nullptr,
                             0),
              DEBUG_OK);
    ASSERT_NE(debug_interface_condition, nullptr) << "registered on demand";
    EXPECT_EQ(association_count(&adjacency, debug_interface_condition), 1u);
    // The flag's and the condition's notifications.
    ASSERT_TRUE(eventually([&] { return sysdb_test_registration_count() >= regs + 2; }));

    enable("vty0");
    enable("vty1");
    ASSERT_TRUE(eventually([&] { return wanted(nullptr, DEBUG_TYPE_BOOLEAN) == (bit_of("vty0") | bit_of("vty1")) &&
                                        bit_of("vty0") != 0 && bit_of("vty1") != 0; }));
    expect_output({
        {"vty0", IF_A, true},
        {"vty0", IF_B, true},
        {"vty1", IF_A, true},
        {"vty1", IF_B, true},
    });

    const uint32_t wire = __builtin_bswap32(IF_A);
    ASSERT_EQ(sysdb_item_set(op, CONDITION_ITEM, SYSDB_TYPE_CLIENT, &wire, sizeof(wire), 0), 0u);
    ASSERT_TRUE(eventually([&] { return holding(IF_A) == bit_of("vty0"); }));
    EXPECT_EQ(holding(IF_B), 0u);
    EXPECT_EQ(wanted(&IF_A, DEBUG_TYPE_HANDLE), bit_of("vty0") | bit_of("vty1"));
    EXPECT_EQ(wanted(&IF_B, DEBUG_TYPE_HANDLE), bit_of("vty1"));
    expect_output({
        {"vty0", IF_A, true},
        {"vty0", IF_B, false},  // narrowed to interface A
        {"vty1", IF_A, true},   // no condition on vty1
        {"vty1", IF_B, true},
    });

    ASSERT_EQ(sysdb_item_delete(op, CONDITION_ITEM, 0), 0u);
    ASSERT_TRUE(eventually([&] { return holding(IF_A) == 0; }));
    expect_output({
        {"vty0", IF_A, true},
        {"vty0", IF_B, true},  // every interface again
        {"vty1", IF_A, true},
        {"vty1", IF_B, true},
    });
}

TEST_F(EndToEnd, AConditionSetBeforeTheFlagAppliesToItsRequests) {
    // The operator's condition value exists before the process registers.
    const uint32_t wire = __builtin_bswap32(IF_B);
    ASSERT_EQ(sysdb_item_set(op, "condition/interface/__TTY__vty0/__RACK__0/0A000202",
                             SYSDB_TYPE_CLIENT, &wire, sizeof(wire), 0),
              0u);
    enable("vty0");
    ASSERT_EQ(debug_register("/debug/ipv4/ospf/", &adjacency, loop.evh(), nullptr, nullptr, nullptr,
                             0),
              DEBUG_OK);
    ASSERT_TRUE(eventually([&] { return holding(IF_B) != 0 && wanted(nullptr, DEBUG_TYPE_BOOLEAN) != 0; }));
    EXPECT_EQ(holding(IF_B), bit_of("vty0"));
    expect_output({
        {"vty0", IF_A, false},
        {"vty0", IF_B, true},
    });
}

}  // namespace
