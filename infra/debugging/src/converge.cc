// Convergence with the store after a connection is made again: the settings
// the store no longer holds leave the process, the process's own published
// state is written again (converge.h).
#include "converge.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "guard.h"
#include "list.h"
#include "platform/sysdb.h"
#include "rcu.h"
#include "value_types.h"

namespace {

constexpr size_t MAX_WALK_EVENTS = 501;
constexpr size_t MAX_WALK_REQUESTS = 501;
constexpr const char *FN = "debug_converge_requests";

// The requests the process made itself, and whether each was published.
struct LocalRequests {
    std::mutex mu;
    std::unordered_map<const debug_request *, bool> published;
};

// Made on first use and never destroyed at process exit, so that any
// thread or destructor may still use it then; freed when the library is
// unloaded (converge_unload).
LocalRequests *locals_ptr = nullptr;
std::once_flag locals_once;

LocalRequests &locals() {
    std::call_once(locals_once, [] { locals_ptr = new LocalRequests; });
    return *locals_ptr;
}

bool is_local(const debug_request *r, bool *published = nullptr) {
    LocalRequests &l = locals();
    std::lock_guard<std::mutex> g(l.mu);
    auto it = l.published.find(r);
    if (it == l.published.end()) return false;
    if (published) *published = it->second;
    return true;
}

// Registrations whose connection was lost since they last converged.
struct Resync {
    std::mutex mu;
    std::unordered_map<const reginfo *, bool> due;
};

Resync *resync_ptr = nullptr;
std::once_flag resync_once;

Resync &resync() {
    std::call_once(resync_once, [] { resync_ptr = new Resync; });
    return *resync_ptr;
}

// One item the store holds for this process, parsed.
struct Held {
    std::string flag, tty;
    uint32_t data_type = 0;
    std::string value;
};

uint32_t collect(const char *item, uint32_t data_type, const void *value, uint32_t length,
                 void *ctx) {
    debug_tuple t;
    if (debug_parse_tuple(item, &t) != DEBUG_OK || !dbg::for_this_process(t)) return 0;
    Held h;
    h.flag = t.flag;
    h.tty = t.tty;
    h.data_type = data_type;
    h.value.assign(static_cast<const char *>(value), length);
    // Client-type values arrive in the other byte order (as notified).
    if (data_type == SYSDB_TYPE_CLIENT && length == sizeof(uint32_t)) {
        uint32_t v;
        memcpy(&v, h.value.data(), sizeof v);
        v = __builtin_bswap32(v);
        memcpy(h.value.data(), &v, sizeof v);
    }
    static_cast<std::vector<Held> *>(ctx)->push_back(std::move(h));
    return 0;
}

// Whether the store item holds request q of event ev.
bool holds(const Held &h, const debug_event *ev, const debug_request *q) {
    if (!dbg::names_event(h.flag, ev->name) || h.tty != q->tty) return false;
    const dbg::ValueType *t = dbg::value_type(q->type);
    if (t == nullptr) return false;
    if (t->kind == dbg::ValueKind::flag) return true;
    debug_value v{};
    if (debug_assign_value(q->type, h.value.data(), h.data_type, &v) != DEBUG_OK) return false;
    bool same = dbg::values_equal(q->value, v, q->type);
    if (t->kind == dbg::ValueKind::text) free(v.str);
    return same;
}

}  // namespace

namespace dbg {

void note_local_request(const debug_request *r, bool published) {
    if (r == nullptr) return;
    LocalRequests &l = locals();
    std::lock_guard<std::mutex> g(l.mu);
    l.published[r] = published;
}

void forget_request(const debug_request *r) {
    LocalRequests &l = locals();
    std::lock_guard<std::mutex> g(l.mu);
    l.published.erase(r);
}

void mark_local_for_republish(reginfo *r) {
    // A condition's record has no events of flags.
    if (r == nullptr || r->kind == REG_KIND_CONDITION) return;
    {
        Resync &s = resync();
        std::lock_guard<std::mutex> g(s.mu);
        s.due[r] = true;
    }
    list_walk(
        r->events,
        [&](debug_event *ev) {
            auto g = lock(&ev->lock, FN, __LINE__);
            if (!g) return false;
            list_walk(
                ev->requests,
                [&](debug_request *q) {
                    bool published = false;
                    if (is_local(q, &published) && published) q->publish = 1;
                    return true;
                },
                MAX_WALK_REQUESTS);
            return true;
        },
        MAX_WALK_EVENTS);
}

int32_t converge_requests(reginfo *r) {
    if (r == nullptr) return 0;
    {
        Resync &s = resync();
        std::lock_guard<std::mutex> g(s.mu);
        if (s.due.erase(r) == 0) return 0;  // never lost: nothing to converge
    }
    if (r->kind == REG_KIND_CONDITION) return 0;
    auto rec = lock(&r->lock, FN, __LINE__);
    if (!rec) return -1;
    if (r->freed == 1 || r->connid == 0 || r->name == nullptr) return 0;
    std::vector<Held> held;
    if (sysdb_item_list(r->connid, r->name, collect, &held, nullptr) != 0) {
        // Tried again after the next loss; the replay still adds.
        Resync &s = resync();
        std::lock_guard<std::mutex> g(s.mu);
        s.due[r] = true;
        return -1;
    }
    int32_t removed = 0;
    list_walk(
        r->events,
        [&](debug_event *ev) {
            if (ev->name == nullptr) return true;
            auto g = lock(&ev->lock, FN, __LINE__);
            if (!g) return false;
            for (size_t round = 0; round < MAX_WALK_REQUESTS; ++round) {
                debug_request *prev = nullptr, *victim = nullptr, *before = nullptr;
                list_walk(
                    ev->requests,
                    [&](debug_request *q) {
                        bool kept = is_local(q);
                        for (size_t i = 0; !kept && i < held.size(); ++i)
                            kept = holds(held[i], ev, q);
                        if (!kept) {
                            victim = q;
                            prev = before;
                            return false;
                        }
                        before = q;
                        return true;
                    },
                    MAX_WALK_REQUESTS);
                if (victim == nullptr) break;
                // The application hears of it as of an operator's removal; a
                // refusal keeps the setting (and ends this event's pass).
                if (r->request_callback != nullptr &&
                    r->request_callback(DEBUG_OP_REMOVE, ev, victim) != DEBUG_OK)
                    break;
                {
                    WriteScope change(version_of(ev));
                    rcu_unlink_after(&ev->requests, prev, victim);
                }
                // Checks may still be reading it: freed after them.
                rcu_retire(victim, [](void *p) { debug_free_request(static_cast<debug_request *>(p)); });
                ++removed;
            }
            return true;
        },
        MAX_WALK_EVENTS);
    rec.unlock();
    rcu_reclaim();
    return removed;
}

void converge_unload() {
    delete locals_ptr;
    locals_ptr = nullptr;
    delete resync_ptr;
    resync_ptr = nullptr;
}

}  // namespace dbg
