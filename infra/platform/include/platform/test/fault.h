/* Test control: failure injection and call counting for every platform call
 * that answers a result code (and for event_manager_create, vo_inet_addr,
 * inet_ntoa_r, procfs_get_name).
 *
 * Calls are named by their C names ("sysdb_item_set", "_sysdb_bind", ...).
 * Inert until used; thread-safe.
 */
#ifndef PLATFORM_TEST_FAULT_H
#define PLATFORM_TEST_FAULT_H

#include <stdint.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The nth next call of `call` (1 = the next one) does nothing and answers
 * code (0 for calls that answer a handle or pointer: they answer 0/NULL).
 * Several arms of one call count down together; when a fail and an answer
 * fall on the same call, the fail wins. A null or empty name, or nth 0,
 * arms nothing. */
PLAT_TESTCTL_API void plat_fault_fail(const char *call, uint32_t nth, uint32_t code);
/* The nth next call of `call` does its work and then answers code instead of
 * its own result. Calls that would hand out something new (a manager, a
 * connection) drop it again, so that nothing leaks behind the failure; a
 * pointer call answers NULL when code is 0, else its own result. */
PLAT_TESTCTL_API void plat_fault_answer(const char *call, uint32_t nth, uint32_t code);
/* Every later call of `call` fails with code until cleared. */
PLAT_TESTCTL_API void plat_fault_fail_always(const char *call, uint32_t code);
PLAT_TESTCTL_API void plat_fault_clear(void);
/* Calls of `call` since the last reset (counted whether or not they failed). */
PLAT_TESTCTL_API uint32_t plat_call_count(const char *call);
PLAT_TESTCTL_API void plat_call_count_reset(void);

#ifdef __cplusplus
}
#endif

#endif
