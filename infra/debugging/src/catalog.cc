// The flag catalogue (libdebug/debug_catalog.h): one owned item per flag of
// a registration, written when the registration is made (again after every
// loss of the store) and removed at its teardown.
#include "catalog.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/proc.h"

#include "cond_internal.h"
#include "guard.h"
#include "internal.h"
#include "list.h"
#include "sysdb_bind.h"

namespace {

constexpr const char *FN_PUBLISH = "debug_catalog_publish";
constexpr const char *FN_WITHDRAW = "debug_catalog_withdraw";
// Longest node name kept, without the terminator: node_name sizes its buffer one byte larger.
constexpr size_t kNodeMax = 63;

}  // namespace

// $PLATFORM_NODE, else the host name; '/' would split the component.
std::string dbg::node_name() {
    char raw[kNodeMax + 1] = {};
    // The call's return value becomes the string's length, so it has to count only bytes written
    // to raw.
    std::string n(raw, platform_get_node(raw, sizeof raw));
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // negative, pass the < 0x20 test and become '_'. "rack/1" turns into "rack_1".
    for (char &c : n)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return n;
}

namespace {

// Where the process's items live: DEBUG_CATALOG_ROOT NODE/PID/.
std::string process_root() {
    // Runs before debug_pid is read below and, since with_root builds the root first, before
    // description reads debug_proc_name.
    debug_fill_identity();
    return std::string(DEBUG_CATALOG_ROOT) + dbg::node_name() + "/" + std::to_string(debug_pid) + "/";
}

// The names of the conditions associated with ev, comma separated.
std::string conditions_of(debug_event *ev) {
    std::string out;
    // Held for the whole walk, so the list stays put while names are copied out. If the lock fails
    // the result is empty, and the flag is still published, with no conditions named.
    auto list = dbg::read_lock(&debug_associations_lock, FN_PUBLISH, __LINE__);
    if (!list) return out;
    dbg::list_walk(debug_associations, [&](debug_association *a) {
        if (a->event != ev || a->condition == nullptr || a->condition->name == nullptr) return true;
        // Commas on both sides make the search below match whole names: with out "a,ab", the name
        // "b" is looked up as ",b," in ",a,ab," and is rightly added.
        std::string name = a->condition->name;
        // The same pair may be associated twice: named once.
        if (("," + out + ",").find("," + name + ",") == std::string::npos) out += (out.empty() ? "" : ",") + name;
        return true;
    });
    return out;
}

// Builds the item's value as key=value pairs joined by ';', the conditions last because their list
// varies in length.
std::string description(const reginfo *r, debug_event *ev) {
    // Enough for any 32-bit mask: "0x", eight digits and the terminator take 11 bytes.
    char types[16];
    snprintf(types, sizeof types, "0x%x", ev->flags & DEBUG_TYPE_MASK);
    bool all = (ev->flags & DEBUG_FLAG_DEBUG_ALL) != 0 && (ev->flags & DEBUG_TYPE_BOOLEAN) != 0;
    return std::string(DEBUG_CATALOG_PROCESS "=") + debug_proc_name + ";" DEBUG_CATALOG_TYPES "=" + types +
           ";" DEBUG_CATALOG_DEBUG_ALL "=" + (all ? "1" : "0") + ";" DEBUG_CATALOG_PLANE "=" +
           (r->admin != 0 ? "ADMIN" : "LR") + ";" DEBUG_CATALOG_CONDITIONS "=" + conditions_of(ev);
}

// Runs fn(conn) on a connection bound at the process's catalogue root.
template <class Fn>
uint32_t with_root(const char *fn_name, Fn &&fn) {
    if (!debug_sysdb_is_present()) return DEBUG_ERR_SYSDB;
    std::string root = process_root();
    uint64_t conn = 0;
    uint32_t rc = _sysdb_bind(&conn, root.c_str(), SYSDB_BIND_SHARED);
    if (rc != 0) {
        vo_syslog(LOG_FAIL, "%s: cannot bind %s - %s", fn_name, root.c_str(), verr_strerror(rc));
        return DEBUG_ERR_SYSDB;
    }
    // The result is kept so that the connection is unbound whether or not fn succeeded.
    uint32_t result = fn(conn);
    debug_sysdb_unbind(conn);
    return result;
}

}  // namespace

extern "C" {

uint32_t debug_catalog_publish(const reginfo *r) {
    if (r == nullptr || r->kind != REG_KIND_FLAGS || r->name == nullptr) return DEBUG_ERR_INVALID_ARG;
    return with_root(FN_PUBLISH, [&](uint64_t conn) {
        uint32_t result = DEBUG_OK;
        dbg::list_walk(r->events, [&](debug_event *ev) {
            if (ev->name == nullptr) return true;
            // The two names are joined with nothing between them; debug_catalog_withdraw must
            // build the same key to find the item.
            std::string item = std::string(r->name) + ev->name;
            std::string text = description(r, ev);
            // The length includes the terminating NUL.
            uint32_t rc = sysdb_item_set(conn, item.c_str(), SYSDB_TYPE_STRING, text.c_str(),
                                         static_cast<uint32_t>(text.size() + 1), dbg::SYSDB_SET_FLAGS);
            if (rc != 0) {
                vo_syslog(LOG_FAIL, "%s: Unable to create tuple '%s' - %s", FN_PUBLISH, item.c_str(),
                          verr_strerror(rc));
                // The walk goes on after a failure, so one bad item does not keep the other flags
                // out; the error is still returned at the end.
                result = DEBUG_ERR_SYSDB;
            }
            return true;
        });
        return result;
    });
}

uint32_t debug_catalog_withdraw(const reginfo *r) {
    if (r == nullptr || r->kind != REG_KIND_FLAGS || r->name == nullptr) return DEBUG_ERR_INVALID_ARG;
    return with_root(FN_WITHDRAW, [&](uint64_t conn) {
        uint32_t result = DEBUG_OK;
        dbg::list_walk(r->events, [&](debug_event *ev) {
            if (ev->name == nullptr) return true;
            // The path is rebuilt, not remembered: node name, pid and both names must be unchanged
            // since publishing for the delete to hit.
            std::string item = std::string(r->name) + ev->name;
            uint32_t rc = sysdb_item_delete(conn, item.c_str(), SYSDB_DELETE_ONE);
            if (rc != 0 && rc != SYSDB_NO_MATCH) {
                vo_syslog(LOG_FAIL, "%s: Unable to delete tuple '%s' - %s", FN_WITHDRAW, item.c_str(),
                          verr_strerror(rc));
                result = DEBUG_ERR_SYSDB;
            }
            return true;
        });
        return result;
    });
}

}  // extern "C"
