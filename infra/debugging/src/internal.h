// Internal records, process-wide state and the calls between subsystems.
//
// Each subsystem's state is defined in its own source file and declared here
// once. Lock order (outermost first):
//   reg_lock -> reginfo lock -> debug_registrations_lock (try) -> debug_connid_lock
//   reginfo lock -> debug_condition_links_lock -> debug_associations_lock
//     -> debug_event lock -> ttycontainer lock
//   known_tty_lock is innermost: nothing else is taken while it is held.
// Flag checks and prints take none of these: they read inside RCU read-side
// sections (rcu.h).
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

// A request's terminal (public record) has the room of a parsed one.
static_assert(sizeof(debug_request::tty) == itemname::kTtyBuf, "one room for a terminal's name");

// One registration: of a process's flags (REG_KIND_FLAGS, debug_register)
// or of a condition (REG_KIND_CONDITION, the condition registry). Zero-filled
// on the heap, owned by the list that holds it (debug_registrations or
// pending_debug_registrations), freed only by debug_free_reginfo.
struct reginfo {
    reginfo *next;                       // link within its list
    uint32_t kind;                       // REG_KIND_*; teardown searches look at flags only
    char *name;                          // owned: path less "/debug/", ends in "/"; the item
                                         // path notifications are registered under
    uint32_t admin;                      // 1: the admin plane (g_connid_ADMIN, g_path_ADMIN)
    debug_cm *cm;                        // owned retry record; null until one is made
    debug_event *events;                 // first event of the chain; kind 2: the
                                         // debug_condition (see reg_condition)
    uint64_t connid;                     // sysdb connection in use; 0 = none
    uint32_t notify_handle;              // of the notification registration, to unregister
    debug_request_callback request_callback;  // the caller's, may be null; kind 2: a
                                              // debug_condition_callback
    uint32_t state;                      // SYSDB_REGISTERED | ON_ACTIVE_LIST
    pthread_mutex_t lock;                // the events' request lists and the sysdb state:
                                         // worker, notifications, flag setting, conditions
    pthread_mutex_t reg_lock;            // serialises registration steps: register, pending
                                         // processing, teardown
    uint32_t own_conn;                   // 1: connid was bound for this record alone (kind 2);
                                         // the connection-loss handler unbinds it
    uint32_t freed;                      // 1: unlinked for freeing; the worker and the
                                         // connection-loss handler leave it alone
};

// The retry record of one registration: the event connection whose connect
// callback (the worker) makes the registration, retried after failures.
// Owned by its reginfo through cm and freed with it.
struct debug_cm {
    uint64_t conn;                       // the event connection made for the registration
    uint64_t evh;                        // event manager the connection runs on
    uint32_t status;                     // last failure of the worker: CM_STATUS_LOCAL_FAILURE
                                         // (lock, bind, skip) or a sysdb code; 0 when made
    uint64_t notify_evh;                 // event manager the notifications are delivered on
    reginfo *reginfo;                    // the registration served
    uint32_t skip_first;                 // 1: the first call only fails, so that the first
                                         // real attempt is a retry (debug_defer_connect)
    debug_condition **cond_slot;         // condition registry only: where the handle goes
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
    char tty[itemname::kTtyBuf];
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
// Serialises the bit operations' changes of known_ttys and its counts.
// Innermost lock. Terminal output reads the table without it (rcu.h).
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
    uint32_t rate;                   // lines per second; 0 = no limit named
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
// debug_apply_tuple with the setting's rate limit (0: none named).
uint32_t debug_apply_tuple_rated(uint32_t event, const char *flag_path, const char *tty,
                                 void *prev, void *new_value, uint32_t data_type,
                                 debug_event *first, debug_request_callback cb, uint32_t rate);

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
// Conditions: the state and calls of the five condition subsystems are in
// cond_internal.h. The flag side needs only this one:

// Matches a request's attached conditions against a value (cond_assoc.cc).
// Called inside a flag check's read-side section (rcu.h); takes no lock.
uint32_t debug_condition_compare(debug_attached_condition *links, void *data, uint32_t data_type,
                                 debug_filter_fn filter);

}  // extern "C"

#endif
