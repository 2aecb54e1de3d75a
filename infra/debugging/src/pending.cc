// Pending registrations and retries: a registration that could not finish in
// debug_register waits on the pending list until a handle is known; then it
// gets a retry record and an event connection whose connect callback is the
// worker, which the event-connection service calls until it succeeds.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc.h"
#include "guard.h"
#include "internal.h"
#include "list.h"
#include "pending.h"
#include "sysdb_bind.h"

namespace {

constexpr const char *PENDING_FN = "debug_process_pending_registrations";
constexpr const char *NOTIFY_FN = "debug_cm_notify_handler";

// Stops a retry record's event connection. After true no callback of it runs
// again, so the record may be freed; false means the service may still hold
// it.
bool stop_connection(debug_cm *cm) {
    if (cm->conn == 0) return true;
    if (event_conn_destroy(cm->conn) != 0) return false;
    cm->conn = 0;
    return true;
}

// The events now belong to the spare: their reginfo points at it, and their
// locks, destroyed with the freed record, are initialised again.
void adopt_events(reginfo *spare) {
    dbg::list_walk(spare->events, [&](debug_event *ev) {
        ev->reginfo = spare;
        memset(static_cast<void *>(&ev->lock), 0, sizeof ev->lock);
        pthread_mutexattr_t attr;
        int err = pthread_mutexattr_init(&attr);
        if (err == 0) {
            err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
            if (err == 0) err = pthread_mutex_init(&ev->lock, &attr);
            pthread_mutexattr_destroy(&attr);
        }
        if (err != 0 && err != EBUSY)
            vo_syslog(LOG_FAIL, "%s: failed to initialize debug event mutex - Error %d(%s)",
                      PENDING_FN, err, strerror(err));
        return true;
    });
}

// One record taken off the pending list, with nolist held for reading.
// Answers true when it is on its way (event connection made, conditions
// registered) and the next pending record may be taken.
bool take_one(reginfo *r, uint64_t evh, dbg::RwGuard &nolist) {
    auto *cm = dbg::alloc_record<debug_cm>();
    if (cm == nullptr) {
        nolist.unlock();
        dbg::pending_put_back(r);
        return false;
    }
    reginfo *spare = dbg::pending_spare_copy(r);
    if (spare == nullptr) {
        nolist.unlock();
        free(cm);
        dbg::pending_put_back(r);
        return false;
    }
    cm->evh = evh;
    cm->notify_evh = evh;
    cm->reginfo = r;
    cm->status = 0;
    cm->skip_first = __atomic_load_n(&override_evh, __ATOMIC_RELAXED) != 0 ? 1 : 0;

    auto reg = dbg::lock(&r->reg_lock, PENDING_FN, __LINE__);
    if (!reg) {
        nolist.unlock();
        free(cm);
        dbg::pending_free_spare(spare);
        dbg::pending_put_back(r);
        return false;
    }
    r->cm = cm;
    uint32_t rc = create_cm_for_retries(cm, debug_registration);
    nolist.unlock();

    if (rc != DEBUG_OK && rc != EVENT_CONN_OPEN_PENDING) {
        bool stopped = cm->conn == 0;  // create_cm_for_retries stops what it made
        if (stopped) {
            r->cm = nullptr;
            free(cm);
        }
        reg.unlock();
        dbg::pending_free_spare(spare);
        vo_syslog(LOG_FAIL, "%s: debug register failed: %s", PENDING_FN, verr_strerror(rc));
        // A connection that could not be stopped may still run the worker,
        // which moves the record onto the active list: it must not be on the
        // pending list too.
        if (stopped) dbg::pending_put_back(r);
        return false;
    }

    rc = debug_register_condition_force(r->events, evh);
    reg.unlock();
    if (rc != DEBUG_OK) {
        dbg::pending_requeue_after_condition_failure(r, spare);
        return false;
    }
    dbg::pending_free_spare(spare);
    return true;
}

}  // namespace

namespace dbg {

reginfo *pending_spare_copy(const reginfo *r) {
    auto *s = alloc_record<reginfo>();
    if (s == nullptr) return nullptr;
    if (r->name != nullptr) {
        s->name = alloc_strdup(r->name);
        if (s->name == nullptr) {
            free(s);
            return nullptr;
        }
    }
    // Fresh locks: the original's may be held right now.
    if (debug_mutex_init(&s->reg_lock, PENDING_FN, __LINE__) != DEBUG_OK) {
        free(s->name);
        free(s);
        return nullptr;
    }
    if (debug_mutex_init(&s->lock, PENDING_FN, __LINE__) != DEBUG_OK) {
        debug_mutex_destroy(&s->reg_lock, PENDING_FN, __LINE__);
        free(s->name);
        free(s);
        return nullptr;
    }
    s->kind = r->kind;
    s->admin = r->admin;
    s->events = r->events;
    s->request_callback = r->request_callback;
    return s;
}

void pending_free_spare(reginfo *spare) {
    if (spare == nullptr) return;
    debug_mutex_destroy(&spare->lock, PENDING_FN, __LINE__);
    debug_mutex_destroy(&spare->reg_lock, PENDING_FN, __LINE__);
    free(spare->name);
    free(spare);
}

void pending_put_back(reginfo *r) {
    auto pending = write_lock(&pending_debug_registrations_lock, PENDING_FN, __LINE__);
    if (!pending) return;
    list_push(&pending_debug_registrations, r);
}

void pending_requeue_after_condition_failure(reginfo *r, reginfo *spare) {
    // The worker first: once the connection is stopped, nothing else moves
    // the record between the lists or registers it.
    if (r->cm != nullptr && !stop_connection(r->cm)) {
        // It keeps running the worker, which completes the registration
        // without the conditions; a copy on the pending list would register
        // the same events twice.
        pending_free_spare(spare);
        return;
    }

    bool active = false;
    AfterUnlock after;
    {
        auto rec = lock(&r->lock, PENDING_FN, __LINE__);
        if (!rec) {
            pending_free_spare(spare);
            return;
        }
        active = (r->state & ON_ACTIVE_LIST) != 0;
        if (active && r->connid != 0) {
            // Ended before the record is freed, and outside its lock, which
            // a notification in flight may be waiting for.
            after.unregister(r->connid, r->notify_handle);
            r->connid = 0;
            r->state &= ~SYSDB_REGISTERED;
        }
    }
    after.run();

    if (!active) {
        // Never reached the active list: the record itself waits again, as
        // it was before this attempt.
        free(r->cm);
        r->cm = nullptr;
        pending_free_spare(spare);
        pending_put_back(r);
        return;
    }
    if (debug_free_reginfo(r, LIST_ACTIVE) != DEBUG_OK) {
        pending_free_spare(spare);
        return;
    }
    adopt_events(spare);
    pending_put_back(spare);
}

}  // namespace dbg

extern "C" {

uint32_t create_cm_for_retries(debug_cm *cm, debug_connect_worker worker) {
    uint64_t conn = 0;
    uint32_t rc = event_conn_create(&conn, cm->evh, worker, cm, dbg::EVENT_CONN_MODE);
    if (rc != 0) return rc;
    cm->conn = conn;
    rc = event_conn_notify(conn, EVENT_CONN_LOST, debug_cm_notify_handler);
    if (rc == 0) {
        rc = event_conn_open(conn);
        if (rc == 0 || rc == EVENT_CONN_OPEN_PENDING) return rc;
    }
    // The caller frees the retry record on failure: the connection must not
    // call the worker with it afterwards.
    stop_connection(cm);
    return rc;
}

void debug_cm_notify_handler(uint64_t conn, uint32_t event, void *ctx) {
    (void)conn;
    (void)event;  // registered for EVENT_CONN_LOST only
    auto *cm = static_cast<debug_cm *>(ctx);
    if (cm == nullptr || cm->reginfo == nullptr) return;
    reginfo *r = cm->reginfo;

    // Declared first so the unbinding runs after both locks are released:
    // unbinding waits for notification callbacks that take record locks.
    dbg::AfterUnlock after;
    auto rec = dbg::lock(&r->lock, NOTIFY_FN, __LINE__);
    if (!rec) return;
    if (r->freed == 1) return;
    dbg::ConnidGuard connid(NOTIFY_FN, __LINE__);
    if (!connid) {
        fputs("\nLock acquire failed for debug_cm_notify_handler\n", stderr);
        return;
    }
    if (r->connid == 0) return;
    if (r->connid == g_connid_LR) {
        after.unbind(g_connid_LR);
        g_connid_LR = 0;
    }
    if (r->connid == g_connid_ADMIN) {
        after.unbind(g_connid_ADMIN);
        g_connid_ADMIN = 0;
    }
    if (r->own_conn == 1) {
        r->own_conn = 0;
        after.unbind(r->connid);
    }
    r->connid = 0;
    r->state &= ~SYSDB_REGISTERED;
}

void debug_process_pending_registrations(uint64_t evh) {
    if (evh == 0) return;
    for (;;) {
        auto nolist = dbg::read_lock(&nolist_debug_registrations_lock, PENDING_FN, __LINE__);
        if (!nolist) return;
        auto pending = dbg::write_lock(&pending_debug_registrations_lock, PENDING_FN, __LINE__);
        if (!pending) return;
        reginfo *r = pending_debug_registrations;
        if (r == nullptr) {
            nolist.unlock();
            pending.unlock();
            return;
        }
        // From here until its event connection exists the record is on no
        // list; nolist held for reading keeps the teardown searches out.
        dbg::list_unlink_after(&pending_debug_registrations, static_cast<reginfo *>(nullptr), r);
        pending.unlock();
        if (!take_one(r, evh, nolist)) return;
    }
}

DEBUG_API uint32_t debug_dll_hook(uint64_t evh) {
    if (evh == 0) return DEBUG_ERR_INVALID_ARG;
    // A plain word that registrations on other threads read.
    __atomic_store_n(&saved_evh, evh, __ATOMIC_RELAXED);
    debug_process_pending_registrations(evh);
    return DEBUG_OK;
}

}  // extern "C"
