// Binding a registration to the system database: the connect worker of a
// flag registration, notification (un)registration, the presence test and
// the "debug all" items.
//
// The worker runs on the event loop of the registration's event connection
// and is called again after every failure, so each failure leaves the record
// in a state from which the next call starts cleanly.
#include <errno.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include "catalog.h"
#include "converge.h"
#include "guard.h"
#include "internal.h"
#include "list.h"
#include "sysdb_bind.h"

extern "C" {

// Once the presence file was readable the sysdb stays present. A plain word
// in spirit: read and set with relaxed atomics so concurrent tests of the
// file are harmless.
int sysdb_present = 0;

const char *const debug_retry_reasons[6] = {
    "skipping registration first time",
    "trylock failed for updating debug_registrations",
    "sysdb_bind",
    "conn_to_coid",
    "trylock failed for syncing to sysdb",
    "sysdb_register_notification",
};

}  // extern "C"

namespace {

// Indexes of debug_retry_reasons.
enum Reason : uint32_t {
    REASON_SKIP = 0,
    REASON_LOCK = 1,
    REASON_BIND = 2,
    REASON_COID = 3,
    REASON_SYNC = 4,  // no step reports it
    REASON_REGISTER = 5,
};

// Bounds of one publication walk.
constexpr size_t MAX_WALK_EVENTS = 501;
constexpr size_t MAX_WALK_REQUESTS = 501;

constexpr const char *WORKER = "debug_registration";

bool presence_test(const char *file) {
    if (__atomic_load_n(&sysdb_present, __ATOMIC_RELAXED) != 0) return true;
    if (file == nullptr || access(file, R_OK) != 0) return false;
    __atomic_store_n(&sysdb_present, 1, __ATOMIC_RELAXED);
    return true;
}

int thread_id() { return static_cast<int>(gettid()); }

const char *record_name(const reginfo *r) { return r->name != nullptr ? r->name : ""; }

// Writes the requests still marked for publication. Runs under the record's
// lock and debug_connid_lock; each event's list is walked under its own lock.
void publish_marked(reginfo *r) {
    size_t requests_left = MAX_WALK_REQUESTS;
    dbg::Walk events = dbg::list_walk(
        r->events,
        [&](debug_event *ev) {
            auto g = dbg::lock(&ev->lock, WORKER, __LINE__);
            if (!g) return false;
            if (ev->requests == nullptr) return true;
            if (requests_left == 0) {
                vo_syslog(LOG_CORRUPT, "Max request reached\n");
                return false;
            }
            dbg::Walk reqs = dbg::list_walk(
                ev->requests,
                [&](debug_request *q) {
                    --requests_left;
                    if (q->publish == 0) return true;
                    if (debug_publish_request(r->connid, ev->name, DEBUG_OP_ADD, q) != 0)
                        return false;  // still marked: the next run tries again
                    q->publish = 0;
                    return true;
                },
                requests_left);
            switch (reqs) {
            case dbg::Walk::done: return true;
            case dbg::Walk::stopped: return false;
            case dbg::Walk::self_loop:
                vo_syslog(LOG_CORRUPT, "Corruption happened, avoided infinite loop of request\n");
                return false;
            case dbg::Walk::limit:
                vo_syslog(LOG_CORRUPT, "Max request reached\n");
                return false;
            }
            return false;
        },
        MAX_WALK_EVENTS);
    if (events == dbg::Walk::self_loop)
        vo_syslog(LOG_CORRUPT, "Corruption happened, avoided infinite loop of events\n");
    else if (events == dbg::Walk::limit)
        vo_syslog(LOG_CORRUPT, "Max events reached\n");
}

// The worker from the record's lock on; answers the connection id, or -1 with
// *reason. Unbinding and unregistering are left to `after`, which runs once
// both locks are released.
int32_t register_locked(debug_cm *cm, reginfo *r, uint32_t *reason, dbg::AfterUnlock &after) {
    auto rec = dbg::lock(&r->lock, WORKER, __LINE__);
    if (!rec) {
        cm->status = dbg::CM_STATUS_LOCAL_FAILURE;
        *reason = REASON_LOCK;
        return -1;
    }
    if (r->freed == 1) {
        *reason = REASON_SKIP;
        return -1;
    }

    if ((r->state & ON_ACTIVE_LIST) == 0) {
        // Never wait for the active list: a busy lock is retried later.
        auto list = dbg::try_write_lock(&debug_registrations_lock, WORKER, __LINE__);
        if (!list) {
            cm->status = dbg::CM_STATUS_LOCAL_FAILURE;
            cm->skip_first = 0;
            *reason = REASON_LOCK;
            return -1;
        }
        debug_insert_reginfo(&debug_registrations, r);
        list.unlock();
        r->state |= ON_ACTIVE_LIST;
    }

    dbg::ConnidGuard connid(WORKER, __LINE__);
    if (!connid) {
        cm->status = dbg::CM_STATUS_LOCAL_FAILURE;
        cm->skip_first = 0;
        *reason = REASON_LOCK;
        return -1;
    }

    uint64_t *shared = r->admin == 1 ? &g_connid_ADMIN : &g_connid_LR;
    const char *bind_path = r->admin == 1 ? g_path_ADMIN : g_path_LR;
    if (*shared == 0) {
        uint64_t fresh = 0;
        if (debug_bind_path(&fresh, bind_path, SYSDB_BIND_SHARED, sysdb_presence_file()) != 0) {
            cm->status = dbg::CM_STATUS_LOCAL_FAILURE;
            *reason = REASON_BIND;
            return -1;
        }
        if (*shared != 0)
            after.unbind(fresh);
        else
            *shared = fresh;
    }

    // A notification registration the record still holds on another
    // connection (made directly by debug_register, or on a shared connection
    // that has since been replaced) would deliver beside the new one and
    // outlive the record: it ends once the locks are released.
    if (r->connid != 0 && (r->connid != *shared || (r->state & SYSDB_REGISTERED) == 0)) {
        after.unregister(r->connid, r->notify_handle);
        r->state &= ~SYSDB_REGISTERED;
    }

    r->connid = *shared;
    int32_t coid = -1;
    uint32_t rc = sysdb_conn_to_coid(r->connid, &coid);
    if (rc != 0) {
        cm->status = rc;
        // A shared connection the sysdb lost or no longer knows never works
        // again: the next attempt binds a new one. Only a lost one is still
        // there to release.
        if ((rc == SYSDB_ERR_CONN_LOST || rc == SYSDB_ERR_UNKNOWN_CONN) && *shared == r->connid) {
            *shared = 0;
            if (rc == SYSDB_ERR_CONN_LOST) after.unbind(r->connid);
        }
        r->connid = 0;
        *reason = REASON_COID;
        return -1;
    }

    if (debug_trace)
        vo_syslog(LOG_TRACE, "pid= %d tid= %d %s returning \"%s\", coid = %d", getpid(),
                  thread_id(), WORKER, record_name(r), coid);

    publish_marked(r);

    if ((r->state & SYSDB_REGISTERED) == 0) {
        r->state |= SYSDB_REGISTERED;
        rc = debug_sysdb_register(r, cm->notify_evh);
        if (rc != 0) {
            r->state &= ~SYSDB_REGISTERED;
            r->connid = 0;
            cm->status = rc;
            *reason = REASON_REGISTER;
            return -1;
        }
    }

    check_for_debug_all(r->name, r->events);
    debug_catalog_publish(r);
    return coid;
}

}  // namespace

namespace dbg {

int connid_lock_take(const char *fn, uint32_t line) {
    int err = pthread_mutex_trylock(&debug_connid_lock);
    if (err == EBUSY) {
        ptd_set_mutex_block(&debug_connid_lock, fn, line);
        err = pthread_mutex_lock(&debug_connid_lock);
        ptd_unset_mutex_block();
    }
    return err;
}

void connid_lock_release(const char *fn, uint32_t line) {
    debug_mutex_unlock(&debug_connid_lock, fn, line);
}

void AfterUnlock::run() {
    if (unreg_conn_ != 0) {
        // Also on a lost connection this ends the registration and waits for
        // a notification of it in flight; the answer is of no use here.
        if (debug_sysdb_is_present()) sysdb_notification_unregister(unreg_conn_, unreg_handle_);
        unreg_conn_ = 0;
    }
    for (int i = 0; i < n_unbind_; i++)
        if (debug_sysdb_is_present()) debug_sysdb_unbind(unbind_[i]);
    n_unbind_ = 0;
}

}  // namespace dbg

extern "C" {

bool debug_sysdb_is_present(void) { return presence_test(sysdb_presence_file()); }

int32_t debug_registration(void *ctx) {
    auto *cm = static_cast<debug_cm *>(ctx);
    if (cm == nullptr) return -1;
    // Cleared by a teardown whose event connection could not be stopped.
    reginfo *r = __atomic_load_n(&cm->reginfo, __ATOMIC_ACQUIRE);
    if (r == nullptr) return -1;

    if (debug_trace)
        vo_syslog(LOG_TRACE, "pid= %d tid= %d %s \"%s\", ctx= %p, evh= %p", getpid(), thread_id(),
                  WORKER, record_name(r), ctx, reinterpret_cast<void *>(cm->notify_evh));

    uint32_t reason = REASON_SKIP;
    int32_t coid = -1;
    if (cm->skip_first != 0) {
        cm->skip_first = 0;
        cm->status = dbg::CM_STATUS_LOCAL_FAILURE;
    } else {
        dbg::AfterUnlock after;
        coid = register_locked(cm, r, &reason, after);
    }
    // On the loop that delivers the replay, before any of it: the settings
    // the store no longer holds leave; the replay brings those it holds.
    if (coid != -1 && cm->evh == cm->notify_evh) dbg::converge_requests(r);
    if (coid == -1 && debug_trace)
        vo_syslog(LOG_TRACE, "pid= %d tid= %d %s \"%s\", ctx= %p -- FAILED (%s)", getpid(),
                  thread_id(), WORKER, record_name(r), ctx, debug_retry_reasons[reason]);
    return coid;
}

uint32_t debug_sysdb_register(reginfo *r, uint64_t evh) {
    if (r == nullptr || !debug_sysdb_is_present()) return DEBUG_ERR_SYSDB;
    uint32_t rc = _sysdb_register_notification(r->connid, r->name, dbg::SYSDB_NOTIFY_EVENTS,
                                               dbg::SYSDB_NOTIFY_SCOPE, debug_handle_notify, evh, 0,
                                               r, SYSDB_DELIVER_LOOP, &r->notify_handle);
    return rc == 0 ? DEBUG_OK : DEBUG_ERR_SYSDB;
}

// Waits for a notification callback of the registration running on another
// thread: callers must not hold the record's lock then.
void debug_sysdb_unregister(reginfo *r) {
    if (r == nullptr || r->connid == 0) return;
    dbg::AfterUnlock after;
    after.unregister(r->connid, r->notify_handle);
    r->connid = 0;
}

void debug_sysdb_unbind(uint64_t conn) {
    if (!debug_sysdb_is_present()) {
        vo_syslog(LOG_FAIL, "sysdb_unbind failed - %s", verr_strerror(SYSDB_ERR_ABSENT));
        return;
    }
    uint32_t rc = _sysdb_unbind(conn);
    if (rc != 0) vo_syslog(LOG_FAIL, "sysdb_unbind failed - %s", verr_strerror(rc));
}

uint32_t debug_bind_path(uint64_t *conn, const char *path, uint32_t flags,
                         const char *presence_file) {
    if (!presence_test(presence_file != nullptr ? presence_file : sysdb_presence_file()))
        return SYSDB_ERR_ABSENT;
    return _sysdb_bind(conn, path, flags);
}

uint32_t check_for_debug_all(const char *name, debug_event *first) {
    static constexpr const char *FN = "check_for_debug_all";
    const char *reg = name != nullptr ? name : "";
    uint32_t result = DEBUG_OK;
    dbg::list_walk(first, [&](debug_event *ev) {
        if ((ev->flags & DEBUG_FLAG_DEBUG_ALL) == 0 || ev->name == nullptr) return true;
        if ((ev->flags & DEBUG_TYPE_BOOLEAN) == 0) {
            vo_syslog(LOG_FAIL, "%s: %s%s type should be BOOLEAN for debug all support", FN, reg,
                      ev->name);
            return true;
        }
        char path[256];
        if (snprintf(path, sizeof path, "%s%s", itemname::kDebugAllRoot, reg) < 0) {
            result = DEBUG_ERR_SYSDB;
            return false;
        }
        if (!debug_sysdb_is_present()) {
            result = DEBUG_ERR_SYSDB;
            return false;
        }
        uint64_t conn = 0;
        if (_sysdb_bind(&conn, path, SYSDB_BIND_SHARED) != 0) {
            result = DEBUG_ERR_SYSDB;
            return false;
        }
        const uint32_t on = 1;
        uint32_t rc = sysdb_item_set(conn, ev->name, SYSDB_TYPE_UINT32, &on, sizeof on,
                                     dbg::SYSDB_SET_FLAGS);
        if (rc != 0)
            vo_syslog(LOG_FAIL, "%s: Unable to create tuple '%s' - %s", FN, path,
                      verr_strerror(rc));
        debug_sysdb_unbind(conn);
        return true;
    });
    return result;
}

}  // extern "C"
