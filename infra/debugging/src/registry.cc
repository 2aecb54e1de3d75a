// Registration records and debug_register: a process's chain of debug events
// becomes one reginfo on the active list (with an event connection whose
// worker binds it to the sysdb) or on the pending list (until an event
// manager is known or the active list is free).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "alloc.h"
#include "guard.h"
#include "internal.h"
#include "list.h"
#include "registry.h"
#include "test_hooks.h"
#include "sysdb_bind.h"

extern "C" {

DEBUG_API reginfo *debug_registrations = nullptr;
DEBUG_API pthread_rwlock_t debug_registrations_lock = PTHREAD_RWLOCK_INITIALIZER;
DEBUG_API reginfo *pending_debug_registrations = nullptr;
DEBUG_API pthread_rwlock_t pending_debug_registrations_lock = PTHREAD_RWLOCK_INITIALIZER;
DEBUG_API pthread_rwlock_t nolist_debug_registrations_lock = PTHREAD_RWLOCK_INITIALIZER;
DEBUG_API pthread_mutex_t debug_connid_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
DEBUG_API uint64_t g_connid_ADMIN = 0;
DEBUG_API uint64_t g_connid_LR = 0;
DEBUG_API char g_path_ADMIN[256] = ITEMNAME_ADMIN_ROOT;
DEBUG_API char g_path_LR[256] = ITEMNAME_LR_ROOT;
DEBUG_API uint64_t saved_evh = 0;
DEBUG_API uint64_t override_evh = 0;
DEBUG_API uint64_t defer_connect_evh = 0;
DEBUG_API debug_event debug_generic_event =
    DEBUG_EVENT_INIT("generic", DEBUG_TYPE_BOOLEAN | DEBUG_FLAG_DEBUG_ALL);

int debug_trace = 0;
int debug_snapshot = 0;
int32_t debug_pid = 0;
char debug_proc_name[257] = "";
uint32_t debug_job_id = 0;

// Infrastructure processes that serve the debugging machinery itself (the
// sysdb servers among them) never register: they would wait on themselves.
const char *const excluded_process_prefixes[5] = {
    "sysdb_svr_local", "sysdb_svr_shared", "sysdb_mc", "dllmgr", "sysmgr",
};

}  // extern "C"

namespace {

constexpr const char *REGISTER_FN = "debug_register";

// Every registration of a platform of this type is an admin-plane one.
constexpr uint32_t PLATFORM_TYPE_ADMIN_ONLY = 4;
// The plane argument that asks for the admin plane.
constexpr int32_t PLANE_ADMIN = -1;

// Flags that debug_init_event accepts: the value types and "debug all".
constexpr uint32_t INIT_EVENT_FLAGS = DEBUG_TYPE_MASK | DEBUG_FLAG_DEBUG_ALL;

// debug_fill_identity serialises concurrent first fills; debug_pid, stored
// last with release order, tells readers that the other two are ready.
pthread_mutex_t identity_lock = PTHREAD_MUTEX_INITIALIZER;

std::atomic<uint32_t> mutex_fail_countdown{0};
std::atomic<int> mutex_fail_err{0};

// The error a test asked the current mutex initialisation to fail with.
int injected_mutex_error() {
    uint32_t n = mutex_fail_countdown.load(std::memory_order_relaxed);
    while (n != 0) {
        if (mutex_fail_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
            return n == 1 ? mutex_fail_err.load(std::memory_order_relaxed) : 0;
    }
    return 0;
}

// A record lock, initialised as debug_mutex_init does (recursive).
uint32_t init_record_mutex(pthread_mutex_t *m, uint32_t line) {
    if (int err = injected_mutex_error()) {
        vo_syslog(LOG_FAIL, "%s:%d: failed to initialize mutex - Error %d(%s)", REGISTER_FN,
                  static_cast<int>(line), err, strerror(err));
        return DEBUG_ERR_LOCK;
    }
    return debug_mutex_init(m, REGISTER_FN, line);
}

int trace_on() { return __atomic_load_n(&debug_trace, __ATOMIC_RELAXED); }

bool process_excluded() {
    debug_fill_identity();
    for (const char *prefix : excluded_process_prefixes)
        if (strncmp(debug_proc_name, prefix, strlen(prefix)) == 0) return true;
    return false;
}

// The event-manager handle a registration uses; 0 when none is known.
uint64_t resolve_handle(uint64_t evh) {
    uint64_t forced = __atomic_load_n(&override_evh, __ATOMIC_RELAXED);
    if (forced != 0) {
        __atomic_store_n(&saved_evh, forced, __ATOMIC_RELAXED);
        return forced;
    }
    if (evh != 0) {
        __atomic_store_n(&saved_evh, evh, __ATOMIC_RELAXED);
        return evh;
    }
    return event_manager_handle(__atomic_load_n(&saved_evh, __ATOMIC_RELAXED));
}

// Drops the references of the events to r, which is going away unregistered.
void disown_events(reginfo *r) {
    dbg::list_walk(r->events, [&](debug_event *ev) {
        if (ev->reginfo == r) ev->reginfo = nullptr;
        return true;
    });
}

// Frees a record that never reached a list.
void discard_record(reginfo *r) {
    disown_events(r);
    debug_mutex_destroy(&r->lock, REGISTER_FN, __LINE__);
    debug_mutex_destroy(&r->reg_lock, REGISTER_FN, __LINE__);
    free(r->name);
    free(r);
}

// Ties every event of the chain to r and gives it a fresh lock.
uint32_t adopt_events(reginfo *r) {
    int failed = 0;
    dbg::list_walk(r->events, [&](debug_event *ev) {
        ev->reginfo = r;
        int err = dbg::init_event_mutex(&ev->lock);
        if (err != 0 && err != EBUSY) {
            failed = err;
            return false;
        }
        return true;
    });
    if (failed == 0) return DEBUG_OK;
    vo_syslog(LOG_FAIL, "%s: failed to initialize debug event mutex - Error %d(%s)", REGISTER_FN,
              failed, strerror(failed));
    return DEBUG_ERR_EVENT_MUTEX;
}

// Undoes a registration whose first steps failed after it reached the
// active list. The record itself is named, not its path: another
// registration of the same path must not be freed in its place.
void undo_active(reginfo *r) { debug_free_reginfo(r, LIST_ACTIVE); }

// Step for a record that made the active list: its retry record and event
// connection, then whatever waits on the pending list and the conditions of
// its events. Entered with reg_lock held; releases it.
uint32_t register_active(reginfo *r, debug_event *first, uint64_t evh) {
    auto *cm = dbg::alloc_record<debug_cm>();
    if (cm == nullptr) {
        debug_mutex_unlock(&r->reg_lock, REGISTER_FN, __LINE__);
        undo_active(r);
        return DEBUG_ERR_NOMEM;
    }
    cm->evh = evh;
    cm->notify_evh = evh;
    cm->reginfo = r;
    cm->status = 0;
    cm->skip_first = __atomic_load_n(&defer_connect_evh, __ATOMIC_RELAXED) != 0 ? 1 : 0;
    r->cm = cm;
    uint32_t rc = create_cm_for_retries(cm, debug_registration);
    debug_mutex_unlock(&r->reg_lock, REGISTER_FN, __LINE__);
    // From here another thread may tear the record down: it is only named
    // again to undo it, which finds it gone if so.
    if (rc != DEBUG_OK && rc != EVENT_CONN_OPEN_PENDING) {
        vo_syslog(LOG_FAIL, "%s: debug register failed: %s", REGISTER_FN, verr_strerror(rc));
        undo_active(r);
        return rc;
    }
    debug_process_pending_registrations(evh);
    rc = debug_register_condition_force(first, evh);
    if (rc != DEBUG_OK) undo_active(r);
    return rc;
}

// Step for a pending record without any handle: registered directly on the
// plane's shared connection, with no event connection. Entered with reg_lock
// held; releases it.
uint32_t register_direct(reginfo *r) {
    int err = dbg::connid_lock_take(REGISTER_FN, __LINE__);
    if (err != 0) {
        debug_mutex_unlock(&r->reg_lock, REGISTER_FN, __LINE__);
        return static_cast<uint32_t>(err);
    }
    uint64_t *shared = r->admin ? &g_connid_ADMIN : &g_connid_LR;
    const char *bind_path = r->admin ? g_path_ADMIN : g_path_LR;
    if (*shared == 0) {
        uint64_t fresh = 0;
        if (debug_bind_path(&fresh, bind_path, SYSDB_BIND_SHARED, sysdb_presence_file()) !=
            DEBUG_OK) {
            // Stays pending; the worker binds once a handle is known.
            dbg::connid_lock_release(REGISTER_FN, __LINE__);
            debug_mutex_unlock(&r->reg_lock, REGISTER_FN, __LINE__);
            return DEBUG_OK;
        }
        if (*shared != 0)
            debug_sysdb_unbind(fresh);
        else
            *shared = fresh;
    }
    r->connid = *shared;
    if (debug_sysdb_is_present())
        _sysdb_register_notification(r->connid, r->name, dbg::SYSDB_NOTIFY_EVENTS,
                                     dbg::SYSDB_NOTIFY_SCOPE, debug_handle_notify, 0, 0, r,
                                     SYSDB_DELIVER_THREAD, &r->notify_handle);
    dbg::connid_lock_release(REGISTER_FN, __LINE__);
    debug_mutex_unlock(&r->reg_lock, REGISTER_FN, __LINE__);
    return DEBUG_OK;
}

}  // namespace

namespace dbg {

void normalise_path(const char *path, char (&out)[DEBUG_PATH_MAX + 1]) {
    size_t len = strlen(path);
    bool slash = len > 0 && path[len - 1] == '/';
    snprintf(out, sizeof out, "%s%s", path, slash ? "" : "/");
}

int init_event_mutex(pthread_mutex_t *m) {
    memset(static_cast<void *>(m), 0, sizeof(*m));
    if (int err = injected_mutex_error()) return err;
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) return err;
    err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    if (err == 0) err = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return err;
}

}  // namespace dbg

extern "C" {

void debug_test_fail_mutex_init(uint32_t nth, int err) {
    mutex_fail_err.store(err, std::memory_order_relaxed);
    mutex_fail_countdown.store(err != 0 ? nth : 0, std::memory_order_relaxed);
}

void debug_fill_identity(void) {
    if (__atomic_load_n(&debug_pid, __ATOMIC_ACQUIRE) != 0) return;
    // Without the lock two fills would store the same values anyway.
    auto g = dbg::lock(&identity_lock, "debug_fill_identity", __LINE__);
    if (__atomic_load_n(&debug_pid, __ATOMIC_RELAXED) != 0) return;
    char path[256] = "";
    uint32_t rc = procfs_get_name(getpid(), path, sizeof path);
    if (rc != DEBUG_OK && rc != SYSMGR_ERR_TOO_SMALL) path[0] = '\0';
    path[sizeof path - 1] = '\0';
    const char *slash = strrchr(path, '/');
    const char *base = slash != nullptr ? slash + 1 : path;
    size_t n = strnlen(base, sizeof debug_proc_name - 1);
    memmove(debug_proc_name, base, n);
    debug_proc_name[n] = '\0';
    uint32_t job = 0;
    if (sysmgr_get_job_id(&job) != DEBUG_OK) job = 0;
    debug_job_id = job;
    __atomic_store_n(&debug_pid, static_cast<int32_t>(getpid()), __ATOMIC_RELEASE);
}

void debug_insert_reginfo(reginfo **head, reginfo *r) { dbg::list_append(head, r); }

DEBUG_API uint32_t debug_init_event(debug_event *ev, debug_event *first, uint64_t user_data,
                                    void *unused, const char *name, uint32_t flags) {
    (void)unused;
    if (ev == nullptr || first == nullptr || name == nullptr || flags == 0 ||
        (flags & ~INIT_EVENT_FLAGS) != 0)
        return DEBUG_ERR_INVALID_ARG;
    if (first != ev && ((first->flags & ~INIT_EVENT_FLAGS) != 0 || first->name == nullptr))
        return DEBUG_ERR_INVALID_ARG;
    // Looked for before anything changes: preparing an event that is already
    // linked would cut the chain behind it.
    if (first != ev && dbg::list_find(first->next, [&](debug_event *e) { return e == ev; })) {
        vo_syslog(LOG_CORRUPT, "%s %d Duplicate entry in event list", "debug_init_event",
                  __LINE__);
        return DEBUG_ERR_INVALID_ARG;
    }

    int err = dbg::init_event_mutex(&ev->lock);
    if (err == EBUSY) return DEBUG_OK;
    if (err != 0) {
        vo_syslog(LOG_FAIL, "%s: failed to initialize debug event mutex - Error %d (%s)",
                  "debug_init_event", err, strerror(err));
        return DEBUG_ERR_EVENT_MUTEX;
    }
    ev->next = nullptr;
    ev->requests = nullptr;
    ev->user_data = user_data;
    ev->name = name;
    ev->flags = flags;
    ev->reginfo = nullptr;
    if (first == ev) return DEBUG_OK;
    debug_event *head = first;
    dbg::list_append(&head, ev);
    return DEBUG_OK;
}

DEBUG_API uint32_t debug_register(const char *path, debug_event *first, uint64_t evh,
                                  void *unused1, void *unused2, debug_request_callback cb,
                                  int32_t plane) {
    (void)unused1;
    (void)unused2;
    if (process_excluded()) return DEBUG_OK;
    if (path == nullptr) return DEBUG_ERR_INVALID_ARG;
    if (trace_on())
        vo_syslog(LOG_TRACE, "pid= %d %s \"%s\", evh=%p", debug_pid, REGISTER_FN, path,
                  reinterpret_cast<void *>(evh));
    if (strncmp(path, dbg::DEBUG_ROOT, dbg::DEBUG_ROOT_LEN) != 0 || first == nullptr)
        return DEBUG_ERR_INVALID_ARG;

    char norm[dbg::DEBUG_PATH_MAX + 1];
    dbg::normalise_path(path, norm);
    bool admin = platform_get_type() == PLATFORM_TYPE_ADMIN_ONLY || plane == PLANE_ADMIN;
    uint64_t handle = resolve_handle(evh);

    auto *r = dbg::alloc_record<reginfo>();
    if (r == nullptr) return DEBUG_ERR_NOMEM;
    if (init_record_mutex(&r->reg_lock, __LINE__) != DEBUG_OK) {
        free(r);
        return DEBUG_ERR_LOCK;
    }
    if (init_record_mutex(&r->lock, __LINE__) != DEBUG_OK) {
        debug_mutex_destroy(&r->reg_lock, REGISTER_FN, __LINE__);
        free(r);
        return DEBUG_ERR_LOCK;
    }
    r->kind = REG_KIND_FLAGS;
    r->next = nullptr;
    r->freed = 0;
    debug_fill_identity();
    r->name = dbg::alloc_strdup(norm + dbg::DEBUG_ROOT_LEN);
    if (r->name == nullptr) {
        discard_record(r);
        return DEBUG_ERR_NOMEM;
    }
    r->admin = admin ? 1 : 0;
    r->events = first;
    if (uint32_t rc = adopt_events(r); rc != DEBUG_OK) {
        discard_record(r);
        return rc;
    }
    r->request_callback = cb;
    r->connid = 0;
    r->state &= ~ON_ACTIVE_LIST;

    if (uint32_t rc = debug_mutex_lock(&r->reg_lock, REGISTER_FN, __LINE__); rc != DEBUG_OK) {
        discard_record(r);
        return rc;
    }
    if (handle != 0) {
        // Never waits for the active list while holding reg_lock: a busy
        // list sends the record to the pending one.
        auto active = dbg::try_write_lock(&debug_registrations_lock, REGISTER_FN, __LINE__);
        if (active) {
            debug_insert_reginfo(&debug_registrations, r);
            r->state |= ON_ACTIVE_LIST;
            active.unlock();
            if (trace_on())
                vo_syslog(LOG_TRACE, "pid= %d %s \"%s\", evh=%p, %p info_comp", debug_pid,
                          REGISTER_FN, path, reinterpret_cast<void *>(handle),
                          static_cast<void *>(r));
            return register_active(r, first, handle);
        }
    }

    reginfo *pending_head = nullptr;
    {
        auto pending = dbg::write_lock(&pending_debug_registrations_lock, REGISTER_FN, __LINE__);
        if (!pending) {
            debug_mutex_unlock(&r->reg_lock, REGISTER_FN, __LINE__);
            discard_record(r);
            return pending.code();
        }
        debug_insert_reginfo(&pending_debug_registrations, r);
        pending_head = pending_debug_registrations;
    }
    if (trace_on())
        vo_syslog(LOG_TRACE, "pid= %d %s \"%s\", evh=%p, %p pending", debug_pid, REGISTER_FN,
                  path, reinterpret_cast<void *>(handle), static_cast<void *>(pending_head));
    if (handle == 0) return register_direct(r);
    debug_mutex_unlock(&r->reg_lock, REGISTER_FN, __LINE__);
    debug_process_pending_registrations(handle);
    return DEBUG_OK;
}

DEBUG_API uint32_t debug_register_admin(const char *path, debug_event *first, uint64_t evh,
                                        void *unused1, void *unused2, debug_request_callback cb) {
    // Callers of the admin entry never look at the outcome.
    debug_register(path, first, evh, unused1, unused2, cb, PLANE_ADMIN);
    return DEBUG_OK;
}

DEBUG_API void debug_get_snapshot(void) { __atomic_store_n(&debug_snapshot, 1, __ATOMIC_RELAXED); }

void debug_setup_generic(void) {
    uint32_t rc = debug_register("/debug/generic/", &debug_generic_event, 0, nullptr, nullptr,
                                 nullptr, 0);
    if (rc != DEBUG_OK && rc != DEBUG_INFO_REGISTERED && rc != DEBUG_INFO_REG_PENDING)
        vo_syslog(LOG_FAIL, "%s: debug_register failed: %s", "debug_setup_generic",
                  verr_strerror(rc));
}

}  // extern "C"
