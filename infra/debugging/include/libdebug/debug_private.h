/* The library's own machinery: names that libdebug exports because its
 * processes, tools and tests reach them, but that an ordinary caller never
 * uses. The umbrella <libdebug/debug.h> does not include this header, so a
 * caller's own sender_buf or saved_evh does not clash with these
 * declarations; a program that means to read them includes it explicitly.
 */
#ifndef DEBUG_PRIVATE_H
#define DEBUG_PRIVATE_H

#include <stdint.h>
#include <pthread.h>

#include "libdebug/debug_types.h"
#include "libdebug/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The registry: the active and the pending list of registrations, each with
 * its read-write lock (taken for writing whenever a list changes). */
DEBUG_API extern reginfo *debug_registrations;
DEBUG_API extern pthread_rwlock_t debug_registrations_lock;
DEBUG_API extern reginfo *pending_debug_registrations;
DEBUG_API extern pthread_rwlock_t pending_debug_registrations_lock;
DEBUG_API extern pthread_rwlock_t nolist_debug_registrations_lock;
/* Guards the two process-wide sysdb connections and their paths. */
DEBUG_API extern pthread_mutex_t debug_connid_lock;
DEBUG_API extern uint64_t g_connid_ADMIN;
DEBUG_API extern uint64_t g_connid_LR;
DEBUG_API extern char g_path_ADMIN[256];
DEBUG_API extern char g_path_LR[256];
/* Event-manager handles: the last one learnt, and those the switches of
 * debug_register.h set. Plain words, read and written without a lock. */
DEBUG_API extern uint64_t saved_evh;
DEBUG_API extern uint64_t override_evh;
DEBUG_API extern uint64_t defer_connect_evh;
/* Set to 0 at load and unload; nothing reads it. */
DEBUG_API extern int dummy_unused_var;
/* The process's sender identity in condition items ("__SENDER__<name>"),
 * empty until first needed, never changed once set. */
DEBUG_API extern char sender_buf[256];
/* The sysdb path below which the conditions live. */
DEBUG_API extern char debug_conditions_root[];

/* Appends r at the tail of the list at *head (debug_registrations or
 * pending_debug_registrations). The caller holds the list's lock for writing;
 * this takes no lock. */
DEBUG_API void debug_insert_reginfo(reginfo **head, reginfo *r);

/* Load and unload. reason 0 = load (registers the error texts), 1 = unload
 * (frees every registration), 2 and 3 do nothing; module and reserved are not
 * used. Answers 0. */
DEBUG_API uint32_t _cleanup_debugging(void *module, int32_t reason, void *reserved);
/* Registers the library's error texts with the platform; 0 or that call's
 * result. */
DEBUG_API uint32_t _init_debugging_verrno(void);

/* 1 when one of the containers linked from a boolean request (its
 * `conditions`) holds a value that matches data of data_type, checked with
 * filter when it is not NULL; else 0. Called by debug_checkflag with the
 * event's lock held. */
DEBUG_API uint32_t debug_condition_compare(debug_attached_condition *links, void *data,
                                           uint32_t data_type, debug_filter_fn filter);
/* Applies one notified condition item to the registration r: event 4 deletes
 * the value, 1 to 3 add or change it, for terminal tty. Called with r's lock
 * held. 0 or a code. */
DEBUG_API uint32_t debug_update_condition(uint32_t event, const char *tty, void *prev,
                                          void *new_value, uint32_t data_type, reginfo *r);
/* Registers the condition registration r for notifications of its sysdb items
 * on the event-manager handle evh. */
DEBUG_API uint32_t debug_condition_sysdb_register(reginfo *r, uint64_t evh);

#ifdef __cplusplus
}
#endif

#endif
