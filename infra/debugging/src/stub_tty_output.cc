// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

DEBUG_API void debug_ttyprintf(ttylist *tl, const char *fmt, ...) {  }
DEBUG_API void debug_tty_vprintf(ttylist *tl, const char *fmt, va_list ap) {  }
DEBUG_API void debug_tty_vprintf_v2(ttylist *tl, debug_event *ev, const char *fmt, va_list ap) {  }
DEBUG_API char * debug_tty_names(ttylist *tl) { return nullptr; }
DEBUG_API void debug_opaque_to_hex_ascii(char *dst, size_t size, const uint8_t *src, size_t count) {  }

}
