// Internal records, process-wide state and the calls between subsystems.
//
// Each subsystem's state is defined in its own source file and declared here
// once. Lock order (outermost first):
//   reg_lock -> reginfo lock -> debug_registrations_lock (try) -> debug_connid_lock
//   reginfo lock -> debug_condition_links_lock -> debug_associations_lock
//     -> debug_event lock -> ttycontainer lock
//   known_tty_lock is innermost: nothing else is taken while it is held.
#ifndef DEBUG_SRC_INTERNAL_H
#define DEBUG_SRC_INTERNAL_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "libdebug/debug.h"
#include "item_names.h"
#include "libdebug/debug_private.h"
#include "platform/platform.h"

extern "C" {

// ---------------------------------------------------------------------------
// Records

// reginfo.kind
inline constexpr uint32_t REG_KIND_FLAGS = 1;
inline constexpr uint32_t REG_KIND_CONDITION = 2;
// reginfo.state
inline constexpr uint32_t SYSDB_REGISTERED = 0x1;
inline constexpr uint32_t ON_ACTIVE_LIST = 0x2;
// debug_free_reginfo: which list holds the record
inline constexpr uint32_t LIST_ACTIVE = 1;
inline constexpr uint32_t LIST_PENDING = 2;

struct debug_cm;

struct reginfo {
    reginfo *next;
    uint32_t kind;
    char *name;                          // path less "/debug/", ends in "/"
    uint32_t admin;
    debug_cm *cm;
    debug_event *events;                 // kind 2: the debug_condition (see reg_condition)
    uint64_t connid;
    uint32_t notify_handle;
    debug_request_callback request_callback;  // kind 2: a debug_condition_callback
    uint32_t state;
    pthread_mutex_t lock;
    pthread_mutex_t reg_lock;
    uint32_t own_conn;
    uint32_t freed;
};

struct debug_cm {
    uint64_t conn;
    uint64_t evh;
    uint32_t status;
    uint64_t notify_evh;
    reginfo *reginfo;
    uint32_t skip_first;
    debug_condition **cond_slot;
};

struct known_tty {
    known_tty *next;
    uint32_t bit;
    char *name;
    uint32_t usage_count;
};

struct ttycontainer;

struct debug_condition {
    char *name;
    uint32_t type;
    ttycontainer *ttycontainers;
};

struct debug_instance {
    debug_instance *next;
    uint32_t type;
    debug_value value;
    uint64_t app_data;
    int32_t refcount;
};

struct ttycontainer {
    ttycontainer *next;
    char tty[32];
    uint32_t tty_bit;
    debug_instance *instances;
    pthread_mutex_t lock;
};

struct debug_association {
    debug_association *next;
    debug_condition *condition;
    debug_event *event;
};

struct debug_attached_condition {
    debug_attached_condition *next;
    ttycontainer *ttycontainer;
};

struct debug_sent_condition {
    debug_sent_condition *next;
    char *path;
    uint32_t count;
};

// A condition registration keeps its condition and callback in the slots of a
// flag registration.
inline debug_condition *reg_condition(const reginfo *r) {
    return reinterpret_cast<debug_condition *>(r->events);
}
inline void reg_set_condition(reginfo *r, debug_condition *c) {
    r->events = reinterpret_cast<debug_event *>(c);
}
// The detour through void(*)(void) is the sanctioned way to store one function
// pointer type in another's slot; it is always called through its own type.
inline debug_condition_callback reg_condition_callback(const reginfo *r) {
    return reinterpret_cast<debug_condition_callback>(
        reinterpret_cast<void (*)(void)>(r->request_callback));
}
inline void reg_set_condition_callback(reginfo *r, debug_condition_callback cb) {
    r->request_callback =
        reinterpret_cast<debug_request_callback>(reinterpret_cast<void (*)(void)>(cb));
}

// Severities of the library's messages.
inline constexpr int LOG_ABORT = 0;
inline constexpr int LOG_CORRUPT = 3;
inline constexpr int LOG_NOMEM = 4;
inline constexpr int LOG_TRACE = 6;
inline constexpr int LOG_FAIL = 7;

// Default terminal of local settings.
inline constexpr const char *DEBUG_DEFAULT_TTY = "con0_0_0";

// ---------------------------------------------------------------------------
// Registration (registry.cc)

extern int debug_trace;
extern int debug_snapshot;
extern int32_t debug_pid;                 // 0 = identity not filled yet
extern char debug_proc_name[257];
extern uint32_t debug_job_id;
extern const char *const excluded_process_prefixes[5];

// Fills debug_pid, debug_proc_name and debug_job_id once.
void debug_fill_identity(void);
void debug_insert_reginfo(reginfo **head, reginfo *r);
void debug_setup_generic(void);

// ---------------------------------------------------------------------------
// System-database binding (sysdb_bind.cc)

extern int sysdb_present;
extern const char *const debug_retry_reasons[6];

// Presence test: once the file was readable it stays present.
bool debug_sysdb_is_present(void);
// Connect worker of a flag registration (ctx: its debug_cm).
int32_t debug_registration(void *cm);
uint32_t debug_sysdb_register(reginfo *r, uint64_t evh);
void debug_sysdb_unregister(reginfo *r);
void debug_sysdb_unbind(uint64_t conn);
uint32_t debug_bind_path(uint64_t *conn, const char *path, uint32_t flags, const char *presence_file);
uint32_t check_for_debug_all(const char *name, debug_event *first);

// ---------------------------------------------------------------------------
// Pending registrations and retries (pending.cc)

typedef int32_t (*debug_connect_worker)(void *cm);
uint32_t create_cm_for_retries(debug_cm *cm, debug_connect_worker worker);
void debug_cm_notify_handler(uint64_t conn, uint32_t event, void *ctx);
void debug_process_pending_registrations(uint64_t evh);

// ---------------------------------------------------------------------------
// Lifecycle and teardown (lifecycle.cc, teardown.cc)

extern const zor_msg_rec zor_msg_rec_debug_verr_register;
uint32_t _cleanup_debugging(void *module, int32_t reason, void *reserved);
uint32_t _init_debugging_verrno(void);
uint32_t debug_cleanup_activelist(const char *path);
uint32_t debug_free_reginfo(reginfo *r, uint32_t list);

// ---------------------------------------------------------------------------
// Requests and known terminals (requests.cc)

extern known_tty *known_ttys;
extern uint32_t known_tty_bits;
extern uint32_t known_tty_count;
// Guards known_ttys and its counts: written by the bit operations, read by
// terminal output. Innermost lock.
extern pthread_rwlock_t known_tty_lock;

uint32_t debug_create_request(debug_event *ev, debug_request **out, const char *tty,
                              uint32_t sysdb_event, uint32_t data_type, void *prev, void *new_value);
int debug_find_request(debug_event *ev, const char *tty, uint32_t type, const debug_value *value,
                       debug_request **found, debug_request **prev);
uint32_t debug_process_request(uint32_t op, debug_event *ev, debug_request *r,
                               debug_request_callback cb);
void debug_free_request(debug_request *r);
uint32_t debug_free_requests_internal(debug_event *ev);

// ---------------------------------------------------------------------------
// Tuple names (tuple.cc)

// The parts of a setting's name, each in the room the item-name rules give.
struct debug_tuple {
    char tty[itemname::kTtyBuf];
    char rack[itemname::kRackBuf];
    char flag[itemname::kFlagBuf];   // the flag path, markers and value taken out
    char proc[itemname::kProcBuf];   // "" = every process
    uint32_t job_id;                 // 0 = every job
};

// Takes a setting's name apart; every field is cleared first. A terminal
// field holding a marker makes the name malformed (DEBUG_ERR_SYSDB).
uint32_t debug_parse_tuple(const char *item, debug_tuple *out);
uint32_t debug_parse_tuple_field(char *work, const char *marker, char *out, uint32_t size,
                                 int *found);

// ---------------------------------------------------------------------------
// Notifications (notify.cc)

extern pthread_mutex_t debug_sysdb_special_lock;
uint32_t debug_handle_notify(sysdb_notification *n, void *ctx);
uint32_t debug_handle_notify_item(uint32_t event, const char *item, void *prev, void *new_value,
                                  uint32_t data_type, reginfo *r);
uint32_t debug_apply_tuple(uint32_t event, const char *flag_path, const char *tty, void *prev,
                           void *new_value, uint32_t data_type, debug_event *first,
                           debug_request_callback cb);

// ---------------------------------------------------------------------------
// Local setting and publication (local_set.cc)

uint32_t debug_set_flag_local(debug_event *ev, uint32_t op, void *value, uint32_t type,
                              const char *tty, debug_request_callback cb, uint32_t immediate);
uint32_t debug_publish_request(uint64_t conn, const char *flag_name, uint32_t op,
                               debug_request *r);

// ---------------------------------------------------------------------------
// flag_info (flag_info.cc)

uint32_t debug_parse_u32(const char *text, uint32_t *out);

// ---------------------------------------------------------------------------
// Flag checks (checkflag.cc)

extern pthread_once_t generic_once;
extern uint32_t generic_once_done;

// ---------------------------------------------------------------------------
// Conditions: registry (cond_registry.cc)

extern pthread_mutex_t debug_sender_lock;
extern debug_condition *debug_interface_condition;
extern debug_condition *debug_ipaddr_condition;
extern debug_condition *debug_username_condition;
extern uint32_t debug_clear_conditions_pending;
extern uint32_t debug_respawn_count;

int32_t debug_register_condition_retries(void *cm);
uint32_t debug_setup_sender(void);
void debug_clear_conditions(void);
// Finds the kind-2 registration whose condition is cond under a read lock of
// debug_registrations_lock (released before returning). On failure *code is
// the lock's code, or DEBUG_ERR_INVALID_ARG after the level-7 message
// "%s: Given handle does not belong to a registered condition" naming fn.
reginfo *debug_find_condition_reginfo(debug_condition *cond, const char *fn, uint32_t *code);

// Conditions: per-terminal values (cond_values.cc)
// Guards every condition's `ttycontainers` list together with the links that
// requests hold to those containers. Taken for writing wherever a container
// is pushed, attached, detached, unlinked or freed and wherever an
// association's links are made; for reading by debug_request_check_assoc,
// which walks container lists without the condition registration's lock.
// Lock order: registration lock -> debug_condition_links_lock ->
// debug_associations_lock -> debug_event lock -> ttycontainer lock.
// (cond_values.cc)
extern pthread_rwlock_t debug_condition_links_lock;

// debug_request_check_assoc for a caller that already holds
// debug_condition_links_lock (for reading or writing). A caller that wants a
// new request and its links to appear atomically for the condition side holds
// the lock from before this call until the request is on its event's list.
uint32_t debug_request_check_assoc_held(debug_event *ev, debug_request *r);
uint32_t debug_add_condition(debug_condition *c, const char *tty, void *cell,
                             debug_condition_callback cb);
uint32_t debug_delete_condition(debug_condition *c, const char *tty, void *cell,
                                debug_condition_callback cb);
uint32_t debug_add_instance(void *cell, uint32_t type, debug_instance **head, uint64_t app_data);
uint32_t debug_find_instance(debug_instance *head, const void *cell, uint32_t type,
                             debug_instance **out, debug_instance **prev);
void debug_free_one_ttycontainer(ttycontainer *tc);
// debug_free_one_ttycontainer once no flag check can reach tc any more
// (after the caller's next rcu_reclaim, rcu.h).
void debug_retire_ttycontainer(ttycontainer *tc);

// Conditions: associations and matching (cond_assoc.cc)
extern debug_association *debug_associations;
extern pthread_rwlock_t debug_associations_lock;
// Called inside a flag check's read-side section (rcu.h); takes no lock.
uint32_t debug_condition_compare(debug_attached_condition *links, void *data, uint32_t data_type,
                                 debug_filter_fn filter);
uint32_t debug_update_condition(uint32_t event, const char *tty, void *prev, void *new_value,
                                uint32_t data_type, reginfo *r);
uint32_t debug_check_assoc(uint32_t op, debug_condition *c, ttycontainer *tc);

// Conditions: publishing (cond_publish.cc)
extern debug_sent_condition *debug_sent_conditions;
extern pthread_rwlock_t debug_sent_conditions_lock;
uint32_t debug_set_condition_local(uint32_t op, const char *name, debug_condition *cond,
                                   void *value, uint32_t type, const char *tty, uint32_t write);
uint32_t debug_sysdb_update(uint32_t op, const char *item, const void *value, uint32_t data_type,
                            uint32_t length);
debug_sent_condition *debug_find_sent_condition(const char *path);
uint32_t debug_insert_sent_condition(const char *path, uint32_t op, debug_sent_condition *rec);

}  // extern "C"

#endif
