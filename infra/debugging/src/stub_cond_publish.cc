// Placeholder bodies until this subsystem is written; delete this file then.
#include "internal.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

// Keeps the head of the sent condition list with its lock, and refuses each set, send, update and
// insert with the same error code. Insert and lookup agree with each other: the one stores
// nothing, the other finds nothing.
debug_sent_condition *debug_sent_conditions = nullptr;
pthread_rwlock_t debug_sent_conditions_lock = PTHREAD_RWLOCK_INITIALIZER;

DEBUG_API uint32_t debug_set_condition_immediate(uint32_t op, const char *name, debug_condition *cond, void *value, uint32_t type, const char *tty) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_set_condition_internal(uint32_t op, const char *name, debug_condition *cond, void *value, uint32_t type, const char *tty) { return DEBUG_ERR_INVALID_ARG; }
DEBUG_API uint32_t debug_send_condition(uint32_t op, const char *name, void *value, uint32_t type, ttylist *tl) { return DEBUG_ERR_INVALID_ARG; }
uint32_t debug_set_condition_local(uint32_t op, const char *name, debug_condition *cond, void *value, uint32_t type, const char *tty, uint32_t write) { return DEBUG_ERR_INVALID_ARG; }
uint32_t debug_sysdb_update(uint32_t op, const char *item, const void *value, uint32_t data_type, uint32_t length) { return DEBUG_ERR_INVALID_ARG; }
// Null is the answer for any path, so callers must test it before reading a record.
debug_sent_condition * debug_find_sent_condition(const char *path) { return nullptr; }
// rec is neither linked nor freed, so it stays with the caller after the error.
uint32_t debug_insert_sent_condition(const char *path, uint32_t op, debug_sent_condition *rec) { return DEBUG_ERR_INVALID_ARG; }

}
