// The store behind the sysdb client.
//
// A backend keeps items (typed values at absolute paths) and nothing else: it
// knows no connections, registrations or deliveries. The client serialises
// every call into a backend under its own lock, so a backend needs no locking
// for state that only those calls touch.
//
// Changes are reported through the Listener the backend was opened with, one
// report per item changed, and the client notifies from those reports only.
// A mutating call reports its own changes before it returns (on the calling
// thread, from inside the call); changes made elsewhere (another process
// sharing the store) are reported from any thread, at any time, but never
// while the backend holds a lock that its calls take. Each change is reported
// exactly once. A store that is gone for good is reported with lost(): every
// connection breaks; the backend stays selected and may serve new binds.
//
// list() answers the items as of the last change reported, so that a
// registration's replay and the changes that follow it neither overlap nor
// leave a gap.
#ifndef PLATFORM_SRC_SYSDB_BACKEND_H
#define PLATFORM_SRC_SYSDB_BACKEND_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sysdb {

struct Value {
    uint32_t type = 0;
    std::string bytes;  // exactly the item's length; strings keep their NUL
};

// Event codes of a Change are those of sysdb.h: created, changed, deleted.
struct Change {
    std::string path;  // absolute
    uint32_t event = 0;
    Value prev;        // changed and deleted
    Value now;         // created and changed
};

class Listener {
public:
    virtual ~Listener() = default;
    virtual void changed(const Change &change) = 0;
    virtual void lost(uint32_t code) = 0;
    // The backend has reports that it makes from inside a call only (changes
    // made elsewhere, the store's loss): the client answers by calling
    // Backend::poll() under its lock. Any thread, never from inside a call.
    virtual void pending() {}
};

using ItemFn = std::function<void(std::string_view path, const Value &value)>;

class Backend {
public:
    virtual ~Backend() = default;
    // 0 and *out, or SYSDB_NO_MATCH.
    virtual uint32_t get(std::string_view path, Value *out) = 0;
    // Creates or replaces; reports created or changed.
    virtual uint32_t set(std::string_view path, const Value &value) = 0;
    // Deletes one item; reports deleted; SYSDB_NO_MATCH when there is none.
    virtual uint32_t remove(std::string_view path) = 0;
    // Deletes every item below prefix (literal, ends in "/") whose name
    // relative to prefix matches pattern (see pattern_match in names.h);
    // reports each; SYSDB_NO_MATCH when none matched.
    virtual uint32_t remove_matching(std::string_view prefix, std::string_view pattern) = 0;
    // Calls fn for each item whose path begins with prefix, in path order.
    virtual uint32_t list(std::string_view prefix, const ItemFn &fn) = 0;
    // Forgets every item without reporting (test reset).
    virtual void clear() = 0;
    // Makes the reports that Listener::pending() announced.
    virtual void poll() {}
};

// Opens the backend named by a SYSDB_URL value: "scheme:rest". Null and
// empty give the machine's default store, "memory:" the in-process one; an
// unknown scheme answers SYSDB_ERR_BACKEND. The listener outlives the
// backend. A refusal is logged and kept for sysdb_store_problem(), naming
// the URL and the reason.
uint32_t open_backend(const char *url, Listener *listener, std::unique_ptr<Backend> *out);

// A backend refusing the URL being opened says why (what: the rule broken;
// detail: the name or value it is about); answers SYSDB_ERR_BACKEND.
uint32_t refuse_store(std::string_view what, std::string_view detail);

// One entry per scheme (backends.cc lists them).
uint32_t open_memory_backend(std::string_view rest, Listener *listener,
                             std::unique_ptr<Backend> *out);
uint32_t open_sqlite_backend(std::string_view rest, Listener *listener,
                             std::unique_ptr<Backend> *out);

}  // namespace sysdb

#endif
