// SYSDB_URL schemes and the backend each one opens; backends of their own
// shared object; the planning every backend's commit shares.
#include <dlfcn.h>
#include <string.h>

#include <map>
#include <mutex>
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

}  // namespace sysdb
