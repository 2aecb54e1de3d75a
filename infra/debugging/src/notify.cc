// Notification handling: one notified sysdb item becomes a request operation
// on the debug event it names, or a condition update for condition
// registrations. debug_sysdb_special applies an item to a chain of events
// without any registration.
#include <string.h>

#include <string_view>

#include "guard.h"
#include "internal.h"
#include "converge.h"
#include "list.h"
#include "rate_limit.h"
#include "rcu.h"
#include "refused.h"

extern "C" {

pthread_mutex_t debug_sysdb_special_lock = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

}  // extern "C"

namespace {

constexpr int64_t DECIMAL = 10;
constexpr int64_t PID_LIMIT = 0x7fffffff;

constexpr char SEP = '/';

using ParsedTuple = debug_tuple;

uint32_t parse(const char *item, ParsedTuple *t) { return debug_parse_tuple(item, t); }

// The process text read as a decimal number (its leading digits); -1 when
// it has none or they do not fit a pid.
int64_t proc_number(const char *text) {
    if (*text < '0' || *text > '9') return -1;
    int64_t v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        v = v * DECIMAL + (*p - '0');
        if (v > PID_LIMIT) return -1;
    }
    return v;
}

bool on_list(reginfo *head, const reginfo *r) {
    return dbg::list_find(head, [r](const reginfo *p) { return p == r; }) != nullptr;
}

// Whether r is on one of the registry lists, one list lock at a time. A lock
// failure is logged by its wrapper and counts as not found.
bool registered(reginfo *r, uint32_t *code) {
    {
        auto guard = dbg::read_lock(&debug_registrations_lock, "debug_handle_notify", __LINE__);
        if (!guard) {
            *code = guard.code();
            return false;
        }
        if (on_list(debug_registrations, r)) return true;
    }
    auto guard =
        dbg::read_lock(&pending_debug_registrations_lock, "debug_handle_notify", __LINE__);
    if (!guard) {
        *code = guard.code();
        return false;
    }
    return on_list(pending_debug_registrations, r);
}

// Client-type values arrive in the other byte order.
uint32_t reversed_u32(const void *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return __builtin_bswap32(v);
}

}  // namespace

namespace dbg {

// An item addresses this process unless its process or job field names
// another one.
bool for_this_process(const debug_tuple &t) {
    debug_fill_identity();
    if (t.proc[0] != '\0') {
        const int64_t pid = proc_number(t.proc);
        if (pid != static_cast<int64_t>(debug_pid) && strcmp(t.proc, debug_proc_name) != 0)
            return false;
    }
    return t.job_id == 0 || t.job_id == debug_job_id;
}

// The flag path names an event by its whole name, or by a last component
// that is the event's name.
bool names_event(std::string_view path, const char *name) {
    const std::string_view n(name);
    if (path == n) return true;
    return path.size() > n.size() && path.ends_with(n) && path[path.size() - n.size() - 1] == SEP;
}

// Whether a setting of ev for the terminal of bit is still in force.
bool terminal_has_request(debug_event *ev, uint32_t bit) {
    dbg::ReadSection section;
    for (debug_request *q = dbg::rcu_load(&ev->requests); q != nullptr; q = dbg::rcu_load(&q->next)) {
        if ((q->tty_bit & bit) != 0) return true;
        if (dbg::rcu_load(&q->next) == q) break;
    }
    return false;
}

}  // namespace dbg

extern "C" {

uint32_t debug_handle_notify(sysdb_notification *n, void *ctx) {
    auto *r = static_cast<reginfo *>(ctx);
    if (n == nullptr || r == nullptr) return DEBUG_ERR_INVALID_ARG;

    auto reg_guard = dbg::lock(&r->lock, "debug_handle_notify", __LINE__);
    if (!reg_guard) return reg_guard.code();

    uint32_t code = DEBUG_OK;
    if (!registered(r, &code)) {
        if (code != DEBUG_OK) return code;
        reg_guard.unlock();
        vo_syslog(LOG_FAIL, "%s: Invalid context in sysdb notification for tuple %s",
                  "debug_handle_notify", n->item != nullptr ? n->item : "(null)");
        return DEBUG_ERR_INVALID_ARG;
    }

    // The values belong to the notification: the reversed forms are private
    // copies.
    void *prev = n->prev_value;
    void *new_value = n->new_value;
    uint32_t prev_copy = 0;
    uint32_t new_copy = 0;
    if (n->data_type == SYSDB_TYPE_CLIENT) {
        if (prev != nullptr) {
            prev_copy = reversed_u32(prev);
            prev = &prev_copy;
        }
        if (new_value != nullptr) {
            new_copy = reversed_u32(new_value);
            new_value = &new_copy;
        }
    }
    // The item's own outcome is not the notifier's concern.
    (void)debug_handle_notify_item(n->event, n->item, prev, new_value, n->data_type, r);
    return DEBUG_OK;
}

uint32_t debug_handle_notify_item(uint32_t event, const char *item, void *prev, void *new_value,
                                  uint32_t data_type, reginfo *r) {
    if (r == nullptr) return DEBUG_ERR_INVALID_ARG;
    ParsedTuple t;
    if (parse(item, &t) != DEBUG_OK) return DEBUG_ERR_INVALID_ARG;
    if (!dbg::for_this_process(t)) return DEBUG_OK;
    if (r->kind == REG_KIND_CONDITION)
        return debug_update_condition(event, t.tty, prev, new_value, data_type, r);
    const uint32_t rc = debug_apply_tuple_rated(event, t.flag, t.tty, prev, new_value, data_type,
                                                r->events, r->request_callback, t.rate);
    // A setting the process cannot apply is reported, not dropped in silence.
    dbg::refused_outcome(r, event, item, new_value, data_type, rc);
    return rc;
}

uint32_t debug_apply_tuple(uint32_t event, const char *flag_path, const char *tty, void *prev,
                           void *new_value, uint32_t data_type, debug_event *first,
                           debug_request_callback cb) {
    return debug_apply_tuple_rated(event, flag_path, tty, prev, new_value, data_type, first, cb,
                                   0);
}

uint32_t debug_apply_tuple_rated(uint32_t event, const char *flag_path, const char *tty,
                                 void *prev, void *new_value, uint32_t data_type,
                                 debug_event *first, debug_request_callback cb, uint32_t rate) {
    if (flag_path == nullptr || tty == nullptr) return DEBUG_ERR_INVALID_ARG;
    const std::string_view path(flag_path);
    debug_event *target = nullptr;
    dbg::list_walk(first, [&](debug_event *ev) {
        if (ev->name != nullptr && dbg::names_event(path, ev->name)) {
            target = ev;
            return false;
        }
        return true;
    });
    if (target == nullptr) return DEBUG_INFO_NO_EVENT;

    debug_request *r = nullptr;
    uint32_t rc = debug_create_request(target, &r, tty, event, data_type, prev, new_value);
    if (rc != DEBUG_OK) return rc;
    const uint32_t op = event == SYSDB_EVENT_DELETED ? DEBUG_OP_REMOVE : DEBUG_OP_ADD;
    const uint32_t bit = r->tty_bit;
    rc = debug_process_request(op, target, r, cb);
    // A setting already in force may come again with another limit.
    if (rc != DEBUG_OK && rc != DEBUG_INFO_DUPLICATE) return rc;
    if (op == DEBUG_OP_ADD) {
        dbg::rate_set(target, bit, rate, flag_path, tty);
    } else if (!dbg::terminal_has_request(target, bit)) {
        dbg::rate_clear(target, bit);
    }
    return rc;
}

DEBUG_API uint32_t debug_sysdb_special(uint32_t event, const char *item, void *prev,
                                       void *new_value, uint32_t data_type, debug_event *first,
                                       debug_request_callback cb) {
    constexpr const char *FN = "debug_sysdb_special";
    if (event < SYSDB_EVENT_CREATED || event > SYSDB_EVENT_DELETED) {
        vo_syslog(LOG_FAIL, "%s: Invalid sysdb event %x", FN, event);
        return DEBUG_ERR_INVALID_ARG;
    }
    if (item == nullptr) {
        vo_syslog(LOG_FAIL, "%s: Null item name received", FN);
        return DEBUG_ERR_INVALID_ARG;
    }
    switch (data_type) {
    case SYSDB_TYPE_UINT32:
    case SYSDB_TYPE_UINT64:
    case SYSDB_TYPE_STRING:
    case SYSDB_TYPE_CLIENT:
        break;
    default:
        vo_syslog(LOG_FAIL, "%s: Invalid sysdb data type %x", FN, data_type);
        return DEBUG_ERR_INVALID_ARG;
    }
    if (first == nullptr) {
        vo_syslog(LOG_FAIL, "%s: No flags to update.", FN);
        return DEBUG_ERR_INVALID_ARG;
    }
    ParsedTuple t;
    if (parse(item, &t) != DEBUG_OK) {
        vo_syslog(LOG_FAIL, "%s: Cannot parse item name %s ", FN, item);
        return DEBUG_ERR_INVALID_ARG;
    }
    auto guard = dbg::lock(&debug_sysdb_special_lock, FN, __LINE__);
    if (!guard) return guard.code();
    return debug_apply_tuple_rated(event, t.flag, t.tty, prev, new_value, data_type, first, cb,
                                   t.rate);
}

}  // extern "C"
