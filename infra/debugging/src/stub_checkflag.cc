// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

// Gives the flag checks, message printers and tty list operations linkable symbols whose bodies do
// no work. The printers drop their message, and the calls that return a status answer
// DEBUG_ERR_INVALID_ARG for any input. No body reads or writes through its arguments, so a result
// list keeps what it held before the call. C linkage leaves parameter types out of the symbol, so
// a caller built against another signature still links.
pthread_once_t generic_once = PTHREAD_ONCE_INIT;
uint32_t generic_once_done = 0;

DEBUG_API uint32_t debug_checkflag(debug_event *ev, void *data, uint32_t data_type, ttylist *result) { return DEBUG_ERR_INVALID_ARG; }
// The caller still evaluates the arguments, so side effects in them happen although no text is
// made.
DEBUG_API void buginf(debug_event *ev, void *data, uint32_t data_type, const char *fmt, ...) {  }
// ap is not advanced here, and the caller's va_end is still due.
DEBUG_API void vbuginf(debug_event *ev, void *data, uint32_t data_type, const char *fmt, va_list ap) {  }
DEBUG_API void buginf_and(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2, uint32_t t2, const char *fmt, ...) {  }
DEBUG_API void buginf_or(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2, uint32_t t2, const char *fmt, ...) {  }
DEBUG_API void buginf_and_not(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2, uint32_t t2, const char *fmt, ...) {  }
DEBUG_API void vbuginf_and(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2, uint32_t t2, const char *fmt, va_list ap) {  }
DEBUG_API void vbuginf_or(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2, uint32_t t2, const char *fmt, va_list ap) {  }
DEBUG_API void vbuginf_and_not(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2, uint32_t t2, const char *fmt, va_list ap) {  }
DEBUG_API uint32_t debug_list_and(ttylist *a, ttylist *b, ttylist *result) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_list_or(ttylist *a, ttylist *b, ttylist *result) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_list_and_not(ttylist *a, ttylist *b, ttylist *result) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_list_not(ttylist *a, ttylist *result) { return DEBUG_ERR_INVALID_ARG; }
// Answers 0 even for a null list, so a caller that takes 0 to mean "has entries" goes on to use
// it.
DEBUG_API int debug_list_empty(ttylist *a) { return 0; }

}
