// SYSDB_URL schemes and the backend each one opens; backends of their own
// shared object; the planning every backend's commit shares.
#include <dlfcn.h>
#include <string.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/syslog.h"
#include "sysdb/backend.h"
#include "sysdb/names.h"

namespace sysdb {
namespace {

using OpenFn = uint32_t (*)(const OpenArgs *args, std::unique_ptr<Backend> *out);

struct Scheme {
    std::string_view name;
    OpenFn open;
};

constexpr Scheme kSchemes[] = {
    {"memory", open_memory_backend},
    {"sqlite", open_sqlite_backend},
};

constexpr size_t kMaxSchemeName = 32;

bool scheme_name_ok(std::string_view s) {
    if (s.empty() || s.size() > kMaxSchemeName) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The directory of libplatform itself, with its "/".
std::string own_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&open_backend), &info) == 0 || !info.dli_fname) return "";
    std::string p = info.dli_fname;
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// Loaded factories by scheme; objects stay loaded for the life of the process.
struct Modules {
    std::mutex mu;
    std::map<std::string, FactoryFn, std::less<>> loaded;
};

Modules &modules() {
    static Modules *m = new Modules;
    return *m;
}

FactoryFn load_module(std::string_view scheme) {
    Modules &m = modules();
    std::lock_guard<std::mutex> g(m.mu);
    auto it = m.loaded.find(scheme);
    if (it != m.loaded.end()) return it->second;
    std::string file = "libplatform_sysdb_" + std::string(scheme) + ".so";
    void *h = nullptr;
    std::string dir = own_dir();
    if (!dir.empty()) h = dlopen((dir + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *why = dlerror();
        vo_syslog(3, "sysdb: no backend for scheme %.*s: %s", int(scheme.size()), scheme.data(),
                  why ? why : "cannot load");
        return nullptr;
    }
    auto fn = reinterpret_cast<FactoryFn>(dlsym(h, kFactorySymbol));
    if (!fn) {
        vo_syslog(3, "sysdb: %s has no %s", file.c_str(), kFactorySymbol);
        dlclose(h);
        return nullptr;
    }
    m.loaded.emplace(std::string(scheme), fn);
    return fn;
}

}  // namespace

uint32_t open_backend(const char *url, Listener *listener, uint32_t deadline_ms,
                      std::unique_ptr<Backend> *out) {
    std::string_view u = url ? url : "";
    OpenArgs args;
    args.listener = listener;
    args.deadline_ms = deadline_ms;
    // With no setting the process joins the machine's shared store.
    if (u.empty()) {
        args.scheme = "sqlite";
        return open_sqlite_backend(&args, out);
    }
    size_t colon = u.find(':');
    args.scheme = u.substr(0, colon);
    args.rest = colon == std::string_view::npos ? "" : u.substr(colon + 1);
    for (const Scheme &s : kSchemes)
        if (s.name == args.scheme) return s.open(&args, out);
    if (!scheme_name_ok(args.scheme)) return SYSDB_ERR_BACKEND;
    FactoryFn fn = load_module(args.scheme);
    if (!fn) return SYSDB_ERR_BACKEND;
    uint32_t rc = fn(&args, out);
    if (rc == PLAT_OK && !*out) rc = SYSDB_ERR_BACKEND;
    if (rc != PLAT_OK) out->reset();
    return rc;
}

uint32_t plan_commit(const std::vector<Op> &ops, const LookupFn &lookup, const RangeFn &range,
                     std::vector<Change> *changes, std::vector<bool> *owned) {
    struct Touched {
        std::optional<Value> now;
        bool owned = false;
    };
    std::map<std::string, Touched, std::less<>> overlay;
    std::vector<std::string> order;  // first touch
    auto current = [&](std::string_view path) -> const Value * {
        auto it = overlay.find(path);
        if (it != overlay.end()) return it->second.now ? &*it->second.now : nullptr;
        return lookup(path);
    };
    auto touch = [&](std::string_view path) -> Touched & {
        auto it = overlay.find(path);
        if (it != overlay.end()) return it->second;
        const Value *v = lookup(path);
        Touched t;
        if (v) t.now = *v;
        order.emplace_back(path);
        return overlay.emplace(std::string(path), std::move(t)).first->second;
    };
    bool any_set = false, any_found = false;
    for (const Op &op : ops) {
        switch (op.kind) {
        case Op::kSet: {
            Touched &t = touch(op.path);
            t.now = op.value;
            t.owned = op.owned;
            any_set = true;
            break;
        }
        case Op::kRemove:
            if (current(op.path)) {
                touch(op.path).now.reset();
                any_found = true;
            }
            break;
        case Op::kRemoveMatching: {
            std::string scan = op.path;
            scan.append(pattern_literal_prefix(op.pattern));
            std::vector<std::string> hits;
            auto consider = [&](std::string_view p) {
                if (!starts_with(p, op.path)) return;
                if (pattern_match(op.pattern, p.substr(op.path.size())) && current(p))
                    hits.emplace_back(p);
            };
            range(scan, [&](std::string_view p, const Value &) {
                if (overlay.find(p) == overlay.end()) consider(p);
            });
            for (auto it = overlay.lower_bound(scan);
                 it != overlay.end() && starts_with(it->first, scan); ++it)
                consider(it->first);
            for (const std::string &p : hits) touch(p).now.reset();
            if (!hits.empty()) any_found = true;
            break;
        }
        }
    }
    for (const std::string &path : order) {
        const Touched &t = overlay.find(path)->second;
        const Value *was = lookup(path);
        Change c;
        c.path = path;
        if (!was && !t.now) continue;
        if (!was) {
            c.event = SYSDB_EVENT_CREATED;
            c.now = *t.now;
        } else if (!t.now) {
            c.event = SYSDB_EVENT_DELETED;
            c.prev = *was;
        } else {
            c.event = SYSDB_EVENT_CHANGED;
            c.prev = *was;
            c.now = *t.now;
        }
        changes->push_back(std::move(c));
        owned->push_back(t.now && t.owned);
    }
    if (!ops.empty() && !any_set && !any_found) return SYSDB_NO_MATCH;
    return PLAT_OK;
}

}  // namespace sysdb
