// The store behind the sysdb client: the seam every backend implements.
//
// A backend keeps items (typed values at absolute paths) and nothing else: it
// knows no connections, registrations or deliveries. The client calls it
// WITHOUT holding its own lock, from any thread, several calls at once: the
// backend serialises what needs serialising itself. A call may take as long
// as the store needs, up to the deadline it was opened with; it never waits
// longer.
//
// Revisions. The store has a revision, a number that grows with every change
// it commits (several changes committed together may share one). Every
// Change carries the revision of the commit that made it, and list() answers
// the revision its items reflect: exactly the changes with a revision up to
// it. Changes are reported in revision order, each exactly once, so that a
// registration's replay (list at R) followed by the changes with a revision
// above R neither overlaps nor leaves a gap. After lost() the revisions of a
// store opened anew may start again from anywhere.
//
// Reports. Changes are reported through the Listener the backend was opened
// with, one report per item changed. A committing call reports its own
// changes before it returns; changes made elsewhere (another process sharing
// the store) are reported from the backend's own thread, at any time. The
// listener takes the client's lock; the client never calls a backend while
// holding it, so a backend may report while holding a lock of its own.
//
// Owned items. An item written with Op::owned belongs to the process that
// wrote it and vanishes from the store when that process dies (reported to
// every process as a deletion). Writing an item without owned makes it
// nobody's: operators' settings outlive every process.
//
// Answers of every call besides PLAT_OK:
//   SYSDB_NO_MATCH ...... get: no such item; commit: only deletions, none matched
//   SYSDB_ERR_RETRY ..... a passing outage (busy, deadline passed, no quorum):
//                         nothing changed, the same call may work later
//   SYSDB_ERR_CONN_LOST . the store is gone: lost() has been reported (every
//                         connection breaks); the backend stays selected and a
//                         later call opens the store anew
//   SYSDB_ERR_BACKEND ... the store refuses (damaged, not a store, bad setting);
//                         the cause is logged with the store's name
//   SYSDB_ERR_NOMEM
//
// Plugging in a backend of its own shared object. A SYSDB_URL "NAME:rest"
// whose scheme is not built in loads libplatform_sysdb_NAME.so (first beside
// libplatform, then from the loader's search path; RTLD_NOW | RTLD_LOCAL) and
// calls its one exported factory:
//
//   extern "C" uint32_t sysdb_backend_open(const sysdb::OpenArgs *args,
//                                          std::unique_ptr<sysdb::Backend> *out);
//
// (kFactorySymbol; its type is FactoryFn). It answers PLAT_OK and the
// backend, or one of the codes above with *out left empty. The object is
// built from this tree's headers with the same compiler (the types cross the
// boundary as they are) and is never unloaded. The scheme name is made of
// [a-z0-9] only.
#ifndef PLATFORM_SRC_SYSDB_BACKEND_H
#define PLATFORM_SRC_SYSDB_BACKEND_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/sysdb.h"

namespace sysdb {

using Revision = uint64_t;

struct Value {
    uint32_t type = 0;
    std::string bytes;  // exactly the item's length; strings keep their NUL
};

// Event codes are those of sysdb.h: created, changed, deleted.
struct Change {
    std::string path;  // absolute
    uint32_t event = 0;
    Value prev;        // changed and deleted
    Value now;         // created and changed
    Revision revision = 0;
};

class Listener {
public:
    virtual ~Listener() = default;
    virtual void changed(const Change &change) = 0;
    // The store is gone (code: why, as a result code). Reported once per
    // loss, from any thread.
    virtual void lost(uint32_t code) = 0;
    // Only for a LegacyBackend (legacy_backend.h): it has reports that it
    // makes from inside a call only, and asks for a poll(). Any thread, never
    // from inside a call.
    virtual void pending() {}
};

using ItemFn = std::function<void(std::string_view path, const Value &value)>;

// One step of a commit.
struct Op {
    enum Kind : uint8_t {
        kSet,            // path, value, owned: creates or replaces
        kRemove,         // path: deletes one item (none: nothing)
        kRemoveMatching  // path (a literal prefix ending in "/"), pattern: deletes
                         // every item below path whose name relative to it
                         // matches pattern (pattern_match in names.h)
    };
    Kind kind = kSet;
    std::string path;
    std::string pattern;
    Value value;
    bool owned = false;
};

// What a backend is opened with.
struct OpenArgs {
    std::string_view scheme;  // "sqlite", "memory", ...
    std::string_view rest;    // the URL after "scheme:"
    Listener *listener = nullptr;  // outlives the backend
    uint32_t deadline_ms = 0;      // bound of every call into the store
    // Says why the URL is refused (see refuse_store); answers SYSDB_ERR_BACKEND.
    uint32_t (*refuse)(std::string_view what, std::string_view detail) = nullptr;
};

// SYSDB_DEADLINE_MS, else this.
constexpr uint32_t kDefaultDeadlineMs = 2000;
constexpr uint32_t kMaxDeadlineMs = 600000;

class Backend {
public:
    virtual ~Backend() = default;

    // 0 and *out, or SYSDB_NO_MATCH.
    virtual uint32_t get(std::string_view path, Value *out) = 0;
    // Calls fn for each item whose path begins with prefix (literal), in path
    // order, and sets *revision to the revision the items reflect. fn must not
    // call the backend.
    virtual uint32_t list(std::string_view prefix, const ItemFn &fn, Revision *revision) = 0;
    // Applies ops, in order, as one change of the store: all of them or none.
    // Each item changed is reported once, with its final value (a set then a
    // delete of one new item reports nothing). Ops that find nothing do
    // nothing; SYSDB_NO_MATCH when the ops are deletions only and none found
    // anything.
    virtual uint32_t commit(const std::vector<Op> &ops) = 0;
    // Removes every item this process owns, as its death would (reported to
    // all); later owned writes are owned again.
    virtual uint32_t release_owned() = 0;
    // Forgets every item without reporting (test reset).
    virtual void clear() = 0;
    // After lost(), every call answers SYSDB_ERR_CONN_LOST until this is
    // called: the client calls it for a new connection (a bind) and for a
    // call made without one, so that a call on a connection the loss broke
    // never reaches the store found next. Cheap when nothing was lost.
    virtual void reopen() {}

    // One-op commits.
    uint32_t set(std::string_view path, const Value &value, bool owned = false) {
        Op op;
        op.kind = Op::kSet;
        op.path.assign(path);
        op.value = value;
        op.owned = owned;
        return commit({std::move(op)});
    }
    uint32_t remove(std::string_view path) {
        Op op;
        op.kind = Op::kRemove;
        op.path.assign(path);
        return commit({std::move(op)});
    }
    uint32_t remove_matching(std::string_view prefix, std::string_view pattern) {
        Op op;
        op.kind = Op::kRemoveMatching;
        op.path.assign(prefix);
        op.pattern.assign(pattern);
        return commit({std::move(op)});
    }
};

using FactoryFn = uint32_t (*)(const OpenArgs *args, std::unique_ptr<Backend> *out);
constexpr const char kFactorySymbol[] = "sysdb_backend_open";

// Opens the backend named by a SYSDB_URL value: "scheme:rest". Null and
// empty give the machine's default SQLite store, "memory:" the in-process
// one; another scheme loads its shared object (above); none found answers
// SYSDB_ERR_BACKEND.
uint32_t open_backend(const char *url, Listener *listener, uint32_t deadline_ms,
                      std::unique_ptr<Backend> *out);

// A backend refusing the URL being opened says why (what: the rule broken;
// detail: the name or value it is about); logged, and kept for
// sysdb_store_problem() with the URL. Answers SYSDB_ERR_BACKEND. A backend of
// its own shared object calls it through OpenArgs::refuse.
uint32_t refuse_store(std::string_view what, std::string_view detail);

// The built-in schemes.
uint32_t open_memory_backend(const OpenArgs *args, std::unique_ptr<Backend> *out);
uint32_t open_sqlite_backend(const OpenArgs *args, std::unique_ptr<Backend> *out);

}  // namespace sysdb

#endif
