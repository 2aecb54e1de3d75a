// Conditional debugging: what the condition sources share among themselves,
// and the guard that makers of boolean requests may hold.
#ifndef DEBUG_SRC_COND_INTERNAL_H
#define DEBUG_SRC_COND_INTERNAL_H

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "internal.h"

extern "C" {


// Detach that tolerates missing links: the undo of an attach that stopped
// halfway. (cond_assoc.cc)
void debug_check_assoc_undo(debug_condition *c, ttycontainer *tc);

}  // extern "C"

namespace dbg {

// Whether event_conn_destroy's answer means that no callback of the
// connection runs any more (an unknown connection has none).
inline constexpr bool cond_conn_destroyed(uint32_t rc) {
    return rc == PLAT_OK || rc == EVENT_ERR_UNKNOWN;
}

// Value types a condition may hold.
inline constexpr bool cond_type_valid(uint32_t type) {
    switch (type) {
    case DEBUG_TYPE_UINT32:
    case DEBUG_TYPE_HANDLE:
    case DEBUG_TYPE_STRING:
    case DEBUG_TYPE_UINT64:
    case DEBUG_TYPE_IPADDR:
    case DEBUG_TYPE_STRING2: return true;
    default: return false;
    }
}

inline constexpr bool cond_type_is_text(uint32_t type) {
    return type == DEBUG_TYPE_STRING || type == DEBUG_TYPE_STRING2;
}

inline constexpr bool cond_type_is_u32(uint32_t type) {
    return type == DEBUG_TYPE_UINT32 || type == DEBUG_TYPE_HANDLE || type == DEBUG_TYPE_IPADDR;
}

// A value in "data form" is what flag checks hand over: the address of the
// number, or the text itself. A value cell holds the number, or the text's
// address; this gives the data form of a cell.
inline const void *cond_cell_data(const void *cell, uint32_t type) {
    if (cond_type_is_text(type)) {
        const char *text;
        memcpy(&text, cell, sizeof(text));
        return text;
    }
    return cell;
}

// Equality of a stored value with a value in data form, by type. Callers
// have checked the type; unknown types and missing data never match.
inline bool cond_value_equal(const debug_value &stored, uint32_t type, const void *data) {
    if (data == nullptr) return false;
    if (cond_type_is_u32(type)) {
        uint32_t v;
        memcpy(&v, data, sizeof(v));
        return stored.u32 == v;
    }
    if (type == DEBUG_TYPE_UINT64) {
        uint64_t v;
        memcpy(&v, data, sizeof(v));
        return stored.u64 == v;
    }
    if (cond_type_is_text(type))
        return stored.str != nullptr && strcmp(stored.str, static_cast<const char *>(data)) == 0;
    return false;
}

}  // namespace dbg

#endif
