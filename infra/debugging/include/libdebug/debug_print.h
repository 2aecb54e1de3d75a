/* Flag checks, ttylists, buginf and terminal output. */
#ifndef DEBUG_PRINT_H
#define DEBUG_PRINT_H

#include <stdint.h>
#include <stddef.h>
#include <stdarg.h>

#include "libdebug/debug_types.h"
#include "libdebug/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define DEBUG_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define DEBUG_PRINTF(f, a)
#endif

/* Which terminals want ev for this data (data NULL: any value). */
DEBUG_API uint32_t debug_checkflag(debug_event *ev, void *data, uint32_t data_type, ttylist *result);

DEBUG_API void buginf(debug_event *ev, void *data, uint32_t data_type, const char *fmt, ...)
    DEBUG_PRINTF(4, 5);
DEBUG_API void vbuginf(debug_event *ev, void *data, uint32_t data_type, const char *fmt, va_list ap);
DEBUG_API void buginf_and(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2,
                          uint32_t t2, const char *fmt, ...) DEBUG_PRINTF(7, 8);
DEBUG_API void buginf_or(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2,
                         uint32_t t2, const char *fmt, ...) DEBUG_PRINTF(7, 8);
DEBUG_API void buginf_and_not(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2,
                              uint32_t t2, const char *fmt, ...) DEBUG_PRINTF(7, 8);
DEBUG_API void vbuginf_and(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2,
                           uint32_t t2, const char *fmt, va_list ap);
DEBUG_API void vbuginf_or(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2,
                          uint32_t t2, const char *fmt, va_list ap);
DEBUG_API void vbuginf_and_not(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2,
                               uint32_t t2, const char *fmt, va_list ap);

/* buginf that skips the call, and the evaluation of its arguments, while no
 * terminal has asked for anything on ev. */
#define DEBUG_BUGINF(ev, data, data_type, ...)                   \
    do {                                                         \
        if (debug_event_active(ev))                              \
            buginf((ev), (data), (data_type), __VA_ARGS__);      \
    } while (0)

DEBUG_API uint32_t debug_list_and(ttylist *a, ttylist *b, ttylist *result);
DEBUG_API uint32_t debug_list_or(ttylist *a, ttylist *b, ttylist *result);
DEBUG_API uint32_t debug_list_and_not(ttylist *a, ttylist *b, ttylist *result);
DEBUG_API uint32_t debug_list_not(ttylist *a, ttylist *result);
/* 1 when a is NULL or empty (a truth value). */
DEBUG_API int debug_list_empty(ttylist *a);

DEBUG_API void debug_ttyprintf(ttylist *tl, const char *fmt, ...) DEBUG_PRINTF(2, 3);
DEBUG_API void debug_tty_vprintf(ttylist *tl, const char *fmt, va_list ap);
DEBUG_API void debug_tty_vprintf_v2(ttylist *tl, debug_event *ev, const char *fmt, va_list ap);
/* Names of the terminals of tl separated by blanks; the caller frees it.
 * NULL when none. */
DEBUG_API char *debug_tty_names(ttylist *tl);
DEBUG_API void debug_opaque_to_hex_ascii(char *dst, size_t size, const uint8_t *src, size_t count);

#ifdef __cplusplus
}
#endif

#endif
