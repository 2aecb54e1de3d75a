// Refused settings: the records of what this process could not apply, and
// their reports in the store (libdebug/debug_catalog.h, DEBUG_REFUSED_ROOT).
#include "refused.h"

#include <string.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog.h"
#include "converge.h"
#include "guard.h"
#include "libdebug/debug_catalog.h"
#include "list.h"
#include "sysdb_bind.h"

namespace {

constexpr const char *FN = "debug_refused";
// One bit per terminal slot, so this value means all 32 are taken and debug_find_assign_tty_flag
// cannot hand out another.
constexpr uint32_t ALL_TTY_BITS = 0xffffffffu;

// Only no_slot can heal by itself, so retry_slots picks that one alone. The others stay recorded
// until the item succeeds or is deleted, or its registration goes.
enum class Reason { no_slot, wrong_type, no_flag };

// Holds enough of a notification to replay it through debug_handle_notify_item. record() keeps at
// most one per pair of r and item.
struct Record {
    reginfo *r;          // only compared: the teardown forgets r's records before r goes
    uint32_t admin;
    std::string item;    // relative to the plane's root
    uint32_t data_type;
    std::string value;   // the notified value's bytes (client values in host order)
    Reason reason;
};

// A leaf lock: nothing is called with it held.
std::mutex records_mu;
std::vector<Record> records;

std::string_view reason_text(Reason why) {
    switch (why) {
    case Reason::no_slot:
        return "no free terminal slot: every one of the 32 is in use";
    case Reason::wrong_type:
        return "the value's type is not one the flag accepts";
    case Reason::no_flag:
        return "the process has no such flag";
    }
    return "";
}

// Counts the terminator of a string, so "abc" gives 4 and the stored bytes can be replayed as a C
// string. The value must not be null here; record() checks that first.
uint32_t value_length(uint32_t data_type, const void *value) {
    switch (data_type) {
    case SYSDB_TYPE_UINT32:
    case SYSDB_TYPE_CLIENT:
        return 4;
    case SYSDB_TYPE_UINT64:
        return 8;
    case SYSDB_TYPE_STRING:
        return static_cast<uint32_t>(strlen(static_cast<const char *>(value)) + 1);
    default:
        return 0;
    }
}

// The path carries node, pid and plane but no registration, so registrations of one plane share
// the report of an item. With pid 412, a non-zero admin and item "x/y" it ends in
// "/412/ADMIN/x/y".
std::string report_item(uint32_t admin, std::string_view item) {
    debug_fill_identity();
    return std::string(DEBUG_REFUSED_ROOT) + dbg::node_name() + "/" + std::to_string(debug_pid) + "/" +
           (admin != 0 ? "ADMIN/" : "LR/") + std::string(item);
}

// Runs fn on a short-lived connection bound at "/". When the sysdb is absent or the bind fails, fn
// is not run and the caller is not told; the records in memory stay as they are.
template <class Fn>
void with_conn(Fn &&fn) {
    if (!debug_sysdb_is_present()) return;
    uint64_t conn = 0;
    uint32_t rc = _sysdb_bind(&conn, "/", SYSDB_BIND_PLAIN);
    if (rc != 0) {
        vo_syslog(LOG_FAIL, "%s: cannot bind / - %s", FN, verr_strerror(rc));
        return;
    }
    fn(conn);
    debug_sysdb_unbind(conn);
}

void report(const reginfo *r, std::string_view item, Reason why) {
    std::string text = std::string(DEBUG_CATALOG_PROCESS "=") + debug_proc_name + ";" DEBUG_REFUSED_REASON "=" +
                       std::string(reason_text(why));
    std::string path = report_item(r->admin, item);
    with_conn([&](uint64_t conn) {
        // The connection is bound at "/", so the item name leaves out the path's first character.
        // The length includes the terminator.
        uint32_t rc = sysdb_item_set(conn, path.c_str() + 1, SYSDB_TYPE_STRING, text.c_str(),
                                     static_cast<uint32_t>(text.size() + 1), dbg::SYSDB_SET_FLAGS);
        if (rc != 0) vo_syslog(LOG_FAIL, "%s: Unable to report '%s' - %s", FN, path.c_str(), verr_strerror(rc));
    });
}

void withdraw(const std::vector<std::string> &paths) {
    if (paths.empty()) return;
    with_conn([&](uint64_t conn) {
        for (const std::string &path : paths) {
            uint32_t rc = sysdb_item_delete(conn, path.c_str() + 1, SYSDB_DELETE_ONE);
            // A report that is already gone counts as withdrawn.
            if (rc != 0 && rc != SYSDB_NO_MATCH)
                vo_syslog(LOG_FAIL, "%s: Unable to withdraw '%s' - %s", FN, path.c_str(), verr_strerror(rc));
        }
    });
}

// Removes the records of item (of every registration on r's plane) and
// answers the reports to withdraw.
std::vector<std::string> take_records(const reginfo *r, std::string_view item) {
    std::vector<std::string> gone;
    std::lock_guard<std::mutex> g(records_mu);
    for (auto it = records.begin(); it != records.end();) {
        if (it->item == item && it->admin == r->admin) {
            std::string path = report_item(it->admin, it->item);
            // Every match has the same item and plane, hence the same path: two registrations that
            // refused one item lose two records but yield a single path.
            if (gone.empty() || gone.back() != path) gone.push_back(std::move(path));
            it = records.erase(it);
        } else {
            ++it;
        }
    }
    return gone;
}

// Looks for the flag in the other flag registrations of self's plane; self is skipped because its
// own answer led here. A list whose lock cannot be taken counts as not offering the flag.
bool any_registration_offers(const reginfo *self, std::string_view flag) {
    bool found = false;
    auto visit = [&](reginfo *head) {
        dbg::list_walk(head, [&](reginfo *reg) {
            // In these walks true means go on and false means stop.
            if (reg == self || reg->kind != REG_KIND_FLAGS || reg->admin != self->admin) return true;
            dbg::list_walk(reg->events, [&](debug_event *ev) {
                if (ev->name != nullptr && dbg::names_event(flag, ev->name)) found = true;
                return !found;
            });
            return !found;
        });
    };
    {
        auto guard = dbg::read_lock(&debug_registrations_lock, FN, __LINE__);
        if (guard) visit(debug_registrations);
    }
    // The first guard has gone out of scope by now, so the two list locks are never held together.
    if (!found) {
        auto guard = dbg::read_lock(&pending_debug_registrations_lock, FN, __LINE__);
        if (guard) visit(pending_debug_registrations);
    }
    return found;
}

// The reason rc refuses the setting for, or none when it is no refusal.
std::optional<Reason> refusal(const reginfo *r, const char *item, uint32_t rc) {
    switch (rc) {
    case DEBUG_ERR_TYPE:
        return Reason::wrong_type;
    // debug_find_assign_tty_flag gives this code both for a full table and for a failed
    // allocation, so the bits have to tell them apart.
    case DEBUG_ERR_NOMEM:
        // Out of memory is no property of the setting: only a full table is.
        if (__atomic_load_n(&known_tty_bits, __ATOMIC_RELAXED) == ALL_TTY_BITS) return Reason::no_slot;
        return std::nullopt;
    case DEBUG_INFO_NO_EVENT: {
        // A setting for every process is for those that have the flag; only
        // one that names this process is refused by it.
        debug_tuple t;
        if (debug_parse_tuple(item, &t) != DEBUG_OK || t.proc[0] == '\0') return std::nullopt;
        if (any_registration_offers(r, t.flag)) return std::nullopt;
        return Reason::no_flag;
    }
    default:
        return std::nullopt;
    }
}

void record(reginfo *r, const char *item, const void *value, uint32_t data_type, Reason why) {
    Record rec{r, r->admin, item, data_type, {}, why};
    if (value != nullptr)
        rec.value.assign(static_cast<const char *>(value), value_length(data_type, value));
    {
        std::lock_guard<std::mutex> g(records_mu);
        for (Record &old : records) {
            if (old.r == r && old.item == rec.item) {
                old = std::move(rec);
                // A moved-from string has no specified content. Clearing it marks the record as
                // stored, so the test after the loop does not append it a second time.
                rec.item.clear();
                break;
            }
        }
        if (!rec.item.empty()) records.push_back(rec);
    }
    // Runs after records_mu is released, since it talks to the store.
    report(r, item, why);
}

void retry_slots(reginfo *r) {
    if (__atomic_load_n(&known_tty_bits, __ATOMIC_RELAXED) == ALL_TTY_BITS) return;
    // Works on copies because applying a setting may change records and take records_mu, which is
    // not recursive. The replay is sent as a creation, so its outcome does not lead back into this
    // function. If three new terminals wait and one slot is free, the first takes it and the other
    // two are refused and recorded again.
    std::vector<Record> waiting;
    {
        std::lock_guard<std::mutex> g(records_mu);
        for (const Record &rec : records)
            if (rec.r == r && rec.reason == Reason::no_slot) waiting.push_back(rec);
    }
    // Each one applied again reports its outcome anew (and withdraws the
    // report when it now applies).
    for (Record &rec : waiting)
        (void)debug_handle_notify_item(SYSDB_EVENT_CREATED, rec.item.c_str(), nullptr, rec.value.data(),
                                       rec.data_type, r);
}

}  // namespace

namespace dbg {

void refused_outcome(reginfo *r, uint32_t event, const char *item, const void *new_value,
                     uint32_t data_type, uint32_t rc) {
    if (r == nullptr || item == nullptr || r->kind != REG_KIND_FLAGS) return;
    if (event == SYSDB_EVENT_DELETED) {
        // The deleted item's own record must go before the retry, or a setting that no longer
        // exists would be applied again.
        withdraw(take_records(r, item));
        retry_slots(r);
        return;
    }
    if (std::optional<Reason> why = refusal(r, item, rc)) {
        record(r, item, new_value, data_type, *why);
        return;
    }
    // A duplicate means the request is already in place, so it counts as success. Any other code
    // that refusal() does not recognise leaves earlier records and reports untouched.
    if (rc == DEBUG_OK || rc == DEBUG_INFO_DUPLICATE) withdraw(take_records(r, item));
}

// Matches by registration pointer, so it must run before r is freed: a later registration at the
// same address would otherwise inherit these records. Paths are gathered under the lock and
// withdrawn after it is released.
void refused_forget(reginfo *r) {
    std::vector<std::string> gone;
    {
        std::lock_guard<std::mutex> g(records_mu);
        for (auto it = records.begin(); it != records.end();) {
            if (it->r == r) {
                gone.push_back(report_item(it->admin, it->item));
                it = records.erase(it);
            } else {
                ++it;
            }
        }
    }
    withdraw(gone);
}

}  // namespace dbg
