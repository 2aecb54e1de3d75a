// Flag checks, ttylists and the buginf family: the hot path of the library.
//
// debug_checkflag is called before every piece of debug text a process might
// produce, so the common case (a flag nobody asked for) is one acquire load of
// the event's request head and nothing else: no lock, no write but the result.
// A flag that is on is answered inside a read-side section (rcu.h), without
// the event's lock.
#include <stdarg.h>
#include <string.h>

#include "bytes.h"
#include "guard.h"
#include "internal.h"
#include "list.h"
#include "rate_limit.h"
#include "rcu.h"
#include "value_types.h"

extern "C" {

// The generic registration runs once per process; generic_once_done spares
// later calls the once-control.
pthread_once_t generic_once = PTHREAD_ONCE_INIT;
uint32_t generic_once_done = 0;

}  // extern "C"

namespace {

using dbg::read_u32;
using dbg::read_u64;

// The built-in rule: the caller's data type must be the request's type, and
// the values equal as that type compares them.
bool builtin_match(const debug_request *r, const void *data, uint32_t data_type) {
    return data_type == r->type && dbg::value_equals_data(r->value, r->type, data);
}

// What one walk saw of the condition values it consulted.
struct ConditionsSeen {
    bool consulted = false;
    bool settled = true;  // no change of values was under way when first consulted
    uint32_t count = 0;
};

bool request_matches(debug_request *r, void *data, uint32_t data_type, ConditionsSeen *cs) {
    if (data == nullptr) return true;
    if (r->type == DEBUG_TYPE_BOOLEAN) {
        debug_attached_condition *links = dbg::rcu_load(&r->conditions);
        if (links == nullptr) return true;
        if (!cs->consulted) {
            cs->consulted = true;
            cs->settled = dbg::begin_read(dbg::condition_values_version(), &cs->count);
        }
        return debug_condition_compare(links, data, data_type, dbg::rcu_load(&r->filter)) != 0;
    }
    // An application may install a filter on a request that checks already
    // see: the function is loaded once, its reference after it.
    const debug_compare_fn compare = dbg::rcu_load(&r->compare);
    const debug_filter_fn filter = dbg::rcu_load(&r->filter);
    if (compare != nullptr && compare(r, data) != 0) return true;
    if (filter != nullptr &&
        filter(&r->value, r->type, data, data_type, dbg::rcu_load(&r->app_reference)) != 0)
        return true;
    if (compare != nullptr || filter != nullptr) return false;
    return builtin_match(r, data, data_type);
}

struct WalkResult {
    ttylist found = 0;
    bool looped = false;
    ConditionsSeen conditions;
};

// One walk inside a read-side section. It takes no lock and writes nothing
// shared: writers publish complete requests with release stores and free an
// unlinked request only after every walk that may stand on it has ended
// (rcu.h), so each request is seen whole and none after it was freed.
WalkResult walk_once(debug_event *ev, void *data, uint32_t data_type) {
    WalkResult w;
    dbg::ReadSection section;
    for (debug_request *r = dbg::rcu_load(&ev->requests); r != nullptr;) {
        debug_request *next = dbg::rcu_load(&r->next);
        // A request pointing at itself is cut, not evaluated. The cut is the
        // one write of a check, made only on a corrupted list; the exchange
        // keeps it from undoing a writer's store.
        if (next == r) {
            debug_request *expected = r;
            __atomic_compare_exchange_n(&r->next, &expected, static_cast<debug_request *>(nullptr),
                                        false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
            w.looped = true;
            break;
        }
        if (request_matches(r, data, data_type, &w.conditions)) w.found |= r->tty_bit;
        r = next;
    }
    return w;
}

// Walks before a check takes the event's lock as writers do.
constexpr int CHECK_WALKS = 64;

// The walk and its checks, kept out of line so that the test for an event
// without requests stays a leaf without register saves.
//
// The answer is the one a single moment gives: a walk counts only when no
// writer changed the event's list or links, or the condition values it
// consulted, while it ran (the versions of rcu.h); otherwise it walks again.
// Writers that keep changing the same event for CHECK_WALKS walks make the
// check wait for them on the event's lock instead; writers still serialise
// among themselves on that lock, in the order they always took it.
__attribute__((noinline)) uint32_t checkflag_walk(debug_event *ev, void *data,
                                                  uint32_t data_type, ttylist *result) {
    dbg::Version *list_version = dbg::version_of(ev);
    for (int attempt = 0; attempt < CHECK_WALKS; ++attempt) {
        uint32_t seen = 0;
        if (!dbg::begin_read(list_version, &seen)) {
            dbg::cpu_relax();
            continue;
        }
        WalkResult w = walk_once(ev, data, data_type);
        if (w.looped) {
            vo_syslog(LOG_CORRUPT, "%s, next request is the same\n", "debug_checkflag");
            *result = w.found;
            return DEBUG_OK;
        }
        if (!dbg::still_unchanged(list_version, seen)) continue;
        if (w.conditions.consulted &&
            (!w.conditions.settled ||
             !dbg::still_unchanged(dbg::condition_values_version(), w.conditions.count)))
            continue;
        *result = w.found;
        return DEBUG_OK;
    }
    auto guard = dbg::lock(&ev->lock, "debug_checkflag", __LINE__);
    if (!guard) return DEBUG_OK;  // the wrapper has logged; the answer stays empty
    WalkResult w = walk_once(ev, data, data_type);
    if (w.looped) vo_syslog(LOG_CORRUPT, "%s, next request is the same\n", "debug_checkflag");
    *result = w.found;
    return DEBUG_OK;
}

// debug_checkflag without the trip through the exported name.
inline uint32_t check(debug_event *ev, void *data, uint32_t data_type, ttylist *result) {
    if (result == nullptr) return DEBUG_ERR_INVALID_ARG;
    *result = 0;
    if (ev == nullptr) return DEBUG_ERR_INVALID_ARG;
    // Events that have never had a request skip the lock altogether.
    if (dbg::head_load(&ev->requests) == nullptr) return DEBUG_OK;
    return checkflag_walk(ev, data, data_type, result);
}

void ensure_generic_registered() {
    if (__atomic_load_n(&generic_once_done, __ATOMIC_ACQUIRE) != 0) return;
    pthread_once(&generic_once, debug_setup_generic);
    __atomic_store_n(&generic_once_done, 1u, __ATOMIC_RELEASE);
}

// known_tty_bits changes under known_tty_lock; the complements read it without
// that lock, so a bit changing at the same moment may or may not be in.
inline uint32_t known_bits() { return __atomic_load_n(&known_tty_bits, __ATOMIC_RELAXED); }

enum class Combine { and_, or_, and_not };

// The v-form's name, first in its messages.
constexpr const char *combine_caller(Combine op) {
    switch (op) {
    case Combine::and_: return "vbuginf_and";
    case Combine::or_: return "vbuginf_or";
    case Combine::and_not: return "vbuginf_and_not";
    }
    return "vbuginf_and";
}

// set1 = set1 op set2; a failure is logged with the operation's own message.
bool combine(Combine op, const char *caller, ttylist *set1, ttylist *set2) {
    uint32_t rc = DEBUG_OK;
    switch (op) {
    case Combine::and_:
        rc = debug_list_and(set1, set2, set1);
        if (rc != DEBUG_OK)
            vo_syslog(LOG_FAIL, "%s: failed to perform debug_list_and - Error %s", caller,
                      verr_strerror(rc));
        break;
    case Combine::or_:
        rc = debug_list_or(set1, set2, set1);
        if (rc != DEBUG_OK)
            vo_syslog(LOG_FAIL, "%s: failed to perform debug_list_or - Error %s", caller,
                      verr_strerror(rc));
        break;
    case Combine::and_not:
        rc = debug_list_and_not(set1, set2, set1);
        if (rc != DEBUG_OK)
            vo_syslog(LOG_FAIL, "%s: failed to perform debug_list_and_not - Error %s", caller,
                      verr_strerror(rc));
        break;
    }
    return rc == DEBUG_OK;
}

void vbuginf_combined(Combine op, debug_event *e1, void *d1, uint32_t t1, debug_event *e2,
                      void *d2, uint32_t t2, const char *fmt, va_list ap) {
    const char *caller = combine_caller(op);
    ttylist set1 = 0;
    ttylist set2 = 0;
    uint32_t rc = check(e1, d1, t1, &set1);
    if (rc == DEBUG_OK) rc = check(e2, d2, t2, &set2);
    if (rc != DEBUG_OK) {
        vo_syslog(LOG_FAIL, "%s: failed to perform debug_checkflag - Error %s", caller,
                  verr_strerror(rc));
        return;
    }
    if (!combine(op, caller, &set1, &set2)) return;
    // The combined forms always take the terminal road; an empty set prints
    // nothing there.
    debug_tty_vprintf(&set1, fmt, ap);
}

void vbuginf_impl(debug_event *ev, void *data, uint32_t data_type, const char *fmt,
                  va_list ap) {
    if (ev == nullptr) {
        ev = &debug_generic_event;
        ensure_generic_registered();
    }
    ttylist set = 0;
    check(ev, data, data_type, &set);
    // Terminals over their rate limit get nothing: not even formatted.
    set = dbg::rate_admit(ev, set);
    if (set == 0) return;  // nothing is formatted for nobody
    if ((ev->flags & DEBUG_FLAG_SYSLOG) != 0)
        debug_tty_vprintf_v2(&set, ev, fmt, ap);
    else
        debug_tty_vprintf(&set, fmt, ap);
}

}  // namespace

extern "C" {

DEBUG_API uint32_t debug_checkflag(debug_event *ev, void *data, uint32_t data_type,
                                   ttylist *result) {
    return check(ev, data, data_type, result);
}

DEBUG_API void vbuginf(debug_event *ev, void *data, uint32_t data_type, const char *fmt,
                       va_list ap) {
    vbuginf_impl(ev, data, data_type, fmt, ap);
}

DEBUG_API void buginf(debug_event *ev, void *data, uint32_t data_type, const char *fmt, ...) {
    if (fmt == nullptr) {
        vo_syslog(LOG_FAIL, "%s : NULL format not allowed\n", "buginf");
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vbuginf_impl(ev, data, data_type, fmt, ap);
    va_end(ap);
}

DEBUG_API void vbuginf_and(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2,
                           uint32_t t2, const char *fmt, va_list ap) {
    vbuginf_combined(Combine::and_, e1, d1, t1, e2, d2, t2, fmt, ap);
}

DEBUG_API void vbuginf_or(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2,
                          uint32_t t2, const char *fmt, va_list ap) {
    vbuginf_combined(Combine::or_, e1, d1, t1, e2, d2, t2, fmt, ap);
}

DEBUG_API void vbuginf_and_not(debug_event *e1, void *d1, uint32_t t1, debug_event *e2,
                               void *d2, uint32_t t2, const char *fmt, va_list ap) {
    vbuginf_combined(Combine::and_not, e1, d1, t1, e2, d2, t2, fmt, ap);
}

DEBUG_API void buginf_and(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2,
                          uint32_t t2, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vbuginf_and(e1, d1, t1, e2, d2, t2, fmt, ap);
    va_end(ap);
}

DEBUG_API void buginf_or(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2,
                         uint32_t t2, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vbuginf_or(e1, d1, t1, e2, d2, t2, fmt, ap);
    va_end(ap);
}

DEBUG_API void buginf_and_not(debug_event *e1, void *d1, uint32_t t1, debug_event *e2, void *d2,
                              uint32_t t2, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vbuginf_and_not(e1, d1, t1, e2, d2, t2, fmt, ap);
    va_end(ap);
}

DEBUG_API uint32_t debug_list_and(ttylist *a, ttylist *b, ttylist *result) {
    if (a == nullptr || b == nullptr || result == nullptr) return DEBUG_ERR_INVALID_ARG;
    *result = *a & *b;
    return DEBUG_OK;
}

DEBUG_API uint32_t debug_list_or(ttylist *a, ttylist *b, ttylist *result) {
    if (a == nullptr || b == nullptr || result == nullptr) return DEBUG_ERR_INVALID_ARG;
    *result = *a | *b;
    return DEBUG_OK;
}

// The complements stay inside the known terminals, so they never select a
// slot that names none.
DEBUG_API uint32_t debug_list_and_not(ttylist *a, ttylist *b, ttylist *result) {
    if (a == nullptr || b == nullptr || result == nullptr) return DEBUG_ERR_INVALID_ARG;
    *result = *a & ~*b & known_bits();
    return DEBUG_OK;
}

DEBUG_API uint32_t debug_list_not(ttylist *a, ttylist *result) {
    if (a == nullptr || result == nullptr) return DEBUG_ERR_INVALID_ARG;
    *result = ~*a & known_bits();
    return DEBUG_OK;
}

DEBUG_API int debug_list_empty(ttylist *a) { return a == nullptr || *a == 0 ? 1 : 0; }

}  // extern "C"
