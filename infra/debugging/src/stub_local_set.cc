// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

// Refuses the flag setting calls and the publishing of a request with DEBUG_ERR_INVALID_ARG; value
// and tty are not examined and cb is not called.
DEBUG_API uint32_t debug_set_flag_internal(debug_event *ev, uint32_t op, void *value, uint32_t type, const char *tty, debug_request_callback cb) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_set_flag_immediate(debug_event *ev, uint32_t op, void *value, uint32_t type, const char *tty, debug_request_callback cb) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_set_generic(uint32_t op, const char *tty) { return DEBUG_ERR_INVALID_ARG; }
uint32_t debug_set_flag_local(debug_event *ev, uint32_t op, void *value, uint32_t type, const char *tty, debug_request_callback cb, uint32_t immediate) { return DEBUG_ERR_INVALID_ARG; }
// publish_marked in sysdb_bind.cc clears a request's publish mark only on an answer of 0; any
// other answer ends its walk and leaves the mark for the next run.
uint32_t debug_publish_request(uint64_t conn, const char *flag_name, uint32_t op, debug_request *r) { return DEBUG_ERR_INVALID_ARG; }

}
