// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

int sysdb_present = 0;
// The order matches the Reason values in sysdb_bind.cc, where 2 picks "sysdb_bind" and 5 picks
// "sysdb_register_notification"; an entry inserted earlier would shift the rest.
const char *const debug_retry_reasons[6] = {"skipping registration first time", "trylock failed for updating debug_registrations", "sysdb_bind", "conn_to_coid", "trylock failed for syncing to sysdb", "sysdb_register_notification"};

bool debug_sysdb_is_present(void) { return false; }
// -1 marks a failed attempt; 0 would not do, as the worker in sysdb_bind.cc treats any answer but
// -1 as success.
int32_t debug_registration(void *cm) { return -1; }
uint32_t debug_sysdb_register(reginfo *r, uint64_t evh) { return DEBUG_ERR_INVALID_ARG; }
void debug_sysdb_unregister(reginfo *r) {  }
void debug_sysdb_unbind(uint64_t conn) {  }
// *conn is not written; register_locked starts its id at 0 and stores it only when the answer is
// 0.
uint32_t debug_bind_path(uint64_t *conn, const char *path, uint32_t flags, const char *presence_file) { return DEBUG_ERR_INVALID_ARG; }
uint32_t check_for_debug_all(const char *name, debug_event *first) { return DEBUG_ERR_INVALID_ARG; }

}
