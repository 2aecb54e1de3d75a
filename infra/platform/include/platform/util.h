/* Small utilities: bounded strings, IPv4 text, blocked-wait bookkeeping,
 * stack capture, and whether an explicit unload is under way. */
#ifndef PLATFORM_UTIL_H
#define PLATFORM_UTIL_H

#include <stdint.h>
#include <stddef.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copy/append at most size-1 bytes, always terminated when size > 0; return
 * the length of the result. Null dst or size 0 write nothing (0); a null src
 * counts as "". */
PLAT_API size_t sstrncpy(char *dst, const char *src, size_t size);
PLAT_API size_t sstrncat(char *dst, const char *src, size_t size);
/* Dotted IPv4 text to an address in network order; 0xffffffff for text it
 * refuses (and for a null pointer). */
PLAT_API uint32_t vo_inet_addr(const char *text);
/* Address in network order to dotted text; NULL when buf is null or too small
 * (16 bytes always suffice). */
PLAT_API char *inet_ntoa_r(uint32_t addr, char *buf, size_t size);
/* Records that the calling thread waits for mutex (name, line) until unset
 * (a null mutex records nothing). The name is kept, not copied: pass a text
 * that outlives the wait, such as a function name. Queried through
 * platform/test/proc_ctl.h. */
PLAT_API void ptd_set_mutex_block(void *mutex, const char *name, uint32_t line);
PLAT_API void ptd_unset_mutex_block(void);
/* Fills up to count slots with return addresses of the caller's stack and
 * zeroes the rest; answers the number filled, -1 for null slots or a negative
 * count. */
PLAT_API int traceback_v2(uint64_t *slots, int count);
/* Non-zero while a library is being unloaded by an explicit dlclose, 0 when
 * the process is exiting (exit() or a return from main; an exit() called by
 * a thread other than the main one is not seen when libplatform was linked
 * in at start). */
PLAT_API int __in_dlclose(void);

#ifdef __cplusplus
}
#endif

#endif
