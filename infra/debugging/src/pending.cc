// Pending registrations and retries: a registration that could not finish in
// debug_register waits on the pending list until a handle is known; then it
// gets a retry record and an event connection whose connect callback is the
// worker, which the event-connection service calls until it succeeds.
#include <stdio.h>
#include <stdlib.h>

#include "converge.h"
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

// One record taken off the pending list, with nolist held for reading by the
// caller until this returns, so that a teardown never misses the record
// while it is on neither list. Answers true when the record is on its way
// (event connection made, conditions registered) and the next one may be
// taken; a record that is not goes back to the head of the pending list.
bool take_one(reginfo *r, uint64_t evh) {
    auto *cm = dbg::alloc_record<debug_cm>();
    if (cm == nullptr) {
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
        free(cm);
        dbg::pending_put_back(r);
        return false;
    }
    r->cm = cm;
    uint32_t rc = create_cm_for_retries(cm, debug_registration);
    if (rc != DEBUG_OK && rc != EVENT_CONN_OPEN_PENDING) {
        bool stopped = cm->conn == 0;  // create_cm_for_retries stops what it made
        if (stopped) {
            r->cm = nullptr;
            free(cm);
        }
        reg.unlock();
        vo_syslog(LOG_FAIL, "%s: debug register failed: %s", PENDING_FN, verr_strerror(rc));
        // A connection that could not be stopped may still run the worker,
        // which moves the record onto the active list: it must not be on the
        // pending list too.
        if (stopped) dbg::pending_put_back(r);
        return false;
    }

    // Onto the active list now rather than in the worker: once nolist is
    // given back the record must be on a list, or a teardown would miss it
    // and the worker would register it afterwards. If a lock fails here the
    // worker still moves it.
    {
        auto rec = dbg::lock(&r->lock, PENDING_FN, __LINE__);
        if (rec && (r->state & ON_ACTIVE_LIST) == 0) {
            auto active = dbg::write_lock(&debug_registrations_lock, PENDING_FN, __LINE__);
            if (active) {
                debug_insert_reginfo(&debug_registrations, r);
                r->state |= ON_ACTIVE_LIST;
            }
        }
    }

    rc = debug_register_condition_force(r->events, evh);
    reg.unlock();
    if (rc != DEBUG_OK) {
        dbg::pending_undo_after_condition_failure(r);
        return false;
    }
    return true;
}

}  // namespace

namespace dbg {

void pending_put_back(reginfo *r) {
    auto pending = write_lock(&pending_debug_registrations_lock, PENDING_FN, __LINE__);
    if (!pending) return;
    list_push(&pending_debug_registrations, r);
}

void pending_undo_after_condition_failure(reginfo *r) {
    // The worker first: once the connection is stopped, nothing but this
    // call moves the record between the lists or registers it.
    debug_cm *cm = r->cm;
    if (cm != nullptr && !stop_connection(cm)) {
        // It keeps running the worker, which completes the registration
        // without the conditions; on the pending list as well, the record
        // would be registered twice.
        return;
    }

    AfterUnlock after;
    {
        auto rec = lock(&r->lock, PENDING_FN, __LINE__);
        if (!rec) return;
        if ((r->state & ON_ACTIVE_LIST) != 0) {
            auto list = write_lock(&debug_registrations_lock, PENDING_FN, __LINE__);
            if (!list) return;
            list_unlink(&debug_registrations, r);
            r->state &= ~ON_ACTIVE_LIST;
        }
        // The worker's notification registration ends, outside the lock a
        // notification in flight may be waiting for. A registration that
        // debug_register made directly stays: the record waits as it did
        // before this attempt.
        if ((r->state & SYSDB_REGISTERED) != 0) {
            if (r->connid != 0) after.unregister(r->connid, r->notify_handle);
            r->connid = 0;
            r->state &= ~SYSDB_REGISTERED;
        }
    }
    after.run();

    r->cm = nullptr;
    free(cm);
    pending_put_back(r);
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
    if (cm == nullptr) return;
    // Cleared by a teardown whose event connection could not be stopped.
    reginfo *r = __atomic_load_n(&cm->reginfo, __ATOMIC_ACQUIRE);
    if (r == nullptr) return;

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
    // What it published about itself goes again to the store it meets next.
    dbg::mark_local_for_republish(r);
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
        // From here until its registration step is done the record is on no
        // list, or back on one after a failure; nolist held for reading
        // keeps the teardown searches out meanwhile.
        dbg::list_unlink_after(&pending_debug_registrations, static_cast<reginfo *>(nullptr), r);
        pending.unlock();
        if (!take_one(r, evh)) return;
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
