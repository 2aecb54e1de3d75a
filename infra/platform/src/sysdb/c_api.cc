// The C face of the sysdb: argument checks and failure injection, then the
// client. Nothing here keeps state.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fault_internal.h"
#include "platform/errors.h"
#include "platform/event.h"
#include "platform/sysdb.h"
#include "platform/test/sysdb_ctl.h"
#include "sysdb/client.h"
#include "sysdb/names.h"

namespace {

using sysdb::Client;

// Runs work unless a failure is injected for this call.
template <class Work>
uint32_t faultable(const char *call, Work &&work) {
    // Three outcomes come out of this switch. A forced failure returns before the work runs, so
    // nothing is changed. A forced answer runs the work in full, side effects and out parameters
    // included, then throws its result away and returns the injected code. With no fault the
    // caller gets the work's own result.
    uint32_t forced = 0;
    switch (plat_fault_check(call, &forced)) {
    case PlatFault::fail:
        return forced;
    case PlatFault::answer:
        work();
        return forced;
    case PlatFault::none:
        break;
    }
    return work();
}

// A relative item name or pattern: bounded before anything measures it, and
// never empty once its leading slashes are gone.
uint32_t relative_name(const char *text, std::string_view *out) {
    // Callers may rely on a non-empty result after PLAT_OK: they call back() on it without a
    // check. On failure the output view is left untouched.
    if (!text) return SYSDB_ERR_INVALID_ARG;
    // Scanning one byte past the limit tells a name of exactly SYSDB_MAX_PATH bytes, which is
    // accepted, from a longer one, which is refused, without walking the rest of the string.
    size_t n = strnlen(text, SYSDB_MAX_PATH + 1);
    if (n > SYSDB_MAX_PATH) return SYSDB_ERR_PATH_TOO_LONG;
    // The view points into the caller's text, so it is good only while that text is.
    std::string_view name = sysdb::skip_slashes(std::string_view(text, n));
    if (name.empty()) return SYSDB_ERR_INVALID_ARG;
    *out = name;
    return PLAT_OK;
}

const char *own_object_path() {
    // Asks the dynamic linker which loaded object holds sysdb_presence_file and takes that
    // object's file name. The result may be null when strdup runs out of memory; the caller turns
    // that into an empty string.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&sysdb_presence_file), &info) == 0 || !info.dli_fname)
        return "";
    return strdup(info.dli_fname);  // kept for the life of the process
}

// Runs when the object is unloaded or the process exits, so that the notification thread is
// stopped before its code goes away.
__attribute__((destructor)) void sysdb_unload() { Client::unload(); }

}  // namespace

extern "C" {

PLAT_API const char *sysdb_presence_file(void) {
    // The environment is looked up on each call and wins over the object's own path, which is
    // worked out once, on the first call that needs it.
    if (const char *env = getenv("SYSDB_PRESENCE_FILE")) return env;
    static const char *self = own_object_path();
    return self ? self : "";
}

PLAT_API uint32_t _sysdb_bind(uint64_t *conn, const char *path, uint32_t flags) {
    return faultable("_sysdb_bind", [&]() -> uint32_t {
        // The cheap argument checks come first, then the presence file, then the client. A bind
        // refused here has therefore not opened a store.
        if (!conn || !path) return SYSDB_ERR_INVALID_ARG;
        size_t n = strnlen(path, SYSDB_MAX_PATH + 1);
        if (n > SYSDB_MAX_PATH) return SYSDB_ERR_PATH_TOO_LONG;
        if (path[0] != '/') return SYSDB_ERR_INVALID_ARG;
        // Tested on each bind, so a file that disappears stops new binds while existing
        // connections carry on.
        if (access(sysdb_presence_file(), R_OK) != 0) return SYSDB_ERR_ABSENT;
        return Client::get().bind(conn, std::string_view(path, n), flags);
    });
}

PLAT_API uint32_t _sysdb_unbind(uint64_t conn) {
    // No argument checks are needed: the client looks the handle up in its table and answers
    // SYSDB_ERR_UNKNOWN_CONN when it isn't there.
    return faultable("_sysdb_unbind", [&]() -> uint32_t { return Client::get().unbind(conn); });
}

PLAT_API uint32_t sysdb_conn_to_coid(uint64_t conn, int32_t *coid) {
    return faultable("sysdb_conn_to_coid", [&]() -> uint32_t {
        if (!coid) return SYSDB_ERR_INVALID_ARG;
        return Client::get().coid(conn, coid);
    });
}

PLAT_API uint32_t _sysdb_register_notification(uint64_t conn, const char *path, uint32_t events,
                                               uint32_t scope, sysdb_notify_fn fn, uint64_t evh,
                                               uint32_t reserved, void *ctx, uint32_t delivery,
                                               uint32_t *handle) {
    (void)scope;
    (void)reserved;
    return faultable("_sysdb_register_notification", [&]() -> uint32_t {
        if (!path || !fn || !handle) return SYSDB_ERR_INVALID_ARG;
        // One bit each for created or present (0x1), changed (0x2) and deleted (0x4). A mask of
        // 0x5 is accepted, while 0 and 0x8 are refused.
        constexpr uint32_t kAllEvents = 0x7;
        if (events == 0 || (events & ~kAllEvents)) return SYSDB_ERR_INVALID_ARG;
        if (delivery != SYSDB_DELIVER_LOOP && delivery != SYSDB_DELIVER_THREAD)
            return SYSDB_ERR_INVALID_ARG;
        size_t n = strnlen(path, SYSDB_MAX_PATH + 1);
        if (n > SYSDB_MAX_PATH) return SYSDB_ERR_PATH_TOO_LONG;
        // Unlike an item name this may end up empty, which registers for everything below the bind
        // path.
        std::string_view rel = sysdb::skip_slashes(std::string_view(path, n));
        // A loop that is gone falls back to the process default, then to the thread.
        uint64_t loop = 0;
        // A loop of 0 tells the client to deliver on its own thread. That is what thread delivery
        // gets, and also loop delivery with no event handle.
        if (delivery == SYSDB_DELIVER_LOOP && evh != 0) loop = event_manager_handle(evh);
        return Client::get().register_notification(conn, rel, events, fn, ctx, loop, handle);
    });
}

PLAT_API uint32_t sysdb_notification_unregister(uint64_t conn, uint32_t handle) {
    return faultable("sysdb_notification_unregister",
                     [&]() -> uint32_t { return Client::get().unregister(conn, handle); });
}

PLAT_API uint32_t sysdb_item_set(uint64_t conn, const char *item, uint32_t data_type,
                                 const void *value, uint32_t length, uint32_t flags) {
    return faultable("sysdb_item_set", [&]() -> uint32_t {
        // A null value is refused even when the length is 0.
        if (!value) return SYSDB_ERR_INVALID_ARG;
        std::string_view rel;
        uint32_t rc = relative_name(item, &rel);
        if (rc != PLAT_OK) return rc;
        if (rel.back() == '/') return SYSDB_ERR_INVALID_ARG;  // names a subtree, not an item
        // The type and length are checked before the client is called, so a bad value is reported
        // ahead of an unknown connection.
        rc = sysdb::check_value(data_type, value, length);
        if (rc != PLAT_OK) return rc;
        // Flag bits other than SYSDB_SET_OWNED are ignored.
        return Client::get().set(conn, rel, data_type, value, length,
                                 (flags & SYSDB_SET_OWNED) != 0);
    });
}

PLAT_API uint32_t sysdb_item_delete(uint64_t conn, const char *item_or_pattern, uint32_t flags) {
    return faultable("sysdb_item_delete", [&]() -> uint32_t {
        // The flags must match exactly; a pattern bit combined with another bit is refused and not
        // treated as a plain delete.
        if (flags != 0 && flags != SYSDB_DELETE_PATTERN) return SYSDB_ERR_INVALID_ARG;
        std::string_view rel;
        uint32_t rc = relative_name(item_or_pattern, &rel);
        if (rc != PLAT_OK) return rc;
        return Client::get().remove(conn, rel, flags == SYSDB_DELETE_PATTERN);
    });
}

PLAT_API uint32_t sysdb_item_get(uint64_t conn, const char *item, uint32_t *data_type, void *value,
                                 uint32_t size, uint32_t *length) {
    return faultable("sysdb_item_get", [&]() -> uint32_t {
        // A null buffer is allowed with size 0, which lets a caller ask for the type and length
        // alone.
        if (!item || !data_type || !length || (!value && size != 0)) return SYSDB_ERR_INVALID_ARG;
        std::string_view name;
        // Connection 0 reads by absolute path without a bind, so the leading slash is required and
        // kept. Other connections take a name relative to their bind path.
        if (conn == 0) {
            size_t n = strnlen(item, SYSDB_MAX_PATH + 1);
            if (n > SYSDB_MAX_PATH) return SYSDB_ERR_PATH_TOO_LONG;
            if (item[0] != '/') return SYSDB_ERR_INVALID_ARG;
            name = std::string_view(item, n);
        } else {
            uint32_t rc = relative_name(item, &name);
            if (rc != PLAT_OK) return rc;
        }
        sysdb::Value v;
        uint32_t rc = Client::get().get_item(conn, name, &v);
        if (rc != PLAT_OK) return rc;
        *data_type = v.type;
        *length = static_cast<uint32_t>(v.bytes.size());
        // Copies what fits and still returns PLAT_OK. With a 4-byte buffer and a 10-byte value, 4
        // bytes are copied and the length says 10, so callers must compare the two to notice a cut
        // value.
        if (size) memcpy(value, v.bytes.data(), std::min<size_t>(size, v.bytes.size()));
        return PLAT_OK;
    });
}

PLAT_API uint32_t sysdb_commit(uint64_t conn, const sysdb_op *ops, uint32_t count) {
    return faultable("sysdb_commit", [&]() -> uint32_t {
        // An empty batch succeeds before the connection is looked at, even for an unknown handle.
        if (count == 0) return PLAT_OK;
        if (!ops || count > SYSDB_MAX_OPS) return SYSDB_ERR_INVALID_ARG;
        // The whole batch is checked and copied before the client sees it. One bad operation,
        // wherever it stands, returns from here with nothing applied.
        std::vector<sysdb::Op> plan;
        plan.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const sysdb_op &o = ops[i];
            std::string_view rel;
            uint32_t rc = relative_name(o.item, &rel);
            if (rc != PLAT_OK) return rc;
            sysdb::Op op;
            switch (o.op) {
            case SYSDB_OP_SET:
                if (!o.value || rel.back() == '/') return SYSDB_ERR_INVALID_ARG;
                rc = sysdb::check_value(o.data_type, o.value, o.length);
                if (rc != PLAT_OK) return rc;
                op.kind = sysdb::Op::kSet;
                op.path.assign(rel);
                op.value.type = o.data_type;
                // The bytes are copied, so the plan does not depend on the caller's buffers.
                op.value.bytes.assign(static_cast<const char *>(o.value), o.length);
                op.owned = (o.flags & SYSDB_SET_OWNED) != 0;
                break;
            case SYSDB_OP_DELETE:
                op.kind = sysdb::Op::kRemove;
                op.path.assign(rel);
                break;
            case SYSDB_OP_DELETE_PATTERN:
                // The path stays empty here. Client::commit fills it with the bind prefix and
                // leaves the pattern relative.
                op.kind = sysdb::Op::kRemoveMatching;
                op.pattern.assign(rel);  // below the bind path (made absolute by the client)
                break;
            default:
                return SYSDB_ERR_INVALID_ARG;
            }
            plan.push_back(std::move(op));
        }
        return Client::get().commit(conn, std::move(plan));
    });
}

PLAT_API uint32_t sysdb_item_list(uint64_t conn, const char *path, sysdb_list_fn fn, void *ctx,
                                  uint64_t *revision) {
    return faultable("sysdb_item_list", [&]() -> uint32_t {
        if (!path || !fn) return SYSDB_ERR_INVALID_ARG;
        size_t n = strnlen(path, SYSDB_MAX_PATH + 1);
        if (n > SYSDB_MAX_PATH) return SYSDB_ERR_PATH_TOO_LONG;
        std::string_view prefix(path, n);
        // Without a connection there is no bind path to complete the prefix, so it must be
        // absolute. With one, an empty prefix lists everything below the bind path.
        if (conn == 0 && (n == 0 || path[0] != '/')) return SYSDB_ERR_INVALID_ARG;
        if (conn != 0) prefix = sysdb::skip_slashes(prefix);
        // The client's listing cannot be ended early, so the first result other than PLAT_OK is
        // kept and the remaining items are skipped. If the third of ten items stops it, fn is
        // called three times.
        uint32_t stop = PLAT_OK;
        uint32_t rc = Client::get().list(
            conn, prefix,
            [&](std::string_view item, const sysdb::Value &v) {
                if (stop != PLAT_OK) return;
                // A string_view need not end in a NUL, so the name is copied before it goes to a C
                // callback.
                std::string name(item);
                stop = fn(name.c_str(), v.type, v.bytes.data(),
                          static_cast<uint32_t>(v.bytes.size()), ctx);
            },
            revision);
        // A failure of the listing itself takes precedence over what the callback returned.
        return rc != PLAT_OK ? rc : stop;
    });
}

// The test controls call the client directly, so injected faults do not affect them.
PLAT_TESTCTL_API void sysdb_test_reset(void) { Client::get().reset(); }

PLAT_TESTCTL_API uint32_t sysdb_test_break_connection(uint64_t conn) {
    return Client::get().break_connection(conn);
}

PLAT_TESTCTL_API uint32_t sysdb_test_break_all(void) { return Client::get().break_all(); }

PLAT_TESTCTL_API void sysdb_test_store_lost(void) { Client::get().store_lost(); }

PLAT_TESTCTL_API uint32_t sysdb_test_release_owned(void) { return Client::get().release_owned(); }

// The prefix is a full store path: no bind path is put before it and no leading slash is removed.
PLAT_TESTCTL_API uint32_t sysdb_test_count(const char *prefix) {
    if (!prefix) return 0;
    return Client::get().count(prefix);
}

PLAT_TESTCTL_API void sysdb_test_foreach(const char *prefix,
                                 void (*fn)(const char *path, uint32_t data_type, const void *value,
                                            uint32_t length, void *ctx),
                                 void *ctx) {
    if (!prefix || !fn) return;
    Client::get().foreach(prefix, [&](std::string_view path, const sysdb::Value &v) {
        // The path is copied for its terminating NUL; path and value pointers are good only during
        // the call.
        std::string p(path);
        fn(p.c_str(), v.type, v.bytes.data(), static_cast<uint32_t>(v.bytes.size()), ctx);
    });
}

PLAT_TESTCTL_API uint32_t sysdb_test_conn_count(void) { return Client::get().conn_count(); }

PLAT_TESTCTL_API uint32_t sysdb_test_registration_count(void) {
    return Client::get().registration_count();
}

PLAT_TESTCTL_API void sysdb_test_flush(void) { Client::get().flush(); }

}  // extern "C"
