// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

// Defines the known tty list with its bits, count and lock, and the calls on debug requests.
// Status calls answer DEBUG_ERR_INVALID_ARG and the void ones do nothing, so no request is
// created, filtered or freed here. Output parameters are not written, and the tty state keeps its
// starting values unless other code changes it.
known_tty *known_ttys = nullptr;
uint32_t known_tty_bits = 0;
uint32_t known_tty_count = 0;
pthread_rwlock_t known_tty_lock = PTHREAD_RWLOCK_INITIALIZER;

// *bit stays as the caller left it, so after the error it must not be passed on as an assigned
// bit.
DEBUG_API uint32_t debug_find_assign_tty_flag(const char *tty, uint32_t *bit) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API void debug_decrement_tty_usage_count(uint32_t bit) {  }
// dst is left as it was, so it holds a usable value after the error only if the caller initialised
// it.
DEBUG_API uint32_t debug_assign_value(uint32_t type, const void *src, uint32_t data_type, void *dst) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_free_requests(debug_event *ev) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_fetch_requests(void) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_get_type_value(debug_request *r, uint32_t *type, uint64_t *value) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_get_app_reference(debug_request *r, uint64_t *ref) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_get_request_tty(debug_request *r) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_install_filter(debug_request *r, debug_filter_fn f, uint64_t app_reference) { return DEBUG_ERR_INVALID_ARG; }
uint32_t debug_create_request(debug_event *ev, debug_request **out, const char *tty, uint32_t sysdb_event, uint32_t data_type, void *prev, void *new_value) { return DEBUG_ERR_INVALID_ARG; }
// Answers 0 and sets neither *found nor *prev; a caller must test the answer before reading them.
int debug_find_request(debug_event *ev, const char *tty, uint32_t type, const debug_value *value, debug_request **found, debug_request **prev) { return 0; }
uint32_t debug_process_request(uint32_t op, debug_event *ev, debug_request *r, debug_request_callback cb) { return DEBUG_ERR_INVALID_ARG; }
// r stays allocated and linked wherever it was.
void debug_free_request(debug_request *r) {  }
uint32_t debug_free_requests_internal(debug_event *ev) { return DEBUG_ERR_INVALID_ARG; }

}
