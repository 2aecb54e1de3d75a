// SYSDB_URL schemes and the backend each one opens, backends of their own
// shared object, and the reason the last opening was refused.
#include <dlfcn.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/sysdb.h"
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

// The opening under way (the client opens under its lock, so one at a time
// per process) and what the last one was told.
struct Opening {
    std::mutex mu;
    std::string url;      // as SYSDB_URL gave it
    std::string problem;  // "" after a success
    bool refused = false;
};

Opening &opening() {
    static Opening *o = new Opening;  // usable from any destructor
    return *o;
}

// How the URL is named in messages: unset is the default store.
std::string url_text(std::string_view url) {
    if (url.empty()) return "SYSDB_URL unset (the machine's default store)";
    return "SYSDB_URL \"" + std::string(url) + "\"";
}

void begin(std::string_view url) {
    Opening &o = opening();
    std::lock_guard<std::mutex> g(o.mu);
    o.url.assign(url);
    o.problem.clear();
    o.refused = false;
}

// A failure no backend explained still names the URL.
void finish(uint32_t rc) {
    Opening &o = opening();
    std::lock_guard<std::mutex> g(o.mu);
    if (rc == PLAT_OK || o.refused) return;
    o.problem = url_text(o.url) + ": " + verr_strerror(rc);
    o.refused = true;
}

std::string known_schemes() {
    std::string out;
    for (const Scheme &s : kSchemes) out += (out.empty() ? "" : ", ") + std::string(s.name) + ":";
    return out;
}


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
        refuse_store("unknown scheme \"" + std::string(scheme) + "\" (known: " + known_schemes() +
                         ")",
                     why ? why : "cannot load " + file);
        return nullptr;
    }
    auto fn = reinterpret_cast<FactoryFn>(dlsym(h, kFactorySymbol));
    if (!fn) {
        refuse_store("no " + std::string(kFactorySymbol) + " in the store's module", file);
        dlclose(h);
        return nullptr;
    }
    m.loaded.emplace(std::string(scheme), fn);
    return fn;
}

}  // namespace

uint32_t refuse_store(std::string_view what, std::string_view detail) {
    Opening &o = opening();
    std::string text;
    {
        std::lock_guard<std::mutex> g(o.mu);
        o.problem = url_text(o.url) + " refused: " + std::string(what) +
                    (detail.empty() ? "" : ": " + std::string(detail));
        o.refused = true;
        text = o.problem;
    }
    vo_syslog(3, "sysdb: %s", text.c_str());
    return SYSDB_ERR_BACKEND;
}

uint32_t open_backend(const char *url, Listener *listener, uint32_t deadline_ms,
                      std::unique_ptr<Backend> *out) {
    std::string_view u = url ? url : "";
    begin(u);
    OpenArgs args;
    args.listener = listener;
    args.deadline_ms = deadline_ms;
    args.refuse = refuse_store;
    uint32_t rc;
    // With no setting the process joins the machine's shared store.
    if (u.empty()) {
        args.scheme = "sqlite";
        rc = open_sqlite_backend(&args, out);
        finish(rc);
        return rc;
    }
    size_t colon = u.find(':');
    args.scheme = u.substr(0, colon);
    args.rest = colon == std::string_view::npos ? "" : u.substr(colon + 1);
    for (const Scheme &s : kSchemes) {
        if (s.name != args.scheme) continue;
        rc = s.open(&args, out);
        finish(rc);
        return rc;
    }
    if (!scheme_name_ok(args.scheme))
        return refuse_store("unknown scheme \"" + std::string(args.scheme) + "\"",
                            "known: " + known_schemes());
    FactoryFn fn = load_module(args.scheme);
    if (!fn) return SYSDB_ERR_BACKEND;  // refused with its reason
    rc = fn(&args, out);
    if (rc == PLAT_OK && !*out) rc = SYSDB_ERR_BACKEND;
    if (rc != PLAT_OK) out->reset();
    finish(rc);
    return rc;
}

}  // namespace sysdb

PLAT_API uint32_t sysdb_store_problem(char *buf, uint32_t size, uint32_t *length) {
    if ((buf == nullptr && size != 0) || length == nullptr) return SYSDB_ERR_INVALID_ARG;
    sysdb::Opening &o = sysdb::opening();
    std::lock_guard<std::mutex> g(o.mu);
    *length = static_cast<uint32_t>(o.problem.size());
    if (size != 0) {
        size_t n = std::min<size_t>(o.problem.size(), size - 1);
        memcpy(buf, o.problem.data(), n);
        buf[n] = '\0';
    }
    return PLAT_OK;
}
