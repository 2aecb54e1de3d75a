// The factory of the etcd store's shared object: libplatform loads it when a
// SYSDB_URL names an etcd cluster, so that no other process maps gRPC.
#include <stdlib.h>

#include <memory>
#include <string>

#include "config.h"
#include "platform/errors.h"
#include "platform/syslog.h"
#include "store.h"

extern "C" __attribute__((visibility("default"))) uint32_t sysdb_backend_open(
    const sysdb::OpenArgs *args, std::unique_ptr<sysdb::Backend> *out) {
    using namespace sysdb::etcd;
    auto refuse = [](const std::string &why) {
        vo_syslog(3, "sysdb: %s", why.c_str());
        return SYSDB_ERR_BACKEND;
    };
    Config cfg;
    std::string why;
    if (!parse_endpoints(args->rest, &cfg.endpoints, &why)) return refuse(why);
    auto env = [](const char *name) -> const char * { return getenv(name); };
    if (!read_settings(env, &cfg, &why)) return refuse(why);
    if (args->deadline_ms) cfg.timeout_ms = args->deadline_ms;
    auto store = std::make_unique<Store>(std::move(cfg), args->listener);
    if (uint32_t rc = store->start(&why)) return rc;  // logged by the store
    *out = std::move(store);
    return PLAT_OK;
}
