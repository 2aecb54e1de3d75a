// Flag checks, ttylists and the buginf family: the hot path of the library.
//
// debug_checkflag is called before every piece of debug text a process might
// produce, so the common case (a flag nobody asked for) is one acquire load of
// the event's request head and nothing else: no lock, no write but the result.
#include <stdarg.h>
#include <string.h>

#include "bytes.h"
#include "guard.h"
#include "internal.h"
#include "list.h"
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

bool request_matches(debug_request *r, void *data, uint32_t data_type) {
    if (data == nullptr) return true;
    if (r->type == DEBUG_TYPE_BOOLEAN) {
        if (r->conditions == nullptr) return true;
        return debug_condition_compare(r->conditions, data, data_type, r->filter) != 0;
    }
    if (r->compare != nullptr && r->compare(r, data) != 0) return true;
    if (r->filter != nullptr &&
        r->filter(&r->value, r->type, data, data_type, r->app_reference) != 0)
        return true;
    if (r->compare != nullptr || r->filter != nullptr) return false;
    return builtin_match(r, data, data_type);
}

// The walk under the event's lock, kept out of line so that the test for an
// event without requests stays a leaf without register saves.
__attribute__((noinline)) uint32_t checkflag_walk(debug_event *ev, void *data,
                                                  uint32_t data_type, ttylist *result) {
    auto guard = dbg::lock(&ev->lock, "debug_checkflag", __LINE__);
    if (!guard) return DEBUG_OK;  // the wrapper has logged

    ttylist found = 0;
    debug_request *looped = nullptr;
    dbg::list_walk(ev->requests, [&](debug_request *r) {
        // A request pointing at itself is cut, not evaluated.
        if (r->next == r) {
            looped = r;
            return false;
        }
        if (request_matches(r, data, data_type)) found |= r->tty_bit;
        return true;
    });
    if (looped != nullptr) {
        vo_syslog(LOG_CORRUPT, "%s, next request is the same\n", "debug_checkflag");
        looped->next = nullptr;
    }
    *result = found;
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
