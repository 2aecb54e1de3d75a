// Requests and known terminals.
//
// A request is one setting of one debug event for one terminal. Each terminal
// name the process knows holds one bit of the 32-bit ttylist; the known_tty
// table maps names to bits and counts the holders of each bit. The bit
// operations change the table under known_tty_lock, the innermost lock of the
// library (nothing here logs or locks while holding it); terminal output
// reads it without a lock (rcu.h): an entry is complete before it is
// appended, and an unlinked one is freed after the readers that may stand on
// it.
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string_view>

#include "converge.h"
#include "alloc.h"
#include "bytes.h"
#include "cond_internal.h"
#include "guard.h"
#include "internal.h"
#include "list.h"
#include "rcu.h"
#include "value_types.h"

extern "C" {

known_tty *known_ttys = nullptr;
uint32_t known_tty_bits = 0;
uint32_t known_tty_count = 0;
pthread_rwlock_t known_tty_lock = PTHREAD_RWLOCK_INITIALIZER;

}  // extern "C"

namespace {

constexpr uint32_t ALL_TTY_BITS = 0xffffffffu;
constexpr size_t TTY_KEPT = sizeof(debug_request::tty) - 1;
constexpr uint32_t SYSDB_EVENT_DELETE = SYSDB_EVENT_DELETED;
constexpr uint32_t INET_REFUSED = 0xffffffffu;

constexpr bool owns_string(uint32_t type) { return dbg::value_kind_is(type, dbg::ValueKind::text); }

using dbg::read_u32;
using dbg::read_u64;

bool value_matches(const debug_request *r, uint32_t type, const debug_value *value) {
    const dbg::ValueType *t = dbg::value_type(type);
    if (t == nullptr) return false;
    if (t->kind == dbg::ValueKind::flag) return true;
    return value != nullptr && dbg::values_equal(r->value, *value, type);
}

// The request type that a sysdb data type makes for an event that supports
// `supported`; 0 when none fits.
uint32_t choose_type(uint32_t data_type, uint32_t supported, const void *value) {
    switch (data_type) {
    case SYSDB_TYPE_UINT32: {
        const bool boolean = (supported & DEBUG_TYPE_BOOLEAN) != 0;
        const bool integer = (supported & DEBUG_TYPE_UINT32) != 0;
        if (boolean && integer) {
            if (value == nullptr) return 0;
            return read_u32(value) == 1 ? DEBUG_TYPE_BOOLEAN : DEBUG_TYPE_UINT32;
        }
        if (boolean) return DEBUG_TYPE_BOOLEAN;
        if (integer) return DEBUG_TYPE_UINT32;
        return 0;
    }
    case SYSDB_TYPE_UINT64:
        return (supported & DEBUG_TYPE_UINT64) != 0 ? DEBUG_TYPE_UINT64 : 0;
    case SYSDB_TYPE_STRING:
        // This order decides for events that accept several text forms.
        if ((supported & DEBUG_TYPE_STRING) != 0) return DEBUG_TYPE_STRING;
        if ((supported & DEBUG_TYPE_STRING2) != 0) return DEBUG_TYPE_STRING2;
        if ((supported & DEBUG_TYPE_IPADDR) != 0) return DEBUG_TYPE_IPADDR;
        return 0;
    case SYSDB_TYPE_CLIENT:
        return (supported & DEBUG_TYPE_HANDLE) != 0 ? DEBUG_TYPE_HANDLE : 0;
    default:
        return 0;
    }
}

void copy_tty(char *dst, const char *src) {
    const size_t n = strnlen(src, TTY_KEPT);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// A request that checks may still be reading is freed after them (rcu.h).
void retire_request(debug_request *r) {
    dbg::rcu_retire(r, [](void *p) { debug_free_request(static_cast<debug_request *>(p)); });
}

// Unlinks and retires every request of one event; the caller holds its lock
// and reclaims after giving it up.
void drain_event(debug_event *ev) {
    while (debug_request *r = dbg::head_load(&ev->requests)) {
        if (dbg::next_of(r) == r) {
            vo_syslog(LOG_CORRUPT, "%s next request is the same\n",
                      "debug_free_requests_internal");
            dbg::set_next(r, static_cast<debug_request *>(nullptr));
        }
        {
            dbg::WriteScope change(dbg::version_of(ev));
            dbg::rcu_unlink_after(&ev->requests, static_cast<debug_request *>(nullptr), r);
        }
        retire_request(r);
    }
}

// op is the caller's own add operation (1, or any value but 2); the callback sees it.
uint32_t add_request(uint32_t op, debug_event *ev, debug_request *r, debug_request_callback cb) {
    {
        auto guard = dbg::lock(&ev->lock, "debug_process_request", __LINE__);
        if (!guard) {
            debug_free_request(r);
            return guard.code();
        }
        debug_request *found = nullptr;
        debug_request *prev = nullptr;
        if (debug_find_request(ev, r->tty, r->type, &r->value, &found, &prev) != 0) {
            guard.unlock();
            debug_free_request(r);
            return DEBUG_INFO_DUPLICATE;
        }
    }
    // The callback and the condition step run without the event's lock.
    if (cb != nullptr) {
        uint32_t rc = cb(op, ev, r);
        if (rc != DEBUG_OK) {
            debug_free_request(r);
            return rc;
        }
    }
    // A boolean request gets its condition links and goes onto the list in
    // one step for the condition side: a container made or freed in between
    // would leave it without a link, or with a dangling one.
    std::optional<dbg::RwGuard> links;
    if (r->type == DEBUG_TYPE_BOOLEAN) {
        links.emplace(&debug_condition_links_lock, dbg::RwMode::read, "debug_process_request",
                      __LINE__);
        uint32_t rc = *links ? debug_request_check_assoc_held(ev, r) : links->code();
        if (rc != DEBUG_OK) {
            links.reset();
            debug_free_request(r);
            return rc;
        }
    }
    auto guard = dbg::lock(&ev->lock, "debug_process_request", __LINE__);
    if (!guard) {
        links.reset();
        debug_free_request(r);
        return guard.code();
    }
    dbg::WriteScope change(dbg::version_of(ev));
    dbg::list_push(&ev->requests, r);
    return DEBUG_OK;
}

uint32_t remove_requests(debug_event *ev, debug_request *tmpl, debug_request_callback cb) {
    auto guard = dbg::lock(&ev->lock, "debug_process_request", __LINE__);
    if (!guard) {
        debug_free_request(tmpl);
        return guard.code();
    }
    debug_request *found = nullptr;
    debug_request *prev = nullptr;
    while (debug_find_request(ev, tmpl->tty, tmpl->type, &tmpl->value, &found, &prev) != 0) {
        if (cb != nullptr) {
            uint32_t rc = cb(DEBUG_OP_REMOVE, ev, found);
            if (rc != DEBUG_OK) {
                guard.unlock();
                debug_free_request(tmpl);
                dbg::rcu_reclaim();  // the requests removed so far
                return rc;
            }
        }
        {
            dbg::WriteScope change(dbg::version_of(ev));
            dbg::rcu_unlink_after(&ev->requests, prev, found);
        }
        retire_request(found);
    }
    guard.unlock();
    debug_free_request(tmpl);
    dbg::rcu_reclaim();
    return DEBUG_OK;
}

}  // namespace

extern "C" {

DEBUG_API uint32_t debug_find_assign_tty_flag(const char *tty, uint32_t *bit) {
    if (tty == nullptr || bit == nullptr) return DEBUG_ERR_INVALID_ARG;
    const std::string_view name(tty);
    enum class Outcome { full, no_entry, no_name, added };
    Outcome outcome = Outcome::full;
    {
        auto guard = dbg::write_lock(&known_tty_lock, "debug_find_assign_tty_flag", __LINE__);
        if (!guard) return guard.code();
        known_tty *t = dbg::list_find(known_ttys, [&](const known_tty *k) {
            return k->name != nullptr && name == k->name;
        });
        if (t != nullptr) {
            ++t->usage_count;
            *bit = t->bit;
            return DEBUG_OK;
        }
        if (known_tty_bits == ALL_TTY_BITS) {
            outcome = Outcome::full;
        } else if ((t = dbg::alloc_record<known_tty>()) == nullptr) {
            outcome = Outcome::no_entry;
        } else if ((t->name = dbg::alloc_strdup(tty)) == nullptr) {
            free(t);
            outcome = Outcome::no_name;
        } else {
            // The lowest free bit, so that a released bit is reused first.
            const uint32_t free_bits = ~known_tty_bits;
            t->bit = free_bits & (~free_bits + 1);
            t->usage_count = 1;
            __atomic_store_n(&known_tty_bits, known_tty_bits | t->bit, __ATOMIC_RELAXED);
            dbg::list_append(&known_ttys, t);
            __atomic_store_n(&known_tty_count, known_tty_count + 1, __ATOMIC_RELAXED);
            *bit = t->bit;
            outcome = Outcome::added;
        }
    }
    switch (outcome) {
    case Outcome::added:
        return DEBUG_OK;
    case Outcome::full:
        vo_syslog(LOG_FAIL, "%s: No more tty identifiers", "debug_find_assign_tty_flag");
        break;
    case Outcome::no_entry:
        vo_syslog(LOG_NOMEM, "%s: Cannot alloc %d bytes for known_tty structure",
                  "debug_find_assign_tty_flag", static_cast<int>(sizeof(known_tty)));
        break;
    case Outcome::no_name:
        vo_syslog(LOG_NOMEM, "%s: Cannot alloc memory for ttyname %s",
                  "debug_find_assign_tty_flag", tty);
        break;
    }
    return DEBUG_ERR_NOMEM;
}

DEBUG_API void debug_decrement_tty_usage_count(uint32_t bit) {
    if (bit == 0) return;
    known_tty *gone = nullptr;
    {
        auto guard =
            dbg::write_lock(&known_tty_lock, "debug_decrement_tty_usage_count", __LINE__);
        if (!guard) return;
        known_tty *prev = nullptr;
        known_tty *t =
            dbg::list_find(known_ttys, [&](const known_tty *k) { return k->bit == bit; }, &prev);
        if (t == nullptr) return;
        if (t->usage_count > 1) {
            --t->usage_count;
            return;
        }
        t->usage_count = 0;
        __atomic_store_n(&known_tty_bits, known_tty_bits & ~bit, __ATOMIC_RELAXED);
        dbg::rcu_unlink_after(&known_ttys, prev, t);
        __atomic_store_n(&known_tty_count, known_tty_count - 1, __ATOMIC_RELAXED);
        gone = t;
    }
    // A print may still be reading the entry's name.
    dbg::rcu_retire(gone, [](void *p) {
        auto *t = static_cast<known_tty *>(p);
        free(t->name);
        free(t);
    });
    dbg::rcu_reclaim();
}

DEBUG_API uint32_t debug_assign_value(uint32_t type, const void *src, uint32_t data_type,
                                      void *dst) {
    if (src == nullptr || dst == nullptr) return DEBUG_ERR_INVALID_ARG;
    auto *out = static_cast<debug_value *>(dst);
    switch (type) {
    case DEBUG_TYPE_BOOLEAN:
    case DEBUG_TYPE_UINT32:
        out->u32 = read_u32(src);
        return DEBUG_OK;
    case DEBUG_TYPE_HANDLE:
        // Opaque handles only come as the sysdb's client type.
        if (data_type != SYSDB_TYPE_CLIENT) return DEBUG_ERR_TYPE;
        out->u32 = read_u32(src);
        return DEBUG_OK;
    case DEBUG_TYPE_STRING:
    case DEBUG_TYPE_STRING2:
        out->str = dbg::alloc_strdup(static_cast<const char *>(src));
        return out->str != nullptr ? DEBUG_OK : DEBUG_ERR_NOMEM;
    case DEBUG_TYPE_UINT64:
        out->u64 = read_u64(src);
        return DEBUG_OK;
    case DEBUG_TYPE_IPADDR:
        out->u32 = vo_inet_addr(static_cast<const char *>(src));
        return out->u32 == INET_REFUSED ? DEBUG_ERR_TYPE : DEBUG_OK;
    default:
        return DEBUG_ERR_TYPE;
    }
}

uint32_t debug_create_request(debug_event *ev, debug_request **out, const char *tty,
                              uint32_t sysdb_event, uint32_t data_type, void *prev,
                              void *new_value) {
    if (out != nullptr) *out = nullptr;
    if (ev == nullptr || out == nullptr || tty == nullptr) return DEBUG_ERR_INVALID_ARG;

    auto *r = dbg::alloc_record<debug_request>();
    if (r == nullptr) {
        vo_syslog(LOG_NOMEM, "%s: failed to malloc request %m", "debug_create_request");
        return DEBUG_ERR_NOMEM;
    }
    copy_tty(r->tty, tty);

    // A deletion names the value that goes; anything else the value that comes.
    const void *value = sysdb_event == SYSDB_EVENT_DELETE ? prev : new_value;
    r->type = choose_type(data_type, ev->flags & DEBUG_TYPE_MASK, value);
    if (r->type == 0) {
        free(r);
        return DEBUG_ERR_TYPE;
    }
    uint32_t rc = debug_assign_value(r->type, value, data_type, &r->value);
    if (rc != DEBUG_OK) {
        // A string that failed to copy left nothing behind; others own nothing.
        free(r);
        return rc;
    }
    rc = debug_find_assign_tty_flag(r->tty, &r->tty_bit);
    if (rc != DEBUG_OK) {
        r->tty_bit = 0;
        debug_free_request(r);
        return rc;
    }
    *out = r;
    return DEBUG_OK;
}

int debug_find_request(debug_event *ev, const char *tty, uint32_t type, const debug_value *value,
                       debug_request **found, debug_request **prev) {
    if (found != nullptr) *found = nullptr;
    if (prev != nullptr) *prev = nullptr;
    if (ev == nullptr || tty == nullptr || dbg::value_type(type) == nullptr) return 0;

    debug_request *before = nullptr;
    debug_request *hit = nullptr;
    dbg::Walk w = dbg::list_walk(ev->requests, [&](debug_request *r) {
        if (r->type == type && strcmp(r->tty, tty) == 0 && value_matches(r, type, value)) {
            hit = r;
            return false;
        }
        before = r;
        return true;
    });
    if (w == dbg::Walk::self_loop)
        vo_syslog(LOG_CORRUPT, "%s, next request is the same\n", "debug_find_request");
    if (hit == nullptr) return 0;
    if (found != nullptr) *found = hit;
    if (prev != nullptr) *prev = before;
    return 1;
}

uint32_t debug_process_request(uint32_t op, debug_event *ev, debug_request *r,
                               debug_request_callback cb) {
    if (r == nullptr) return DEBUG_ERR_INVALID_ARG;
    if (ev == nullptr) {
        debug_free_request(r);
        return DEBUG_ERR_INVALID_ARG;
    }
    return op == DEBUG_OP_REMOVE ? remove_requests(ev, r, cb) : add_request(op, ev, r, cb);
}

void debug_free_request(debug_request *r) {
    if (r == nullptr) return;
    dbg::forget_request(r);
    dbg::list_clear(&r->conditions, [](debug_attached_condition *c) { free(c); });
    if (owns_string(r->type)) {
        free(r->value.str);
        r->value.str = nullptr;
    }
    debug_decrement_tty_usage_count(r->tty_bit);
    r->tty_bit = 0;
    if (r->owner_slot != nullptr) *r->owner_slot = nullptr;
    free(r);
}

uint32_t debug_free_requests_internal(debug_event *ev) {
    if (ev == nullptr) return DEBUG_ERR_INVALID_ARG;
    uint32_t rc = DEBUG_OK;
    // An event chain that points back at itself ends the walk.
    dbg::list_walk(ev, [&](debug_event *e) {
        auto guard = dbg::lock(&e->lock, "debug_free_requests_internal", __LINE__);
        if (!guard) {
            rc = guard.code();
            return false;
        }
        drain_event(e);
        return true;
    });
    dbg::rcu_reclaim();
    return rc;
}

DEBUG_API uint32_t debug_free_requests(debug_event *ev) {
    if (ev == nullptr || ev->reginfo == nullptr) return DEBUG_ERR_INVALID_ARG;
    auto guard = dbg::lock(&ev->reginfo->lock, "debug_free_requests", __LINE__);
    if (!guard) return guard.code();
    return debug_free_requests_internal(ev);
}

DEBUG_API uint32_t debug_fetch_requests(void) { return DEBUG_OK; }

DEBUG_API uint32_t debug_get_type_value(debug_request *r, uint32_t *type, uint64_t *value) {
    if (r == nullptr || (type == nullptr && value == nullptr)) return DEBUG_ERR_INVALID_ARG;
    if (type != nullptr) *type = r->type;
    if (value != nullptr) memcpy(value, &r->value, sizeof *value);
    return DEBUG_OK;
}

DEBUG_API uint32_t debug_get_app_reference(debug_request *r, uint64_t *ref) {
    if (r == nullptr || ref == nullptr) return DEBUG_ERR_INVALID_ARG;
    *ref = r->app_reference;
    return DEBUG_OK;
}

DEBUG_API uint32_t debug_get_request_tty(debug_request *r) {
    return r != nullptr ? r->tty_bit : 0;
}

DEBUG_API uint32_t debug_install_filter(debug_request *r, debug_filter_fn f,
                                        uint64_t app_reference) {
    if (r == nullptr || f == nullptr) return DEBUG_ERR_INVALID_ARG;
    // Checks may be reading the request: the reference first, then the
    // function that is handed it.
    dbg::rcu_store(&r->app_reference, app_reference);
    dbg::rcu_store(&r->filter, f);
    return DEBUG_OK;
}

}  // extern "C"
