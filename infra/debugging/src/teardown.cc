// Teardown: a registration, its requests, associations, event connection and
// notification registration are freed; its debug events stay with the
// process and may be prepared and registered again.
//
// Every teardown holds nolist_debug_registrations_lock for writing from the
// search to the end of the freeing. That keeps pending processing from
// taking the record off its list meanwhile, and makes two teardowns of one
// record take turns: the second finds nothing and frees nothing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "catalog.h"
#include "refused.h"
#include "cond_internal.h"
#include "guard.h"
#include "internal.h"
#include "list.h"
#include "registry.h"
#include "sysdb_bind.h"

namespace {

constexpr const char *FREE_FN = "debug_free_reginfo";

// The three names a registration path may have on a record.
struct LookupForms {
    char relative[dbg::DEBUG_PATH_MAX + 1];           // "generic/": what debug_register stores
    char lr[dbg::DEBUG_PATH_MAX + sizeof itemname::kLrRoot];
    char admin[dbg::DEBUG_PATH_MAX + sizeof itemname::kAdminRoot];
};

// A path under "/debug/" loses that root; anything else already is a
// record's name ("foo/", as the undo paths hand it over).
void build_forms(const char *path, LookupForms &f) {
    char norm[dbg::DEBUG_PATH_MAX + 1];
    dbg::normalise_path(path, norm);
    const char *rest = norm;
    if (strncmp(norm, dbg::DEBUG_ROOT, dbg::DEBUG_ROOT_LEN) == 0) rest += dbg::DEBUG_ROOT_LEN;
    snprintf(f.relative, sizeof f.relative, "%s", rest);
    snprintf(f.lr, sizeof f.lr, "%s%s", itemname::kLrRoot, rest);
    snprintf(f.admin, sizeof f.admin, "%s%s", itemname::kAdminRoot, rest);
}

bool matches(const reginfo *r, const LookupForms &f) {
    if (r->kind != REG_KIND_FLAGS || r->name == nullptr) return false;
    return strcmp(r->name, f.lr) == 0 || strcmp(r->name, f.relative) == 0 ||
           strcmp(r->name, f.admin) == 0;
}

reginfo **list_head(uint32_t list) {
    return list == LIST_ACTIVE ? &debug_registrations : &pending_debug_registrations;
}

pthread_rwlock_t *list_lock(uint32_t list) {
    return list == LIST_ACTIVE ? &debug_registrations_lock : &pending_debug_registrations_lock;
}

// The first kind-1 record of a list that the path names. *code gets a lock
// failure.
reginfo *find_on(uint32_t list, const LookupForms &f, const char *fn, uint32_t *code) {
    auto g = dbg::read_lock(list_lock(list), fn, __LINE__);
    if (!g) {
        *code = g.code();
        return nullptr;
    }
    return dbg::list_find(*list_head(list), [&](reginfo *r) { return matches(r, f); });
}

bool on_list(uint32_t list, const reginfo *r, const char *fn, uint32_t *code) {
    auto g = dbg::read_lock(list_lock(list), fn, __LINE__);
    if (!g) {
        *code = g.code();
        return false;
    }
    return dbg::list_find(*list_head(list), [&](reginfo *p) { return p == r; }) != nullptr;
}

// Condition registrations belong to the condition code, which also clears
// the standard handle that names the condition.
uint32_t free_condition(reginfo *r) {
    debug_condition *c = reg_condition(r);
    debug_condition **slot = &c;
    for (debug_condition **standard :
         {&debug_interface_condition, &debug_ipaddr_condition, &debug_username_condition}) {
        if (c != nullptr && __atomic_load_n(standard, __ATOMIC_ACQUIRE) == c) slot = standard;
    }
    return debug_unregister_condition(slot);
}

// Frees r, found on list; the caller holds nolist for writing.
uint32_t free_locked(reginfo *r, uint32_t list) {
    if (r->kind == REG_KIND_CONDITION) return free_condition(r);

    // reg_lock first: pending processing changes cm under it.
    auto reg = dbg::lock(&r->reg_lock, FREE_FN, __LINE__);
    if (!reg) return reg.code();

    // Waits for a worker or loss handler running elsewhere, both of which
    // take r->lock: so it is not held here. A connection that cannot be
    // stopped may still call back with cm, so nothing is freed then.
    if (r->cm != nullptr && r->cm->conn != 0) {
        uint32_t rc = event_conn_destroy(r->cm->conn);
        if (rc != DEBUG_OK && rc != EVENT_ERR_UNKNOWN) return rc;
        r->cm->conn = 0;
    }

    // Ending the notification registration waits for a notification in
    // flight, which takes r->lock: so it is ended after that lock is
    // released again. A registration made directly by debug_register (no
    // SYSDB_REGISTERED) is ended too, or it would call back into freed
    // memory.
    {
        dbg::AfterUnlock after;
        auto rec = dbg::lock(&r->lock, FREE_FN, __LINE__);
        if (!rec) return rec.code();
        if ((r->state & SYSDB_REGISTERED) != 0 || r->connid != 0) {
            if (r->connid != 0) after.unregister(r->connid, r->notify_handle);
            r->connid = 0;
            r->state &= ~SYSDB_REGISTERED;
        }
        rec.unlock();
    }

    auto rec = dbg::lock(&r->lock, FREE_FN, __LINE__);
    if (!rec) return rec.code();
    // A record without events has no requests either.
    if (r->events != nullptr) {
        if (uint32_t rc = debug_free_requests_internal(r->events); rc != DEBUG_OK) return rc;
    }

    // The catalogue says what the process offers: this registration no more.
    if (r->name != nullptr) debug_catalog_withdraw(r);
    dbg::refused_forget(r);

    // All associations go before any event lock is destroyed, so that a
    // teardown that fails here leaves events a later one can lock again.
    uint32_t failed = DEBUG_OK;
    dbg::list_walk(r->events, [&](debug_event *ev) {
        failed = debug_delete_association(ev, nullptr);
        return failed == DEBUG_OK;
    });
    if (failed != DEBUG_OK) return failed;
    // The events outlive the record: they no longer point at it.
    dbg::list_walk(r->events, [&](debug_event *ev) {
        debug_mutex_destroy(&ev->lock, FREE_FN, __LINE__);
        if (ev->reginfo == r) ev->reginfo = nullptr;
        return true;
    });

    {
        auto g = dbg::write_lock(list_lock(list), FREE_FN, __LINE__);
        if (!g) return DEBUG_ERR_LOCK;
        dbg::list_unlink(list_head(list), r);
        r->freed = 1;
    }

    free(r->name);
    r->name = nullptr;
    free(r->cm);
    r->cm = nullptr;
    r->events = nullptr;
    rec.unlock();
    debug_mutex_destroy(&r->lock, FREE_FN, __LINE__);
    reg.unlock();
    debug_mutex_destroy(&r->reg_lock, FREE_FN, __LINE__);
    free(r);
    return DEBUG_OK;
}

// Searches the named lists in order and frees the first record found.
uint32_t cleanup_path(const char *path, const char *fn, bool pending_too) {
    if (path == nullptr || strnlen(path, dbg::DEBUG_PATH_MAX + 1) > dbg::DEBUG_PATH_MAX)
        return DEBUG_ERR_INVALID_ARG;
    debug_fill_identity();
    LookupForms forms;
    build_forms(path, forms);

    auto nolist = dbg::write_lock(&nolist_debug_registrations_lock, fn, __LINE__);
    if (!nolist) return DEBUG_ERR_LOCK;
    uint32_t code = DEBUG_OK;
    uint32_t list = LIST_ACTIVE;
    reginfo *r = find_on(LIST_ACTIVE, forms, fn, &code);
    if (code != DEBUG_OK) return DEBUG_ERR_LOCK;
    if (r == nullptr && pending_too) {
        list = LIST_PENDING;
        r = find_on(LIST_PENDING, forms, fn, &code);
        if (code != DEBUG_OK) return DEBUG_ERR_LOCK;
    }
    if (r == nullptr) return DEBUG_OK;
    return free_locked(r, list);
}

}  // namespace

namespace dbg {

uint32_t free_first_registration(uint32_t list, const char *fn, bool *found) {
    *found = false;
    auto nolist = write_lock(&nolist_debug_registrations_lock, fn, __LINE__);
    if (!nolist) return nolist.code();
    reginfo *r = nullptr;
    {
        // A failed read lock is logged by the wrapper; the head is read anyway.
        auto g = read_lock(list_lock(list), fn, __LINE__);
        r = head_load(list_head(list));
    }
    if (r == nullptr) return DEBUG_OK;
    *found = true;
    return free_locked(r, list);
}

}  // namespace dbg

extern "C" {

DEBUG_API uint32_t debug_cleanup(const char *path) {
    return cleanup_path(path, "debug_cleanup", true);
}

uint32_t debug_cleanup_activelist(const char *path) {
    return cleanup_path(path, "debug_cleanup_activelist", false);
}

uint32_t debug_free_reginfo(reginfo *r, uint32_t list) {
    if (r == nullptr) return DEBUG_ERR_INVALID_ARG;
    if (list != LIST_ACTIVE) list = LIST_PENDING;
    auto nolist = dbg::write_lock(&nolist_debug_registrations_lock, FREE_FN, __LINE__);
    if (!nolist) return DEBUG_ERR_LOCK;
    // A record another teardown has freed is on no list any more: nothing of
    // it is touched.
    uint32_t code = DEBUG_OK;
    if (!on_list(list, r, FREE_FN, &code)) return code;
    return free_locked(r, list);
}

}  // extern "C"
