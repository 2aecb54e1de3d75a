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

/* Which terminals want ev for this data: *result receives one bit per
 * terminal whose request matches (empty when none). Answers 0, or
 * DEBUG_ERR_INVALID_ARG (0xa1630200) for a NULL ev or result; a lock failure
 * or a callback's answer never becomes the result.
 *
 * data and data_type describe the object the caller is about to print about,
 * in one of the DEBUG_TYPE_* forms: UINT32, HANDLE and IPADDR point to a
 * 32-bit word, UINT64 to 64 bits, STRING and STRING2 are the string itself.
 *  - data NULL: no object; every request of the flag matches, whatever its
 *    type, and conditions are not consulted.
 *  - a boolean request (the terminal switched the flag on) matches whatever
 *    the data, unless conditions are attached to it (debug_condition.h):
 *    then only when one of that terminal's condition values has data_type
 *    and equals data, or when the request's filter says so for a value.
 *  - a request with a value matches when its type is data_type and its
 *    value equals data; a request with a compare function or a filter
 *    (debug_install_filter) is asked instead, and matches when one of them
 *    answers non-zero. A data_type of BOOLEAN matches no such request.
 * Safe on any thread, also while requests change. */
DEBUG_API uint32_t debug_checkflag(debug_event *ev, void *data, uint32_t data_type, ttylist *result);

/* Prints the text to every terminal debug_checkflag(ev, data, data_type)
 * selects; nothing is formatted when none does. ev NULL: the library's own
 * debug_generic_event. */
DEBUG_API void buginf(debug_event *ev, void *data, uint32_t data_type, const char *fmt, ...)
    DEBUG_PRINTF(4, 5);
DEBUG_API void vbuginf(debug_event *ev, void *data, uint32_t data_type, const char *fmt, va_list ap);
/* The terminals that want e1 and e2 (_and), either (_or), or e1 but not e2
 * (_and_not), each checked with its own data. */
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
