// The table of value types: one row per type bit, and the comparisons and
// text forms that flag checks, requests, conditions and flag_info share.
#include <gtest/gtest.h>

#include <string>

#include "value_types.h"

namespace {

// The calls go through wrappers that the compiler may not see through: with
// the test's constant values in view it would warn about branches that the
// type excludes. (clang has no noipa, and gives no such warnings.)
#if defined(__clang__)
#define OPAQUE_CALL __attribute__((noinline))
#else
// In GCC, noipa also keeps the caller's constants from being carried into the body by cloning,
// which noinline alone would still allow.
#define OPAQUE_CALL __attribute__((noipa))
#endif
OPAQUE_CALL bool equals_data(const debug_value &v, uint32_t type, const void *data) {
    return dbg::value_equals_data(v, type, data);
}
OPAQUE_CALL bool equal(const debug_value &a, const debug_value &b, uint32_t type) {
    return dbg::values_equal(a, b, type);
}
OPAQUE_CALL bool text_of(uint32_t type, const debug_value &v, char *out, size_t size) {
    return dbg::value_text(type, v, out, size);
}

// Walks the table with a running mask of the codes met so far. A repeated code fails on its own
// row, and a bit of DEBUG_TYPE_MASK without a row shows up when the finished mask is compared.
TEST(ValueTypes, OneRowPerTypeBit) {
    uint32_t seen = 0;
    for (const dbg::ValueType &t : dbg::kValueTypes) {
        // Subtracting one and masking drops the lowest set bit: 4 & 3 is 0, but 6 & 5 leaves 4. A
        // zero code would pass here, yet it could not meet both the pointer check below and the
        // nullptr check for 0 after the loop.
        EXPECT_EQ(t.code & (t.code - 1), 0u) << "one bit: " << t.code;
        EXPECT_EQ(seen & t.code, 0u) << "twice: " << t.code;
        seen |= t.code;
        // Compares addresses, so the lookup has to hand out the table's own row and not merely an
        // equal one.
        EXPECT_EQ(dbg::value_type(t.code), &t);
    }
    EXPECT_EQ(seen, DEBUG_TYPE_MASK);
    // Only a single known bit finds a row: no bit, two bits at once (3), a bit outside the mask
    // (0x80) and the whole mask all find none.
    for (uint32_t code : {0u, 3u, 0x80u, DEBUG_TYPE_MASK}) EXPECT_EQ(dbg::value_type(code), nullptr) << code;
}

// The expected rows are spelled out by hand, so a changed table entry has to be changed here too.
// Length 0 goes with the types sent as strings, which have no fixed size. IPADDR is one of them,
// although the other tests hold it in u32.
TEST(ValueTypes, HowEachTypeTravelsAndWhoMayHoldIt) {
    const struct {
        uint32_t code;
        uint32_t sysdb_type;
        uint32_t length;
        bool condition;
    } rows[] = {
        {DEBUG_TYPE_BOOLEAN, SYSDB_TYPE_UINT32, 4, false}, {DEBUG_TYPE_UINT32, SYSDB_TYPE_UINT32, 4, true},
        {DEBUG_TYPE_HANDLE, SYSDB_TYPE_CLIENT, 4, true},   {DEBUG_TYPE_STRING, SYSDB_TYPE_STRING, 0, true},
        {DEBUG_TYPE_UINT64, SYSDB_TYPE_UINT64, 8, true},   {DEBUG_TYPE_IPADDR, SYSDB_TYPE_STRING, 0, true},
        {DEBUG_TYPE_STRING2, SYSDB_TYPE_STRING, 0, true},
    };
    for (const auto &r : rows) {
        const dbg::ValueType *t = dbg::value_type(r.code);
        ASSERT_NE(t, nullptr) << r.code;
        EXPECT_EQ(t->sysdb_type, r.sysdb_type) << r.code;
        EXPECT_EQ(t->length, r.length) << r.code;
        EXPECT_EQ(t->condition, r.condition) << r.code;
    }
}

TEST(ValueTypes, ComparisonsByKind) {
    // text_a and text_b have the same content at different addresses, so comparing the str
    // pointers would fail the "by content" check.
    char text_a[] = "eth0", text_b[] = "eth0", text_c[] = "eth1";
    debug_value n1{}, n2{}, s_a{}, s_b{}, s_c{}, none{};
    n1.u32 = 7;
    n2.u32 = 8;
    s_a.str = text_a;
    s_b.str = text_b;
    s_c.str = text_c;
    // Data lives in 8-byte cells, so that the compiler sees every read in range.
    debug_value seven_cell{};
    seven_cell.u32 = 7;
    const uint32_t &seven = seven_cell.u32;
    const char eth0[16] = "eth0", eth1[16] = "eth1";
    debug_value wide{};
    // The low 32 bits are 7, the same as in n1, so a comparison cut to 32 bits would wrongly find
    // n1 equal to this value.
    wide.u64 = 0x100000007ull;
    const uint64_t wide_data = 0x100000007ull;

    // IPADDR is compared here as a 32-bit number against binary data, not as the text it travels
    // as.
    for (uint32_t type : {DEBUG_TYPE_UINT32, DEBUG_TYPE_HANDLE, DEBUG_TYPE_IPADDR}) {
        EXPECT_TRUE(equals_data(n1, type, &seven)) << type;
        EXPECT_FALSE(equals_data(n2, type, &seven)) << type;
        EXPECT_TRUE(equal(n1, n1, type)) << type;
        EXPECT_FALSE(equal(n1, n2, type)) << type;
    }
    EXPECT_TRUE(equals_data(wide, DEBUG_TYPE_UINT64, &wide_data));
    EXPECT_FALSE(equals_data(n1, DEBUG_TYPE_UINT64, &wide_data)) << "all 64 bits count";
    for (uint32_t type : {DEBUG_TYPE_STRING, DEBUG_TYPE_STRING2}) {
        EXPECT_TRUE(equals_data(s_a, type, eth0)) << type;
        EXPECT_FALSE(equals_data(s_a, type, eth1)) << type;
        EXPECT_FALSE(equals_data(none, type, eth0)) << "no held text: " << type;
        EXPECT_TRUE(equal(s_a, s_b, type)) << "by content: " << type;
        EXPECT_FALSE(equal(s_a, s_c, type)) << type;
        EXPECT_FALSE(equal(s_a, none, type)) << type;
    }
    // A boolean has no value: any two are the same setting, and no data matches one.
    EXPECT_TRUE(equal(n1, n2, DEBUG_TYPE_BOOLEAN));
    // Both sides hold 7, so the false comes from the type and not from the values.
    EXPECT_FALSE(equals_data(n1, DEBUG_TYPE_BOOLEAN, &seven));
    // Unknown types and missing data never match.
    EXPECT_FALSE(equal(n1, n1, 0x80u));
    EXPECT_FALSE(equals_data(n1, 0x80u, &seven));
    EXPECT_FALSE(equals_data(n1, DEBUG_TYPE_UINT32, nullptr));
}

TEST(ValueTypes, TextForms) {
    char name[] = "ospf";
    debug_value v{};
    char out[64];
    const struct {
        uint32_t type;
        // A lambda converts to a plain function pointer only if it captures nothing, which is why
        // the text arrives as a second argument.
        void (*fill)(debug_value *, char *);
        const char *text;
    } rows[] = {
        {DEBUG_TYPE_BOOLEAN, [](debug_value *x, char *) { x->u32 = 1; }, "1"},
        {DEBUG_TYPE_UINT32, [](debug_value *x, char *) { x->u32 = 4294967295u; }, "4294967295"},
        {DEBUG_TYPE_UINT64, [](debug_value *x, char *) { x->u64 = 18446744073709551615ull; }, "18446744073709551615"},
        {DEBUG_TYPE_HANDLE,
         [](debug_value *x, char *) {
             // Set byte by byte because the text follows memory order: 0a 0b c0 0d reads
             // "0A0BC00D". Printing u32 as a hex number on a little-endian host would give
             // "0DC00B0A".
             x->bytes[0] = 0x0a;
             x->bytes[1] = 0x0b;
             x->bytes[2] = 0xc0;
             x->bytes[3] = 0x0d;
         },
         "0A0BC00D"},
        {DEBUG_TYPE_IPADDR, [](debug_value *x, char *) { x->u32 = vo_inet_addr("10.1.2.3"); }, "10.1.2.3"},
        {DEBUG_TYPE_STRING, [](debug_value *x, char *s) { x->str = s; }, "ospf"},
        {DEBUG_TYPE_STRING2, [](debug_value *x, char *s) { x->str = s; }, "ospf"},
    };
    for (const auto &r : rows) {
        // Starts each row from a fresh value, so that what the row before stored cannot leak into
        // this one.
        v = {};
        r.fill(&v, name);
        ASSERT_TRUE(text_of(r.type, v, out, sizeof out)) << r.type;
        EXPECT_STREQ(out, r.text) << r.type;
    }
    EXPECT_FALSE(text_of(0x80u, v, out, sizeof out));
    char small[4];
    v.str = name;
    // Cutting the text is not a failure: the answer stays true, and four bytes take three
    // characters and the NUL.
    ASSERT_TRUE(text_of(DEBUG_TYPE_STRING, v, small, sizeof small));
    EXPECT_STREQ(small, "osp") << "cut to the room";
}

}  // namespace
