// The factory of the etcd store's shared object: libplatform loads it when a
// SYSDB_URL names an etcd cluster, so that no other process maps gRPC.
#include <stdlib.h>

#include <memory>
#include <string>

#include "config.h"
#include "platform/errors.h"
#include "store.h"

extern "C" __attribute__((visibility("default"))) uint32_t sysdb_backend_open(
    const sysdb::OpenArgs *args, std::unique_ptr<sysdb::Backend> *out) {
    using namespace sysdb::etcd;
    // The cause goes where the platform tells why a store was refused.
    auto refuse = [&](uint32_t rc, const std::string &what, const std::string &detail) {
        if (args->refuse) args->refuse(what, detail);
        return rc == PLAT_OK ? SYSDB_ERR_BACKEND : rc;
    };
    Config cfg;
    std::string why;
    if (!parse_endpoints(args->rest, &cfg.endpoints, &why))
        return refuse(SYSDB_ERR_BACKEND, "malformed etcd URL", why);
    auto env = [](const char *name) -> const char * { return getenv(name); };
    if (!read_settings(env, &cfg, &why)) return refuse(SYSDB_ERR_BACKEND, "etcd setting", why);
    if (args->deadline_ms) cfg.timeout_ms = args->deadline_ms;
    auto store = std::make_unique<Store>(std::move(cfg), args->listener);
    // An unreachable cluster stays a passing outage (retried), told all the same.
    if (uint32_t rc = store->start(&why))
        return refuse(rc, rc == SYSDB_ERR_RETRY ? "etcd unreachable" : "etcd refused", why);
    *out = std::move(store);
    return PLAT_OK;
}
