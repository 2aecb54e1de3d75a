// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

// Holds the state for condition registration and the sender, and answers the registration calls
// with failure in the form their return type allows: DEBUG_ERR_INVALID_ARG, -1 or null. None of
// the calls changes that state.
DEBUG_API char sender_buf[256] = "";
// A writable array sized by its text: 17 characters and the terminator make 18 bytes, so nothing
// longer may be copied in.
DEBUG_API char debug_conditions_root[] = "/debug/condition/";
pthread_mutex_t debug_sender_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
debug_condition *debug_interface_condition = nullptr;
debug_condition *debug_ipaddr_condition = nullptr;
debug_condition *debug_username_condition = nullptr;
// Starts at 1, and debug_clear_conditions below does not reset it.
uint32_t debug_clear_conditions_pending = 1;
uint32_t debug_respawn_count = 0;

// *handle is not written, so a caller that reads it after the error must have initialised it.
DEBUG_API uint32_t debug_register_condition(const char *name, uint32_t type, uint64_t evh, void *unused1, void *unused2, debug_condition_callback cb, debug_condition **handle) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_register_condition_force(debug_event *first, uint64_t evh) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_condition_sysdb_register(reginfo *r, uint64_t evh) { return DEBUG_ERR_INVALID_ARG; }
int32_t debug_register_condition_retries(void *cm) { return -1; }
uint32_t debug_setup_sender(void) { return DEBUG_ERR_INVALID_ARG; }
void debug_clear_conditions(void) {  }
reginfo * debug_find_condition_reginfo(debug_condition *cond, const char *fn, uint32_t *code) { return nullptr; }

}
