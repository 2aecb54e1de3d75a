// Unregistering a condition: its notifications and worker are stopped, its
// per-terminal values detached from the flags and freed, its associations
// removed, and its registration taken off the active list and freed.
//
// The event connection's worker and the notification handler both take the
// registration's `lock`, and stopping either waits for a callback in flight;
// so both are stopped while only `reg_lock` is held, after `freed` has told
// the worker to leave the record alone.
#include <stdlib.h>

#include "cond_internal.h"
#include "guard.h"
#include "list.h"
#include "rcu.h"

namespace {

const char *cond_name(const debug_condition *c) { return c->name != nullptr ? c->name : ""; }

// Detaches and frees every container, from the head; the caller holds the
// registration's `lock`. A container that cannot be detached stops the walk
// and stays, with those after it.
uint32_t free_ttycontainers_held(debug_condition *c) {
    auto links = dbg::write_lock(&debug_condition_links_lock, "debug_free_ttycontainers", __LINE__);
    if (!links) return links.code();
    while (ttycontainer *tc = c->ttycontainers) {
        uint32_t rc = debug_check_assoc(DEBUG_OP_REMOVE, c, tc);
        if (rc != DEBUG_OK) {
            vo_syslog(LOG_FAIL,
                      "%s: Failed to break ties with associated flags - leaving condition %s intact",
                      "debug_free_ttycontainers", cond_name(c));
            return rc;
        }
        dbg::list_unlink_after(&c->ttycontainers, static_cast<ttycontainer *>(nullptr), tc);
        debug_decrement_tty_usage_count(tc->tty_bit);
        debug_retire_ttycontainer(tc);
    }
    return DEBUG_OK;
}

// Checks may still stand on the links and containers: they are freed once
// those checks have ended.
uint32_t debug_free_ttycontainers(debug_condition *c) {
    uint32_t rc = free_ttycontainers_held(c);
    dbg::rcu_reclaim();
    return rc;
}

// Stops everything that calls into the record from the event loop, holding
// only `reg_lock`. *cm_released is false when the event connection could not
// be destroyed: the event service may still hold the retry record then.
uint32_t quiesce(reginfo *r, bool *cm_released) {
    *cm_released = true;
    uint64_t own = 0;
    {
        auto g = dbg::lock(&r->lock, "debug_unregister_condition", __LINE__);
        if (!g) return g.code();
        r->freed = 1;
        if (r->own_conn) own = r->connid;
        r->own_conn = 0;
    }
    // The worker and the connection-loss handler leave the record alone now,
    // so connid stays as it is.
    debug_sysdb_unregister(r);
    if (own != 0) debug_sysdb_unbind(own);  // nobody else uses the condition's own connection
    debug_cm *cm = r->cm;
    if (cm == nullptr || cm->conn == 0) return DEBUG_OK;
    if (dbg::cond_conn_destroyed(event_conn_destroy(cm->conn))) {
        cm->conn = 0;
        return DEBUG_OK;
    }
    __atomic_store_n(&cm->reginfo, static_cast<reginfo *>(nullptr), __ATOMIC_RELEASE);
    *cm_released = false;
    return DEBUG_OK;
}

}  // namespace

extern "C" {

DEBUG_API uint32_t debug_unregister_condition(debug_condition **handle) {
    if (handle == nullptr) return DEBUG_ERR_INVALID_ARG;
    debug_condition *cond = __atomic_load_n(handle, __ATOMIC_ACQUIRE);
    if (cond == nullptr) return DEBUG_ERR_INVALID_ARG;
    uint32_t rc = DEBUG_OK;
    reginfo *r = debug_find_condition_reginfo(cond, "debug_unregister_condition", &rc);
    if (r == nullptr) return rc;

    auto reg = dbg::lock(&r->reg_lock, "debug_unregister_condition", __LINE__);
    if (!reg) return reg.code();
    bool cm_released = true;
    rc = quiesce(r, &cm_released);
    if (rc != DEBUG_OK) return rc;

    auto g = dbg::lock(&r->lock, "debug_unregister_condition", __LINE__);
    if (!g) return g.code();
    // A failure from here leaves the condition registered (without its worker
    // and notifications), so it may be unregistered again later.
    auto keep = [&](uint32_t code) {
        r->freed = 0;
        return code;
    };
    rc = debug_free_ttycontainers(cond);
    if (rc != DEBUG_OK) return keep(rc);
    rc = debug_delete_association(nullptr, cond);
    if (rc != DEBUG_OK) return keep(rc);
    {
        auto list = dbg::write_lock(&debug_registrations_lock, "debug_unregister_condition", __LINE__);
        if (!list) return keep(list.code());
        free(cond->name);
        free(cond);
        __atomic_store_n(handle, static_cast<debug_condition *>(nullptr), __ATOMIC_RELEASE);
        dbg::list_unlink(&debug_registrations, r);
    }
    free(r->name);
    r->name = nullptr;
    reg_set_condition(r, nullptr);
    if (cm_released) free(r->cm);
    r->cm = nullptr;

    g.unlock();
    debug_mutex_destroy(&r->lock, "debug_unregister_condition", __LINE__);
    reg.unlock();
    debug_mutex_destroy(&r->reg_lock, "debug_unregister_condition", __LINE__);
    free(r);
    return DEBUG_OK;
}

}  // extern "C"
