// The etcd store lives in its own shared object, loaded on the first URL
// that names it: a process on one machine never maps gRPC.
#include <dlfcn.h>
#include <string.h>

#include <mutex>
#include <string>

#include "../../etcd/src/module.h"
#include "platform/errors.h"
#include "platform/syslog.h"
#include "sysdb/backend.h"

namespace sysdb {
namespace {

std::mutex g_mu;
platform_etcd_open_fn g_open = nullptr;

// Beside libplatform first (build tree and installed layout alike), then
// the loader's search path.
platform_etcd_open_fn load(std::string *why) {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_open) return g_open;
    std::string path = PLATFORM_ETCD_MODULE;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&open_backend), &info) && info.dli_fname) {
        std::string self = info.dli_fname;
        size_t slash = self.rfind('/');
        if (slash != std::string::npos) path = self.substr(0, slash + 1) + PLATFORM_ETCD_MODULE;
    }
    // Never unloaded: its threads may outlive any one store.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!h && path != PLATFORM_ETCD_MODULE)
        h = dlopen(PLATFORM_ETCD_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!h) {
        const char *err = dlerror();
        *why = std::string("cannot load the etcd store module: ") + (err ? err : "not found");
        return nullptr;
    }
    void *sym = dlsym(h, PLATFORM_ETCD_ENTRY);
    if (!sym) {
        *why = std::string("the etcd store module has no ") + PLATFORM_ETCD_ENTRY;
        return nullptr;
    }
    g_open = reinterpret_cast<platform_etcd_open_fn>(sym);
    return g_open;
}

}  // namespace

uint32_t open_etcd_backend(std::string_view rest, Listener *listener,
                           std::unique_ptr<Backend> *out) {
    std::string why;
    platform_etcd_open_fn open = load(&why);
    if (!open) {
        vo_syslog(3, "sysdb: %s", why.c_str());
        return SYSDB_ERR_BACKEND;
    }
    char text[512] = "";
    Backend *b = nullptr;
    uint32_t rc = open(PLATFORM_ETCD_ABI, rest.data(), rest.size(), listener, &b, text, sizeof text);
    if (rc != PLAT_OK) return rc;
    out->reset(b);
    return PLAT_OK;
}

}  // namespace sysdb
