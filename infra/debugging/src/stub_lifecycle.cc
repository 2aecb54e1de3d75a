// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

// Supplies the setup, cleanup and pending event entry points, plus one message record. The
// functions that return a pointer answer null, the void ones return at once, and the remaining two
// report DEBUG_ERR_INVALID_ARG.
DEBUG_API int dummy_unused_var = 0;
// In C++ a const at namespace scope is local to its file, even inside an extern "C" block, unless
// an earlier declaration says extern; other files can link to this record only through such a
// declaration. The format takes two strings.
const zor_msg_rec zor_msg_rec_debug_verr_register = {"DEBUG_VERR", "OS", "REGISTER", "%s: could not register the debug specific structured error messages: %s", 710};

DEBUG_API uint64_t * debug_events_evh(uint64_t evh) { return nullptr; }
DEBUG_API uint64_t * debug_defer_connect(uint64_t evh) { return nullptr; }
DEBUG_API uint64_t * debug_defer_connect_without_override(uint64_t evh) { return nullptr; }
DEBUG_API void debug_libdebug(void) {  }
DEBUG_API void debug_process_pending_event(void) {  }
DEBUG_API void debug_process_pending_event_async(void) {  }
DEBUG_API void debug_process_pending_event_signal(void) {  }
uint32_t _cleanup_debugging(void *module, int32_t reason, void *reserved) { return DEBUG_ERR_INVALID_ARG; }
uint32_t _init_debugging_verrno(void) { return DEBUG_ERR_INVALID_ARG; }

}
