// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

// Defines the registration lists, their locks, the shared connection ids with their paths, and the
// process identity. The worker in sysdb_bind.cc uses this state in a fixed order: the record's own
// lock, then debug_registrations_lock, released again, then debug_connid_lock. The registration
// calls here leave the state unchanged.
DEBUG_API reginfo *debug_registrations = nullptr;
DEBUG_API pthread_rwlock_t debug_registrations_lock = PTHREAD_RWLOCK_INITIALIZER;
DEBUG_API reginfo *pending_debug_registrations = nullptr;
DEBUG_API pthread_rwlock_t pending_debug_registrations_lock = PTHREAD_RWLOCK_INITIALIZER;
DEBUG_API pthread_rwlock_t nolist_debug_registrations_lock = PTHREAD_RWLOCK_INITIALIZER;
// Guards the two connection ids below. connid_lock_take tries it, then blocks on EBUSY; if the
// owner itself asks again, the error-checking type returns EDEADLK.
DEBUG_API pthread_mutex_t debug_connid_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
// 0 means not bound: for a record with admin equal to 1, register_locked then binds g_path_ADMIN
// and stores the id here. It puts 0 back when the sysdb reports the connection lost or unknown, so
// the next attempt binds anew.
DEBUG_API uint64_t g_connid_ADMIN = 0;
DEBUG_API uint64_t g_connid_LR = 0;
DEBUG_API char g_path_ADMIN[256] = "/debug/&&/ADMIN/";
DEBUG_API char g_path_LR[256] = "/debug/&&/LR/";
DEBUG_API uint64_t saved_evh = 0;
DEBUG_API uint64_t override_evh = 0;
DEBUG_API uint64_t defer_connect_evh = 0;
// The two flags belong together: check_for_debug_all skips events without DEBUG_FLAG_DEBUG_ALL,
// and logs an error for one that has it but lacks DEBUG_TYPE_BOOLEAN.
DEBUG_API debug_event debug_generic_event = DEBUG_EVENT_INIT("generic", DEBUG_TYPE_BOOLEAN | DEBUG_FLAG_DEBUG_ALL);
int debug_trace = 0;
int debug_snapshot = 0;
int32_t debug_pid = 0;
char debug_proc_name[257] = "";
uint32_t debug_job_id = 0;
// The bound is fixed: a sixth string would not compile, and removing one without lowering the 5
// leaves a null pointer at the end.
const char *const excluded_process_prefixes[5] = {"sysdb_svr_local", "sysdb_svr_shared", "sysdb_mc", "dllmgr", "sysmgr"};

DEBUG_API uint32_t debug_init_event(debug_event *ev, debug_event *first, uint64_t user_data, void *unused, const char *name, uint32_t flags) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_register(const char *path, debug_event *first, uint64_t evh, void *unused1, void *unused2, debug_request_callback cb, int32_t plane) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_register_admin(const char *path, debug_event *first, uint64_t evh, void *unused1, void *unused2, debug_request_callback cb) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API void debug_get_snapshot(void) {  }
void debug_fill_identity(void) {  }
// register_locked calls this with the list lock held for writing and then marks the record
// ON_ACTIVE_LIST; the void return gives it no way to learn of a failure.
void debug_insert_reginfo(reginfo **head, reginfo *r) {  }
void debug_setup_generic(void) {  }

}
