// Associations between flags and conditions, the links that tie a flag's
// boolean requests to the condition's per-terminal containers, matching at
// flag-check time, and notified condition items.
//
// Invariant: for every association and every container of its condition,
// the first boolean request of the association's event for the container's
// terminal carries one link to that container; the link goes before the
// container does. Links change under the event's lock; the container lists
// and the link sets as a whole under debug_condition_links_lock.
#include <stdlib.h>
#include <string.h>

#include "alloc.h"
#include "cond_internal.h"
#include "guard.h"
#include "list.h"
#include "rcu.h"

extern "C" {
debug_association *debug_associations = nullptr;
pthread_rwlock_t debug_associations_lock = PTHREAD_RWLOCK_INITIALIZER;
}

namespace {

const char *event_name(const debug_event *ev) { return ev->name != nullptr ? ev->name : ""; }
const char *cond_name(const debug_condition *c) { return c->name != nullptr ? c->name : ""; }

// The caller holds the event's lock.
debug_request *first_boolean_request(debug_event *ev, uint32_t bit) {
    return dbg::list_find(ev->requests, [bit](debug_request *r) {
        return r->type == DEBUG_TYPE_BOOLEAN && r->tty_bit == bit;
    });
}

ttycontainer *container_for_bit(debug_condition *c, uint32_t bit) {
    return dbg::list_find(c->ttycontainers, [bit](ttycontainer *t) { return t->tty_bit == bit; });
}

// The caller holds the event's lock.
bool debug_attach_condition(debug_request *r, ttycontainer *tc) {
    auto *link = dbg::alloc_record<debug_attached_condition>();
    if (link == nullptr) {
        vo_syslog(LOG_NOMEM, "%s: Failed to alloc %d bytes to attach a debug condition",
                  "debug_attach_condition", static_cast<int>(sizeof(debug_attached_condition)));
        return false;
    }
    link->ttycontainer = tc;
    dbg::list_push(&r->conditions, link);
    return true;
}

// The caller holds the event's lock. False when r has no link to tc. Checks
// may stand on the link: it is retired, and the caller's caller reclaims.
bool detach_link(debug_request *r, ttycontainer *tc) {
    debug_attached_condition *prev = nullptr;
    debug_attached_condition *link = dbg::list_find(
        r->conditions, [tc](debug_attached_condition *l) { return l->ttycontainer == tc; }, &prev);
    if (link == nullptr) return false;
    dbg::rcu_unlink_after(&r->conditions, prev, link);
    dbg::rcu_retire(link, free);
    return true;
}

bool debug_detach_condition(debug_request *r, ttycontainer *tc) {
    if (detach_link(r, tc)) return true;
    vo_syslog(LOG_FAIL, "%s: couldn't find attached condition for tty %s", "debug_detach_condition",
              r->tty);
    return false;
}

// One row per condition type: the sysdb data types a notified value may
// have, and the message when it has another.
struct CondTypeRule {
    uint32_t cond_type;
    uint32_t accepted[2];
    uint32_t expected;
    const char *message;
};

constexpr CondTypeRule cond_type_rules[] = {
    {DEBUG_TYPE_UINT32, {SYSDB_TYPE_UINT32, SYSDB_TYPE_UINT32}, SYSDB_TYPE_UINT32,
     "%s: sysdb type %x wrong for condition %s. Expected uint32 type %x"},
    {DEBUG_TYPE_UINT64, {SYSDB_TYPE_UINT64, SYSDB_TYPE_UINT64}, SYSDB_TYPE_UINT64,
     "%s: sysdb type %x wrong for condition %s. Expected uint64 type %x"},
    {DEBUG_TYPE_HANDLE, {SYSDB_TYPE_CLIENT, SYSDB_TYPE_STRING}, SYSDB_TYPE_CLIENT,
     "%s: sysdb type %x wrong for condition %s. Expected client type or string type %x"},
    {DEBUG_TYPE_STRING, {SYSDB_TYPE_STRING, SYSDB_TYPE_STRING}, SYSDB_TYPE_STRING,
     "%s: sysdb type %x wrong for condition %s. Expected string type %x"},
    {DEBUG_TYPE_IPADDR, {SYSDB_TYPE_STRING, SYSDB_TYPE_STRING}, SYSDB_TYPE_STRING,
     "%s: sysdb type %x wrong for condition %s. Expected string type %x"},
    {DEBUG_TYPE_STRING2, {SYSDB_TYPE_STRING, SYSDB_TYPE_STRING}, SYSDB_TYPE_STRING,
     "%s: sysdb type %x wrong for condition %s. Expected string type %x"},
};

uint32_t debug_check_condition_type(const debug_condition *c, uint32_t data_type) {
    for (const CondTypeRule &rule : cond_type_rules) {
        if (rule.cond_type != c->type) continue;
        if (data_type == rule.accepted[0] || data_type == rule.accepted[1]) return DEBUG_OK;
        vo_syslog(LOG_FAIL, rule.message, "debug_check_condition_type", data_type, cond_name(c),
                  rule.expected);
        return DEBUG_ERR_INVALID_ARG;
    }
    vo_syslog(LOG_FAIL, "%s: Invalid condition type %x for condition %s.",
              "debug_check_condition_type", c->type, cond_name(c));
    return DEBUG_ERR_INVALID_ARG;
}

// Detach when quiet_missing is set tolerates requests without a link (the
// undo of an attach that stopped halfway) and visits every association.
uint32_t check_assoc_internal(uint32_t op, debug_condition *c, ttycontainer *tc,
                              bool quiet_missing) {
    auto list = dbg::read_lock(&debug_associations_lock, "debug_check_assoc", __LINE__);
    if (!list) return list.code();
    uint32_t rc = DEBUG_OK;
    dbg::list_walk(debug_associations, [&](debug_association *a) {
        if (a->condition != c || a->event == nullptr) return true;
        debug_event *ev = a->event;
        auto g = dbg::lock(&ev->lock, "debug_check_assoc_internal", __LINE__);
        if (!g) {
            if (quiet_missing) return true;
            rc = g.code();
            return false;
        }
        debug_request *r = first_boolean_request(ev, tc->tty_bit);
        if (r == nullptr) return true;
        dbg::WriteScope change(dbg::version_of(ev));
        if (op == DEBUG_OP_ADD) {
            if (!debug_attach_condition(r, tc)) rc = DEBUG_ERR_NOMEM;
        } else if (quiet_missing) {
            detach_link(r, tc);
        } else if (!debug_detach_condition(r, tc)) {
            rc = DEBUG_ERR_SYSDB;
        }
        g.unlock();
        if (rc == DEBUG_OK) return true;
        vo_syslog(LOG_FAIL, "%s: Cannot update flag %s with condition %s",
                  "debug_check_assoc_internal", event_name(ev), cond_name(c));
        return false;
    });
    return rc;
}

}  // namespace

extern "C" {

uint32_t debug_check_assoc(uint32_t op, debug_condition *c, ttycontainer *tc) {
    if (c == nullptr || tc == nullptr) return DEBUG_ERR_INVALID_ARG;
    return check_assoc_internal(op, c, tc, false);
}

void debug_check_assoc_undo(debug_condition *c, ttycontainer *tc) {
    if (c == nullptr || tc == nullptr) return;
    check_assoc_internal(DEBUG_OP_REMOVE, c, tc, true);
}

DEBUG_API uint32_t debug_associate_condition(debug_event *ev, debug_condition *cond) {
    if (ev == nullptr || cond == nullptr) return DEBUG_ERR_INVALID_ARG;
    auto *a = dbg::alloc_record<debug_association>();
    if (a == nullptr) return DEBUG_ERR_NOMEM;
    a->event = ev;

    uint32_t rc = DEBUG_OK;
    reginfo *r = debug_find_condition_reginfo(cond, "debug_associate_condition", &rc);
    if (r == nullptr) {
        free(a);
        return rc;
    }
    a->condition = cond;

    // The association and the links it makes appear at once to the requests
    // being created meanwhile (debug_request_check_assoc).
    auto reg = dbg::lock(&r->lock, "debug_associate_condition", __LINE__);
    if (!reg) {
        free(a);
        return reg.code();
    }
    auto links = dbg::write_lock(&debug_condition_links_lock, "debug_associate_condition", __LINE__);
    if (!links) {
        free(a);
        return links.code();
    }
    {
        auto list = dbg::write_lock(&debug_associations_lock, "debug_associate_condition", __LINE__);
        if (!list) {
            free(a);
            return list.code();
        }
        dbg::list_push(&debug_associations, a);
    }

    ttycontainer *failed_at = nullptr;
    dbg::list_walk(cond->ttycontainers, [&](ttycontainer *tc) {
        auto g = dbg::lock(&ev->lock, "debug_associate_condition_internal", __LINE__);
        if (!g) {
            rc = g.code();
            failed_at = tc;
            return false;
        }
        debug_request *req = first_boolean_request(ev, tc->tty_bit);
        if (req == nullptr) return true;
        dbg::WriteScope change(dbg::version_of(ev));
        if (debug_attach_condition(req, tc)) return true;
        g.unlock();
        vo_syslog(LOG_FAIL, "%s: Cannot attach condition %s to flag %s",
                  "debug_associate_condition_internal", cond_name(cond), event_name(ev));
        rc = DEBUG_ERR_NOMEM;
        failed_at = tc;
        return false;
    });
    if (rc == DEBUG_OK) return DEBUG_OK;

    // An association with a link missing would make that container
    // impossible to delete later: take back the links and the association.
    for (ttycontainer *tc = cond->ttycontainers; tc != nullptr && tc != failed_at; tc = tc->next) {
        auto g = dbg::lock(&ev->lock, "debug_associate_condition_internal", __LINE__);
        if (!g) continue;
        if (debug_request *req = first_boolean_request(ev, tc->tty_bit)) {
            dbg::WriteScope change(dbg::version_of(ev));
            detach_link(req, tc);
        }
    }
    {
        auto list =
            dbg::write_lock(&debug_associations_lock, "debug_associate_condition", __LINE__);
        if (list && dbg::list_unlink(&debug_associations, a)) free(a);
    }
    dbg::rcu_reclaim();  // the links taken back
    return rc;
}

uint32_t debug_request_check_assoc_held(debug_event *ev, debug_request *r) {
    if (ev == nullptr || r == nullptr) return DEBUG_ERR_INVALID_ARG;
    auto list = dbg::read_lock(&debug_associations_lock, "debug_request_check_assoc", __LINE__);
    if (!list) return list.code();
    uint32_t rc = DEBUG_OK;
    dbg::list_walk(debug_associations, [&](debug_association *a) {
        if (a->event != ev || a->condition == nullptr) return true;
        ttycontainer *tc = container_for_bit(a->condition, r->tty_bit);
        if (tc == nullptr) return true;
        auto g = dbg::lock(&ev->lock, "debug_request_check_assoc_internal", __LINE__);
        if (!g) {
            rc = g.code();
            return false;
        }
        dbg::WriteScope change(dbg::version_of(ev));
        if (debug_attach_condition(r, tc)) return true;
        g.unlock();
        vo_syslog(LOG_FAIL, "%s: Cannot update flag %s with condition %s",
                  "debug_request_check_assoc_internal", event_name(ev), cond_name(a->condition));
        rc = DEBUG_ERR_NOMEM;
        return false;
    });
    return rc;
}

DEBUG_API uint32_t debug_request_check_assoc(debug_event *ev, debug_request *r) {
    if (ev == nullptr || r == nullptr) return DEBUG_ERR_INVALID_ARG;
    auto links = dbg::read_lock(&debug_condition_links_lock, "debug_request_check_assoc", __LINE__);
    if (!links) return links.code();
    return debug_request_check_assoc_held(ev, r);
}

DEBUG_API uint32_t debug_delete_association(debug_event *ev, debug_condition *cond) {
    if (ev == nullptr && cond == nullptr) return DEBUG_ERR_INVALID_ARG;
    auto list = dbg::write_lock(&debug_associations_lock, "debug_delete_association", __LINE__);
    if (!list) return list.code();
    debug_association *prev = nullptr;
    for (debug_association *a = debug_associations; a != nullptr;) {
        debug_association *next = a->next == a ? nullptr : a->next;
        if ((ev == nullptr || a->event == ev) && (cond == nullptr || a->condition == cond)) {
            dbg::list_unlink_after(&debug_associations, prev, a);
            free(a);
        } else {
            prev = a;
        }
        a = next;
    }
    return DEBUG_OK;
}

// Called by flag checks inside their read-side section, without a lock: the
// links, the containers and their values are retired, never freed under it
// (rcu.h), and each value is complete before it is published. A value added
// or removed during the scan may or may not be seen, as if the scan had run
// just before or just after the change.
uint32_t debug_condition_compare(debug_attached_condition *links, void *data, uint32_t data_type,
                                 debug_filter_fn filter) {
    for (debug_attached_condition *l = links; l != nullptr;) {
        debug_attached_condition *next = dbg::rcu_load(&l->next);
        if (next == l) next = nullptr;
        if (const ttycontainer *tc = l->ttycontainer) {
            for (debug_instance *in = dbg::rcu_load(&tc->instances); in != nullptr;) {
                const bool match =
                    filter != nullptr
                        ? filter(&in->value, in->type, data, data_type,
                                 dbg::rcu_load(&in->app_data)) != 0
                        : in->type == data_type && dbg::cond_value_equal(in->value, in->type, data);
                if (match) return 1;
                debug_instance *after = dbg::rcu_load(&in->next);
                in = after == in ? nullptr : after;
            }
        }
        l = next;
    }
    return 0;
}

DEBUG_API uint32_t debug_condition_match(debug_condition *cond, void *value, uint32_t type,
                                         ttylist *out) {
    if (cond == nullptr || value == nullptr || out == nullptr) return DEBUG_ERR_INVALID_ARG;
    uint32_t rc = DEBUG_OK;
    reginfo *r = debug_find_condition_reginfo(cond, "debug_condition_match", &rc);
    if (r == nullptr) return rc;
    auto reg = dbg::lock(&r->lock, "debug_condition_match", __LINE__);
    if (!reg) return reg.code();
    if (type != cond->type) {
        reg.unlock();
        vo_syslog(LOG_FAIL, "%s: Invalid type %x - Expected type %x", "debug_condition_match", type,
                  cond->type);
        return DEBUG_ERR_INVALID_ARG;
    }
    ttylist found = 0;
    dbg::list_walk(cond->ttycontainers, [&](ttycontainer *tc) {
        if (dbg::list_find(tc->instances, [&](debug_instance *in) {
                return dbg::cond_value_equal(in->value, cond->type, value);
            }) != nullptr)
            found |= tc->tty_bit;
        return true;
    });
    *out = found;
    return DEBUG_OK;
}

uint32_t debug_update_condition(uint32_t event, const char *tty, void *prev, void *new_value,
                                uint32_t data_type, reginfo *r) {
    debug_condition *c = r != nullptr ? reg_condition(r) : nullptr;
    if (c == nullptr) {
        vo_syslog(LOG_FAIL, "%s: context corrupted", "debug_update_condition");
        return DEBUG_ERR_SYSDB;
    }
    uint32_t rc = debug_check_condition_type(c, data_type);
    if (rc != DEBUG_OK) return rc;
    const bool deleting = event == SYSDB_EVENT_DELETED;
    void *src = deleting ? prev : new_value;
    if (src == nullptr || tty == nullptr) return DEBUG_ERR_INVALID_ARG;

    debug_value cell = {};
    rc = debug_assign_value(c->type, src, data_type, &cell);
    if (rc != DEBUG_OK) {
        if (dbg::cond_type_is_text(c->type)) free(cell.str);
        return rc;
    }
    debug_condition_callback cb = reg_condition_callback(r);
    rc = deleting ? debug_delete_condition(c, tty, &cell, cb) : debug_add_condition(c, tty, &cell, cb);
    if (dbg::cond_type_is_text(c->type)) free(cell.str);
    return rc;
}

}  // extern "C"
