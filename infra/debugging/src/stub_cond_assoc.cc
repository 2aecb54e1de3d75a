// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

// Defines the head of the association list and its lock, along with the condition calls, which
// answer DEBUG_ERR_INVALID_ARG without reading their arguments. None of them links a record or
// takes the lock, so the head stays null unless other code sets it.
debug_association *debug_associations = nullptr;
pthread_rwlock_t debug_associations_lock = PTHREAD_RWLOCK_INITIALIZER;

DEBUG_API uint32_t debug_associate_condition(debug_event *ev, debug_condition *cond) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_delete_association(debug_event *ev, debug_condition *cond) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_request_check_assoc(debug_event *ev, debug_request *r) { return DEBUG_ERR_INVALID_ARG; }
// out is left as passed; after the error its content must not be taken for matches of this call.
DEBUG_API uint32_t debug_condition_match(debug_condition *cond, void *value, uint32_t type, ttylist *out) { return DEBUG_ERR_INVALID_ARG; }
uint32_t debug_condition_compare(debug_attached_condition *links, void *data, uint32_t data_type, debug_filter_fn filter) { return DEBUG_ERR_INVALID_ARG; }
uint32_t debug_update_condition(uint32_t event, const char *tty, void *prev, void *new_value, uint32_t data_type, reginfo *r) { return DEBUG_ERR_INVALID_ARG; }
uint32_t debug_check_assoc(uint32_t op, debug_condition *c, ttycontainer *tc) { return DEBUG_ERR_INVALID_ARG; }

}
