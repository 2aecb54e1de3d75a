// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

// Answers the add, delete and find calls for condition values with DEBUG_ERR_INVALID_ARG and
// leaves instance lists and containers as they were.
uint32_t debug_add_condition(debug_condition *c, const char *tty, void *cell, debug_condition_callback cb) { return DEBUG_ERR_INVALID_ARG; }
uint32_t debug_delete_condition(debug_condition *c, const char *tty, void *cell, debug_condition_callback cb) { return DEBUG_ERR_INVALID_ARG; }
uint32_t debug_add_instance(void *cell, uint32_t type, debug_instance **head, uint64_t app_data) { return DEBUG_ERR_INVALID_ARG; }
// *out and *prev are not written, so callers must check the status before reading either.
uint32_t debug_find_instance(debug_instance *head, const void *cell, uint32_t type, debug_instance **out, debug_instance **prev) { return DEBUG_ERR_INVALID_ARG; }
void debug_free_one_ttycontainer(ttycontainer *tc) {  }

}
