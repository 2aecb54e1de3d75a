/* Requests, terminals, local flag setting, sysdb items and flag_info text. */
#ifndef DEBUG_FLAGS_H
#define DEBUG_FLAGS_H

#include <stdint.h>

#include "libdebug/debug_types.h"
#include "libdebug/export.h"

#ifdef __cplusplus
extern "C" {
#endif

DEBUG_API uint32_t debug_find_assign_tty_flag(const char *tty, uint32_t *bit);
DEBUG_API void debug_decrement_tty_usage_count(uint32_t bit);
DEBUG_API uint32_t debug_assign_value(uint32_t type, const void *src, uint32_t data_type, void *dst);
DEBUG_API uint32_t debug_free_requests(debug_event *ev);
DEBUG_API uint32_t debug_fetch_requests(void);
DEBUG_API uint32_t debug_get_type_value(debug_request *r, uint32_t *type, uint64_t *value);
DEBUG_API uint32_t debug_get_app_reference(debug_request *r, uint64_t *ref);
DEBUG_API uint32_t debug_get_request_tty(debug_request *r);
DEBUG_API uint32_t debug_install_filter(debug_request *r, debug_filter_fn f, uint64_t app_reference);

/* Applies one sysdb item to a chain of events without a registration. */
DEBUG_API uint32_t debug_sysdb_special(uint32_t event, const char *item, void *prev, void *new_value,
                                       uint32_t data_type, debug_event *first,
                                       debug_request_callback cb);

/* Sets (op 1) or clears (op 2) a flag for a terminal (NULL: "con0_0_0"). The
 * value is in its stored form: a pointer to the number, or the string. */
DEBUG_API uint32_t debug_set_flag_internal(debug_event *ev, uint32_t op, void *value, uint32_t type,
                                           const char *tty, debug_request_callback cb);
/* The same, and publishes the flag state in the sysdb. */
DEBUG_API uint32_t debug_set_flag_immediate(debug_event *ev, uint32_t op, void *value, uint32_t type,
                                            const char *tty, debug_request_callback cb);
DEBUG_API uint32_t debug_set_generic(uint32_t op, const char *tty);

/* One setting as text: "1 <action> <flag> <tty> <type> <value>". */
DEBUG_API uint32_t debug_get_flag_info(int32_t action, debug_event *ev, debug_request *r, char **text,
                                       uint64_t *size);
DEBUG_API uint32_t debug_set_flag_info(debug_event *first, char *text, uint64_t length,
                                       debug_request_callback cb);
DEBUG_API uint64_t debug_VELTO_STRTOU32l(const char *text, char **end, int32_t base);

#ifdef __cplusplus
}
#endif

#endif
