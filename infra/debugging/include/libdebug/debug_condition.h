/* Conditional debugging: conditions narrow boolean flags per terminal. */
#ifndef DEBUG_CONDITION_H
#define DEBUG_CONDITION_H

#include <stdint.h>

#include "libdebug/debug_types.h"
#include "libdebug/export.h"

#ifdef __cplusplus
extern "C" {
#endif

DEBUG_API uint32_t debug_register_condition(const char *name, uint32_t type, uint64_t evh,
                                            void *unused1, void *unused2, debug_condition_callback cb,
                                            debug_condition **handle);
/* Registers and associates the standard conditions that the chain asks for. */
DEBUG_API uint32_t debug_register_condition_force(debug_event *first, uint64_t evh);
DEBUG_API uint32_t debug_associate_condition(debug_event *ev, debug_condition *cond);
DEBUG_API uint32_t debug_delete_association(debug_event *ev, debug_condition *cond);
DEBUG_API uint32_t debug_request_check_assoc(debug_event *ev, debug_request *r);
DEBUG_API uint32_t debug_condition_match(debug_condition *cond, void *value, uint32_t type,
                                         ttylist *out);
DEBUG_API uint32_t debug_set_condition_immediate(uint32_t op, const char *name, debug_condition *cond,
                                                 void *value, uint32_t type, const char *tty);
DEBUG_API uint32_t debug_set_condition_internal(uint32_t op, const char *name, debug_condition *cond,
                                                void *value, uint32_t type, const char *tty);
DEBUG_API uint32_t debug_send_condition(uint32_t op, const char *name, void *value, uint32_t type,
                                        ttylist *tl);
DEBUG_API uint32_t debug_unregister_condition(debug_condition **handle);

#ifdef __cplusplus
}
#endif

#endif
