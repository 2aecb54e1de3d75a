// Conditional debugging: the state and calls of the five condition
// subsystems (registry, per-terminal values, associations and matching,
// publishing, unregistering), what they share among themselves, and the
// guard that makers of boolean requests may hold.
#ifndef DEBUG_SRC_COND_INTERNAL_H
#define DEBUG_SRC_COND_INTERNAL_H

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "internal.h"
#include "value_types.h"

extern "C" {

// ---------------------------------------------------------------------------
// Conditions: registry (cond_registry.cc)

extern pthread_mutex_t debug_sender_lock;
extern debug_condition *debug_interface_condition;
extern debug_condition *debug_ipaddr_condition;
extern debug_condition *debug_username_condition;
extern uint32_t debug_clear_conditions_pending;
extern uint32_t debug_respawn_count;

int32_t debug_register_condition_retries(void *cm);
uint32_t debug_setup_sender(void);
void debug_clear_conditions(void);
// Finds the kind-2 registration whose condition is cond under a read lock of
// debug_registrations_lock (released before returning). On failure *code is
// the lock's code, or DEBUG_ERR_INVALID_ARG after the level-7 message
// "%s: Given handle does not belong to a registered condition" naming fn.
reginfo *debug_find_condition_reginfo(debug_condition *cond, const char *fn, uint32_t *code);

// Conditions: per-terminal values (cond_values.cc)
// Guards every condition's `ttycontainers` list together with the links that
// requests hold to those containers. Taken for writing wherever a container
// is pushed, attached, detached, unlinked or freed and wherever an
// association's links are made; for reading by debug_request_check_assoc,
// which walks container lists without the condition registration's lock.
// Lock order: registration lock -> debug_condition_links_lock ->
// debug_associations_lock -> debug_event lock -> ttycontainer lock.
// (cond_values.cc)
extern pthread_rwlock_t debug_condition_links_lock;

// debug_request_check_assoc for a caller that already holds
// debug_condition_links_lock (for reading or writing). A caller that wants a
// new request and its links to appear atomically for the condition side holds
// the lock from before this call until the request is on its event's list.
uint32_t debug_request_check_assoc_held(debug_event *ev, debug_request *r);
uint32_t debug_add_condition(debug_condition *c, const char *tty, void *cell,
                             debug_condition_callback cb);
uint32_t debug_delete_condition(debug_condition *c, const char *tty, void *cell,
                                debug_condition_callback cb);
uint32_t debug_add_instance(void *cell, uint32_t type, debug_instance **head, uint64_t app_data);
uint32_t debug_find_instance(debug_instance *head, const void *cell, uint32_t type,
                             debug_instance **out, debug_instance **prev);
void debug_free_one_ttycontainer(ttycontainer *tc);
// debug_free_one_ttycontainer once no flag check can reach tc any more
// (after the caller's next rcu_reclaim, rcu.h).
void debug_retire_ttycontainer(ttycontainer *tc);

// Conditions: associations and matching (cond_assoc.cc)
extern debug_association *debug_associations;
extern pthread_rwlock_t debug_associations_lock;
uint32_t debug_update_condition(uint32_t event, const char *tty, void *prev, void *new_value,
                                uint32_t data_type, reginfo *r);
uint32_t debug_check_assoc(uint32_t op, debug_condition *c, ttycontainer *tc);

// Conditions: publishing (cond_publish.cc)
extern debug_sent_condition *debug_sent_conditions;
extern pthread_rwlock_t debug_sent_conditions_lock;
uint32_t debug_set_condition_local(uint32_t op, const char *name, debug_condition *cond,
                                   void *value, uint32_t type, const char *tty, uint32_t write);
uint32_t debug_sysdb_update(uint32_t op, const char *item, const void *value, uint32_t data_type,
                            uint32_t length);
debug_sent_condition *debug_find_sent_condition(const char *path);
uint32_t debug_insert_sent_condition(const char *path, uint32_t op, debug_sent_condition *rec);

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
