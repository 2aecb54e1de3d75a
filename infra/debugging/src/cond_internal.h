// Conditional debugging: what the condition sources share among themselves,
// and the guard that makers of boolean requests may hold.
#ifndef DEBUG_SRC_COND_INTERNAL_H
#define DEBUG_SRC_COND_INTERNAL_H

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "internal.h"
#include "value_types.h"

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

// Value types a condition may hold, and how they are held (value_types.h).
inline constexpr bool cond_type_valid(uint32_t type) {
    const ValueType *t = value_type(type);
    return t != nullptr && t->condition;
}

inline constexpr bool cond_type_is_text(uint32_t type) { return value_kind_is(type, ValueKind::text); }

inline constexpr bool cond_type_is_u32(uint32_t type) { return value_kind_is(type, ValueKind::u32); }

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
    return value_equals_data(stored, type, data);
}

}  // namespace dbg

#endif
