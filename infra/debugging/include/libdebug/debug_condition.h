/* Conditional debugging: conditions narrow boolean flags per terminal.
 *
 * A condition is a named set of values per terminal ("interface" 0x0a000002
 * on vty0), set by the operator (debugctl condition) or locally
 * (debug_set_condition_*). A boolean flag associated with a condition is on
 * for a terminal only for the objects that terminal named: debug_checkflag
 * (ev, &object, the condition's type, &ttys) selects the terminal when one of
 * its values of an associated condition equals the object, e.g.
 *     uint32_t ifh = ...;  debug_checkflag(&ev, &ifh, DEBUG_TYPE_HANDLE, &ttys);
 * A terminal that named no value sees no narrowing, and a check with data
 * NULL is never narrowed.
 *
 * Two ways to narrow a flag:
 *  1. Implicitly, by the types the flag accepts: a debug event with
 *     DEBUG_TYPE_BOOLEAN and DEBUG_TYPE_HANDLE, DEBUG_TYPE_IPADDR or
 *     DEBUG_TYPE_STRING2 in its flags gets, when it is registered, the
 *     standard condition "interface" (HANDLE), "ipaddr" (IPADDR) or
 *     "username" (STRING2), in that order of preference; the library
 *     registers these once per process (debug_register_condition_force).
 *  2. Explicitly: register a condition of one's own with
 *     debug_register_condition and tie it to any boolean flag with
 *     debug_associate_condition (debug_delete_association unties it).
 *
 * The condition callback (debug_condition_callback), given to
 * debug_register_condition or NULL, is asked about every value change of the
 * condition before it takes effect:
 *     cb(operation, cond, value_cell, type, tty_bit, app_data)
 *  - operation DEBUG_OP_ADD (1) for a value added, DEBUG_OP_REMOVE (2) for a
 *    value removed, on the terminal whose bit *tty_bit holds;
 *  - value_cell points to the value in the condition's type (a 32-bit word
 *    for HANDLE, UINT32 and IPADDR, 64 bits for UINT64, the string for
 *    STRING and STRING2);
 *  - on an add, *app_data starts at 0 and whatever the callback stores there
 *    is kept with the value: it is handed to the filter of each request at
 *    check time and back to the callback on the removal;
 *  - it answers 0 to accept; any other answer rejects the change (an add is
 *    not made, a removal leaves the value in place), is logged, and is the
 *    result of the call that made the change.
 * The callback runs on the thread that applies the change (the one that
 * delivers the condition's sysdb notifications, or the caller of the local
 * setters) with
 * the condition's registration locked: it must not call back into the
 * condition functions of the same condition. */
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
