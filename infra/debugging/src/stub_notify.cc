// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

// Defines a mutex and the notification handlers, which answer DEBUG_ERR_INVALID_ARG without
// applying a change or calling cb. The mutex is error-checking: a thread that locks it twice gets
// EDEADLK instead of blocking forever.
pthread_mutex_t debug_sysdb_special_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

// debug_sysdb_register hands this function to the sysdb as the notification callback, so its
// signature must stay the one expected there.
uint32_t debug_handle_notify(sysdb_notification *n, void *ctx) { return DEBUG_ERR_INVALID_ARG; }
uint32_t debug_handle_notify_item(uint32_t event, const char *item, void *prev, void *new_value, uint32_t data_type, reginfo *r) { return DEBUG_ERR_INVALID_ARG; }
uint32_t debug_apply_tuple(uint32_t event, const char *flag_path, const char *tty, void *prev, void *new_value, uint32_t data_type, debug_event *first, debug_request_callback cb) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_sysdb_special(uint32_t event, const char *item, void *prev, void *new_value, uint32_t data_type, debug_event *first, debug_request_callback cb) { return DEBUG_ERR_INVALID_ARG; }

}
