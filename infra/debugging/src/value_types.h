// The value types of flags and conditions, in one table: per type how its
// value is held and compared, the sysdb data type and length it travels as,
// whether a condition may hold it, and its text form.
#ifndef DEBUG_SRC_VALUE_TYPES_H
#define DEBUG_SRC_VALUE_TYPES_H

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "bytes.h"
#include "libdebug/debug.h"
#include "platform/platform.h"

namespace dbg {

// How a value is held in a debug_value, and so how two values compare.
enum class ValueKind : uint8_t {
    flag,  // no value of its own (a boolean setting is on or absent)
    u32,   // value.u32 (a handle's four bytes, an address in network order)
    u64,   // value.u64
    text,  // value.str, owned by the record that holds it
};

// How a value is written as text (flag_info, the last component of items).
enum class TextForm : uint8_t {
    decimal,  // the number in decimal
    hex,      // a handle's four bytes, two hexadecimal digits each
    dotted,   // an IPv4 address
    text,     // the text as it is
};

struct ValueType {
    uint32_t code;        // DEBUG_TYPE_*
    ValueKind kind;
    uint32_t sysdb_type;  // SYSDB_TYPE_* of the value in an item
    uint32_t length;      // its length there; 0: the text's length and its NUL
    bool condition;       // a condition may hold values of this type
    TextForm form;
};

inline constexpr uint32_t kHandleBytes = 4;
inline constexpr size_t kAddressText = 16;  // "255.255.255.255" and its NUL

inline constexpr ValueType kValueTypes[] = {
    // A boolean's value is the number 1 where one is written.
    {DEBUG_TYPE_BOOLEAN, ValueKind::flag, SYSDB_TYPE_UINT32, sizeof(uint32_t), false, TextForm::decimal},
    {DEBUG_TYPE_UINT32, ValueKind::u32, SYSDB_TYPE_UINT32, sizeof(uint32_t), true, TextForm::decimal},
    {DEBUG_TYPE_HANDLE, ValueKind::u32, SYSDB_TYPE_CLIENT, kHandleBytes, true, TextForm::hex},
    {DEBUG_TYPE_STRING, ValueKind::text, SYSDB_TYPE_STRING, 0, true, TextForm::text},
    {DEBUG_TYPE_UINT64, ValueKind::u64, SYSDB_TYPE_UINT64, sizeof(uint64_t), true, TextForm::decimal},
    // An address is held as a number and travels as its dotted text.
    {DEBUG_TYPE_IPADDR, ValueKind::u32, SYSDB_TYPE_STRING, 0, true, TextForm::dotted},
    {DEBUG_TYPE_STRING2, ValueKind::text, SYSDB_TYPE_STRING, 0, true, TextForm::text},
};

// The row of a type code; nullptr for anything but exactly one known type.
inline constexpr const ValueType *value_type(uint32_t code) {
    for (const ValueType &t : kValueTypes)
        if (t.code == code) return &t;
    return nullptr;
}

inline constexpr bool value_kind_is(uint32_t code, ValueKind kind) {
    const ValueType *t = value_type(code);
    return t != nullptr && t->kind == kind;
}

// Equality of a held value with a value in data form (what flag checks hand
// over: the address of the number, or the text itself). Missing data, a
// type without a value and unknown types never match.
inline bool value_equals_data(const debug_value &held, uint32_t type, const void *data) {
    const ValueType *t = value_type(type);
    if (t == nullptr || data == nullptr) return false;
    switch (t->kind) {
    case ValueKind::u32: return held.u32 == read_u32(data);
    case ValueKind::u64: return held.u64 == read_u64(data);
    case ValueKind::text:
        return held.str != nullptr && strcmp(held.str, static_cast<const char *>(data)) == 0;
    case ValueKind::flag: return false;
    }
    return false;
}

// Equality of two held values of one type; values of a type without a value
// are all equal, unknown types never are.
inline bool values_equal(const debug_value &a, const debug_value &b, uint32_t type) {
    const ValueType *t = value_type(type);
    if (t == nullptr) return false;
    switch (t->kind) {
    case ValueKind::flag: return true;
    case ValueKind::u32: return a.u32 == b.u32;
    case ValueKind::u64: return a.u64 == b.u64;
    case ValueKind::text: return a.str != nullptr && b.str != nullptr && strcmp(a.str, b.str) == 0;
    }
    return false;
}

// The text form of a held value (flag_info, item names): decimal numbers,
// a handle's bytes in hexadecimal, an address dotted, a text as it is (cut
// to the room). False for an unknown type or an address without a form.
inline bool value_text(uint32_t type, const debug_value &v, char *out, size_t size) {
    const ValueType *t = value_type(type);
    if (t == nullptr) return false;
    switch (t->form) {
    case TextForm::decimal:
        if (t->kind == ValueKind::u64)
            snprintf(out, size, "%" PRIu64, v.u64);
        else
            snprintf(out, size, "%u", v.u32);
        return true;
    case TextForm::hex: debug_opaque_to_hex_ascii(out, size, v.bytes, kHandleBytes); return true;
    case TextForm::text: sstrncpy(out, v.str, size); return true;
    case TextForm::dotted: {
        char addr[kAddressText];
        if (inet_ntoa_r(v.u32, addr, sizeof addr) == nullptr) return false;
        sstrncpy(out, addr, size);
        return true;
    }
    }
    return false;
}

}  // namespace dbg

#endif
