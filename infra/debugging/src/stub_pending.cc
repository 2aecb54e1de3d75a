// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

uint32_t create_cm_for_retries(debug_cm *cm, debug_connect_worker worker) { return DEBUG_ERR_INVALID_ARG; }
void debug_cm_notify_handler(uint64_t conn, uint32_t event, void *ctx) {  }
void debug_process_pending_registrations(uint64_t evh) {  }
DEBUG_API uint32_t debug_dll_hook(uint64_t evh) { return DEBUG_ERR_INVALID_ARG; }

}
